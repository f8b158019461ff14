/*
 * Compares detected centerline points with a reference mask, slice by slice, and checks the
 * outcome against values worked by hand. The tests build small 8-bit volumes in memory, construct
 * a CenterlineEval from a mask and its pixel size, then pass detections to compare(), which
 * returns a status and distance per slice plus a summary. Detections arrive as plain points, as
 * optional points, as a label volume or as files, and one test requires these routes to agree.
 * Axis order matters throughout: points are x = column, y = row, while spacings and mark() take
 * the row first.
 */
#include "CenterlineEval.h"
#include "Mat3D.h"
#include "NiftiIO.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

using namespace zevra;
using zevra::test::TempDir;
using zevra::test::volume;

namespace {

using SlicePoint = CenterlineEval::SlicePoint;
using Status = CenterlineEval::Status;

// Absolute tolerance for hand-worked values; it leaves room for floating-point rounding but not
// for a wrong formula.
const double kTol = 1e-9;
const double kIso[2] = {1.0, 1.0};

// An 8-bit volume of zeros; 2-D when it has one slice, as the reader makes it.
cv::Mat emptyVolume(int rows, int cols, int slices)
{
    cv::Mat v = slices == 1 ? volume({rows, cols}, CV_8U) : volume({rows, cols, slices}, CV_8U);
    // The tests rely on each voxel being background until markBlock() or mark() sets it.
    v.setTo(0);
    return v;
}

// Sets a block of slice z to 1. Both ranges are half-open, so {2, 5} covers rows 2 to 4.
void markBlock(cv::Mat& v, int z, cv::Range rows, cv::Range cols)
{
    // The slice and the block cut from it are views on v's voxels, so the write reaches the
    // caller's volume.
    Mat3D(v).getslice(z, 0)(rows, cols).setTo(1);
}

void mark(cv::Mat& v, int z, int row, int col)
{
    markBlock(v, z, {row, row + 1}, {col, col + 1});
}

// A reference with one voxel per slice at (row, col); a centerline label.
cv::Mat centerlineVolume(int rows, int cols, const std::vector<cv::Point>& points)
{
    // The number of points fixes the number of slices: point z becomes the single voxel of slice
    // z. Tests that need an empty slice clear it afterwards.
    cv::Mat v = emptyVolume(rows, cols, static_cast<int>(points.size()));
    for (size_t z = 0; z < points.size(); ++z)
        mark(v, static_cast<int>(z), points[z].y, points[z].x);
    return v;
}

// Returns the message of an InputError. Other exception types pass through and fail the test, and
// an action that does not throw yields "no error", which then shows up in the mismatch against the
// expected text.
std::string errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const CenterlineEval::InputError& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

// Slice 0 is a block, so its centre is the middle of rows 2..4 and columns 3..6, which is (3,
// 4.5). Slice 1 is an L of three voxels: rows (2 + 2 + 3) / 3 = 7/3 and columns (3 + 4 + 3) / 3 =
// 10/3. Slice 2 is empty and must have no point, rather than one at the origin.
TEST(CenterlineEval, ReferencePointIsCentreOfMassOfEachSlice)
{
    cv::Mat mask = emptyVolume(10, 12, 3);
    markBlock(mask, 0, {2, 5}, {3, 7}); // rows 2..4, columns 3..6
    mark(mask, 1, 2, 3);
    mark(mask, 1, 2, 4);
    mark(mask, 1, 3, 3);
    const CenterlineEval eval(mask, kIso);
    ASSERT_EQ(eval.slices(), 3);
    EXPECT_EQ(eval.rows(), 10);
    EXPECT_EQ(eval.cols(), 12);
    const auto& ref = eval.referencePoints();
    // Stops the test here if a point is missing, because the lines below dereference both.
    ASSERT_TRUE(ref[0] && ref[1]);
    EXPECT_NEAR(ref[0]->y, 3.0, kTol);
    EXPECT_NEAR(ref[0]->x, 4.5, kTol);
    EXPECT_NEAR(ref[1]->y, 7.0 / 3, kTol);
    EXPECT_NEAR(ref[1]->x, 10.0 / 3, kTol);
    EXPECT_FALSE(ref[2]);
}

namespace {

struct DistanceCase {
    const char* name;
    double ps[2];       // row, column spacing
    cv::Point detected; // x = column, y = row
    std::vector<cv::Point> referenceVoxels;
    double expected; // mm, by hand
};

// The expected distance is the hypotenuse of the row offset times ps[0] and the column offset
// times ps[1]. In AnisotropicBoth the offsets are 3 rows and 4 columns, giving 1.5 and 8 mm;
// swapped spacings would give 6 and 2 mm, so mixing up the axes fails the case.
const DistanceCase distanceCases[] = {
    {"Isotropic345", {1.0, 1.0}, {8, 7}, {{4, 4}}, 5.0},
    {"IsotropicSamePoint", {1.0, 1.0}, {4, 4}, {{4, 4}}, 0.0},
    {"AnisotropicRowsOnly", {0.5, 2.0}, {4, 8}, {{4, 4}}, 2.0},    // 4 rows * 0.5
    {"AnisotropicColumnsOnly", {0.5, 2.0}, {5, 4}, {{4, 4}}, 2.0}, // 1 column * 2.0
    {"AnisotropicBoth", {0.5, 2.0}, {8, 7}, {{4, 4}}, std::sqrt(1.5 * 1.5 + 8.0 * 8.0)},
    // Two voxels side by side: reference at column 4.5, half a column away.
    {"AnisotropicHalfVoxel", {0.5, 2.0}, {4, 4}, {{4, 4}, {5, 4}}, 1.0},
    // NIfTI readers take a negative spacing as its magnitude.
    {"NegativeRowSpacing", {-0.5, 2.0}, {8, 7}, {{4, 4}}, std::sqrt(1.5 * 1.5 + 8.0 * 8.0)},
};

class Distance : public testing::TestWithParam<DistanceCase> {};

} // namespace

TEST_P(Distance, InMillimetresWithRowAndColumnSpacing)
{
    const DistanceCase& c = GetParam();
    cv::Mat mask = emptyVolume(10, 12, 1);
    for (const cv::Point& p : c.referenceVoxels)
        mark(mask, 0, p.y, p.x);
    // compare() wants one point per reference slice, hence a list of one for this single-slice
    // mask.
    const CenterlineEval::Result r = CenterlineEval(mask, c.ps).compare(std::vector{c.detected});
    ASSERT_EQ(r.slices.size(), 1u);
    EXPECT_EQ(r.slices[0].status, Status::Compared);
    EXPECT_NEAR(r.slices[0].distance, c.expected, kTol);
    EXPECT_EQ(r.summary.compared, 1);
}

// The generator turns the case name into the test name, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(HandMade, Distance, testing::ValuesIn(distanceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The detection (1, 2) lies one row from the reference (1, 1), so the compared slices are 1 mm
// off. The detection (5, 5) would be about 5.7 mm off and would raise both mean and max if slices
// 1 and 3 were counted.
TEST(CenterlineEval, EmptyReferenceSlicesAreSkippedAndCounted)
{
    cv::Mat mask = centerlineVolume(6, 6, {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}});
    Mat3D(mask).getslice(1, 0).setTo(0);
    Mat3D(mask).getslice(3, 0).setTo(0);
    // Far off on the skipped slices, so counting them would show in every statistic.
    const std::vector<cv::Point> detected = {{1, 2}, {5, 5}, {1, 2}, {5, 5}, {1, 2}};
    const CenterlineEval::Result r = CenterlineEval(mask, kIso).compare(detected);
    const Status expected[] = {Status::Compared, Status::NoReference, Status::Compared,
                               Status::NoReference, Status::Compared};
    for (int z = 0; z < 5; ++z)
        EXPECT_EQ(r.slices[z].status, expected[z]) << "slice " << z;
    EXPECT_EQ(r.summary.slices, 5);
    EXPECT_EQ(r.summary.compared, 3);
    EXPECT_EQ(r.summary.noReference, 2);
    EXPECT_EQ(r.summary.noDetection, 0);
    EXPECT_NEAR(r.summary.mean, 1.0, kTol);
    EXPECT_NEAR(r.summary.max, 1.0, kTol);
}

