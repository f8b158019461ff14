#include "DTFun.h"
#include "HOGDetect.h"
#include "Mat3D.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>

using namespace zevra;
using zevra::test::volume;

namespace {

// Checks the shared form of a centerline result: one point per slice and a
// label volume shaped like the response with a single 1 per slice, there.
void expectCenterlineForm(const cv::Mat& svmout, const cv::Mat& centerImg,
                          const HOGCompute::VecPoint& ctrList)
{
    const Mat3D response(svmout), label(centerImg);
    ASSERT_EQ(centerImg.type(), CV_8UC1);
    ASSERT_EQ(centerImg.dims, svmout.dims);
    for (int d = 0; d < svmout.dims; ++d)
        ASSERT_EQ(centerImg.size[d], svmout.size[d]);
    ASSERT_EQ(static_cast<int>(ctrList.size()), response.getnslice());
    for (int z = 0; z < response.getnslice(); ++z) {
        const cv::Mat s = label.getslice(z, 0);
        EXPECT_EQ(cv::countNonZero(s), 1) << "slice " << z;
        EXPECT_EQ(s.at<uchar>(ctrList[z].y, ctrList[z].x), 1) << "slice " << z;
    }
}

} // namespace

TEST(CenterlineMaxslice, FindsMaximumOfEverySlice)
{
    cv::Mat svm = volume({6, 8, 4}, CV_32F);
    cv::randu(cv::Mat(1, static_cast<int>(svm.total()), CV_32F, svm.data), -5.f, 5.f);
    Mat3D v(svm);
    const cv::Point peaks[] = {{3, 2}, {7, 5}, {0, 0}, {4, 1}};
    for (int z = 0; z < 4; ++z)
        v.getslice(z, 0).at<float>(peaks[z].y, peaks[z].x) = 10.f + z;

    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList;
    det.centerline_maxslice(svm, centerImg, ctrList);
    expectCenterlineForm(svm, centerImg, ctrList);
    for (int z = 0; z < 4; ++z)
        EXPECT_EQ(ctrList[z], peaks[z]) << "slice " << z;
}

TEST(CenterlineMaxslice, TiesAndConstantSlices)
{
    cv::Mat svm = volume({5, 5, 3}, CV_32F);
    svm.setTo(2.f);
    Mat3D v(svm);
    // Slice 1: equal maxima in rows 3 and 1: the lower row wins.
    v.getslice(1, 0).at<float>(3, 0) = 9.f;
    v.getslice(1, 0).at<float>(1, 4) = 9.f;
    // Slice 2: equal maxima in one row: the lower column wins.
    v.getslice(2, 0).at<float>(2, 4) = 9.f;
    v.getslice(2, 0).at<float>(2, 1) = 9.f;

    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList;
    det.centerline_maxslice(svm, centerImg, ctrList);
    EXPECT_EQ(ctrList[0], cv::Point(0, 0)); // constant slice
    EXPECT_EQ(ctrList[1], cv::Point(4, 1));
    EXPECT_EQ(ctrList[2], cv::Point(1, 2));
}

TEST(CenterlineMaxslice, HugeAndNegativeValues)
{
    // Slice 0 is constant at a value where subtracting 1 changes nothing in
    // float; slice 1 is all negative with its maximum last.
    cv::Mat svm = volume({2, 3, 2}, CV_32F);
    Mat3D v(svm);
    v.getslice(0, 0).setTo(1e30f);
    v.getslice(1, 0).setTo(-1000.f);
    v.getslice(1, 0).at<float>(1, 2) = -999.5f;
    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList;
    det.centerline_maxslice(svm, centerImg, ctrList);
    EXPECT_EQ(ctrList[0], cv::Point(0, 0));
    EXPECT_EQ(ctrList[1], cv::Point(2, 1));
}

TEST(CenterlineMaxslice, SingleSliceGivesTwoDimensionalLabel)
{
    cv::Mat svm(4, 7, CV_32F, cv::Scalar(0));
    svm.at<float>(3, 5) = 1.f;
    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList;
    det.centerline_maxslice(svm, centerImg, ctrList);
    EXPECT_EQ(centerImg.dims, 2);
    EXPECT_EQ(centerImg.rows, 4);
    EXPECT_EQ(centerImg.cols, 7);
    ASSERT_EQ(ctrList.size(), 1u);
    EXPECT_EQ(ctrList[0], cv::Point(5, 3));
    expectCenterlineForm(svm, centerImg, ctrList);
}

TEST(CenterlineMaxslice, SecondCallReplacesEverything)
{
    cv::Mat a = volume({3, 3, 5}, CV_32F), b = volume({4, 2, 2}, CV_32F);
    cv::randu(cv::Mat(1, static_cast<int>(a.total()), CV_32F, a.data), 0.f, 1.f);
    cv::randu(cv::Mat(1, static_cast<int>(b.total()), CV_32F, b.data), 0.f, 1.f);
    HOGDetect det;
    cv::Mat centerImg, first;
    HOGCompute::VecPoint ctrList, firstList;
    det.centerline_maxslice(a, first, firstList);
    det.centerline_maxslice(b, centerImg, ctrList);
    det.centerline_maxslice(a, centerImg, ctrList);
    EXPECT_EQ(ctrList, firstList);
    EXPECT_EQ(cv::norm(cv::Mat(1, 45, CV_8U, centerImg.data), cv::Mat(1, 45, CV_8U, first.data),
                       cv::NORM_INF),
              0);
    expectCenterlineForm(a, centerImg, ctrList);
}

