#include "GzipMembers.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

using namespace zevra;
using namespace zevra::test;

namespace {

constexpr size_t kPiece = GzipMembers::kPieceBytes;

// `n` bytes that deflate compresses some, but not to nothing: small numbers
// with runs.
std::string someData(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(rng() % 7 == 0 ? rng() : i / 64 % 13);
    return s;
}

// zlib's reading of a gzip file of one or more members: the reference.
std::string zlibInflated(const std::string& gz)
{
    std::string out;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        throw std::runtime_error("inflateInit2");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    char buf[1 << 16];
    int r = Z_OK;
    while (r != Z_STREAM_END || z.avail_in > 0) {
        if (r == Z_STREAM_END)
            inflateReset(&z); // the next member
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) {
            inflateEnd(&z);
            throw std::runtime_error("zlib refuses the file");
        }
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return out;
}

// `data` as one gzip member written by zlib.
std::string zlibGzipped(const std::string& data)
{
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (r != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

const unsigned char* bytesOf(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The indexed members of `gz` decompressed on `threads` threads; empty when
// the index or the decompression fails.
std::optional<std::string> inflated(const std::string& gz, int threads)
{
    const auto members = GzipMembers::index(bytesOf(gz), gz.size());
    if (!members)
        return std::nullopt;
    size_t total = 0;
    for (const auto& m : *members)
        total += m.size;
    std::string out(total, '\0');
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    const bool ok =
        GzipMembers::inflate(bytesOf(gz), *members, reinterpret_cast<unsigned char*>(out.data()));
    omp_set_num_threads(before);
    if (!ok)
        return std::nullopt;
    return out;
}

class GzipMembersSizes : public testing::TestWithParam<size_t> {};

} // namespace

TEST_P(GzipMembersSizes, EveryReaderGetsTheDataBack)
{
    // Members of kPiece bytes and a shorter last one: zlib reads the file as
    // any gzip file, the index finds every member, and decompressing them
    // side by side (1 and 2 threads) gives the data back.
    const size_t n = GetParam();
    const std::string data = someData(n, static_cast<unsigned>(n));
    const std::string gz = indexedGzip(data);
    EXPECT_EQ(zlibInflated(gz), data);
    const auto members = GzipMembers::index(bytesOf(gz), gz.size());
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), std::max<size_t>(1, (n + kPiece - 1) / kPiece));
    uint64_t at = 0;
    for (size_t i = 0; i < members->size(); ++i) {
        const GzipMembers::Member& m = (*members)[i];
        EXPECT_EQ(m.at, at);
        EXPECT_EQ(m.size, std::min(kPiece, n - i * kPiece));
        at += m.bytes;
    }
    EXPECT_EQ(at, gz.size());
    for (int threads : {1, 2})
        EXPECT_EQ(inflated(gz, threads), data) << threads << " thread(s)";
}

INSTANTIATE_TEST_SUITE_P(Sizes, GzipMembersSizes,
                         testing::Values(size_t(0), size_t(1), kPiece - 1, kPiece, kPiece + 1,
                                         3 * kPiece + 17, 17 * kPiece + 3));

namespace {

// A file of three members (the last one short) changed by `change`.
struct Damage {
    const char* name;
    std::function<void(std::string&, const std::vector<GzipMembers::Member>&)> change;
    bool indexed; // the index still takes the file
};

void PrintTo(const Damage& c, std::ostream* os)
{
    *os << c.name;
}

class GzipMembersDamage : public testing::TestWithParam<Damage> {};

void put32(std::string& s, size_t at, uint32_t v)
{
    std::memcpy(&s[at], &v, sizeof v);
}

} // namespace

TEST_P(GzipMembersDamage, RefusedNotMisread)
{
    // Whatever the index takes, decompressing must check it: a damaged file
    // is refused, never read into wrong data.
    const Damage& c = GetParam();
    const std::string data = someData(2 * kPiece + 1000, 5);
    std::string gz = indexedGzip(data);
    const auto members = GzipMembers::index(bytesOf(gz), gz.size());
    ASSERT_TRUE(members);
    c.change(gz, *members);
    EXPECT_EQ(GzipMembers::index(bytesOf(gz), gz.size()).has_value(), c.indexed);
    EXPECT_FALSE(inflated(gz, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, GzipMembersDamage,
    testing::Values(
        Damage{"ChecksumOfTheSecond",
               [](std::string& gz, const auto& m) { gz[m[1].at + m[1].bytes - 8] ^= 1; }, true},
        Damage{"LengthOfTheFirst",
               [](std::string& gz, const auto& m) {
                   put32(gz, m[0].at + m[0].bytes - 4, static_cast<uint32_t>(kPiece - 1));
               },
               true},
        Damage{"DataOfTheLast", [](std::string& gz, const auto& m) { gz[m[2].at + 40] ^= 0x55; },
               true},
        // The second member's subfield claims one byte more, taken from
        // the third, which then has no header where it should.
        Damage{"SubfieldOneLonger",
               [](std::string& gz, const auto& m) {
                   put32(gz, m[1].at + 16, static_cast<uint32_t>(m[1].bytes + 1));
               },
               false},
        Damage{"SubfieldPastTheEnd",
               [](std::string& gz, const auto& m) {
                   put32(gz, m[2].at + 16, static_cast<uint32_t>(m[2].bytes + 1));
               },
               false},
        Damage{"CutShort", [](std::string& gz, const auto&) { gz.resize(gz.size() - 1); }, false},
        Damage{"BytesAfter", [](std::string& gz, const auto&) { gz += std::string(4, '\0'); },
               false},
        // A member as other writers make it: no subfield.
        Damage{"ForeignMemberAfter",
               [](std::string& gz, const auto&) { gz += zlibGzipped(std::string(64, 'a')); },
               false},
        // The last member's subfield and trailer moved 4 bytes on: the index
        // takes it, decompressing finds the member shorter.
        Damage{"LastMemberPadded",
               [](std::string& gz, const auto& m) {
                   gz += gz.substr(gz.size() - 4);
                   put32(gz, m[2].at + 16, static_cast<uint32_t>(m[2].bytes + 4));
               },
               true}),
    [](const testing::TestParamInfo<Damage>& info) { return info.param.name; });

TEST(GzipMembers, AFailedWriteStopsTheCompression)
{
    const std::string data = someData(40 * kPiece + 5, 9);
    int calls = 0;
    EXPECT_FALSE(GzipMembers::compress(data.data(), data.size(), 6,
                                       [&](const unsigned char*, size_t) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3);
}

TEST(GzipMembers, OtherWritersFilesAreNotIndexed)
{
    const std::string gz = zlibGzipped(someData(3 * kPiece, 3));
    EXPECT_FALSE(GzipMembers::index(bytesOf(gz), gz.size()));
    EXPECT_FALSE(GzipMembers::index(bytesOf(gz), 0));
}

TEST(GzipMembers, FilesOfManyTinyMembersAreNotIndexed)
{
    // Each member costs its index entry: a file of far more members than
    // compress() makes from its size is left to the reader that takes one
    // member after the other.
    const std::string one = indexedGzip("");
    std::string gz;
    for (int i = 0; i < 100; ++i)
        gz += one;
    EXPECT_FALSE(GzipMembers::index(bytesOf(gz), gz.size()));
    EXPECT_EQ(zlibInflated(gz), "");
    // As many as it makes of 1 MB of zeros each, the least they compress to.
    const std::string zeros = indexedGzip(std::string(20 * kPiece, '\0'));
    const auto members = GzipMembers::index(bytesOf(zeros), zeros.size());
    ASSERT_TRUE(members);
    EXPECT_EQ(members->size(), 20u);
}