TEST(CenterlineEval, SlicesWithoutDetectionAreSkippedAndCounted)
{
    cv::Mat mask = centerlineVolume(6, 6, {{1, 1}, {1, 1}, {1, 1}});
    Mat3D(mask).getslice(2, 0).setTo(0);
    // Slice 2 lacks both: the missing reference is what is reported.
    const std::vector<SlicePoint> detected = {cv::Point2d(1, 1), std::nullopt, std::nullopt};
    const CenterlineEval::Result r = CenterlineEval(mask, kIso).compare(detected);
    EXPECT_EQ(r.slices[0].status, Status::Compared);
    EXPECT_EQ(r.slices[1].status, Status::NoDetection);
    EXPECT_EQ(r.slices[2].status, Status::NoReference);
    EXPECT_EQ(r.summary.compared, 1);
    EXPECT_EQ(r.summary.noDetection, 1);
    EXPECT_EQ(r.summary.noReference, 1);
    // The percentage is taken over compared slices: 1 of 1 gives 100, where 1 of 3 slices would
    // give 33.3.
    EXPECT_NEAR(r.summary.insidePercent, 100.0, kTol);
}

TEST(CenterlineEval, InsideMeansTheDetectedVoxelIsInTheMask)
{
    cv::Mat mask = emptyVolume(10, 10, 6);
    for (int z = 0; z < 6; ++z)
        markBlock(mask, z, {4, 7}, {4, 7}); // rows and columns 4..6
    // Point2d takes x first, so (5, 7) is column 5, row 7. The last two entries show that a
    // fractional position is rounded to the nearest voxel before the mask is looked up.
    const std::vector<SlicePoint> detected = {
        cv::Point2d(5, 5),   // centre
        cv::Point2d(6, 6),   // corner voxel
        cv::Point2d(5, 7),   // one row below
        cv::Point2d(3, 4),   // one column left
        cv::Point2d(5, 6.4), // nearest voxel is row 6: inside
        cv::Point2d(5, 6.6), // nearest voxel is row 7: outside
    };
    const CenterlineEval::Result r = CenterlineEval(mask, kIso).compare(detected);
    const bool expected[] = {true, true, false, false, true, false};
    for (int z = 0; z < 6; ++z)
        EXPECT_EQ(r.slices[z].inside, expected[z]) << "slice " << z;
    EXPECT_EQ(r.summary.inside, 3);
    EXPECT_NEAR(r.summary.insidePercent, 50.0, kTol);
}