TEST(DrawCenterline, RedrawsInPlaceOnlyWhatNothingElseShares)
{
    const cv::Mat svm = volume({5, 6, 3}, CV_32F);
    const HOGCompute::VecPoint first = {{1, 2}, {5, 4}, {0, 0}}, second = {{3, 3}, {5, 4}, {2, 1}};
    cv::Mat drawn, fresh;
    HOGDetect::drawCenterline(svm, first, drawn);
    const uchar* buffer = drawn.data;
    // Alone and of the same shape: drawn again in its own buffer, the old
    // points gone.
    HOGDetect::drawCenterline(svm, second, drawn);
    EXPECT_EQ(drawn.data, buffer);
    HOGDetect::drawCenterline(svm, second, fresh);
    EXPECT_TRUE(zevra::test::sameBytes(drawn, fresh));
    expectCenterlineForm(svm, drawn, second);
    // Shared: the other holder keeps what it had.
    const cv::Mat held = drawn;
    HOGDetect::drawCenterline(svm, first, drawn);
    EXPECT_NE(drawn.data, held.data);
    EXPECT_TRUE(zevra::test::sameBytes(held, fresh));
    expectCenterlineForm(svm, drawn, first);
    // Another shape: a new volume.
    const cv::Mat other = volume({5, 6, 2}, CV_32F);
    cv::Mat alone;
    HOGDetect::drawCenterline(svm, first, alone);
    HOGDetect::drawCenterline(other, {{0, 1}, {2, 2}}, alone);
    EXPECT_EQ(alone.size[2], 2);
    expectCenterlineForm(other, alone, {{0, 1}, {2, 2}});
}

TEST(CenterlineMaxslice, RefusesOtherTypes)
{
    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList;
    for (int type : {CV_8UC1, CV_64FC1, CV_32FC2})
        EXPECT_THROW(det.centerline_maxslice(cv::Mat(3, 3, type, cv::Scalar(0)), centerImg, ctrList),
                     cv::Exception);
}

// ---------------------------------------------------------------------------
// Methods that link consecutive slices: dp1, dpdt, astar.

namespace {

enum class Method { DP1, DPDT, ASTAR };

std::string methodName(Method m)
{
    return m == Method::DP1 ? "dp1" : m == Method::DPDT ? "dpdt" : "astar";
}

const double equalPs[3] = {1, 1, 1};

HOGCompute::VecPoint runMethod(Method m, const cv::Mat& svm, double lambda,
                               const double* ps = equalPs, cv::Mat* centerOut = nullptr,
                               cv::Size limit = HOGDetect::defaultStepLimit())
{
    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList(3, cv::Point(7, 7)); // stale content to be replaced
    switch (m) {
    case Method::DP1:
        det.centerline_dp1(svm, centerImg, ctrList, lambda, limit);
        break;
    case Method::DPDT:
        det.centerline_dpdt(svm, centerImg, ctrList, lambda, ps, nullptr);
        break;
    case Method::ASTAR:
        testing::internal::CaptureStdout(); // its trace lines
        det.centerline_astar(svm, centerImg, ctrList, lambda, limit);
        testing::internal::GetCapturedStdout();
        break;
    }
    expectCenterlineForm(svm, centerImg, ctrList);
    if (centerOut)
        *centerOut = centerImg;
    return ctrList;
}

cv::Mat randomVolume(int rows, int cols, int nz, int seed, float lo = -5.f, float hi = 5.f)
{
    cv::Mat svm = volume({rows, cols, nz}, CV_32F);
    cv::RNG rng(seed);
    cv::Mat flat(1, static_cast<int>(svm.total()), CV_32F, svm.data);
    rng.fill(flat, cv::RNG::UNIFORM, lo, hi);
    return svm;
}

// Cost of a step from a to b (x = column, y = row).
using StepCost = std::function<double(const cv::Point& a, const cv::Point& b)>;

StepCost pixelPenalty(double lambda)
{
    return [lambda](const cv::Point& a, const cv::Point& b) {
        const double dx = a.x - b.x, dy = a.y - b.y;
        return lambda * (dx * dx + dy * dy);
    };
}

StepCost spacingPenalty(double lambda, const double* ps)
{
    return [lambda, ps](const cv::Point& a, const cv::Point& b) {
        const double dy = ps[0] * (a.y - b.y), dx = ps[1] * (a.x - b.x);
        return lambda * (dx * dx + dy * dy) / (ps[2] * ps[2]);
    };
}

double pathEnergy(const cv::Mat& svm, const HOGCompute::VecPoint& path, const StepCost& step)
{
    const Mat3D v(svm);
    double e = 0;
    for (size_t z = 0; z < path.size(); ++z) {
        e -= v.getslice(static_cast<int>(z), 0).at<float>(path[z].y, path[z].x);
        if (z > 0)
            e += step(path[z - 1], path[z]);
    }
    return e;
}

// The smallest energy over all paths whose steps stay within limit.height
// rows and limit.width columns: plain dynamic programming in double over
// every pair of pixels of consecutive slices.
double minimalEnergy(const cv::Mat& svm, const StepCost& step, cv::Size limit)
{
    const Mat3D v(svm);
    const int ny = v.getslice(0, 0).rows, nx = v.getslice(0, 0).cols;
    std::vector<double> prev(ny * nx), cur(ny * nx);
    for (int p = 0; p < ny * nx; ++p)
        prev[p] = -v.getslice(0, 0).at<float>(p / nx, p % nx);
    for (int z = 1; z < v.getnslice(); ++z) {
        for (int p = 0; p < ny * nx; ++p) {
            const cv::Point to(p % nx, p / nx);
            double best = std::numeric_limits<double>::infinity();
            for (int q = 0; q < ny * nx; ++q) {
                const cv::Point from(q % nx, q / nx);
                if (std::abs(from.x - to.x) <= limit.width &&
                    std::abs(from.y - to.y) <= limit.height)
                    best = std::min(best, prev[q] + step(from, to));
            }
            cur[p] = best - v.getslice(z, 0).at<float>(to.y, to.x);
        }
        std::swap(prev, cur);
    }
    return *std::min_element(prev.begin(), prev.end());
}

void expectStepsWithin(const HOGCompute::VecPoint& path, cv::Size limit)
{
    for (size_t z = 1; z < path.size(); ++z) {
        EXPECT_LE(std::abs(path[z].x - path[z - 1].x), limit.width) << "slice " << z;
        EXPECT_LE(std::abs(path[z].y - path[z - 1].y), limit.height) << "slice " << z;
    }
}

struct Shape {
    int rows, cols, nz;
};

const Shape shapes[] = {{7, 6, 5}, {7, 6, 2}, {12, 12, 3}, {1, 1, 3}, {1, 9, 4}, {8, 1, 3}};

class WindowedOptimum : public testing::TestWithParam<std::tuple<Method, Shape, double, int>> {};

class LimitedOptimum : public testing::TestWithParam<std::tuple<Method, Shape, double, cv::Size>> {
};

// Shapes wider than a chunk of the A* neighbourhood (32 columns) and than
// the default window.
const Shape wideShapes[] = {{7, 6, 5}, {12, 12, 3}, {1, 40, 3}, {9, 37, 4}, {20, 3, 3}};

class DpdtOptimum : public testing::TestWithParam<std::tuple<Shape, double, int, int>> {};

const double spacings[][3] = {{1, 1, 1}, {0.6, 1.4, 1.3}, {1.7, 0.45, 0.8}};

} // namespace

