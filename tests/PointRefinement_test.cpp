#include "PointRefinement.h"

#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zevra;
using zevra::test::volume;

namespace {

// Three samples around a point and the offset of the peak, by hand.
struct OffsetCase {
    const char* name;
    double before, at, after;
    double offset;
};

void PrintTo(const OffsetCase& c, std::ostream* os)
{
    *os << c.name;
}

class PeakOffset : public testing::TestWithParam<OffsetCase> {};

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

} // namespace

TEST_P(PeakOffset, VertexOfTheParabolaWithinHalfAPixel)
{
    const OffsetCase& c = GetParam();
    EXPECT_NEAR(PointRefinement::peakOffset(c.before, c.at, c.after), c.offset, 1e-12);
    // Mirrored samples mirror the offset.
    EXPECT_NEAR(PointRefinement::peakOffset(c.after, c.at, c.before), -c.offset, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeakOffset,
    testing::Values(OffsetCase{"Symmetric", 1, 2, 1, 0},
                    // 5 - (x - 0.3)^2 at -1, 0, 1.
                    OffsetCase{"ParabolaAt0.3", 5 - 1.69, 5 - 0.09, 5 - 0.49, 0.3},
                    // 5 - 2 (x + 0.45)^2.
                    OffsetCase{"ParabolaAtMinus0.45", 5 - 2 * 0.3025, 5 - 2 * 0.2025,
                               5 - 2 * 2.1025, -0.45},
                    // Equal to the higher neighbour: the peak is half-way.
                    OffsetCase{"PlateauWithNeighbour", 0, 3, 3, 0.5},
                    // Not the highest of the three: towards the higher one, by half a pixel.
                    OffsetCase{"Slope", 3, 2, 0, -0.5}, OffsetCase{"Flat", 2, 2, 2, 0},
                    OffsetCase{"Valley", 3, 1, 3, 0}, OffsetCase{"Straight", 1, 2, 3, 0},
                    OffsetCase{"NaNNeighbour", notANumber, 2, 1, 0},
                    OffsetCase{"NaNPoint", 1, notANumber, 1, 0},
                    OffsetCase{"InfiniteNeighbour", -infinity, 2, 1, 0},
                    OffsetCase{"HugeValues", -3e38, 3e38, -3e38, 0},
                    // A neighbour where no window was scored (-1000): away from it.
                    OffsetCase{"UnscoredNeighbour", -1000, 1.5, 1.2, 0.5 * 1001.2 / 1001.8}),
    [](const testing::TestParamInfo<OffsetCase>& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == '.')
                ch = '_';
        return n;
    });

TEST(PointRefinement, FindsTheCentresOfSampledPeaks)
{
    // Each slice holds a smooth peak, 10 - (d / 3)^2 with d the distance
    // from a centre between voxel centres: separable in rows and columns, so
    // the parabolas along each axis find it exactly.
    const cv::Point2d centres[] = {{7.3, 5.8}, {12.0, 3.45}, {4.55, 9.5}, {10.2, 10.2}};
    cv::Mat svm = volume({16, 18, 4}, CV_32F);
    Mat3D v(svm);
    HOGCompute::VecPoint voxels;
    for (int z = 0; z < 4; ++z) {
        cv::Mat s = v.getslice(z, 0);
        for (int y = 0; y < s.rows; ++y)
            for (int x = 0; x < s.cols; ++x) {
                const double dx = x - centres[z].x, dy = y - centres[z].y;
                s.at<float>(y, x) = static_cast<float>(10 - (dx * dx + dy * dy) / 9);
            }
        voxels.emplace_back(static_cast<int>(std::lround(centres[z].x)),
                            static_cast<int>(std::lround(centres[z].y)));
    }
    const std::vector<cv::Point2d> refined = PointRefinement::refine(svm, voxels);
    ASSERT_EQ(refined.size(), 4u);
    for (int z = 0; z < 4; ++z) {
        EXPECT_NEAR(refined[z].x, centres[z].x, 1e-4) << "slice " << z;
        EXPECT_NEAR(refined[z].y, centres[z].y, 1e-4) << "slice " << z;
    }
}

TEST(PointRefinement, PointsAtTheBorderStayAlongThatAxis)
{
    // Column 0 and the last row have one neighbour only along that axis.
    cv::Mat svm = volume({4, 5, 2}, CV_32F);
    Mat3D v(svm);
    for (int z = 0; z < 2; ++z) {
        cv::Mat s = v.getslice(z, 0);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x)
                s.at<float>(y, x) =
                    static_cast<float>(-(x - 1.2) * (x - 1.2) - (y - 1.4) * (y - 1.4));
    }
    const std::vector<cv::Point2d> refined =
        PointRefinement::refine(svm, {cv::Point(0, 1), cv::Point(1, 3)});
    EXPECT_NEAR(refined[0].x, 0, 1e-12);
    EXPECT_NEAR(refined[0].y, 1.4, 1e-5);
    EXPECT_NEAR(refined[1].x, 1.2, 1e-5);
    EXPECT_NEAR(refined[1].y, 3, 1e-12);
    // Single-pixel slices: nothing to fit.
    const cv::Mat tiny = volume({1, 1, 3}, CV_32F);
    const std::vector<cv::Point2d> none = PointRefinement::refine(tiny, HOGCompute::VecPoint(3));
    for (const cv::Point2d& p : none)
        EXPECT_EQ(p, cv::Point2d(0, 0));
}

TEST(PointRefinement, RefusesWhatItCannotRefine)
{
    const cv::Mat svm = volume({4, 5, 2}, CV_32F);
    EXPECT_THROW(PointRefinement::refine(volume({4, 5, 2}, CV_8U), HOGCompute::VecPoint(2)),
                 cv::Exception);
    EXPECT_THROW(PointRefinement::refine(svm, HOGCompute::VecPoint(3)), cv::Exception);
    EXPECT_THROW(PointRefinement::refine(svm, {cv::Point(0, 0), cv::Point(5, 0)}), cv::Exception);
}
