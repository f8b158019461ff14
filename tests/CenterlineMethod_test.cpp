/*
 * Runs the centerline methods chosen by their ctype name on synthetic response volumes and checks
 * what they return, refuse and warn about. The results of run() are compared with direct HOGDetect
 * calls using the same arguments. Option checks, the step limit in pixels, the clipping warning
 * and the lambda derived from -smooth are tested as separate calls and again through run(), which
 * has to apply them itself. Pixel sizes are given as row, column and slice spacing, whereas
 * cv::Size and cv::Point put columns first.
 */
#include "CenterlineMethod.h"

#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

using namespace zevra;
using namespace zevra::test;

namespace {

// A response volume of random scores.
cv::Mat randomResponse(int rows, int cols, int slices)
{
    cv::Mat svm = volume({rows, cols, slices}, CV_32F);
    // The fixed seed makes the scores repeatable: two calls with the same size give the same
    // volume.
    cv::RNG rng(7);
    // The one-row header shares svm's memory, so the fill lands in the volume itself. This needs
    // the voxels to lie contiguously, with total() elements from data onwards.
    rng.fill(cv::Mat(1, static_cast<int>(svm.total()), CV_32F, svm.data), cv::RNG::UNIFORM, -3.f,
             3.f);
    return svm;
}

// A method with options, and the HOGDetect call it must amount to.
struct MethodCall {
    const char* name;
    CenterlineOptions options;
    // Spells out the expected routine and its arguments as literals, so that a wrong mapping from
    // options to arguments cannot hide behind shared code.
    std::function<void(const HOGDetect&, const cv::Mat&, const double*, CenterlineResult&)> call;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const MethodCall& c, std::ostream* os)
{
    *os << c.name;
}

// An unset maxStep means that no limit was given, which differs from 0: a limit of 0 is refused.
// The smooth option is left untouched here; withSmooth() sets it.
CenterlineOptions withCtype(const char* ctype, double lambda = 1, int niter = 0, int kbest = 0,
                            int winZ = 0, bool keepCost = false,
                            std::optional<double> maxStep = std::nullopt)
{
    CenterlineOptions o;
    o.maxStep = maxStep;
    o.ctype = ctype;
    o.lambda = lambda;
    o.niter = niter;
    o.kbest = kbest;
    o.winZ = winZ;
    o.keepCost = keepCost;
    return o;
}

// The lambda parameter exists so that a case can combine -smooth with a lambda the method would
// refuse by itself.
CenterlineOptions withSmooth(const char* ctype, double smooth, double lambda = 1)
{
    CenterlineOptions o = withCtype(ctype, lambda);
    o.smooth = smooth;
    return o;
}

class MethodTable : public testing::TestWithParam<MethodCall> {};

} // namespace

TEST(CenterlineMethod, ListsEveryMethodOnce)
{
    std::vector<std::string> names;
    for (const CenterlineMethod& m : CenterlineMethod::all())
        names.push_back(m.name());
    // Comparing the whole list catches a missing, extra or repeated name, and also fixes the
    // order.
    EXPECT_EQ(names,
              (std::vector<std::string>{"maxslice", "mmdist", "wmmdist", "dp1", "dpdt", "astar"}));
    for (const std::string& n : names)
        EXPECT_EQ(CenterlineMethod::named(n).name(), n);
}

// Lookup is exact: case matters, "dp" is not accepted as a prefix of dp1 or dpdt, and a trailing
// space is not trimmed.
TEST(CenterlineMethod, UnknownNameIsAnError)
{
    for (const char* name : {"", "MAXSLICE", "dp", "maxslice "}) {
        const std::optional<Error> e = caughtError([&] { CenterlineMethod::named(name); });
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->text(), std::string("unknown value for ctype ") + name + "\n");
        // The destination is part of the error: this message is meant for standard output.
        EXPECT_EQ(e->stream(), Error::Stream::Out);
    }
}

