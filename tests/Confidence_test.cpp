/*
 * Checks how a response volume sampled along a path, one point per slice, is summed up as a count
 * of positive slices, a share, a low flag and a text. A table of cases drives one parameterised
 * test, which builds a volume for each case, plants the responses on the path and compares the
 * results. A separate test covers inputs the constructor must refuse.
 */
#include "Confidence.h"

#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zevra;
using namespace zevra::test;

namespace {

struct ConfidenceCase {
    const char* name;
    std::vector<float> responses; // at the path's point, one per slice
    int positive;
    // Expected when the share is under one half: 2 of 5 is low, 2 of 4 is not.
    bool low;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of raw bytes.
void PrintTo(const ConfidenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConfidenceRule : public testing::TestWithParam<ConfidenceCase> {};

} // namespace

// The path's points carry the listed responses; every other voxel a large
// positive value that must not count.
TEST_P(ConfidenceRule, ShareOfSlicesWithAPositiveResponse)
{
    const ConfidenceCase& c = GetParam();
    const int nz = static_cast<int>(c.responses.size());
    cv::Mat svm = volume({7, 9, nz}, CV_32F);
    svm.setTo(5.f);
    std::vector<cv::Point> path;
    Mat3D v(svm);
    for (int z = 0; z < nz; ++z) {
        // Column and row differ after slice 0, as in (3, 6) for slice 3, so swapped coordinates
        // would read the filler 5.
        path.emplace_back(z % 9, (2 * z) % 7);
        v.getslice(z, 0).at<float>(path.back()) = c.responses[z];
    }
    const Confidence conf(svm, path);
    ASSERT_EQ(conf.responses().size(), c.responses.size());
    // NaN never equals itself, so a NaN response needs its own check.
    for (int z = 0; z < nz; ++z)
        EXPECT_TRUE(conf.responses()[z] == c.responses[z] ||
                    (std::isnan(conf.responses()[z]) && std::isnan(c.responses[z])))
            << "slice " << z;
    EXPECT_EQ(conf.slices(), nz);
    EXPECT_EQ(conf.positiveSlices(), c.positive);
    EXPECT_DOUBLE_EQ(conf.share(), nz ? static_cast<double>(c.positive) / nz : 0.0);
    EXPECT_EQ(conf.low(), c.low);
    EXPECT_EQ(conf.shareText(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfidenceRule,
    testing::Values(
        ConfidenceCase{"AllPositive", {0.5f, 2.f, 1e-6f}, 3, false, "3 of 3 slices (100.0%)"},
        ConfidenceCase{
            "NoneIsAFailure", {-0.2f, -1000.f, 0.f, -3.f}, 0, true, "0 of 4 slices (0.0%)"},
        // Zero is not positive: the detector's decision is "above 0".
        ConfidenceCase{"HalfIsEnough", {0.f, 0.1f, -1.f, 2.f}, 2, false, "2 of 4 slices (50.0%)"},
        ConfidenceCase{
            "JustBelowHalf", {-1.f, 0.1f, -1.f, 2.f, 0.f}, 2, true, "2 of 5 slices (40.0%)"},
        ConfidenceCase{"NotANumberIsNotPositive",
                       {std::numeric_limits<float>::quiet_NaN(), 1.f, 1.f},
                       2,
                       false,
                       "2 of 3 slices (66.7%)"}),
    [](const testing::TestParamInfo<ConfidenceCase>& info) { return info.param.name; });

TEST(Confidence, PathMustHaveOnePointPerSlice)
{
    cv::Mat svm = volume({4, 4, 3}, CV_32F);
    svm.setTo(0.f);
    EXPECT_THROW(Confidence(svm, std::vector<cv::Point>(2)), cv::Exception);
    cv::Mat bytes = volume({4, 4, 3}, CV_8U);
    // Three points match the three slices here, leaving the element type as the reason to throw.
    EXPECT_THROW(Confidence(bytes, std::vector<cv::Point>(3)), cv::Exception);
}
