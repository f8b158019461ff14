#include "CenterlineMethod.h"

#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace zevra;
using namespace zevra::test;

namespace {

// A response volume of random scores.
cv::Mat randomResponse(int rows, int cols, int slices)
{
    cv::Mat svm = volume({rows, cols, slices}, CV_32F);
    cv::RNG rng(7);
    rng.fill(cv::Mat(1, static_cast<int>(svm.total()), CV_32F, svm.data), cv::RNG::UNIFORM, -3.f,
             3.f);
    return svm;
}

// A method with options, and the HOGDetect call it must amount to.
struct MethodCall {
    const char* name;
    CenterlineOptions options;
    std::function<void(const HOGDetect&, const cv::Mat&, const double*, CenterlineResult&)> call;
};

void PrintTo(const MethodCall& c, std::ostream* os)
{
    *os << c.name;
}

CenterlineOptions withCtype(const char* ctype, double lambda = 1, int niter = 0, int kbest = 0,
                            int winZ = 0, bool keepCost = false)
{
    CenterlineOptions o;
    o.ctype = ctype;
    o.lambda = lambda;
    o.niter = niter;
    o.kbest = kbest;
    o.winZ = winZ;
    o.keepCost = keepCost;
    return o;
}

class MethodTable : public testing::TestWithParam<MethodCall> {};

} // namespace

TEST(CenterlineMethod, ListsEveryMethodOnce)
{
    std::vector<std::string> names;
    for (const CenterlineMethod& m : CenterlineMethod::all())
        names.push_back(m.name());
    EXPECT_EQ(names,
              (std::vector<std::string>{"maxslice", "mmdist", "wmmdist", "dp1", "dpdt", "astar"}));
    for (const std::string& n : names)
        EXPECT_EQ(CenterlineMethod::named(n).name(), n);
}

TEST(CenterlineMethod, UnknownNameIsAnError)
{
    for (const char* name : {"", "MAXSLICE", "dp", "maxslice "}) {
        const std::optional<Error> e = caughtError([&] { CenterlineMethod::named(name); });
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->text(), std::string("unknown value for ctype ") + name + "\n");
        EXPECT_EQ(e->stream(), Error::Stream::Out);
    }
}

TEST_P(MethodTable, RunsTheLibraryRoutine)
{
    const MethodCall& c = GetParam();
    const cv::Mat svm = randomResponse(12, 14, 9);
    const double ps[3] = {0.8, 0.6, 2.5};
    const HOGDetect det;
    const CenterlineResult got =
        CenterlineMethod::named(c.options.ctype).run(det, svm, ps, c.options);
    CenterlineResult want;
    c.call(det, svm, ps, want);
    EXPECT_EQ(got.ctrList, want.ctrList);
    EXPECT_TRUE(sameBytes(got.centerImg, want.centerImg));
    EXPECT_EQ(got.cost.empty(), want.cost.empty());
    if (!want.cost.empty()) {
        EXPECT_TRUE(sameBytes(got.cost, want.cost));
    }
}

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
                       d.centerline_mmdist(s, r.centerImg, r.ctrList, 3, 1, 2, true);
                   }},
        MethodCall{"dp1", withCtype("dp1", 0.3),
                   [](const HOGDetect& d, const cv::Mat& s, const double*, CenterlineResult& r) {
                       d.centerline_dp1(s, r.centerImg, r.ctrList, 0.3);
                   }},
        MethodCall{"dpdt", withCtype("dpdt", 0.3),
                   [](const HOGDetect& d, const cv::Mat& s, const double* ps, CenterlineResult& r) {
                       d.centerline_dpdt(s, r.centerImg, r.ctrList, 0.3, ps, nullptr);
                   }},
        MethodCall{"dpdtKeepingCosts", withCtype("dpdt", 0.3, 0, 0, 0, true),
                   [](const HOGDetect& d, const cv::Mat& s, const double* ps, CenterlineResult& r) {
                       d.centerline_dpdt(s, r.centerImg, r.ctrList, 0.3, ps, &r.cost);
                   }},
        MethodCall{"astar", withCtype("astar", 0.3),
                   [](const HOGDetect& d, const cv::Mat& s, const double*, CenterlineResult& r) {
                       d.centerline_astar(s, r.centerImg, r.ctrList, 0.3);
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
    const std::optional<Error> e = caughtError([&] {
        m.checkOptions(c.options);
        m.checkSlices(c.slices, c.options);
    });
    if (!*c.message) {
        EXPECT_FALSE(e) << e->text();
        return;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), c.message);
    // run() makes the same checks before any work.
    const cv::Mat svm = randomResponse(4, 5, c.slices);
    const double ps[3] = {1, 1, 1};
    const std::optional<Error> fromRun =
        caughtError([&] { m.run(HOGDetect(), svm, ps, c.options); });
    ASSERT_TRUE(fromRun);
    EXPECT_EQ(fromRun->text(), c.message);
}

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
                  "the volume has 7\n"}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });
