#include "DTFun.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

using namespace zevra;

namespace {

// dist(y, x) = min over all (i, j) of fun(i, j) + wx^2 (x - j)^2 + wy^2 (y - i)^2,
// by trying every (i, j), in double.
cv::Mat bruteForceTransform(const cv::Mat& fun, double wx, double wy)
{
    cv::Mat dist(fun.size(), CV_64F);
    for (int y = 0; y < fun.rows; ++y)
        for (int x = 0; x < fun.cols; ++x) {
            double best = std::numeric_limits<double>::infinity();
            for (int i = 0; i < fun.rows; ++i)
                for (int j = 0; j < fun.cols; ++j)
                    best = std::min(best, fun.at<float>(i, j) + wx * wx * (x - j) * (x - j) +
                                              wy * wy * (y - i) * (y - i));
            dist.at<double>(y, x) = best;
        }
    return dist;
}

struct TransformCase {
    int rows, cols;
    float wx, wy; // weights of the column and row distances
    float range; // values drawn uniformly from [-range, range)
};

class DTFunRandom : public testing::TestWithParam<std::tuple<TransformCase, int>> {};

} // namespace

TEST_P(DTFunRandom, EqualsBruteForceMinimum)
{
    const auto& [c, seed] = GetParam();
    cv::RNG rng(seed);
    cv::Mat fun(c.rows, c.cols, CV_32F);
    rng.fill(fun, cv::RNG::UNIFORM, -c.range, c.range);
    cv::Mat dist(fun.size(), CV_32F), prox(fun.size(), CV_32SC2);
    float w[2] = {c.wx, c.wy};
    DTFun<float>()(fun, dist, prox, w);

    const cv::Mat ref = bruteForceTransform(fun, c.wx, c.wy);
    const double tol = 1e-5 * (c.range + (c.wx * c.wx + c.wy * c.wy) * 400);
    for (int y = 0; y < fun.rows; ++y)
        for (int x = 0; x < fun.cols; ++x) {
            EXPECT_NEAR(dist.at<float>(y, x), ref.at<double>(y, x), tol) << y << "," << x;
            // The reported position attains the minimum.
            const cv::Vec2i p = prox.at<cv::Vec2i>(y, x);
            ASSERT_TRUE(p[0] >= 0 && p[0] < fun.rows && p[1] >= 0 && p[1] < fun.cols);
            const double at = fun.at<float>(p[0], p[1]) + c.wx * c.wx * (x - p[1]) * (x - p[1]) +
                              c.wy * c.wy * (y - p[0]) * (y - p[0]);
            EXPECT_NEAR(at, ref.at<double>(y, x), tol) << y << "," << x;
        }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DTFunRandom,
                         testing::Combine(testing::Values(TransformCase{1, 1, 1.f, 1.f, 10.f},
                                                          TransformCase{1, 9, 0.7f, 1.9f, 20.f},
                                                          TransformCase{8, 1, 0.7f, 1.9f, 20.f},
                                                          TransformCase{9, 11, 0.6f, 1.7f, 30.f},
                                                          TransformCase{13, 6, 2.5f, 0.3f, 5.f},
                                                          TransformCase{10, 10, 0.1f, 0.1f, 1.f}),
                                          testing::Values(1, 2, 3)));