// Both sides get the same volume, spacing and detector, so the results must agree exactly, down to
// the bytes of the images, and no tolerance is needed.
TEST_P(MethodTable, RunsTheLibraryRoutine)
{
    const MethodCall& c = GetParam();
    const cv::Mat svm = randomResponse(12, 14, 9);
    // The three spacings differ, so a row, column or slice spacing used in the wrong place can
    // change the result.
    const double ps[3] = {0.8, 0.6, 2.5};
    const HOGDetect det;
    const CenterlineResult got =
        CenterlineMethod::named(c.options.ctype).run(det, svm, ps, c.options);
    CenterlineResult want;
    c.call(det, svm, ps, want);
    EXPECT_EQ(got.ctrList, want.ctrList);
    EXPECT_TRUE(sameBytes(got.centerImg, want.centerImg));
    // Costs are returned only on request: of the cases below, just dpdtKeepingCosts fills them,
    // and elsewhere both sides must be empty.
    EXPECT_EQ(got.cost.empty(), want.cost.empty());
    if (!want.cost.empty()) {
        EXPECT_TRUE(sameBytes(got.cost, want.cost));
    }
    // Every method's points come refined, each within its voxel.
    ASSERT_EQ(got.refined.size(), got.ctrList.size());
    // A refined point may move by up to half a pixel along each axis, so it still belongs to the
    // voxel in ctrList.
    for (size_t z = 0; z < got.refined.size(); ++z) {
        EXPECT_LE(std::abs(got.refined[z].x - got.ctrList[z].x), 0.5) << z;
        EXPECT_LE(std::abs(got.refined[z].y - got.ctrList[z].y), 0.5) << z;
    }
}

// The options use distinct values where order matters: niter 2, kbest 3 and winZ 1 must reach the
// routine as 3, 1, 2.
INSTANTIATE_TEST_SUITE_P(
    EveryMethod, MethodTable,
    testing::Values(
        MethodCall{"maxslice", withCtype("maxslice"),
                   [](const HOGDetect& d, const cv::Mat& s, const double*, CenterlineResult& r) {
                       d.centerline_maxslice(s, r.centerImg, r.ctrList);
                   }},
        MethodCall{"mmdist", withCtype("mmdist", 1, 2, 3, 1),
                   [](const HOGDetect& d, const cv::Mat& s, const double*, CenterlineResult& r) {
                       d.centerline_mmdist(s, r.centerImg, r.ctrList, 3, 1, 2, false);
                   }},
        MethodCall{"wmmdist", withCtype("wmmdist", 1, 2, 3, 1),
                   [](const HOGDetect& d, const cv::Mat& s, const double*, CenterlineResult& r) {
                       // wmmdist shares its routine with mmdist; the final flag is what sets them
                       // apart.
                       d.centerline_mmdist(s, r.centerImg, r.ctrList, 3, 1, 2, true);
                   }},
        MethodCall{"dp1", withCtype("dp1", 0.3),
                   [](const HOGDetect& d, const cv::Mat& s, const double*, CenterlineResult& r) {
                       d.centerline_dp1(s, r.centerImg, r.ctrList, 0.3);
                   }},
        MethodCall{"dpdt", withCtype("dpdt", 0.3),
                   [](const HOGDetect& d, const cv::Mat& s, const double* ps, CenterlineResult& r) {
                       // The pixel size is passed on as well, and the null pointer stands for
                       // costs that were not asked for.
                       d.centerline_dpdt(s, r.centerImg, r.ctrList, 0.3, ps, nullptr);
                   }},
        MethodCall{"dpdtKeepingCosts", withCtype("dpdt", 0.3, 0, 0, 0, true),
                   [](const HOGDetect& d, const cv::Mat& s, const double* ps, CenterlineResult& r) {
                       d.centerline_dpdt(s, r.centerImg, r.ctrList, 0.3, ps, &r.cost);
                   }},
        MethodCall{"astar", withCtype("astar", 0.3),
                   [](const HOGDetect& d, const cv::Mat& s, const double*, CenterlineResult& r) {
                       d.centerline_astar(s, r.centerImg, r.ctrList, 0.3);
                   }},
        // 2 mm: 2 rows of 0.8 mm, 3 columns of 0.6 mm.
        MethodCall{"dp1StepLimit", withCtype("dp1", 0.3, 0, 0, 0, false, 2.0),
                   [](const HOGDetect& d, const cv::Mat& s, const double*, CenterlineResult& r) {
                       // 2 / 0.6 = 3.33 and 2 / 0.8 = 2.5 are rounded down to 3 columns and 2
                       // rows; cv::Size takes the columns first.
                       d.centerline_dp1(s, r.centerImg, r.ctrList, 0.3, cv::Size(3, 2));
                   }},
        MethodCall{"astarStepLimit", withCtype("astar", 0.3, 0, 0, 0, false, 1.0),
                   [](const HOGDetect& d, const cv::Mat& s, const double*, CenterlineResult& r) {
                       // 1 / 0.6 = 1.67 and 1 / 0.8 = 1.25 both round down to 1 pixel.
                       d.centerline_astar(s, r.centerImg, r.ctrList, 0.3, cv::Size(1, 1));
                   }}),
    [](const testing::TestParamInfo<MethodCall>& info) { return info.param.name; });