TEST_P(WindowedOptimum, ReachesMinimalEnergy)
{
    const auto& [method, shape, lambda, seed] = GetParam();
    const cv::Mat svm = randomVolume(shape.rows, shape.cols, shape.nz, seed);
    const HOGCompute::VecPoint path = runMethod(method, svm, lambda);
    expectStepsWithin(path, HOGDetect::defaultStepLimit());
    EXPECT_NEAR(pathEnergy(svm, path, pixelPenalty(lambda)),
                minimalEnergy(svm, pixelPenalty(lambda), HOGDetect::defaultStepLimit()), 1e-4);
}

TEST_P(LimitedOptimum, ReachesMinimalEnergyWithinTheLimit)
{
    const auto& [method, shape, lambda, limit] = GetParam();
    const cv::Mat svm = randomVolume(shape.rows, shape.cols, shape.nz, 3);
    const HOGCompute::VecPoint path = runMethod(method, svm, lambda, equalPs, nullptr, limit);
    expectStepsWithin(path, limit);
    EXPECT_NEAR(pathEnergy(svm, path, pixelPenalty(lambda)),
                minimalEnergy(svm, pixelPenalty(lambda), limit), 1e-4);
}

// One pixel; unequal limits; 17 x 17 steps, whose codes take two bytes; 20
// columns, two chunks of the A* neighbourhood.
INSTANTIATE_TEST_SUITE_P(Limits, LimitedOptimum,
                         testing::Combine(testing::Values(Method::DP1, Method::ASTAR),
                                          testing::ValuesIn(wideShapes),
                                          testing::Values(0.0, 0.02, 0.5),
                                          testing::Values(cv::Size(1, 1), cv::Size(2, 3),
                                                          cv::Size(8, 8), cv::Size(20, 2))));

INSTANTIATE_TEST_SUITE_P(Dp1, WindowedOptimum,
                         testing::Combine(testing::Values(Method::DP1), testing::ValuesIn(shapes),
                                          testing::Values(-0.2, 0.0, 0.05, 0.3, 2.0),
                                          testing::Values(1, 2)));
INSTANTIATE_TEST_SUITE_P(Astar, WindowedOptimum,
                         testing::Combine(testing::Values(Method::ASTAR), testing::ValuesIn(shapes),
                                          testing::Values(0.0, 0.05, 0.3, 2.0),
                                          testing::Values(1, 2)));