namespace {

// The transform one 1-D transform at a time: every row, then every column,
// and the position of each minimum as row * cols + column.
void plainTransform(const cv::Mat& fun, float* w, cv::Mat& dist, cv::Mat& index)
{
    const int ny = fun.rows, nx = fun.cols;
    std::vector<DTFun<float>::Parab> env(std::max(nx, ny) + 1);
    cv::Mat tmp(ny, nx, CV_32F), col(ny, nx, CV_32S), row(ny, nx, CV_32S);
    dist.create(ny, nx, CV_32F);
    index.create(ny, nx, CV_32S);
    for (int y = 0; y < ny; ++y)
        DTFun<float>::distTransf1D(fun.ptr<float>(y), 1, tmp.ptr<float>(y), 1, col.ptr<int>(y), 1,
                                   nx, env.data(), w[0]);
    for (int x = 0; x < nx; ++x)
        DTFun<float>::distTransf1D(tmp.ptr<float>() + x, nx, dist.ptr<float>() + x, nx,
                                   row.ptr<int>() + x, nx, ny, env.data(), w[1]);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            index.at<int>(y, x) = row.at<int>(y, x) * nx + col.at<int>(row.at<int>(y, x), x);
}

enum class Values { Uniform, Whole, Huge, Constant };

cv::Mat values(cv::Size size, Values kind, int seed)
{
    cv::Mat fun(size, CV_32F);
    cv::RNG rng(seed);
    switch (kind) {
    case Values::Uniform:
        rng.fill(fun, cv::RNG::UNIFORM, -50.f, 50.f);
        break;
    case Values::Whole: // many exact ties between parabolas
        rng.fill(fun, cv::RNG::UNIFORM, -4, 5);
        fun.convertTo(fun, CV_32F);
        fun.forEach<float>([](float& v, const int*) { v = std::floor(v); });
        break;
    case Values::Huge: // meeting points overflow
        rng.fill(fun, cv::RNG::UNIFORM, -3e38f, 3e38f);
        break;
    case Values::Constant:
        fun.setTo(2.5f);
        break;
    }
    return fun;
}

class DTFunBlocks
    : public testing::TestWithParam<std::tuple<cv::Size, Values, std::pair<float, float>>> {};

} // namespace

TEST_P(DTFunBlocks, TransformEqualsOneTransformAtATime)
{
    // Images with whole groups of rows and columns transformed together and
    // the rest one at a time, on one thread and on two.
    const auto& [size, kind, weights] = GetParam();
    const cv::Mat fun = values(size, kind, size.area());
    float w[2] = {weights.first, weights.second};
    cv::Mat plainDist, plainIndex;
    plainTransform(fun, w, plainDist, plainIndex);
    const int threads = omp_get_max_threads();
    // Indices of two bytes where every index fits.
    std::vector<int> indexTypes{CV_32S};
    if (fun.total() <= 65536)
        indexTypes.push_back(CV_16U);
    for (int t : {1, 2})
        for (int type : indexTypes) {
            omp_set_num_threads(t);
            cv::Mat dist(fun.size(), CV_32F), index(fun.size(), type);
            DTFun<float>().transform(fun, dist, index, w);
            EXPECT_EQ(std::memcmp(dist.data, plainDist.data, dist.total() * sizeof(float)), 0) << t;
            index.convertTo(index, CV_32S);
            EXPECT_EQ(cv::countNonZero(index != plainIndex), 0) << t << " " << type;
        }
    omp_set_num_threads(threads);
    // The (row, column) form gives the same positions.
    cv::Mat dist(fun.size(), CV_32F), prox(fun.size(), CV_32SC2);
    DTFun<float>()(fun, dist, prox, w);
    for (int y = 0; y < fun.rows; ++y)
        for (int x = 0; x < fun.cols; ++x) {
            const int i = plainIndex.at<int>(y, x);
            ASSERT_EQ(prox.at<cv::Vec2i>(y, x), cv::Vec2i(i / fun.cols, i % fun.cols));
        }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DTFunBlocks,
    testing::Combine(testing::Values(cv::Size(45, 70), cv::Size(97, 33), cv::Size(64, 64),
                                     cv::Size(3, 100), cv::Size(100, 3), cv::Size(300, 260)),
                     testing::Values(Values::Uniform, Values::Whole, Values::Huge,
                                     Values::Constant),
                     testing::Values(std::make_pair(1.f, 1.f), std::make_pair(0.45f, 1.7f))));