namespace {

// Options (and a slice count) with the message they give, empty for none.
struct CheckCase {
    const char* name;
    CenterlineOptions options;
    int slices;
    const char* message;
};

void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

class MethodChecks : public testing::TestWithParam<CheckCase> {};

} // namespace

TEST_P(MethodChecks, RefuseWhatTheMethodCannotWorkWith)
{
    const CheckCase& c = GetParam();
    const CenterlineMethod& m = CenterlineMethod::named(c.options.ctype);
    // The two checks share one lambda, so the first to throw decides the message: options come
    // before the slice count.
    const std::optional<Error> e = caughtError([&] {
        m.checkOptions(c.options);
        m.checkSlices(c.slices, c.options);
    });
    // An empty message marks a case that must pass; run() is then not called.
    if (!*c.message) {
        EXPECT_FALSE(e) << e->text();
        return;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), c.message);
    // run() makes the same checks before any work.
    const cv::Mat svm = randomResponse(4, 5, c.slices);
    const double ps[3] = {1, 1, 1};
    // The volume really has c.slices slices, so run() meets the same slice count as the direct
    // check and must give the same text.
    const std::optional<Error> fromRun =
        caughtError([&] { m.run(HOGDetect(), svm, ps, c.options); });
    ASSERT_TRUE(fromRun);
    EXPECT_EQ(fromRun->text(), c.message);
}