TEST_P(DpdtOptimum, ReachesMinimalEnergyWithPixelSizes)
{
    const auto& [shape, lambda, psIndex, seed] = GetParam();
    const double* ps = spacings[psIndex];
    const cv::Mat svm = randomVolume(shape.rows, shape.cols, shape.nz, seed);
    const HOGCompute::VecPoint path = runMethod(Method::DPDT, svm, lambda, ps);
    EXPECT_NEAR(pathEnergy(svm, path, spacingPenalty(lambda, ps)),
                minimalEnergy(svm, spacingPenalty(lambda, ps), cv::Size(1000, 1000)), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Table, DpdtOptimum,
                         testing::Combine(testing::ValuesIn(shapes),
                                          testing::Values(0.05, 0.3, 2.0), testing::Values(0, 1, 2),
                                          testing::Values(1, 2)));

class PathMethods : public testing::TestWithParam<Method> {};

TEST_P(PathMethods, ConstantResponseStaysAtFirstPixel)
{
    cv::Mat svm = volume({6, 7, 4}, CV_32F);
    svm.setTo(1.f);
    const HOGCompute::VecPoint path = runMethod(GetParam(), svm, 1.0);
    for (const cv::Point& p : path)
        EXPECT_EQ(p, cv::Point(0, 0));
}

TEST_P(PathMethods, SinglePixelSlices)
{
    const cv::Mat svm = randomVolume(1, 1, 2, 5);
    EXPECT_EQ(runMethod(GetParam(), svm, 1.0), HOGCompute::VecPoint(2, cv::Point(0, 0)));
}

TEST_P(PathMethods, RefusesBadInput)
{
    HOGDetect det;
    HOGCompute::VecPoint ctrList;
    const cv::Mat good = randomVolume(4, 4, 3, 1);
    const cv::Mat wrongType = volume({4, 4, 3}, CV_8U), oneSlice(4, 4, CV_32F, cv::Scalar(0));
    cv::Mat floatLabel(4, 4, CV_32F), label;
    const auto call = [&](const cv::Mat& svm, cv::Mat& centerImg) {
        switch (GetParam()) {
        case Method::DP1:
            det.centerline_dp1(svm, centerImg, ctrList, 1.0);
            break;
        case Method::DPDT:
            det.centerline_dpdt(svm, centerImg, ctrList, 1.0, equalPs, nullptr);
            break;
        case Method::ASTAR:
            det.centerline_astar(svm, centerImg, ctrList, 1.0);
            break;
        }
    };
    EXPECT_THROW(call(good, floatLabel), cv::Exception);
    EXPECT_THROW(call(wrongType, label), cv::Exception);
    EXPECT_THROW(call(oneSlice, label), cv::Exception);
    // A label volume of the right type from an earlier call is replaced.
    cv::Mat oldLabel(9, 2, CV_8UC1, cv::Scalar(1));
    call(good, oldLabel);
    expectCenterlineForm(good, oldLabel, ctrList);
}

INSTANTIATE_TEST_SUITE_P(All, PathMethods,
                         testing::Values(Method::DP1, Method::DPDT, Method::ASTAR),
                         [](const testing::TestParamInfo<Method>& info) {
                             return methodName(info.param);
                         });

namespace {

// Slice 0 bright at (0, 0) (value 10), slice 1 bright at `jump` (value 11),
// zero elsewhere. Following the jump is worth it for lambda = 0.1 (at most
// 7.2 of penalty against 10 of response) when the window allows it;
// otherwise the best path sits at `jump` in both slices.
struct JumpCase {
    cv::Point jump;
    bool followed;
};

class WindowJump : public testing::TestWithParam<std::tuple<Method, JumpCase>> {};

} // namespace

TEST_P(WindowJump, FollowsStepsOfAtMostFivePerAxis)
{
    const auto& [method, c] = GetParam();
    cv::Mat svm = volume({12, 12, 2}, CV_32F);
    svm.setTo(0.f);
    Mat3D v(svm);
    v.getslice(0, 0).at<float>(0, 0) = 10.f;
    v.getslice(1, 0).at<float>(c.jump.y, c.jump.x) = 11.f;
    const HOGCompute::VecPoint path = runMethod(method, svm, 0.1);
    EXPECT_EQ(path[0], c.followed ? cv::Point(0, 0) : c.jump);
    EXPECT_EQ(path[1], c.jump);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowJump,
    testing::Combine(testing::Values(Method::DP1, Method::ASTAR),
                     testing::Values(JumpCase{{5, 5}, true}, JumpCase{{5, 0}, true},
                                     JumpCase{{0, 5}, true}, JumpCase{{6, 0}, false},
                                     JumpCase{{0, 6}, false}, JumpCase{{6, 6}, false})));

namespace {

// The same with other limits (columns, rows) on 40 x 40 slices; lambda
// 0.001 makes every step cheaper than the response it reaches.
struct LimitJumpCase {
    cv::Size limit;
    JumpCase jump;
};

class LimitJump : public testing::TestWithParam<std::tuple<Method, LimitJumpCase>> {};

} // namespace

TEST_P(LimitJump, FollowsStepsUpToTheLimitPerAxis)
{
    const auto& [method, c] = GetParam();
    cv::Mat svm = volume({40, 40, 2}, CV_32F);
    svm.setTo(0.f);
    Mat3D v(svm);
    v.getslice(0, 0).at<float>(0, 0) = 10.f;
    const cv::Point jump = c.jump.jump;
    v.getslice(1, 0).at<float>(jump.y, jump.x) = 11.f;
    const HOGCompute::VecPoint path = runMethod(method, svm, 0.001, equalPs, nullptr, c.limit);
    EXPECT_EQ(path[0], c.jump.followed ? cv::Point(0, 0) : jump);
    EXPECT_EQ(path[1], jump);
}

INSTANTIATE_TEST_SUITE_P(Table, LimitJump,
                         testing::Combine(testing::Values(Method::DP1, Method::ASTAR),
                                          testing::Values(LimitJumpCase{{12, 7}, {{12, 7}, true}},
                                                          LimitJumpCase{{12, 7}, {{12, 0}, true}},
                                                          LimitJumpCase{{12, 7}, {{0, 7}, true}},
                                                          LimitJumpCase{{12, 7}, {{13, 0}, false}},
                                                          LimitJumpCase{{12, 7}, {{0, 8}, false}},
                                                          LimitJumpCase{{1, 1}, {{1, 1}, true}},
                                                          LimitJumpCase{{1, 1}, {{2, 0}, false}},
                                                          LimitJumpCase{{39, 39},
                                                                        {{39, 39}, true}})));

namespace {

// dpdt has no window: slice 0 bright at row 2, column 2 (value 10), slice 1
// at `jump` (value 11), 20 pixels away along one axis. The jump is followed
// when its penalty lambda (ps d)^2 / ps[2]^2 is below 10.
struct SpacingJumpCase {
    double ps[3];
    double lambda;
    cv::Point jump;
    bool followed;
};

class DpdtJump : public testing::TestWithParam<SpacingJumpCase> {};

} // namespace

TEST_P(DpdtJump, FollowsLongStepsWhenCheapEnough)
{
    const SpacingJumpCase& c = GetParam();
    cv::Mat svm = volume({24, 24, 2}, CV_32F);
    svm.setTo(0.f);
    Mat3D v(svm);
    v.getslice(0, 0).at<float>(2, 2) = 10.f;
    v.getslice(1, 0).at<float>(c.jump.y, c.jump.x) = 11.f;
    const HOGCompute::VecPoint path = runMethod(Method::DPDT, svm, c.lambda, c.ps);
    EXPECT_EQ(path[0], c.followed ? cv::Point(2, 2) : c.jump);
    EXPECT_EQ(path[1], c.jump);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DpdtJump,
    testing::Values(
        // 20 rows of 0.5: penalty 0.05 * 100 = 5.
        SpacingJumpCase{{0.5, 2, 1}, 0.05, {2, 22}, true},
        // 20 columns of 2: penalty 0.05 * 1600 = 80.
        SpacingJumpCase{{0.5, 2, 1}, 0.05, {22, 2}, false},
        // Swapped spacings: columns are now the cheap direction.
        SpacingJumpCase{{2, 0.5, 1}, 0.05, {2, 22}, false},
        SpacingJumpCase{{2, 0.5, 1}, 0.05, {22, 2}, true},
        // Doubling the slice spacing divides the penalty by 4: 0.3 * 100 / 4 = 7.5.
        SpacingJumpCase{{0.5, 2, 2}, 0.3, {2, 22}, true},
        // ... and 0.3 * 100 / 1 = 30 with the single spacing.
        SpacingJumpCase{{0.5, 2, 1}, 0.3, {2, 22}, false}));

TEST(CenterlineDpdt, CostVolume)
{
    const cv::Mat svm = randomVolume(9, 7, 4, 11);
    const double ps[3] = {0.7, 1.2, 1.5};
    HOGDetect det;
    cv::Mat centerImg, dt(3, 3, CV_8U); // replaced
    HOGCompute::VecPoint ctrList;
    det.centerline_dpdt(svm, centerImg, ctrList, 0.4, ps, &dt);
    ASSERT_EQ(dt.type(), CV_32FC1);
    ASSERT_EQ(dt.dims, 3);
    for (int d = 0; d < 3; ++d)
        ASSERT_EQ(dt.size[d], svm.size[d]);
    const Mat3D cost(dt), v(svm);
    EXPECT_EQ(cv::norm(cost.getslice(0, 0), -v.getslice(0, 0), cv::NORM_INF), 0.0);
    cv::Point last;
    cv::minMaxLoc(cost.getslice(3, 0), nullptr, nullptr, &last);
    EXPECT_EQ(ctrList[3], last);
    // The last slice's minimum is the energy of the path, up to rounding.
    double lowest;
    cv::minMaxLoc(cost.getslice(3, 0), &lowest);
    EXPECT_NEAR(lowest, pathEnergy(svm, ctrList, spacingPenalty(0.4, ps)), 1e-4);
    // Asking for the costs does not change the path.
    EXPECT_EQ(runMethod(Method::DPDT, svm, 0.4, ps), ctrList);
}

TEST(CenterlineDpdt, FourDimensionalResponseUsesFirstTimePoint)
{
    // Time point 0 holds a track at column 1, time point 1 one at column 4;
    // the costs of time point 1 are not computed and stay 0.
    cv::Mat svm = volume({3, 6, 2, 2}, CV_32F);
    svm.setTo(0.f);
    Mat3D v(svm);
    for (int z = 0; z < 2; ++z) {
        v.getslice(z, 0).at<float>(1, 1) = 5.f;
        v.getslice(z, 1).at<float>(1, 4) = 9.f;
    }
    HOGDetect det;
    cv::Mat centerImg, dt;
    HOGCompute::VecPoint ctrList;
    det.centerline_dpdt(svm, centerImg, ctrList, 1.0, equalPs, &dt);
    EXPECT_EQ(ctrList, HOGCompute::VecPoint(2, cv::Point(1, 1)));
    ASSERT_EQ(dt.dims, 4);
    const Mat3D cost(dt);
    EXPECT_EQ(cv::countNonZero(cost.getslice(0, 1)), 0);
    EXPECT_EQ(cv::countNonZero(cost.getslice(1, 1)), 0);
    EXPECT_EQ(cost.getslice(1, 0).at<float>(1, 1), -10.f);
}

TEST(CenterlineDp1, SameResultForAnyThreadCount)
{
    // Integer responses make ties common, so the tie rule must hold in every thread.
    cv::Mat svm = randomVolume(40, 33, 6, 3, 0.f, 4.f);
    cv::Mat flat(1, static_cast<int>(svm.total()), CV_32F, svm.data);
    for (float& x : cv::Mat_<float>(flat))
        x = std::floor(x);
    const int threads = omp_get_max_threads();
    cv::Mat label1, label2;
    omp_set_num_threads(1);
    const HOGCompute::VecPoint one = runMethod(Method::DP1, svm, 0.5, equalPs, &label1);
    omp_set_num_threads(2);
    const HOGCompute::VecPoint two = runMethod(Method::DP1, svm, 0.5, equalPs, &label2);
    omp_set_num_threads(threads);
    EXPECT_EQ(one, two);
    EXPECT_EQ(std::memcmp(label1.data, label2.data, label1.total()), 0);
}

TEST(CenterlinePaths, Dp1AndAstarReportProgressWithoutChangingThePath)
{
    const cv::Mat svm = randomVolume(20, 18, 7, 9);
    for (const Method m : {Method::DP1, Method::ASTAR}) {
        HOGDetect det;
        std::vector<int> done;
        det.progress = [&](int d, int total) {
            EXPECT_EQ(total, 7);
            done.push_back(d);
        };
        cv::Mat label;
        HOGCompute::VecPoint watched;
        testing::internal::CaptureStdout();
        if (m == Method::DP1)
            det.centerline_dp1(svm, label, watched, 0.5);
        else
            det.centerline_astar(svm, label, watched, 0.5);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(watched, runMethod(m, svm, 0.5));
        // Slices in increasing order, ending with the last one.
        ASSERT_FALSE(done.empty());
        EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
        EXPECT_EQ(done.back(), 7);
    }
}

TEST(CenterlineDp1, ZeroLambdaTakesFirstCheapestPredecessor)
{
    // With lambda = 0 every pixel of slice 1 takes the smallest cost of slice
    // 0 in its window; slice 0 has two equal maxima, and pixel (0, 0) of
    // slice 1 sees both: the first in row-major order wins.
    cv::Mat svm = volume({8, 8, 2}, CV_32F);
    svm.setTo(0.f);
    Mat3D v(svm);
    v.getslice(0, 0).at<float>(3, 4) = 2.f;
    v.getslice(0, 0).at<float>(2, 5) = 2.f;
    v.getslice(1, 0).at<float>(0, 0) = 1.f;
    const HOGCompute::VecPoint path = runMethod(Method::DP1, svm, 0.0);
    EXPECT_EQ(path[1], cv::Point(0, 0));
    EXPECT_EQ(path[0], cv::Point(5, 2));
}

TEST(CenterlinePaths, NonFiniteResponses)
{
    // dp1 and dpdt still give one point per slice inside the volume; the A*
    // open list cannot order NaN keys, so astar refuses them with a one-line
    // error.
    cv::Mat svm = randomVolume(6, 6, 3, 4);
    Mat3D v(svm);
    v.getslice(1, 0).setTo(std::numeric_limits<float>::quiet_NaN());
    v.getslice(2, 0).at<float>(2, 2) = std::numeric_limits<float>::infinity();
    runMethod(Method::DP1, svm, 1.0);
    runMethod(Method::DPDT, svm, 1.0);
    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList;
    zevra::test::expectError([&] { det.centerline_astar(svm, centerImg, ctrList, 1.0); },
                             "Error: ctype astar needs finite responses, slice 1 holds a value "
                             "that is not a finite number\n");
}

TEST(CenterlinePaths, DpdtRefusesPixelSizesItCannotDivideBy)
{
    // Once read as 1 by the volume reader; now as the header holds them.
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    const double cases[][3] = {{1, 1, 0}, {nan, 1, 2}, {1, inf, 2}, {0, 1, 2}};
    const char* shown[] = {"1 x 1 x 0", "nan x 1 x 2", "1 x inf x 2", "0 x 1 x 2"};
    const cv::Mat svm = randomVolume(6, 6, 3, 4);
    for (size_t i = 0; i < 4; ++i) {
        HOGDetect det;
        cv::Mat centerImg;
        HOGCompute::VecPoint ctrList;
        zevra::test::expectError(
            [&] { det.centerline_dpdt(svm, centerImg, ctrList, 1.0, cases[i], nullptr); },
            std::string("Error: ctype dpdt needs finite, non-zero pixel sizes, got ") + shown[i] +
                "\n");
    }
    // A negative spacing counts by its magnitude.
    const double negative[3] = {-1, 1, -2};
    runMethod(Method::DPDT, svm, 1.0, negative);
}

// ---------------------------------------------------------------------------
// dp1 and dpdt find the paths, and dpdt the costs, of their plain first
// versions, written out here one pixel and one transform at a time.

namespace {

// The path ending at the first cheapest pixel of `last` (the costs of the
// last slice), followed back through `prev`, the predecessor of every voxel.
HOGCompute::VecPoint plainBacktrack(const cv::Mat& last, const std::vector<cv::Point>& prev,
                                    int nz)
{
    HOGCompute::VecPoint path(nz);
    cv::Point end;
    cv::minMaxLoc(last, nullptr, nullptr, &end);
    path[nz - 1] = end.x < 0 ? cv::Point(0, 0) : end;
    for (int z = nz - 1; z >= 1; --z)
        path[z - 1] = prev[(size_t(z) * last.rows + path[z].y) * last.cols + path[z].x];
    return path;
}

// dp1: every pixel tries the candidates of its window in row-major order;
// lambda d^2 and the previous cost are added in double and rounded to float;
// a candidate wins only when strictly cheaper than the best so far (which
// starts at 1e20), and without a winner the pixel itself is taken.
HOGCompute::VecPoint plainDp1(const cv::Mat& svm, double lambda,
                              cv::Size limit = HOGDetect::defaultStepLimit())
{
    const int my = limit.height, mx = limit.width;
    const Mat3D v(svm);
    const int nz = v.getnslice(), ny = v.getslice(0, 0).rows, nx = v.getslice(0, 0).cols;
    std::vector<cv::Point> prev(size_t(nz) * ny * nx);
    cv::Mat last = -v.getslice(0, 0), cur(ny, nx, CV_32F);
    for (int z = 1; z < nz; ++z) {
        const cv::Mat s = v.getslice(z, 0);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                float best = 1e20f;
                cv::Point from(-1, -1);
                for (int i = std::max(0, y - my); i <= std::min(ny - 1, y + my); ++i)
                    for (int j = std::max(0, x - mx); j <= std::min(nx - 1, x + mx); ++j) {
                        const double pen = ((y - i) * (y - i) + (x - j) * (x - j)) * lambda;
                        const float cost =
                            static_cast<float>(pen + static_cast<double>(last.at<float>(i, j)));
                        if (cost < best) {
                            best = cost;
                            from = cv::Point(j, i);
                        }
                    }
                prev[(size_t(z) * ny + y) * nx + x] = from.x < 0 ? cv::Point(x, y) : from;
                cur.at<float>(y, x) = best - s.at<float>(y, x);
            }
        std::swap(last, cur);
    }
    return plainBacktrack(last, prev, nz);
}

// dpdt: the cost divided by lambda' goes through the one-dimensional
// transform row by row, then column by column, one transform at a time; the
// result is multiplied back and the response subtracted, in double.
HOGCompute::VecPoint plainDpdt(const cv::Mat& svm, double lambda, const double* ps, cv::Mat& dt)
{
    float fps[2] = {static_cast<float>(ps[1]), static_cast<float>(ps[0])};
    const double lambdaP = lambda / (ps[2] * ps[2]);
    const Mat3D v(svm);
    const int nz = v.getnslice(), ny = v.getslice(0, 0).rows, nx = v.getslice(0, 0).cols;
    dt = cv::Mat(svm.dims, svm.size.p, CV_32F, cv::Scalar(0));
    Mat3D cost(dt);
    std::vector<cv::Point> prev(size_t(nz) * ny * nx);
    cv::Mat last = -v.getslice(0, 0);
    last.copyTo(cost.getslice(0, 0));
    std::vector<DTFun<float>::Parab> env(std::max(nx, ny) + 1);
    cv::Mat tmp(ny, nx, CV_32F), col(ny, nx, CV_32S), row(ny, nx, CV_32S);
    for (int z = 1; z < nz; ++z) {
        const cv::Mat f = last / lambdaP;
        cv::Mat cur = cost.getslice(z, 0);
        for (int y = 0; y < ny; ++y)
            DTFun<float>::distTransf1D(f.ptr<float>(y), 1, tmp.ptr<float>(y), 1, col.ptr<int>(y),
                                       1, nx, env.data(), fps[0]);
        for (int x = 0; x < nx; ++x)
            DTFun<float>::distTransf1D(tmp.ptr<float>() + x, nx, cur.ptr<float>() + x, nx,
                                       row.ptr<int>() + x, nx, ny, env.data(), fps[1]);
        const cv::Mat s = v.getslice(z, 0);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const int i = row.at<int>(y, x);
                prev[(size_t(z) * ny + y) * nx + x] = cv::Point(col.at<int>(i, x), i);
                float& c = cur.at<float>(y, x);
                c = static_cast<float>(static_cast<double>(c) * lambdaP -
                                       static_cast<double>(s.at<float>(y, x)));
            }
        last = cur.clone();
    }
    return plainBacktrack(last, prev, nz);
}

