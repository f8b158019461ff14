/*
 * Checks how Mat3D cuts 2-, 3- and 4-dimensional matrices into 2-D slices addressed by slice and
 * time. Most tests fill a volume with running indices, so the value found at a position reveals
 * which element the slice really reached. The rest write through a slice to show that it shares
 * the volume's memory, and build volumes with newVolume to read their shape back.
 */
#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

using namespace zevra;
using zevra::test::volume;

namespace {

// Fills a volume so that each element holds its own index in file order.
cv::Mat indexedVolume(std::initializer_list<int> sizes)
{
    cv::Mat v = volume(sizes, CV_32S);
    int* p = v.ptr<int>();
    for (size_t i = 0; i < v.total(); ++i)
        p[i] = static_cast<int>(i);
    return v;
}

} // namespace

TEST(Mat3D, ThreeDimensionalSlicesFollowFileOrder)
{
    const cv::Mat v = indexedVolume({4, 5, 3}); // 4 rows, 5 columns, 3 slices
    Mat3D m(v);
    EXPECT_EQ(m.getnslice(), 3);
    EXPECT_EQ(m.getntime(), 1);
    // The step from one slice to the next in bytes: 20 elements of 4 bytes, so 80.
    EXPECT_EQ(m.st[2], 4u * 5u * sizeof(int));
    for (int z = 0; z < 3; ++z) {
        const cv::Mat s = m.getslice(z, 0);
        ASSERT_EQ(s.rows, 4);
        ASSERT_EQ(s.cols, 5);
        EXPECT_TRUE(s.isContinuous());
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x)
                EXPECT_EQ(s.at<int>(y, x), (z * 4 + y) * 5 + x);
    }
}

TEST(Mat3D, FourDimensionalSliceOfTimePoint)
{
    // The sizes run rows, columns, slices, time points: 3, 2, 4, 5.
    const cv::Mat v = indexedVolume({3, 2, 4, 5}); // nt = 5
    Mat3D m(v);
    EXPECT_EQ(m.getnslice(), 4);
    EXPECT_EQ(m.getntime(), 5);
    const cv::Mat s = m.getslice(2, 3);
    // Time varies slowest, then slice, row and column: (3 * 4 + 2) = 14 whole slices come first,
    // giving element 87.
    EXPECT_EQ(s.at<int>(1, 1), ((3 * 4 + 2) * 3 + 1) * 2 + 1);
}

TEST(Mat3D, TwoDimensionalMatrixIsItsOwnSlice)
{
    cv::Mat v = indexedVolume({6, 7});
    Mat3D m(v);
    EXPECT_EQ(m.getnslice(), 1);
    EXPECT_EQ(m.getntime(), 1);
    const cv::Mat s = m.getslice(0, 0);
    // Equal data pointers prove that the slice is a view and not a copy.
    EXPECT_EQ(s.data, v.data);
    EXPECT_EQ(s.rows, 6);
    EXPECT_EQ(s.cols, 7);
}

TEST(Mat3D, WritingThroughViewChangesVolume)
{
    cv::Mat v = volume({3, 3, 2}, CV_8U);
    v.setTo(0);
    Mat3D m(v);
    m.getslice(1, 0).at<uchar>(2, 1) = 9;
    // Slice 1 starts after the 9 elements of slice 0; row 2, column 1 adds 7, so the write lands
    // on element 16.
    EXPECT_EQ(v.ptr<uchar>()[9 + 2 * 3 + 1], 9);
}

TEST(Mat3D, NewVolumeTakesTheReadersShape)
{
    // A single slice and time gives 2 dimensions, several slices give 3, and more than one time
    // point gives 4 even when there is only one slice.
    const struct {
        int slices, times, dims;
    } cases[] = {{1, 1, 2}, {2, 1, 3}, {1, 2, 4}, {5, 3, 4}};
    for (const auto& c : cases) {
        const cv::Mat v = Mat3D::newVolume(4, 6, c.slices, c.times, CV_16S);
        const Mat3D m(v);
        EXPECT_EQ(v.dims, c.dims) << c.slices << " slices, " << c.times << " times";
        EXPECT_EQ(v.type(), CV_16S);
        EXPECT_EQ(v.total(), static_cast<size_t>(24 * c.slices * c.times));
        // cv::Size takes width first, so 4 rows by 6 columns reads as (6, 4).
        EXPECT_EQ(m.getslice(0, 0).size(), cv::Size(6, 4));
        EXPECT_EQ(m.getnslice(), c.slices);
        EXPECT_EQ(m.getntime(), c.times);
    }
}