// Options are judged per method. maxslice accepts a negative lambda, kbest and winZ, dp1 accepts a
// negative lambda, astar accepts lambda 0, and dpdt needs a lambda above 0. NaN must be refused
// too, although comparisons with it are false. The window methods need 2 * winZ + 2 slices: winZ =
// 3 needs 8, so 7 fail. For winZ = 2147483647 the sum is 4294967296, which does not fit in 32
// bits, so the check has to compute in a wider type.
INSTANTIATE_TEST_SUITE_P(
    OptionsAndSlices, MethodChecks,
    testing::Values(
        CheckCase{"MaxsliceTakesOneSlice", withCtype("maxslice", -5, 0, -1, -1), 1, ""},
        CheckCase{"Dp1TakesAnyLambda", withCtype("dp1", -1), 2, ""},
        CheckCase{"Dp1NeedsTwoSlices", withCtype("dp1"), 1,
                  "Error: ctype dp1 needs at least 2 slices, the volume has 1\n"},
        CheckCase{"DpdtZeroLambda", withCtype("dpdt", 0), 5,
                  "Error: ctype dpdt needs a positive lambda, got 0\n"},
        CheckCase{"DpdtNaNLambda", withCtype("dpdt", std::nan("")), 5,
                  "Error: ctype dpdt needs a positive lambda, got nan\n"},
        CheckCase{"DpdtNeedsTwoSlices", withCtype("dpdt"), 1,
                  "Error: ctype dpdt needs at least 2 slices, the volume has 1\n"},
        CheckCase{"AstarZeroLambda", withCtype("astar", 0), 2, ""},
        CheckCase{"AstarNegativeLambda", withCtype("astar", -0.5), 5,
                  "Error: ctype astar needs a lambda of 0 or more, got -0.5\n"},
        CheckCase{"MmdistNegativeKbest", withCtype("mmdist", 1, 0, -1), 9,
                  "Error: kbest must not be negative, got -1\n"},
        CheckCase{"WmmdistNegativeWinZ", withCtype("wmmdist", 1, 0, 0, -2), 9,
                  "Error: winZ must not be negative, got -2\n"},
        CheckCase{"MmdistWindowFits", withCtype("mmdist", 1, 1, 2, 3), 8, ""},
        CheckCase{"MmdistWindowTooWide", withCtype("mmdist", 1, 1, 2, 3), 7,
                  "Error: ctype mmdist with winZ=3 needs at least 8 slices, the volume has 7\n"},
        CheckCase{"LargestWinZ", withCtype("wmmdist", 1, 1, 2, 2147483647), 7,
                  "Error: ctype wmmdist with winZ=2147483647 needs at least 4294967296 slices, "
                  "the volume has 7\n"},
        CheckCase{"Dp1StepLimit", withCtype("dp1", 1, 0, 0, 0, false, 0.01), 2, ""},
        CheckCase{"AstarStepLimit", withCtype("astar", 1, 0, 0, 0, false, 4), 2, ""},
        CheckCase{"StepLimitOfDpdt", withCtype("dpdt", 1, 0, 0, 0, false, 4), 2,
                  "Error: -maxstep applies to ctype dp1 and astar, not dpdt\n"},
        CheckCase{"StepLimitOfMaxslice", withCtype("maxslice", 1, 0, 0, 0, false, 4), 2,
                  "Error: -maxstep applies to ctype dp1 and astar, not maxslice\n"},
        CheckCase{"ZeroStepLimit", withCtype("dp1", 1, 0, 0, 0, false, 0), 2,
                  "Error: -maxstep must be a positive length in mm, got 0\n"},
        CheckCase{"NegativeStepLimit", withCtype("astar", 1, 0, 0, 0, false, -2), 2,
                  "Error: -maxstep must be a positive length in mm, got -2\n"},
        CheckCase{"SmoothOfDp1", withSmooth("dp1", 0.5), 2, ""},
        CheckCase{"SmoothOfMaxslice", withSmooth("maxslice", 1), 2,
                  "Error: -smooth applies to ctype dp1, dpdt and astar, not maxslice\n"},
        CheckCase{"SmoothOfMmdist", withSmooth("mmdist", 1), 2,
                  "Error: -smooth applies to ctype dp1, dpdt and astar, not mmdist\n"},
        CheckCase{"ZeroSmooth", withSmooth("dpdt", 0), 2,
                  "Error: -smooth must be a positive number, got 0\n"},
        CheckCase{"NaNSmooth", withSmooth("astar", std::nan("")), 2,
                  "Error: -smooth must be a positive number, got nan\n"},
        // With -smooth the lambda given is not used, so not checked.
        CheckCase{"SmoothReplacesLambda", withSmooth("dpdt", 2, -1), 2, ""},
        CheckCase{"InfiniteStepLimit",
                  withCtype("dp1", 1, 0, 0, 0, false, std::numeric_limits<double>::infinity()), 2,
                  "Error: -maxstep must be a positive length in mm, got inf\n"}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

namespace {

// A step limit in mm on slices of `slice` pixels of pixel size `ps` (row,
// column spacing) and the limit in pixels (columns, rows) it gives.
struct LimitCase {
    const char* name;
    // Unset when no limit is given, in which case the default of 5 x 5 pixels is expected.
    std::optional<double> mm;
    double ps[2];
    cv::Size slice;
    cv::Size pixels;
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

class StepLimit : public testing::TestWithParam<LimitCase> {};

} // namespace

// dp1 and astar must convert alike, so each case runs for both.
TEST_P(StepLimit, MillimetresToPixelsPerAxis)
{
    const LimitCase& c = GetParam();
    CenterlineOptions o = withCtype("dp1");
    o.maxStep = c.mm;
    for (const char* ctype : {"dp1", "astar"})
        EXPECT_EQ(CenterlineMethod::named(ctype).stepLimit(o, c.ps, c.slice), c.pixels);
}

// Each axis is the limit divided by the magnitude of its spacing, rounded down, then kept between
// 1 and the slice size less 1. RoundedDown: 3 / 1.1 = 2.7 gives 2 columns and 3 / 0.7 = 4.3 gives
// 4 rows. WholeSlice: a slice of 30 columns and 20 rows allows moves of at most 29 and 19. For
// OnePixelSlice that cap would be 0, and the minimum of 1 wins.
INSTANTIATE_TEST_SUITE_P(
    Table, StepLimit,
    testing::Values(LimitCase{"Default", std::nullopt, {0.5, 0.5}, {100, 100}, {5, 5}},
                    LimitCase{"HalfMillimetre", 2.5, {0.5, 0.5}, {100, 100}, {5, 5}},
                    // 3 / 0.6 is 4.999... in double: still 5 pixels.
                    LimitCase{"RoundingOfTheQuotient", 3, {0.6, 0.6}, {100, 100}, {5, 5}},
                    LimitCase{"RoundedDown", 3, {0.7, 1.1}, {100, 100}, {2, 4}},
                    LimitCase{"AtLeastOnePixel", 0.1, {1, 1}, {100, 100}, {1, 1}},
                    LimitCase{"NegativeSpacing", 2, {-0.5, 1}, {100, 100}, {2, 4}},
                    // Longer steps than a slice allows change nothing.
                    LimitCase{"WholeSlice", 500, {1, 1}, {30, 20}, {29, 19}},
                    LimitCase{"OnePixelSlice", 500, {1, 1}, {1, 1}, {1, 1}},
                    LimitCase{"LargestWindow", 127, {1, 1}, {300, 300}, {127, 127}}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// At 0.1 mm per pixel the 2 mm would be 20 pixels, but dpdt ignores them here. Refusing the option
// for dpdt is the job of checkOptions(), not of stepLimit().
TEST(StepLimit, OtherMethodsKeepTheDefault)
{
    CenterlineOptions o = withCtype("dpdt");
    o.maxStep = 2;
    const double ps[2] = {0.1, 0.1};
    EXPECT_EQ(CenterlineMethod::named("dpdt").stepLimit(o, ps, {100, 100}),
              HOGDetect::defaultStepLimit());
}

TEST(StepLimit, RefusesWhatCannotBeConverted)
{
    CenterlineOptions o = withCtype("dp1");
    o.maxStep = 64;
    // With the 64 mm limit, the first spacing gives 128 rows and 256 columns, both above 127, and
    // the message names the 256. The second has no column size to divide by.
    const double fine[2] = {0.5, 0.25}, none[2] = {1, 0};
    const CenterlineMethod& dp1 = CenterlineMethod::named("dp1");
    std::optional<Error> e = caughtError([&] { dp1.stepLimit(o, fine, {512, 512}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: -maxstep=64 is 256 pixels of 0.25 mm; ctype dp1 allows at most "
                         "127, ctype dpdt any step\n");
    e = caughtError([&] { dp1.stepLimit(o, none, {512, 512}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: -maxstep needs the pixel size, the volume's is 1 x 0\n");
    // The same from run(), before any work.
    const cv::Mat svm = randomResponse(600, 4, 2);
    // The volume has 600 rows, so the slice size does not pull the 130 pixels down to an allowed
    // value. A short slice would cap the limit first and no error would follow.
    o.maxStep = 130;
    const double rows[3] = {1, 1, 1};
    e = caughtError([&] { dp1.run(HOGDetect(), svm, rows, o); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: -maxstep=130 is 130 pixels of 1 mm; ctype dp1 allows at most "
                         "127, ctype dpdt any step\n");
}

namespace {

// A path of `nz` slices that starts at (20, 20) and moves by the given steps
// (x = columns, y = rows).
HOGCompute::VecPoint pathOfSteps(const std::vector<cv::Point>& steps)
{
    // The path has one point more than there are steps: step k, counted from 0, leads from slice k
    // to slice k + 1.
    HOGCompute::VecPoint path{cv::Point(20, 20)};
    for (const cv::Point& s : steps)
        path.push_back(path.back() + s);
    return path;
}

} // namespace

// A run needs at least three consecutive steps at the limit along one axis, and the sign of a step
// does not matter. In the first path two column steps of 5 are followed by one of 4, so there is
// no run; in the second a step of 3 rows breaks the sequence.
TEST(ClippedWarning, ThreeStepsInARowAtTheLimit)
{
    const CenterlineMethod& dp1 = CenterlineMethod::named("dp1");
    const double ps[3] = {0.5, 0.8, 3};
    // The limit is 5 columns and 4 rows, and the slice is 64 columns by 48 rows.
    const cv::Size limit(5, 4), slice(64, 48);
    // Two steps at the limit, or three that are not all at it: nothing.
    EXPECT_EQ(dp1.clippedWarning(pathOfSteps({{5, 0}, {-5, 1}, {4, 0}, {0, 0}}), limit, slice, ps),
              "");
    EXPECT_EQ(dp1.clippedWarning(pathOfSteps({{1, 4}, {1, -4}, {1, 3}, {1, 4}}), limit, slice, ps),
              "");
    // Three steps of 4 rows (either way): slices 1 to 4.
    EXPECT_EQ(dp1.clippedWarning(pathOfSteps({{0, 1}, {1, 4}, {1, -4}, {2, 4}, {0, 0}}), limit,
                                 slice, ps),
              "Warning: the dp1 path moves by the largest step allowed (4 pixels, 2 mm, along "
              "rows) on 3 steps in a row, from slice 1 to 4: it is probably clipped; allow longer "
              "steps with -maxstep=MM\n");
    // The first run is named, the others counted: columns from slice 0 to 4,
    // then rows from 5 to 8, then columns again.
    const HOGCompute::VecPoint runs = pathOfSteps(
        {{5, 0}, {5, 0}, {-5, 1}, {5, 0}, {0, 4}, {0, 4}, {0, 4}, {1, 1}, {5, 0}, {5, 0}, {5, 0}});
    // The first four steps move 5 columns each, so the run spans slices 0 to 4, and 5 pixels of
    // 0.8 mm make the 4 mm in the text. The other axis does not matter: the third step also moves
    // one row.
    EXPECT_EQ(CenterlineMethod::named("astar").clippedWarning(runs, limit, {90, 64}, ps),
              "Warning: the astar path moves by the largest step allowed (5 pixels, 4 mm, along "
              "columns) on 4 steps in a row, from slice 0 to 4 (and 2 more such runs): it is "
              "probably clipped; allow longer steps with -maxstep=MM\n");
    // A limit that spans the slice clips nothing.
    EXPECT_EQ(dp1.clippedWarning(pathOfSteps({{5, 0}, {-5, 0}, {5, 0}}), limit, {6, 48}, ps), "");
}

TEST(ClippedWarning, GivenByRunForTheWindowedMethodsOnly)
{
    // A ridge whose crest moves by 4 columns per slice: with the default 5
    // pixels dp1 and astar follow it; allowed 3 mm (3 pixels), they trail
    // behind it at the limit on every step. dpdt has no limit.
    const int nz = 6;
    // Scores are the same along a column and fall off with the squared distance from column 4 * z
    // + 2. The crest goes from column 2 in slice 0 to column 22 in slice 5, well within the 60
    // columns.
    cv::Mat svm = volume({10, 60, nz}, CV_32F);
    Mat3D v(svm);
    for (int z = 0; z < nz; ++z)
        for (int x = 0; x < 60; ++x)
            v.getslice(z, 0).col(x).setTo(100.f -
                                          static_cast<float>((x - 4 * z - 2) * (x - 4 * z - 2)));
    const double ps[3] = {1, 1, 1};
    // The small lambda of 0.01 keeps the smoothness term too weak to hold the path back from the
    // crest. Standard output is captured to keep the methods' own printing out of the test log,
    // and the captured text is dropped.
    const auto run = [&](const char* ctype, std::optional<double> maxStep) {
        CenterlineOptions o = withCtype(ctype, 0.01);
        o.maxStep = maxStep;
        testing::internal::CaptureStdout();
        const CenterlineResult r = CenterlineMethod::named(ctype).run(HOGDetect(), svm, ps, o);
        testing::internal::GetCapturedStdout();
        return r;
    };
    for (const char* ctype : {"dp1", "astar"}) {
        const CenterlineResult free = run(ctype, std::nullopt);
        EXPECT_EQ(free.warning, "");
        for (int z = 0; z < nz; ++z)
            EXPECT_EQ(free.ctrList[z].x, 2 + 4 * z) << ctype << " slice " << z;
        // With 1 mm pixels, 3 mm allow 3 columns per slice while the crest moves 4, so each of the
        // 5 steps between the 6 slices is at the limit. That makes one run from slice 0 to 5.
        const CenterlineResult clipped = run(ctype, 3.0);
        for (int z = 1; z < nz; ++z)
            EXPECT_EQ(clipped.ctrList[z].x - clipped.ctrList[z - 1].x, 3) << ctype << " " << z;
        EXPECT_EQ(clipped.warning,
                  "Warning: the " + std::string(ctype) +
                      " path moves by the largest step allowed (3 pixels, 3 mm, along columns) "
                      "on 5 steps in a row, from slice 0 to 5: it is probably clipped; allow "
                      "longer steps with -maxstep=MM\n");
    }
    // No limit is passed here, because run() refuses maxStep for dpdt.
    EXPECT_EQ(run("dpdt", std::nullopt).warning, "");
}

// ---- -smooth: lambda in units of the responses' scale ----

namespace {

// The median of `v` as responseScale() takes it: the element at n / 2 of
// the sorted values.
double upperMedian(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Reference responseScale(): sorts every slice's scored finite values.
double referenceScale(const cv::Mat& svm)
{
    const Mat3D v(svm);
    std::vector<double> heights;
    for (int z = 0; z < v.getnslice(); ++z) {
        std::vector<double> values;
        const cv::Mat slice = v.getslice(z, 0);
        for (int r = 0; r < slice.rows; ++r)
            for (int c = 0; c < slice.cols; ++c) {
                const float x = slice.at<float>(r, c);
                // -1000 marks voxels that were not scored. Counting them would drag the median
                // down and inflate the height.
                if (std::isfinite(x) && x != -1000.f)
                    values.push_back(x);
            }
        // One value is its own median and would add a height of 0, so slices with fewer than two
        // scored values are passed over.
        if (values.size() >= 2)
            heights.push_back(*std::max_element(values.begin(), values.end()) -
                              upperMedian(values));
    }
    // Without a usable slice the scale is 0, which also avoids indexing an empty list.
    return heights.empty() ? 0 : upperMedian(heights);
}

} // namespace

TEST(Smooth, ResponseScaleIsTheMedianPeakHeightAboveTheSliceMedian)
{
    cv::Mat svm = randomResponse(9, 11, 7);
    Mat3D v(svm);
    // Unscored borders, a NaN, an infinity and a slice with one scored voxel
    // are left out.
    v.getslice(0, 0).row(0).setTo(-1000.f);
    v.getslice(2, 0).at<float>(3, 3) = std::numeric_limits<float>::quiet_NaN();
    v.getslice(3, 0).at<float>(4, 4) = std::numeric_limits<float>::infinity();
    v.getslice(5, 0).setTo(-1000.f);
    v.getslice(5, 0).at<float>(1, 1) = 50.f;
    for (int z = 0; z < 7; ++z)
        v.getslice(z, 0).at<float>(2, 2 + z) = 4.f + z;
    const double scale = CenterlineMethod::responseScale(svm);
    EXPECT_DOUBLE_EQ(scale, referenceScale(svm));
    EXPECT_GT(scale, 4);
    // Scaling the responses scales it: it carries the responses' unit.
    EXPECT_NEAR(CenterlineMethod::responseScale(svm * 3), 3 * scale, 1e-5 * scale);
    // A volume without any scored voxel gives a scale of exactly 0, neither NaN nor an error.
    EXPECT_EQ(CenterlineMethod::responseScale(cv::Mat(volume({4, 4, 2}, CV_32F)).setTo(-1000.f)),
              0);
}

// For dpdt, lambda is the smooth value times the scale. dp1 and astar also multiply by row spacing
// * column spacing / slice spacing squared, here 0.5 * 0.8 / 4 = 0.1, because their routines count
// steps in pixels and are not given the pixel size, whereas dpdt receives it.
TEST(Smooth, LambdaIsTheScaleTimesTheSquaredPixelToSliceRatio)
{
    const cv::Mat svm = randomResponse(12, 10, 5);
    const double scale = CenterlineMethod::responseScale(svm);
    const double ps[3] = {0.5, 0.8, 2};
    EXPECT_DOUBLE_EQ(CenterlineMethod::named("dpdt").smoothLambda(withSmooth("dpdt", 3), svm, ps),
                     3 * scale);
    for (const char* ctype : {"dp1", "astar"})
        EXPECT_DOUBLE_EQ(CenterlineMethod::named(ctype).smoothLambda(withSmooth(ctype, 3), svm, ps),
                         3 * scale * 0.5 * 0.8 / 4)
            << ctype;
    // Without -smooth the given lambda comes back unchanged, and the responses do not affect it.
    EXPECT_EQ(CenterlineMethod::named("dpdt").smoothLambda(withCtype("dpdt", 7), svm, ps), 7);
}

// Running with -smooth must equal running with the lambda that smoothLambda() returns for the same
// volume, and the result must report the lambda actually used.
TEST(Smooth, RunsTheMethodWithTheDerivedLambda)
{
    const cv::Mat svm = randomResponse(12, 10, 6);
    const double ps[3] = {0.7, 0.7, 3};
    for (const char* ctype : {"dp1", "dpdt", "astar"}) {
        const CenterlineMethod& m = CenterlineMethod::named(ctype);
        const double lambda = m.smoothLambda(withSmooth(ctype, 2), svm, ps);
        // One capture spans both runs, since GoogleTest allows a single active capture of standard
        // output at a time.
        testing::internal::CaptureStdout();
        const CenterlineResult bySmooth = m.run(HOGDetect(), svm, ps, withSmooth(ctype, 2));
        const CenterlineResult byLambda = m.run(HOGDetect(), svm, ps, withCtype(ctype, lambda));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(bySmooth.ctrList, byLambda.ctrList) << ctype;
        EXPECT_EQ(bySmooth.lambda, lambda) << ctype;
        EXPECT_EQ(byLambda.lambda, lambda) << ctype;
    }
    // maxslice has no smoothness term, so it reports 0 even though the options carry the default
    // lambda of 1.
    EXPECT_EQ(
        CenterlineMethod::named("maxslice").run(HOGDetect(), svm, ps, withCtype("maxslice")).lambda,
        0);
}

TEST(Smooth, RefusesResponsesWithoutScaleAndSlicesWithoutSpacing)
{
    // In a constant slice the maximum equals the median, so each height is 0 and so is the scale.
    // The derived lambda would be 0, which dpdt cannot work with, so run() has to stop with an
    // explanation.
    cv::Mat flat = volume({5, 5, 3}, CV_32F);
    flat.setTo(2.f);
    const double ps[3] = {1, 1, 1}, noSlice[3] = {1, 1, 0};
    const std::optional<Error> e = caughtError(
        [&] { CenterlineMethod::named("dpdt").run(HOGDetect(), flat, ps, withSmooth("dpdt", 1)); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: -smooth needs responses that vary within a slice; these have no "
                         "scale (every slice is flat)\n");
    // For dp1 the slice spacing is squared in the divisor, so a spacing of 0 has to be refused
    // before lambda is computed. The random responses do have a scale, which leaves the spacing as
    // the sole cause of the error.
    const std::optional<Error> e2 = caughtError([&] {
        CenterlineMethod::named("dp1").smoothLambda(withSmooth("dp1", 1), randomResponse(5, 5, 3),
                                                    noSlice);
    });
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->text(), "Error: -smooth needs the pixel size, the volume's is 1 x 1 x 0\n");
}