// Random volumes in [-5, 5), of the brute-force shapes and larger ones that
// take the transforms' vector paths; responses rounded to whole numbers, full
// of ties; a phantom neck scored with the bundled model.
struct PlainCase {
    const char* name;
    std::function<cv::Mat()> make;
};

cv::Mat roundedVolume(int rows, int cols, int nz, int seed)
{
    cv::Mat svm = randomVolume(rows, cols, nz, seed, -3.f, 3.f);
    for (float& x : cv::Mat_<float>(cv::Mat(1, static_cast<int>(svm.total()), CV_32F, svm.data)))
        x = std::round(x);
    return svm;
}

const PlainCase plainCases[] = {
    {"Shape7x6x5", [] { return randomVolume(7, 6, 5, 1); }},
    {"Shape12x12x3", [] { return randomVolume(12, 12, 3, 2); }},
    {"OnePixel", [] { return randomVolume(1, 1, 3, 3); }},
    {"OneRow", [] { return randomVolume(1, 9, 4, 4); }},
    {"OneColumn", [] { return randomVolume(8, 1, 3, 5); }},
    {"Random70x45x5", [] { return randomVolume(70, 45, 5, 6); }},
    {"Random33x97x4", [] { return randomVolume(33, 97, 4, 7); }},
    {"Ties64x40x5", [] { return roundedVolume(64, 40, 5, 8); }},
    {"Phantom", [] { return zevra::test::phantomResponse(72, 80, 8, 5); }},
    // Slices of more than 65536 pixels: dpdt keeps predecessors in 4 bytes.
    {"Large260x257x2", [] { return randomVolume(260, 257, 2, 9); }},
};