TEST(DTFun, OneDimensionalHandValues)
{
    struct Case {
        std::vector<float> f;
        float w;
        std::vector<float> d;
        std::vector<int> p;
    };
    const Case cases[] = {
        // Apexes 0 and 2 meet exactly at sample 1: the smaller apex keeps it.
        {{0, 5, 0}, 1, {0, 1, 0}, {0, 0, 2}},
        // Weight 2 (squared distance times 4): sample 1 is min(3 + 4, 10, 3 + 4),
        // a tie the first apex wins.
        {{3, 10, 3}, 2, {3, 7, 3}, {0, 0, 2}},
        // A deep minimum reaches every sample; a shallow one only its own.
        {{9, 9, -20, 9, 8.5f}, 1, {-16, -19, -20, -19, -16}, {2, 2, 2, 2, 2}},
        {{9, 9, -20, 9, 8.5f}, 6, {9, 9, -20, 9, 8.5f}, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases)
        for (int stride : {1, 2}) {
            // Interleaved with sentinels that must be neither read nor written.
            const int n = static_cast<int>(c.f.size());
            std::vector<float> f(n * stride, -1000.f), d(n * stride, 77.f);
            std::vector<int> p(n * stride, 77);
            for (int q = 0; q < n; ++q)
                f[q * stride] = c.f[q];
            std::vector<DTFun<float>::Parab> env(n + 1);
            DTFun<float>::distTransf1D(f.data(), stride, d.data(), stride, p.data(), stride, n,
                                       env.data(), c.w);
            for (int q = 0; q < n * stride; ++q) {
                const bool sample = q % stride == 0;
                EXPECT_EQ(d[q], sample ? c.d[q / stride] : 77.f) << "w " << c.w << " element " << q;
                EXPECT_EQ(p[q], sample ? c.p[q / stride] : 77) << "w " << c.w << " element " << q;
            }
        }
}

TEST(DTFun, SingleSampleIsItself)
{
    cv::Mat fun(1, 1, CV_32F, cv::Scalar(-7.5f)), dist(1, 1, CV_32F), prox(1, 1, CV_32SC2);
    float w[2] = {0.3f, 4.f};
    DTFun<float>()(fun, dist, prox, w);
    EXPECT_EQ(dist.at<float>(0, 0), -7.5f);
    EXPECT_EQ(prox.at<cv::Vec2i>(0, 0), cv::Vec2i(0, 0));
}

TEST(DTFun, OverflowingValuesStayInBounds)
{
    // Differences beyond the float range make meeting points infinite; the
    // envelope must still hold valid apexes.
    const float f[] = {3e38f, -3e38f, 3e38f, -3e38f, 0.f};
    float d[5];
    int p[5];
    DTFun<float>::Parab env[6];
    DTFun<float>::distTransf1D(f, 1, d, 1, p, 1, 5, env, 1e-20f);
    for (int q = 0; q < 5; ++q)
        EXPECT_TRUE(p[q] >= 0 && p[q] < 5) << q;
}

TEST(DTFun, RefusesWrongInputs)
{
    float w[2] = {1.f, 1.f};
    cv::Mat f(4, 5, CV_32F, cv::Scalar(0)), d(4, 5, CV_32F), p(4, 5, CV_32SC2);
    cv::Mat f64(4, 5, CV_64F, cv::Scalar(0)), dShort(3, 5, CV_32F), dNarrow(4, 4, CV_32F);
    cv::Mat p32f(4, 5, CV_32FC2), big(4, 10, CV_32F, cv::Scalar(0));
    cv::Mat strided = big.colRange(0, 5);
    const DTFun<float> dt;
    EXPECT_THROW(dt(f64, d, p, w), cv::Exception);
    EXPECT_THROW(dt(f, f64, p, w), cv::Exception);
    EXPECT_THROW(dt(f, d, p32f, w), cv::Exception);
    EXPECT_THROW(dt(f, dShort, p, w), cv::Exception);
    EXPECT_THROW(dt(f, dNarrow, p, w), cv::Exception);
    EXPECT_THROW(dt(strided, d, p, w), cv::Exception);
    EXPECT_NO_THROW(dt(f, d, p, w));
    // Indices of the index form: 4 bytes, or 2 where every index fits.
    cv::Mat i8(4, 5, CV_8U), i16(4, 5, CV_16U);
    EXPECT_THROW(dt.transform(f, d, i8, w), cv::Exception);
    EXPECT_NO_THROW(dt.transform(f, d, i16, w));
    cv::Mat wide(1, 65537, CV_32F, cv::Scalar(0)), wideDist(1, 65537, CV_32F);
    cv::Mat wide16(1, 65537, CV_16U), wide32(1, 65537, CV_32S);
    EXPECT_THROW(dt.transform(wide, wideDist, wide16, w), cv::Exception);
    EXPECT_NO_THROW(dt.transform(wide, wideDist, wide32, w));
}