TEST(CenterlineEval, StatisticsOverComparedSlices)
{
    // Distances 3, 0, 10, 1, 2 (unsorted) along the columns, 1 mm pixels;
    // slice 5 has no reference and a detection 40 mm away.
    std::vector<cv::Point> reference(6, cv::Point(0, 2));
    cv::Mat mask = centerlineVolume(5, 50, reference);
    Mat3D(mask).getslice(5, 0).setTo(0);
    const std::vector<cv::Point> detected = {{3, 2}, {0, 2}, {10, 2}, {1, 2}, {2, 2}, {40, 2}};
    const CenterlineEval::Summary s = CenterlineEval(mask, kIso).compare(detected).summary;
    EXPECT_EQ(s.compared, 5);
    EXPECT_NEAR(s.mean, 16.0 / 5, kTol);
    EXPECT_NEAR(s.median, 2.0, kTol);
    EXPECT_NEAR(s.p95, 3.0 + 0.8 * 7.0, kTol); // position 0.95 * 4 = 3.8
    EXPECT_NEAR(s.max, 10.0, kTol);
    EXPECT_EQ(s.inside, 1);
    EXPECT_NEAR(s.insidePercent, 20.0, kTol);
}

TEST(CenterlineEval, NothingComparedGivesNaNStatistics)
{
    // The two default points are (0, 0), which lies within the 4 x 4 slices, so the call gets past
    // the bounds check and returns a result with nothing compared.
    const CenterlineEval::Summary s =
        CenterlineEval(emptyVolume(4, 4, 2), kIso).compare(std::vector<cv::Point>(2)).summary;
    EXPECT_EQ(s.compared, 0);
    EXPECT_EQ(s.noReference, 2);
    // NaN keeps "nothing compared" apart from a mean of 0, which would read as a perfect match.
    EXPECT_TRUE(std::isnan(s.mean) && std::isnan(s.median) && std::isnan(s.p95) &&
                std::isnan(s.max) && std::isnan(s.insidePercent));
}

