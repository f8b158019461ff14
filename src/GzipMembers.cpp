#include "GzipMembers.h"

#include <libdeflate.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

namespace zevra {

namespace {

// Member header: ID1 ID2 CM FLG(FEXTRA) MTIME(4) XFL OS(unknown), XLEN = 8,
// then the subfield "ZM" of 4 bytes holding the member's length.
constexpr size_t kHeaderBytes = 10 + 2 + 8;
constexpr size_t kTrailerBytes = 8; // CRC-32, then the data's length
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kSubfield[2] = {'Z', 'M'};

void put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t get16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// `data` (n bytes) as one member into `out` (room bytes); its length, 0 when
// it does not fit.
size_t compressMember(libdeflate_compressor* c, const unsigned char* data, size_t n,
                      unsigned char* out, size_t room)
{
    if (room < kHeaderBytes + kTrailerBytes)
        return 0;
    const size_t deflated = libdeflate_deflate_compress(c, data, n, out + kHeaderBytes,
                                                        room - kHeaderBytes - kTrailerBytes);
    if (deflated == 0)
        return 0;
    const size_t bytes = kHeaderBytes + deflated + kTrailerBytes;
    const unsigned char header[12] = {0x1f, 0x8b, 8, kFlagExtra, 0, 0, 0, 0, 0, 0xff, 8, 0};
    std::copy(header, header + 12, out);
    out[12] = kSubfield[0];
    out[13] = kSubfield[1];
    out[14] = 4;
    out[15] = 0;
    put32(out + 16, static_cast<uint32_t>(bytes));
    unsigned char* t = out + kHeaderBytes + deflated;
    put32(t, libdeflate_crc32(0, data, n));
    put32(t + 4, static_cast<uint32_t>(n));
    return bytes;
}

// The member length a gzip header at `h` (with `avail` bytes from it) gives in
// its "ZM" subfield, 0 when it has none.
uint64_t subfieldLength(const unsigned char* h, uint64_t avail)
{
    if (avail < 12 || h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || !(h[3] & kFlagExtra) ||
        (h[3] & 0xe0))
        return 0;
    const uint64_t xlen = get16(h + 10);
    if (avail < 12 + xlen)
        return 0;
    // Subfields: SI1 SI2 LEN(2) then LEN bytes.
    for (uint64_t at = 12; at + 4 <= 12 + xlen;) {
        const uint64_t len = get16(h + at + 2);
        if (at + 4 + len > 12 + xlen)
            return 0;
        if (h[at] == kSubfield[0] && h[at + 1] == kSubfield[1])
            return len == 4 ? get32(h + at + 4) : 0;
        at += 4 + len;
    }
    return 0;
}

} // namespace

bool GzipMembers::compress(const void* data, size_t bytes, int level,
                           const std::function<bool(const unsigned char*, size_t)>& write)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const size_t pieces = std::max<size_t>(1, (bytes + kPieceBytes - 1) / kPieceBytes);
    const bool parallel = pieces > 1 && !omp_in_parallel();
    const size_t threads = parallel ? static_cast<size_t>(omp_get_max_threads()) : 1;
    // Two members per thread at a time: one batch's output in memory (a few
    // MB), not the whole file's. Larger batches only map more fresh memory:
    // eight per thread made one thread 5 % slower than one member.
    const size_t batch = std::min(pieces, 2 * threads);
    const size_t room =
        kHeaderBytes + libdeflate_deflate_compress_bound(nullptr, kPieceBytes) + kTrailerBytes;
    std::vector<std::unique_ptr<unsigned char[]>> outs(batch);
    for (auto& o : outs) {
        o.reset(new (std::nothrow) unsigned char[room]);
        if (!o)
            return false;
    }
    // One compressor per thread, for every batch.
    std::vector<std::unique_ptr<libdeflate_compressor, CompressorFree>> compressors(threads);
    for (auto& c : compressors) {
        c.reset(libdeflate_alloc_compressor(level));
        if (!c)
            return false;
    }
    std::vector<size_t> sizes(batch);
    for (size_t first = 0; first < pieces; first += batch) {
        const long count = static_cast<long>(std::min(batch, pieces - first));
        std::atomic<bool> failed{false};
#pragma omp parallel for schedule(dynamic, 1) if (parallel && count > 1)
        for (long i = 0; i < count; ++i) {
            // Within the data: only an empty one has a piece that starts at
            // its end.
            const size_t at = (first + static_cast<size_t>(i)) * kPieceBytes;
            const size_t n = std::min(kPieceBytes, bytes - at);
            sizes[i] = compressMember(compressors[static_cast<size_t>(omp_get_thread_num())].get(),
                                      p + at, n, outs[i].get(), room);
            if (sizes[i] == 0)
                failed = true;
        }
        if (failed)
            return false;
        for (long i = 0; i < count; ++i)
            if (!write(outs[i].get(), sizes[i]))
                return false;
    }
    return true;
}

std::optional<std::vector<GzipMembers::Member>> GzipMembers::index(const unsigned char* gz,
                                                                   uint64_t n)
{
    // A member of kPieceBytes takes 1 KB or more (deflate expands a byte into
    // 1032 at most): a file of many more, smaller ones was not written here,
    // and its index would take memory out of proportion to the file.
    const uint64_t most = n / 512 + 2;
    std::vector<Member> members;
    for (uint64_t at = 0; at < n;) {
        const uint64_t bytes = subfieldLength(gz + at, n - at);
        if (bytes < kHeaderBytes + kTrailerBytes || bytes > n - at || members.size() == most)
            return std::nullopt;
        members.push_back({at, bytes, get32(gz + at + bytes - 4)});
        at += bytes;
    }
    if (members.empty())
        return std::nullopt;
    return members;
}

bool GzipMembers::inflate(const unsigned char* gz, const std::vector<Member>& members,
                          unsigned char* out)
{
    std::vector<uint64_t> start(members.size());
    uint64_t total = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        start[i] = total;
        total += members[i].size;
    }
    const long count = static_cast<long>(members.size());
    std::atomic<bool> failed{false};
#pragma omp parallel if (count > 1 && !omp_in_parallel())
    {
        std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(
            libdeflate_alloc_decompressor());
#pragma omp for schedule(dynamic, 1)
        for (long i = 0; i < count; ++i) {
            const Member& m = members[static_cast<size_t>(i)];
            size_t used = 0, got = 0;
            if (failed || !d ||
                libdeflate_gzip_decompress_ex(d.get(), gz + m.at, m.bytes, out + start[i], m.size,
                                              &used, &got) != LIBDEFLATE_SUCCESS ||
                used != m.bytes || got != m.size)
                failed = true;
        }
    }
    return !failed;
}

} // namespace zevra
