#include "Mat3D.h"
#include "VolumeAllocator.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

using namespace zevra;

namespace {

struct ShapeCase {
    const char* name;
    std::vector<int> sizes;
    int type;
};

void PrintTo(const ShapeCase& c, std::ostream* os)
{
    *os << c.name;
}

class VolumeAllocatorShapes : public testing::TestWithParam<ShapeCase> {};

} // namespace

TEST_P(VolumeAllocatorShapes, LaidOutAsOpenCvLaysOutAndFullyUsable)
{
    // Small and large, 2 to 4 dimensions, odd byte counts: the same steps as
    // OpenCV's own matrices, every byte writable and kept, copies sharing the
    // buffer, and the buffer given back when the last copy goes.
    const ShapeCase& c = GetParam();
    const int dims = static_cast<int>(c.sizes.size());
    cv::Mat m = VolumeAllocator::create(dims, c.sizes.data(), c.type);
    const cv::Mat reference(dims, c.sizes.data(), c.type);
    ASSERT_EQ(m.dims, dims);
    ASSERT_EQ(m.type(), c.type);
    for (int i = 0; i < dims; ++i) {
        EXPECT_EQ(m.size[i], c.sizes[i]);
        EXPECT_EQ(m.step[i], reference.step[i]);
    }
    ASSERT_TRUE(m.isContinuous());
    const size_t bytes = m.total() * m.elemSize();
    for (size_t i = 0; i < bytes; ++i)
        m.data[i] = static_cast<uchar>(i * 7 + 3);
    cv::Mat copy = m;
    m.release();
    for (size_t i = 0; i < bytes; ++i)
        ASSERT_EQ(copy.data[i], static_cast<uchar>(i * 7 + 3)) << i;
    const cv::Mat clone = copy.clone();
    EXPECT_EQ(std::memcmp(clone.data, copy.data, bytes), 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, VolumeAllocatorShapes,
                         testing::Values(ShapeCase{"SmallImage", {3, 5}, CV_8UC1},
                                         ShapeCase{"SmallVolume", {7, 9, 4}, CV_32FC1},
                                         ShapeCase{"JustBelowAMegabyte", {1023, 1024, 1}, CV_8UC1},
                                         ShapeCase{"JustAboveAMegabyte", {1025, 1024}, CV_8UC1},
                                         ShapeCase{"LargeVolumeOddBytes", {131, 77, 53}, CV_16SC1},
                                         ShapeCase{"FourDimensions", {64, 48, 20, 3}, CV_32SC1},
                                         ShapeCase{"ThreeChannels", {333, 401}, CV_8UC3}),
                         [](const testing::TestParamInfo<ShapeCase>& info) {
                             return info.param.name;
                         });

TEST(VolumeAllocator, VolumesMadeInsideParallelRegions)
{
    // Threads that make volumes at once, each its own.
    const int sizes[] = {256, 256, 8};
    std::vector<int> ok(8, 0);
#pragma omp parallel for num_threads(4)
    for (int i = 0; i < 8; ++i) {
        cv::Mat v = VolumeAllocator::create(3, sizes, CV_32FC1);
        float* p = v.ptr<float>();
        for (size_t k = 0; k < v.total(); ++k)
            p[k] = static_cast<float>(i);
        ok[i] = cv::countNonZero(cv::Mat(1, static_cast<int>(v.total()), CV_32F, p) !=
                                 static_cast<float>(i)) == 0;
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(ok[i]) << i;
}

TEST(VolumeAllocator, NoMemoryIsAnOpenCvError)
{
    // More than any address space holds: the mapping fails, OpenCV's own
    // allocator is tried and reports it.
    const int sizes[] = {1 << 20, 1 << 20, 128}; // a petabyte
    EXPECT_THROW(VolumeAllocator::create(3, sizes, CV_64FC1), cv::Exception);
}

TEST(VolumeAllocator, ByteBuffers)
{
    for (size_t n : {size_t(1), size_t(4095), VolumeAllocator::kMappedBytes - 1,
                     VolumeAllocator::kMappedBytes, size_t(3) << 20}) {
        VolumeAllocator::Bytes b = VolumeAllocator::bytes(n);
        ASSERT_TRUE(b) << n;
        std::memset(b.get(), 0x5a, n);
        EXPECT_EQ(b[n - 1], 0x5a) << n;
    }
    EXPECT_FALSE(VolumeAllocator::bytes(size_t(1) << 62));
}

TEST(VolumeAllocator, NewVolumesComeFromIt)
{
    // Mat3D's volumes are laid out as before: 2, 3 or 4 dimensions.
    EXPECT_EQ(Mat3D::newVolume(600, 500, 1, 1, CV_32F).dims, 2);
    EXPECT_EQ(Mat3D::newVolume(600, 500, 3, 1, CV_32F).dims, 3);
    const cv::Mat v = Mat3D::newVolume(600, 500, 3, 2, CV_16U);
    ASSERT_EQ(v.dims, 4);
    EXPECT_EQ(v.total(), size_t(600) * 500 * 3 * 2);
}

namespace {

// Whether the page at `p` is mapped in this process.
bool isMapped(const void* p)
{
    const uintptr_t page = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(4095);
    return ::msync(reinterpret_cast<void*>(page), 4096, MS_ASYNC) == 0;
}

} // namespace

namespace {

// The pages of [p, p + n) that are resident, of those there are.
size_t residentPages(const unsigned char* p, size_t n)
{
    std::vector<unsigned char> in((n + 4095) / 4096);
    EXPECT_EQ(::mincore(const_cast<unsigned char*>(p), n, in.data()), 0);
    size_t count = 0;
    for (unsigned char c : in)
        count += c & 1;
    return count;
}

} // namespace

TEST(VolumeAllocator, ByteBuffersMappedAheadOrAsWritten)
{
    if (!VolumeAllocator::mapsVolumes())
        GTEST_SKIP() << "sanitizer builds take byte buffers from new[]";
    // Lengths no other test uses, so that no spare pages serve them.
    const size_t n = (size_t(5) << 20) + 3 * 4096 + 17, pages = (n + 4095) / 4096;
    VolumeAllocator::Bytes later = VolumeAllocator::bytes(n, false);
    ASSERT_TRUE(later);
    EXPECT_EQ(residentPages(later.get(), n), 0u);
    later[n / 2] = 1;
    EXPECT_GE(residentPages(later.get(), n), 1u);
    EXPECT_LT(residentPages(later.get(), n), pages);
    const size_t m = n + 4096;
    VolumeAllocator::Bytes ahead = VolumeAllocator::bytes(m);
    ASSERT_TRUE(ahead);
    EXPECT_EQ(residentPages(ahead.get(), m), (m + 4095) / 4096);
}

TEST(VolumeAllocator, FreedPagesServeTheNextVolumeOfTheSameSizeOnly)
{
    if (!VolumeAllocator::mapsVolumes())
        GTEST_SKIP() << "sanitizer builds take volumes from OpenCV's allocator";
    const int a[] = {512, 512, 10}, b[] = {512, 512, 11};
    uchar* first = nullptr;
    {
        cv::Mat v = VolumeAllocator::create(3, a, CV_32FC1);
        first = v.data;
    }
    // Kept after the volume went, and handed to the next one of its size.
    EXPECT_TRUE(isMapped(first));
    cv::Mat same = VolumeAllocator::create(3, a, CV_32FC1);
    EXPECT_EQ(same.data, first);
    same.release();
    // A volume of another size: the kept pages are given back first (the
    // system may place the new volume where they were).
    const cv::Mat other = VolumeAllocator::create(3, b, CV_32FC1);
    const bool insideOther =
        first >= other.data && first < other.data + other.total() * other.elemSize();
    EXPECT_TRUE(!isMapped(first) || insideOther);
}
