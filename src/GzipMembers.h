// Gzip files made of indexed members, compressed and decompressed side by
// side on the OpenMP threads.
//
// A deflate stream can only be decompressed from its start, so a file of one
// member takes one thread. The files written here are cut into members of
// kPieceBytes (1 MB) of data, each compressed on its own, and each member's
// header carries its own length in an extra subfield ("ZM", four bytes,
// little-endian). A reader can then find every member without decompressing
// any and decompress them all at once. To every other gzip reader the file is
// an ordinary one of several members, whose subfields are skipped; cutting the
// data every 1 MB costs about 0.1 % in size (measured below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zevra {

class GzipMembers {
public:
    // Bytes of data per member.
    static constexpr size_t kPieceBytes = size_t(1) << 20;

    // Where a member lies in a file, and what it holds decompressed.
    struct Member {
        uint64_t at;    // offset of its first byte in the file
        uint64_t bytes; // its length in the file, header and trailer included
        uint64_t size;  // its data, decompressed (the trailer's length field)
    };

    // Compresses `data` into members of kPieceBytes at deflate `level`
    // (libdeflate's 1 to 12), a few at a time on the OpenMP threads, and hands
    // each finished member to `write` in order; stops at the first write that
    // returns false. False when a write failed or memory for a batch was
    // short.
    static bool compress(const void* data, size_t bytes, int level,
                         const std::function<bool(const unsigned char*, size_t)>& write);

    // The members of the gzip file `gz` of `n` bytes when every one of them,
    // back to back up to its end, carries its length as written by
    // compress(); nothing for any other file, and for one of more than
    // n / 512 + 2 members (compress() makes members of 1 KB or more, but
    // the first and last). Only the headers and trailers are read: the
    // data's checksums are checked by inflate().
    static std::optional<std::vector<Member>> index(const unsigned char* gz, uint64_t n);

    // Decompresses the indexed members of `gz` side by side into `out`, one
    // after the other (the sum of their sizes), checking each member's
    // length in the file, its length decompressed and its checksum. False,
    // with `out` partly written, when any fails or memory is short.
    static bool inflate(const unsigned char* gz, const std::vector<Member>& members,
                        unsigned char* out);
};

} // namespace zevra