class SameAsPlain : public testing::TestWithParam<PlainCase> {};

std::string plainCaseName(const testing::TestParamInfo<PlainCase>& info)
{
    return info.param.name;
}

} // namespace

TEST_P(SameAsPlain, Dp1)
{
    const cv::Mat svm = GetParam().make();
    // Penalties that are no floats, and ones that are (added in float).
    for (double lambda : {-0.2, 0.0, 0.05, 1.0, -0.25, 0.75})
        EXPECT_EQ(runMethod(Method::DP1, svm, lambda), plainDp1(svm, lambda)) << lambda;
}

TEST_P(SameAsPlain, Dp1WithOtherLimits)
{
    const cv::Mat svm = GetParam().make();
    // One pixel, unequal limits, and codes of two bytes.
    for (const cv::Size limit : {cv::Size(1, 1), cv::Size(3, 7), cv::Size(9, 8)})
        for (double lambda : {-0.2, 0.05, 0.5})
            EXPECT_EQ(runMethod(Method::DP1, svm, lambda, equalPs, nullptr, limit),
                      plainDp1(svm, lambda, limit))
                << lambda << " " << limit;
}

TEST_P(SameAsPlain, DpdtAndItsCosts)
{
    const cv::Mat svm = GetParam().make();
    for (const double* ps : spacings)
        for (double lambda : {0.05, 1.0}) {
            cv::Mat plainCost;
            const HOGCompute::VecPoint expected = plainDpdt(svm, lambda, ps, plainCost);
            HOGDetect det;
            cv::Mat centerImg, cost;
            HOGCompute::VecPoint ctrList;
            det.centerline_dpdt(svm, centerImg, ctrList, lambda, ps, &cost);
            EXPECT_EQ(ctrList, expected) << lambda << " " << ps[0] << " " << ps[1];
            EXPECT_TRUE(zevra::test::sameBytes(cost, plainCost)) << lambda;
        }
}

