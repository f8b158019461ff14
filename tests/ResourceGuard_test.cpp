/*
 * Checks the estimate of a detection run's memory and work, and the limits that estimate is held
 * against. The fixture loads the default model and a blank volume for each test, and need() turns
 * a method name and two switches into a ResourceNeed that is compared with counts made by hand.
 * The limit tests skip the estimate and pass invented needs to ResourceGuard::check(), with the
 * limits set through environment variables that are restored after each case.
 */
#include "ResourceGuard.h"

#include "Detection.h"
#include "HOGDetect.h"
#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <string>

using namespace zevra;
using zevra::test::ScopedEnv;
using zevra::test::TempDir;

namespace {

class ResourceEstimate : public testing::Test {
protected:
    void SetUp() override
    {
        Detection::loadModel(det, zevra::test::sourceDir() + "/models/default");
        image = zevra::test::volume({90, 70, 6}, CV_8U);
        // A new cv::Mat is uninitialised, so it is blanked to give each test the same input.
        image.setTo(0);
    }

    ResourceNeed need(const char* ctype, bool keepCost = false, bool fullSlices = true) const
    {
        // The method name is used twice, in the options and to look up the method, and both must
        // agree for the estimate to describe one run.
        CenterlineOptions o;
        o.ctype = ctype;
        o.keepCost = keepCost;
        return ResourceGuard::detection(det, image, image, ps, CenterlineMethod::named(ctype), o,
                                        fullSlices);
    }

    HOGDetect det;
    cv::Mat image;
    const double ps[3] = {0.7, 0.9, 3};
};

} // namespace

TEST_F(ResourceEstimate, WorkIsEveryResampledPixelOfEverySliceTimesTheDescriptor)
{
    // Resampled as scoring resamples.
    const cv::Mat resampled = det.rescale(Mat3D(image).getslice(0, 0), ps, cv::INTER_LINEAR);
    // 6 is the number of slices. Exact comparison works because whole numbers of this size are
    // represented exactly in a double.
    EXPECT_EQ(need("maxslice").work,
              static_cast<double>(resampled.total()) * 6 * det.hog.getDescriptorSize());
    // Segmentation scores a square around each centre only.
    EXPECT_EQ(need("maxslice", false, false).work, 0);
}

TEST_F(ResourceEstimate, MemoryCountsTheVolumesAndWhatTheMethodKeeps)
{
    // 37800 voxels, so the 11 bytes per voxel summed below make 415800 bytes. That is a lower
    // bound, as the estimate may include more.
    const double voxels = 90.0 * 70 * 6;
    const ResourceNeed base = need("maxslice");
    // The input and its reordered copy, responses twice, the centerline.
    EXPECT_GE(base.bytes, voxels * (1 + 1 + 4 + 4 + 1));
    // Subtracting an estimate for the same image cancels what both methods need, leaving the extra
    // 32 bytes per voxel of astar, 1209600 bytes here.
    EXPECT_EQ(need("astar").bytes - base.bytes, voxels * 32);
    // The same method with and without keepCost, so the difference is the kept cost alone: 8 bytes
    // per voxel.
    EXPECT_EQ(need("dpdt", true).bytes - need("dpdt").bytes, voxels * 8);
}

namespace {

// The limits are text, as the environment holds them, so that malformed numbers can be tried too.
// Null removes the variable, while "" leaves it set but empty.
struct LimitCase {
    const char* name;
    const char* memoryMB; // ZEVRA_MAX_MEMORY_MB, null: unset
    const char* work;     // ZEVRA_MAX_WORK, null: unset
    // Bytes first, then descriptor operations.
    ResourceNeed need;
    const char* message; // "" when the run may go ahead
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

class ResourceLimits : public testing::TestWithParam<LimitCase> {};

} // namespace

TEST_P(ResourceLimits, RefuseWhatExceedsThemWithOneLine)
{
    const LimitCase& c = GetParam();
    // Both variables are controlled in every case, so a limit set in the shell that starts the
    // tests cannot change a result.
    const ScopedEnv memory("ZEVRA_MAX_MEMORY_MB", c.memoryMB);
    const ScopedEnv work("ZEVRA_MAX_WORK", c.work);
    if (*c.message)
        zevra::test::expectError([&] { ResourceGuard::check(c.need); }, c.message);
    else
        EXPECT_NO_THROW(ResourceGuard::check(c.need));
}

// A GB in the messages is 1024^3 bytes: 200 MB is 0.195 and prints as 0.2, 100 MB is 0.098 and
// prints as 0.1. MemoryBeforeWork breaks both limits and fixes which one is reported. The cases
// without a memory setting need a machine whose default limit is above 1e9 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ResourceLimits,
    testing::Values(
        LimitCase{"WithinDefaults", nullptr, nullptr, {1e9, 1e11}, ""},
        LimitCase{"WorkOverDefault",
                  nullptr,
                  nullptr,
                  {1e6, 2e12},
                  "Error: scoring this image takes about 2e+12 descriptor operations, more than "
                  "the 1e+12 allowed (ZEVRA_MAX_WORK raises the limit)\n"},
        LimitCase{"WorkRaised", nullptr, "5e12", {1e6, 2e12}, ""},
        LimitCase{"MemoryOverSetting",
                  "100",
                  nullptr,
                  {200.0 * 1024 * 1024, 1},
                  "Error: this run needs about 0.2 GB of memory, more than the 0.1 GB allowed "
                  "(ZEVRA_MAX_MEMORY_MB raises the limit)\n"},
        LimitCase{"MemoryRaised", "300", nullptr, {200.0 * 1024 * 1024, 1}, ""},
        LimitCase{"MemoryBeforeWork",
                  "100",
                  "1",
                  {200.0 * 1024 * 1024, 2},
                  "Error: this run needs about 0.2 GB of memory, more than the 0.1 GB allowed "
                  "(ZEVRA_MAX_MEMORY_MB raises the limit)\n"},
        LimitCase{"EmptyIsUnset", "", "", {1e9, 1e11}, ""},
        LimitCase{"NegativeMemory",
                  "-5",
                  nullptr,
                  {1, 1},
                  "Error: ZEVRA_MAX_MEMORY_MB must be a positive number, got -5\n"},
        LimitCase{"TextAfterNumber",
                  nullptr,
                  "1e3x",
                  {1, 1},
                  "Error: ZEVRA_MAX_WORK must be a positive number, got 1e3x\n"},
        LimitCase{"NotANumber",
                  nullptr,
                  "nan",
                  {1, 1},
                  "Error: ZEVRA_MAX_WORK must be a positive number, got nan\n"}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(ResourceGuard, MemoryLimitDefaultsToThePhysicalMemory)
{
    const ScopedEnv memory("ZEVRA_MAX_MEMORY_MB", nullptr);
    EXPECT_GT(ResourceGuard::memoryLimit(), 256.0 * 1024 * 1024);
    EXPECT_NO_THROW(ResourceGuard::check({ResourceGuard::memoryLimit() / 2, 1}));
    // 1e15 bytes divided by 1024^3 is 931322.57, printed as 931322.6.
    const std::optional<Error> e = zevra::test::caughtError([] {
        ResourceGuard::check({1e15, 1});
    });
    ASSERT_TRUE(e);
    // rfind() with position 0 only tests whether the text starts this way. The rest names the
    // limit, which differs between machines.
    EXPECT_EQ(
        e->text().rfind("Error: this run needs about 931322.6 GB of memory, more than the ", 0), 0u)
        << e->text();
}