namespace {

// The values must be in ascending order, and p is a fraction from 0 to 1.
struct PercentileCase {
    std::vector<double> sorted;
    double p;
    double expected;
};

// The position is p * (n - 1), counted from 0, and the result is interpolated between its two
// neighbours. For {1, 2, 3, 4} and p = 0.5 the position is 1.5, halfway between 2 and 3. A single
// value sits at position 0 whatever p is.
const PercentileCase percentileCases[] = {
    {{5}, 0.95, 5},
    {{1, 2}, 0.5, 1.5},
    {{1, 2, 3, 4}, 0.5, 2.5},
    {{0, 1, 2, 3, 10}, 0.0, 0},
    {{0, 1, 2, 3, 10}, 1.0, 10},
    {{0, 1, 2, 3, 10}, 0.95, 8.6},
    // 1..20: position 0.95 * 19 = 18.05, between 19 and 20.
    {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 0.95, 19.05},
};

class Percentile : public testing::TestWithParam<PercentileCase> {};

} // namespace

TEST_P(Percentile, InterpolatesLinearlyBetweenOrderStatistics)
{
    const PercentileCase& c = GetParam();
    EXPECT_NEAR(CenterlineEval::percentile(c.sorted, c.p), c.expected, kTol);
}

INSTANTIATE_TEST_SUITE_P(HandComputed, Percentile, testing::ValuesIn(percentileCases));

TEST(CenterlineEval, LabelVolumeDetectionIsCentreOfItsVoxels)
{
    cv::Mat mask = emptyVolume(8, 8, 3);
    for (int z = 0; z < 3; ++z)
        markBlock(mask, z, {2, 6}, {2, 6});
    const CenterlineEval eval(mask, kIso);
    cv::Mat labels = emptyVolume(8, 8, 3);
    mark(labels, 0, 3, 4);
    mark(labels, 1, 3, 4);
    mark(labels, 1, 5, 4); // two voxels: centre at row 4
    // The second argument names the volume in error messages. Slice 2 has no label, so its entry
    // is empty although the mask is filled there.
    const std::vector<SlicePoint> detected = eval.detectedFromVolume(labels, "labels");
    ASSERT_EQ(detected.size(), 3u);
    EXPECT_EQ(detected[0], cv::Point2d(4, 3));
    EXPECT_EQ(detected[1], cv::Point2d(4, 4));
    EXPECT_FALSE(detected[2]);
}

// Slice 0 matches exactly, slice 2 has no reference, and slices 1 and 3 are off by amounts that
// differ per axis, so a reader that swaps row and column would change the result.
TEST(CenterlineEval, TextListAndLabelVolumeGiveTheSameResult)
{
    TempDir tmp;
    cv::Mat mask = emptyVolume(9, 11, 4);
    markBlock(mask, 0, {2, 5}, {3, 6});
    markBlock(mask, 1, {3, 5}, {3, 7});
    markBlock(mask, 3, {7, 8}, {8, 11});
    const double ps[4] = {0.5, 2.0, 3.0, 1.0};
    const std::vector<cv::Point> points = {{4, 3}, {6, 4}, {1, 1}, {8, 7}};
    const cv::Mat labels = centerlineVolume(9, 11, points);
    NiftiIO().save(labels, tmp.path("det.nii.gz").c_str(), ps, -1);
    // Each line holds row, then column, so "4 6" is cv::Point(6, 4). The temporary stream closes
    // at the end of the statement, so the file is complete before it is loaded.
    std::ofstream(tmp.path("det_ctr.txt")) << "   3     4  0.500000\n"
                                              "   4     6  1.250000\n"
                                              "   1     1  -3.000000\n"
                                              "   7     8  2.000000\n";

    const CenterlineEval eval(mask, ps);
    const CenterlineEval::Result fromText =
        eval.compare(eval.loadDetected(tmp.path("det_ctr.txt")));
    const CenterlineEval::Result fromVolume =
        eval.compare(eval.loadDetected(tmp.path("det.nii.gz")));
    const CenterlineEval::Result fromList = eval.compare(points);
    for (const CenterlineEval::Result* r : {&fromText, &fromVolume}) {
        ASSERT_EQ(r->slices.size(), 4u);
        for (int z = 0; z < 4; ++z) {
            EXPECT_EQ(r->slices[z].status, fromList.slices[z].status) << "slice " << z;
            EXPECT_EQ(r->slices[z].detected, fromList.slices[z].detected) << "slice " << z;
            // Exact equality is intended: equal points go through the same arithmetic, however
            // they were read.
            EXPECT_EQ(r->slices[z].distance, fromList.slices[z].distance) << "slice " << z;
            EXPECT_EQ(r->slices[z].inside, fromList.slices[z].inside) << "slice " << z;
        }
    }
    // By hand: slice 1 is 0.5 row and 1.5 columns off, slice 3 one column.
    EXPECT_NEAR(fromList.slices[1].distance, std::hypot(0.5 * 0.5, 1.5 * 2.0), kTol);
    EXPECT_NEAR(fromList.slices[3].distance, 2.0, kTol);
    EXPECT_EQ(fromList.summary.noReference, 1);
}