INSTANTIATE_TEST_SUITE_P(Volumes, SameAsPlain, testing::ValuesIn(plainCases), plainCaseName);

// ---------------------------------------------------------------------------
// Min-max distance and its local-maximum finder.

namespace {

// Slices of rows x cols at -5 (below the candidate threshold), with the
// slice maximum (9) at path[z] and candidate local maxima (value 5, or the
// given value) where listed.
struct Candidate {
    int z;
    cv::Point p;
    float v = 5.f;
};

cv::Mat pathVolume(int rows, int cols, const HOGCompute::VecPoint& path,
                   std::initializer_list<Candidate> candidates = {})
{
    cv::Mat svm = volume({rows, cols, static_cast<int>(path.size())}, CV_32F);
    svm.setTo(-5.f);
    Mat3D v(svm);
    for (int z = 0; z < static_cast<int>(path.size()); ++z)
        v.getslice(z, 0).at<float>(path[z].y, path[z].x) = 9.f;
    for (const Candidate& c : candidates)
        v.getslice(c.z, 0).at<float>(c.p.y, c.p.x) = c.v;
    return svm;
}

HOGCompute::VecPoint mmdist(const cv::Mat& svm, int kbest, int dz, int niter, bool useWeight)
{
    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList(9, cv::Point(1, 1));
    det.centerline_mmdist(svm, centerImg, ctrList, kbest, dz, niter, useWeight);
    expectCenterlineForm(svm, centerImg, ctrList);
    return ctrList;
}

using Path = HOGCompute::VecPoint;

} // namespace

TEST(CenterlineMmdist, DefaultsGiveFilteredSliceMaxima)
{
    // Median of three per coordinate, then (1 2 1)/4 inside and (2 1)/3 at the
    // ends, rounded half away from zero (by hand):
    //   x 4 4 10 4 6 -> median 4 4 4 6 6 -> 4 4 4.5 5.5 6 -> 4 4 5 6 6
    //   y 1 1  7 2 2 -> median 1 1 2 2 2 -> 1 1.25 1.75 2 2 -> 1 1 2 2 2
    const cv::Mat five = pathVolume(8, 12, {{4, 1}, {4, 1}, {10, 7}, {4, 2}, {6, 2}});
    // Two slices: each end is (2 * itself + the other) / 3.
    const cv::Mat two = pathVolume(8, 12, {{0, 0}, {5, 4}});
    for (bool useWeight : {false, true}) {
        EXPECT_EQ(mmdist(five, 0, 0, 0, useWeight), Path({{4, 1}, {4, 1}, {5, 2}, {6, 2}, {6, 2}}));
        EXPECT_EQ(mmdist(two, 0, 0, 0, useWeight), Path({{2, 1}, {3, 3}}));
    }
}

TEST(CenterlineMmdist, ConstantPathUnchanged)
{
    const Path straight(6, cv::Point(3, 2));
    EXPECT_EQ(mmdist(pathVolume(6, 6, straight), 3, 2, 4, false), straight);
    EXPECT_EQ(mmdist(pathVolume(6, 6, straight), 3, 2, 4, true), straight);
}