namespace {

// The action is stored and run later, inside errorOf(), so the exception is raised there and not
// while the table is being built.
struct InMemoryErrorCase {
    const char* name;
    std::function<void()> action;
    const char* message;
};

const double kZeroRow[2] = {0.0, 1.0};
const double kNaNColumn[2] = {1.0, std::nan("")};

// Messages are compared in full. Row 4 is the first one past a slice of 4 rows, and when both
// points lie outside, the first slice is reported. The masks are empty, so bounds are checked even
// for slices without a reference.
const InMemoryErrorCase inMemoryErrors[] = {
    {"TooFewPoints",
     [] { CenterlineEval(emptyVolume(4, 5, 3), kIso).compare(std::vector<cv::Point>(2)); },
     "the detected point list has 2 points but the reference volume has 3 slices"},
    {"PointBelowTheSlice",
     [] {
         CenterlineEval(emptyVolume(4, 5, 2), kIso).compare(std::vector<cv::Point>{{0, 0}, {2, 4}});
     },
     "detected point of slice 1: row 4, column 2 lies outside the reference slice of 4 rows and 5 "
     "columns"},
    {"PointLeftOfTheSlice",
     [] {
         CenterlineEval(emptyVolume(4, 5, 2), kIso).compare(std::vector<cv::Point>(2, {-1, 0}));
     },
     "detected point of slice 0: row 0, column -1 lies outside the reference slice of 4 rows and "
     "5 columns"},
    {"LabelVolumeOfOtherSize",
     [] {
         CenterlineEval(emptyVolume(4, 5, 2), kIso).detectedFromVolume(emptyVolume(4, 6, 2), "l");
     },
     "l is 4 x 6 x 2 voxels but the reference volume is 4 x 5 x 2 (rows x columns x slices)"},
    {"TimeSeriesReference",
     [] {
         // The temporary vector lives until the end of the full expression, long enough for
         // cv::Mat to read the four sizes.
         CenterlineEval(cv::Mat(4, std::vector{4, 5, 2, 3}.data(), CV_8U, 0.0), kIso);
     },
     "volume has 3 time points; expected a single 3-D volume"},
    {"ZeroRowSpacing", [] { CenterlineEval(emptyVolume(4, 5, 2), kZeroRow); },
     "the reference volume has pixel size 0 x 1 (rows x columns); expected non-zero finite "
     "spacings"},
    {"NaNColumnSpacing", [] { CenterlineEval(emptyVolume(4, 5, 2), kNaNColumn); },
     "the reference volume has pixel size 1 x nan (rows x columns); expected non-zero finite "
     "spacings"},
};

class InMemoryError : public testing::TestWithParam<InMemoryErrorCase> {};

} // namespace

TEST_P(InMemoryError, ThrowsWithOneLineMessage)
{
    EXPECT_EQ(errorOf(GetParam().action), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(BadInput, InMemoryError, testing::ValuesIn(inMemoryErrors),
                         [](const auto& info) { return std::string(info.param.name); });