TEST(CenterlineMmdist, IterationsPullOutliersToCandidates)
{
    // Slices 3 and 4 peak far off a straight track at (5, 5), which the
    // median alone keeps (two outliers in a row); their candidates on the
    // track win once the neighbouring slices are compared.
    Path path(8, cv::Point(5, 5));
    path[3] = path[4] = cv::Point(15, 2);
    const cv::Mat svm = pathVolume(10, 18, path, {{3, {5, 5}}, {4, {5, 5}}});
    // Without iterations: median x 5 5 5 15 15 5 .., smoothed (5 + 30 + 15) / 4
    // = 12.5 -> 13; y (5 + 4 + 2) / 4 -> 3.
    const Path outliersKept = mmdist(svm, 0, 0, 0, false);
    EXPECT_EQ(outliersKept[3], cv::Point(13, 3));
    EXPECT_EQ(outliersKept[4], cv::Point(13, 3));
    EXPECT_EQ(mmdist(svm, 2, 2, 1, false), Path(8, cv::Point(5, 5)));
    // No candidate or no neighbouring slice: iterations change nothing.
    EXPECT_EQ(mmdist(svm, 0, 2, 3, false), outliersKept);
    EXPECT_EQ(mmdist(svm, 2, 0, 3, false), outliersKept);
}

TEST(CenterlineMmdist, EqualCostsKeepStrongerCandidate)
{
    // Slice 1 peaks on the border (no candidate there) at (9, 0), its
    // neighbours sit at (3, 0) and (5, 0); candidates (2, 2) and (6, 2) are
    // equally close (sqrt 5 + sqrt 13). The stronger one, first in the list,
    // wins; the median and smoothing then give the rows below by hand.
    const Path path = {{3, 0}, {9, 0}, {5, 0}, {5, 0}};
    const cv::Mat leftStronger = pathVolume(4, 10, path, {{1, {2, 2}, 6.f}, {1, {6, 2}, 4.f}});
    const cv::Mat rightStronger = pathVolume(4, 10, path, {{1, {2, 2}, 4.f}, {1, {6, 2}, 6.f}});
    EXPECT_EQ(mmdist(leftStronger, 2, 1, 1, false), Path({{3, 0}, {4, 0}, {5, 0}, {5, 0}}));
    EXPECT_EQ(mmdist(rightStronger, 2, 1, 1, false), Path({{4, 0}, {5, 0}, {5, 0}, {5, 0}}));
}

TEST(CenterlineMmdist, WeightsRaiseTheCostOfKeepingDeviantPoints)
{
    // Border peaks (no candidates) at x = 2 2 6 5 6, every slice has a
    // candidate at (5, 2). Deviations (dz = 1): d = 0, 4/3, 5/3, 2/3, 1/2,
    // median m = 2/3, so weight = exp(d^2 / 8): w1 = 1.249, w3 = 1.057.
    // Slice 2 keeps (6, 0) at cost 4 + 1 = 5 unweighted but 4 w1 + w3 = 6.05
    // weighted, against sqrt 13 + 2 = 5.61 for the candidate: only the
    // weighted variant moves it. Other slices stay in both.
    const Path path = {{2, 0}, {2, 0}, {6, 0}, {5, 0}, {6, 0}};
    std::initializer_list<Candidate> candidates = {
        {0, {5, 2}}, {1, {5, 2}}, {2, {5, 2}}, {3, {5, 2}}, {4, {5, 2}}};
    const cv::Mat svm = pathVolume(4, 8, path, candidates);
    // x 2 2 6 5 6 -> median 2 2 5 6 6 -> 2 3 5 6 6
    EXPECT_EQ(mmdist(svm, 1, 1, 1, false), Path({{2, 0}, {3, 0}, {5, 0}, {6, 0}, {6, 0}}));
    // x 2 2 5 5 6, y 0 0 2 0 0 -> median x 2 2 5 5 6, y 0 -> 2 3 4 5 6
    EXPECT_EQ(mmdist(svm, 1, 1, 1, true), Path({{2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}));
}

TEST(CenterlineMmdist, ZeroMedianDeviationMeansNoWeighting)
{
    // Four of five slices agree, so the median deviation is 0: every weight
    // stays 1 and the weighted variant equals the unweighted one. Slice 4
    // moves to its candidate (sqrt 5 < 3); slice 3 keeps (3, 0) (cost 3
    // against 2 + sqrt 13 for its candidate).
    const Path path = {{3, 0}, {3, 0}, {3, 0}, {3, 0}, {6, 0}};
    const cv::Mat svm = pathVolume(4, 8, path, {{3, {3, 2}}, {4, {4, 2}}});
    // x 3 3 3 3 4, y 0 0 0 0 2 -> x 3 3 3 3.25 3.67, y 0 0 0 0.5 1.33
    const Path expected = {{3, 0}, {3, 0}, {3, 0}, {3, 1}, {4, 1}};
    EXPECT_EQ(mmdist(svm, 1, 1, 1, false), expected);
    EXPECT_EQ(mmdist(svm, 1, 1, 1, true), expected);
}

TEST(CenterlineMmdist, RefusesBadArguments)
{
    HOGDetect det;
    cv::Mat centerImg;
    HOGCompute::VecPoint ctrList;
    const cv::Mat five = randomVolume(5, 5, 5, 1), one(5, 5, CV_32F, cv::Scalar(0));
    EXPECT_THROW(det.centerline_mmdist(five, centerImg, ctrList, 1, 2, 1, false), cv::Exception);
    EXPECT_THROW(det.centerline_mmdist(one, centerImg, ctrList, 0, 0, 0, false), cv::Exception);
    EXPECT_THROW(det.centerline_mmdist(five, centerImg, ctrList, -1, 1, 1, false), cv::Exception);
    EXPECT_THROW(det.centerline_mmdist(five, centerImg, ctrList, 1, -1, 1, false), cv::Exception);
    // A window so wide that 2 dz + 1 overflows an int.
    EXPECT_THROW(det.centerline_mmdist(five, centerImg, ctrList, 1, 2000000000, 1, false),
                 cv::Exception);
    EXPECT_THROW(
        det.centerline_mmdist(volume({5, 5, 5}, CV_64F), centerImg, ctrList, 1, 1, 1, false),
        cv::Exception);
    EXPECT_NO_THROW(det.centerline_mmdist(five, centerImg, ctrList, 1, 1, 1, true));
}
