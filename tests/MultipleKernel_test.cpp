/*
 * Checks single kernels against separately written double-precision formulas, then the product
 * that MultipleKernel forms from them. In that product each member reads its own block of
 * components, placed one after another in the order of the addKernel calls. An indexed member
 * instead reads one component as a row number into two matrices and remembers results per data row
 * during one call; a kernel that counts its evaluations makes this caching visible. The last test
 * hands the product to OpenCV's SVM as a custom kernel, which it must outlive.
 */
#include "MultipleKernel.h"

#include "Report.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <opencv2/ml.hpp>

#include <cmath>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace zevra;
using namespace zevra::test;
using MK = MultipleKernel;
using Vec = std::vector<float>;

namespace {

// ---------------------------------------------------------------- references
// The member formulas re-derived in plain double arithmetic.

double cubicBSpline(double a)
{
    // Expects a distance, so callers pass the absolute value. At 0 the result is 2/3, which is why
    // reference() multiplies each factor by 1.5 to reach 1.
    if (a < 1)
        return 2.0 / 3.0 - a * a + 0.5 * a * a * a;
    if (a < 2)
        return std::pow(2 - a, 3) / 6;
    return 0;
}

// Gathers the sums and products for all kernel types in one pass and picks one at the end. A
// linear kernel may come with sigma 0: the divisions then give infinities or NaN in values that
// the LIN case does not use.
double reference(MK::KernelType kt, double sigma, int deg, const float* x, const float* y, int n)
{
    double dot = 0, dist2 = 0, tri = 1, cubic = 1;
    for (int k = 0; k < n; ++k) {
        const double d = static_cast<double>(x[k]) - y[k];
        dot += static_cast<double>(x[k]) * y[k];
        dist2 += d * d;
        // The clamp matters beyond the support: without it two components that are both too far
        // apart would multiply two negative factors into a positive result.
        tri *= std::max(0.0, 1 - std::abs(d) / sigma);
        cubic *= 1.5 * cubicBSpline(std::abs(d) / sigma);
    }
    const double r = std::sqrt(dist2) / sigma;
    switch (kt) {
    case MK::LIN:
        return dot;
    case MK::POLY:
        // With sigma 2, degree 2 and a dot product of 3 this is (3 / 4 + 1)^2 = 3.0625.
        return std::pow(dot / (sigma * sigma) + 1, deg);
    case MK::GAUSSIAN:
        return std::exp(-dist2 / (2 * sigma * sigma));
    case MK::WENDLAND:
        // The polynomial grows again past r = 1, so the cut to 0 has to be explicit.
        return r < 1 ? std::pow(1 - r, 4) * (4 * r + 1) : 0;
    case MK::BSPLINE1:
        return tri;
    case MK::BSPLINE3:
        return cubic;
    default:
        // A type added to the tests without a formula here fails visibly and is not just compared
        // with 0.
        ADD_FAILURE() << "no reference for kernel type " << kt;
        return 0;
    }
}

// Results are floats built from single-precision products or differences of
// a few terms: a few float roundings, well below this relative bound.
double tolerance(double ref)
{
    // The bound is relative for large references and absolute below 1: 5000 allows 0.01, while
    // 0.001 still allows 2e-6.
    return 2e-6 * std::max(1.0, std::abs(ref));
}

// Lets case tables hold plain integers, including 6, which is one past the last named type.
MK::KernelType typeOf(int k)
{
    return static_cast<MK::KernelType>(k);
}

// The order must follow the enum values 0 to 5, because AddKernelBuildsTheMemberOfEachType adds
// the members in this order and then looks them up by type.
const MK::KernelType allTypes[] = {MK::LIN,      MK::GAUSSIAN, MK::BSPLINE1,
                                   MK::BSPLINE3, MK::WENDLAND, MK::POLY};

float evalOne(MK& mk, int n, const float* x, const float* y)
{
    // No kernel tested here gives -7, so a result that was not written shows up.
    float r = -7.f;
    mk.calc(1, n, x, y, &r);
    return r;
}

// ---------------------------------------------------------------- test kernels

// Inner kernel that counts its evaluations and returns the dot product of the
// two rows it is given.
class CountingKernel : public MK::Kernel {
public:
    // The counter is held by reference because the wrapper takes ownership of this kernel; the
    // test reads the count from its own variable, which must outlive the kernel.
    explicit CountingKernel(int& calls) : calls(calls) {}
    using Kernel::calc;
    void calc(int vcount, int n, const float* vecs, const float* another,
              float* results) const override
    {
        for (int i = 0; i < vcount; ++i) {
            // Counts compared pairs, not calls of calc(), so the number is the same however the
            // vectors are grouped.
            ++calls;
            double s = 0;
            for (int k = 0; k < n; ++k)
                s += static_cast<double>(vecs[i * n + k]) * another[k];
            results[i] = static_cast<float>(s);
        }
    }
    int& calls;
};

// Builds the wrapper by hand, as addKernel chooses the inner kernel itself. The wrapper keeps the
// addresses of both matrices, so they must outlive mk.
MK::IndexedDataKernel& addCountingWrapper(MK& mk, const cv::Mat& data, const cv::Mat& another,
                                          int& calls)
{
    mk.kers.push_back(std::make_unique<MK::IndexedDataKernel>(
        &data, &another, std::make_unique<CountingKernel>(calls)));
    // The reference stays valid when more members are added, since the vector moves only the
    // owning pointers; it ends with mk.clear() or mk itself.
    return static_cast<MK::IndexedDataKernel&>(*mk.kers.back());
}

double rowDot(const cv::Mat& a, int ra, const cv::Mat& b, int rb)
{
    // Both rows need the same length and element type. The sum is formed in double, so it can
    // serve as the reference for the kernels.
    return a.row(ra).dot(b.row(rb));
}

} // namespace

// ---------------------------------------------------------------- member formulas

struct BlockPair {
    const char* label;
    double sigma;
    // Both vectors must have the same length: the tests take the component count from x alone.
    Vec x, y;
};

void PrintTo(const BlockPair& c, std::ostream* os)
{
    *os << c.label;
}

// Pairs chosen to cover both cubic pieces, a component at the edge of the
// B-splines' support, a distance beyond Wendland's support and cancelling sums.
const BlockPair blockPairs[] = {
    {"OneComponent", 0.8, {0.3f}, {-0.2f}},
    {"InsideSupport", 2.0, {1.5f, -0.25f, 2.f}, {1.f, 0.5f, 1.75f}},
    {"CubicOuterPiece", 1.0, {1.5f, 0.2f}, {0.f, 1.4f}},
    {"AtSplineSupportEdge", 1.5, {0.1f, 3.f, 0.2f, -0.4f}, {0.f, 0.f, 0.1f, 0.3f}},
    {"WideScale",
     3.0,
     {0.7f, -1.1f, 2.3f, 0.4f, -2.9f, 1.6f},
     {-0.3f, 0.9f, 1.7f, -1.2f, -2.2f, 0.5f}},
    {"CancellingLargeValues", 5e3, {1e4f, 3.f, -1e4f}, {2.f, 1.f, 2.f}},
};

// Combining six kernel types with six pairs gives 36 tests.
class KernelFormula : public testing::TestWithParam<std::tuple<MK::KernelType, BlockPair>> {};

// Each member, built by addKernel, evaluated directly on two stacked vectors
// (row stride n) and through a one-member product.
TEST_P(KernelFormula, MatchesIndependentReference)
{
    const auto& [kt, pair] = GetParam();
    const int n = static_cast<int>(pair.x.size());
    const int deg = 3;
    MK mk;
    // The two empty matrices ask for a plain member that compares the values themselves; non-empty
    // ones would wrap it in an IndexedDataKernel.
    mk.addKernel(kt, n, pair.sigma, deg, cv::Mat(), cv::Mat());
    ASSERT_EQ(mk.kers.size(), 1u);

    // The second stacked row is y itself, so direct[1] is the kernel of y with itself. A wrong row
    // stride would make that row start at the wrong component.
    Vec stacked = pair.x;
    stacked.insert(stacked.end(), pair.y.begin(), pair.y.end());
    float direct[2] = {-7.f, -7.f};
    mk.kers[0]->calc(2, n, stacked.data(), pair.y.data(), direct);

    const double refXY = reference(kt, pair.sigma, deg, pair.x.data(), pair.y.data(), n);
    // For the radial and spline kernels this reference is 1, for LIN it is the squared length of
    // y.
    const double refYY = reference(kt, pair.sigma, deg, pair.y.data(), pair.y.data(), n);
    EXPECT_NEAR(direct[0], refXY, tolerance(refXY));
    EXPECT_NEAR(direct[1], refYY, tolerance(refYY));
    EXPECT_NEAR(evalOne(mk, n, pair.x.data(), pair.y.data()), refXY, tolerance(refXY));
}

INSTANTIATE_TEST_SUITE_P(AllTypes, KernelFormula,
                         testing::Combine(testing::ValuesIn(allTypes),
                                          testing::ValuesIn(blockPairs)),
                         [](const testing::TestParamInfo<KernelFormula::ParamType>& info) {
                             // ker2str pads LIN with spaces to eight characters, and GoogleTest
                             // accepts only letters, digits and underscores in a test name, so the
                             // padding is cut off.
                             std::string name = MK::ker2str(std::get<0>(info.param));
                             name.erase(name.find_last_not_of(' ') + 1);
                             return name + "_" + std::get<1>(info.param).label;
                         });

class ZeroComponentBlock : public testing::TestWithParam<MK::KernelType> {};

// An empty sum is 0 and an empty product is 1. The radial kernels see distance 0 and give 1, and
// the polynomial gives (0 + 1)^2 = 1.
TEST_P(ZeroComponentBlock, LinearGivesZeroOthersOne)
{
    MK mk;
    mk.addKernel(GetParam(), 0, 1.0, 2, cv::Mat(), cv::Mat());
    // Supplies a valid address although no component may be read; the 3 would change the linear
    // result if it were.
    const float dummy = 3.f;
    EXPECT_EQ(evalOne(mk, 0, &dummy, &dummy), GetParam() == MK::LIN ? 0.f : 1.f);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, ZeroComponentBlock, testing::ValuesIn(allTypes));

struct EdgeCase {
    const char* label;
    MK::KernelType kt;
    double sigma;
    Vec x, y;
    // Compared without tolerance, so it must be a value that float holds exactly, such as 0, 0.25
    // or 1.
    float expected;
};

void PrintTo(const EdgeCase& c, std::ostream* os)
{
    *os << c.label;
}

// Values at the edges of the compact supports and where the stated precision
// decides the result.
const EdgeCase edgeCases[] = {
    {"WendlandAtRadiusOne", MK::WENDLAND, 5.0, {3.f, 4.f}, {0.f, 0.f}, 0.f},
    {"WendlandOneComponentAtRadiusOne", MK::WENDLAND, 3.0, {1.f}, {-2.f}, 0.f},
    {"CubicAtOne", MK::BSPLINE3, 2.0, {2.f}, {0.f}, 0.25f},
    {"CubicAtMinusOne", MK::BSPLINE3, 2.0, {-1.f}, {1.f}, 0.25f},
    {"CubicAtTwo", MK::BSPLINE3, 2.0, {4.f}, {0.f}, 0.f},
    {"LinearSplineAtOne", MK::BSPLINE1, 0.5, {0.75f}, {0.25f}, 0.f},
    {"LinearSplineZeroFactorAmongOthers",
     MK::BSPLINE1,
     1.0,
     {0.f, 2.f, 0.f},
     {0.5f, 1.f, 0.5f},
     0.f},
    // 4097 * 4097 = 16785409 rounds to 16785408 in single precision, which the
    // second product cancels exactly: double products would give 1.
    {"LinearProductsInSinglePrecision", MK::LIN, 1.0, {4097.f, -4096.f}, {4097.f, 4098.f}, 0.f},
    // A single-precision sum would lose the 1 against 1e8.
    {"LinearSumInDouble", MK::LIN, 1.0, {1e8f, 1.f, -1e8f}, {1.f, 1.f, 1.f}, 1.f},
};

class KernelEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(KernelEdge, ExactValue)
{
    const EdgeCase& c = GetParam();
    MK mk;
    const int n = static_cast<int>(c.x.size());
    mk.addKernel(c.kt, n, c.sigma, 2, cv::Mat(), cv::Mat());
    // WendlandAtRadiusOne shows the scale at work: the points are sqrt(9 + 16) = 5 apart, and
    // sigma 5 makes that r = 1, where the support ends.
    EXPECT_EQ(evalOne(mk, n, c.x.data(), c.y.data()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Supports, KernelEdge, testing::ValuesIn(edgeCases),
                         [](const testing::TestParamInfo<EdgeCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(SplineKer, ProfilesAtTheirKnots)
{
    // Both cubic pieces meet at |t| = 1 with 1/6, i.e. 0.25 once normalised.
    EXPECT_DOUBLE_EQ(SplineKer<double>::spline3Norm(0), 1.0);
    // The normalised slope at the knot is -0.75, so a step of 1e-12 moves the value by less than
    // 1e-12. The bound of 1e-11 holds only if the two pieces join there.
    EXPECT_NEAR(SplineKer<double>::spline3Norm(1 - 1e-12), 0.25, 1e-11);
    EXPECT_DOUBLE_EQ(SplineKer<double>::spline3Norm(1), 0.25);
    EXPECT_DOUBLE_EQ(SplineKer<double>::spline3Norm(-1), 0.25);
    EXPECT_NEAR(SplineKer<double>::spline3Norm(1 + 1e-12), 0.25, 1e-11);
    // The support includes neither 2 nor anything beyond it, and negative arguments count by their
    // magnitude.
    EXPECT_EQ(SplineKer<double>::spline3(2), 0.0);
    EXPECT_EQ(SplineKer<double>::spline3(-2.5), 0.0);
    EXPECT_NEAR(SplineKer<float>::spline3Norm(0.5f), 1.5 * cubicBSpline(0.5), 1e-6);

    // The profile is 1 - |t| cut off at 0, so -0.25 gives 0.75.
    EXPECT_EQ(SplineKer<float>::spline1(0.f), 1.f);
    EXPECT_EQ(SplineKer<float>::spline1(-0.25f), 0.75f);
    EXPECT_EQ(SplineKer<float>::spline1(1.f), 0.f);
    EXPECT_EQ(SplineKer<float>::spline1(-1.f), 0.f);
    EXPECT_EQ(SplineKer<float>::spline1(3.f), 0.f);
}

// ---------------------------------------------------------------- product

TEST(MultipleKernel, WithoutMembersEveryResultIsOne)
{
    MK mk;
    const float vecs[6] = {1, 2, 3, 4, 5, 6}, another[2] = {-1, 0};
    // Starting from 0 proves that calc() writes the ones even when there is no member to evaluate.
    float results[3] = {0, 0, 0};
    mk.calc(3, 2, vecs, another, results);
    for (float r : results)
        EXPECT_EQ(r, 1.f);
}

TEST(MultipleKernel, ProductOfMembersOnConsecutiveBlocks)
{
    struct Member {
        MK::KernelType kt;
        int fsize;
        double sigma;
        int deg;
    };
    // The sizes add up to n, and the blocks start at components 0, 2, 5 and 7. Using different
    // sizes and types makes a wrong offset change the product.
    const Member members[] = {{MK::BSPLINE3, 2, 1.5, 0},
                              {MK::LIN, 3, 0, 0},
                              {MK::GAUSSIAN, 2, 0.7, 0},
                              {MK::POLY, 1, 2.0, 2}};
    const int n = 8;
    MK mk;
    // The order of these calls fixes which components each member reads.
    for (const Member& m : members)
        mk.addKernel(m.kt, m.fsize, m.sigma, m.deg, cv::Mat(), cv::Mat());

    // Three vectors stored one after another, each n components long.
    const float vecs[3 * n] = {0.2f, -0.5f, 1.f,  2.f,  -1.f,  0.3f,  0.1f, 1.5f,
                               1.1f, 0.4f,  -2.f, 0.5f, 0.25f, -0.2f, 0.6f, -3.f,
                               0.f,  0.f,   1.f,  1.f,  1.f,   0.f,   0.f,  0.f};
    const float another[n] = {0.5f, -0.1f, 0.5f, 1.f, 2.f, 0.1f, 0.4f, 2.f};
    float results[3];
    mk.calc(3, n, vecs, another, results);

    for (int i = 0; i < 3; ++i) {
        double expected = 1;
        int offset = 0;
        for (const Member& m : members) {
            // Follows the block layout independently of the class: the vector offset i * n plus
            // the sizes of the members before this one.
            expected *=
                reference(m.kt, m.sigma, m.deg, vecs + i * n + offset, another + offset, m.fsize);
            offset += m.fsize;
        }
        // The bound is wider than tolerance() because the rounding errors of four factors add up
        // in the product.
        EXPECT_NEAR(results[i], expected, 1e-5 * std::max(1.0, std::abs(expected)))
            << "vector " << i;
    }
}

TEST(MultipleKernel, ZeroMemberStopsTheProduct)
{
    // Rows of the wrapper's data, one vector of two components per row.
    const cv::Mat data = (cv::Mat_<float>(3, 2) << 1, 2, 3, 4, 5, 6);
    int calls = 0;
    MK mk;
    // The spline has to come first: members are evaluated in the order they were added, and only
    // an earlier zero can spare the wrapper its work.
    mk.addKernel(MK::BSPLINE1, 1, 1.0, 0, cv::Mat(), cv::Mat());
    MK::IndexedDataKernel& wrapper = addCountingWrapper(mk, data, data, calls);

    // Vector 0 is 5 away from `another` in the spline's block: its value 0
    // ends the product before the wrapper sees index 2.
    const float vecs[4] = {5.f, 2.f, 0.5f, 1.f};
    const float another[2] = {0.f, 0.f};
    float results[2];
    mk.calc(2, 2, vecs, another, results);

    EXPECT_EQ(results[0], 0.f);
    // Vector 1 is 0.5 away in the spline's block, giving 0.5, and its index 1 compares rows (3, 4)
    // and (1, 2): 0.5 * 11 = 5.5.
    EXPECT_NEAR(results[1], 0.5 * rowDot(data, 1, data, 0), 1e-6);
    EXPECT_EQ(calls, 1);
    // The cache is indexed by data row, so entry 2 belongs to the vector whose product ended
    // early.
    EXPECT_FALSE(wrapper.cache[2].done);
    EXPECT_TRUE(wrapper.cache[1].done);
}

TEST(MultipleKernel, BlocksBeyondTheVectorLengthAreRejected)
{
    MK mk;
    mk.addKernel(MK::LIN, 3, 0, 0, cv::Mat(), cv::Mat());
    const float v[3] = {1, 2, 3};
    float r;
    // A member of three components on vectors of two would read into the next vector, or past the
    // last one, so calc() must refuse before evaluating.
    EXPECT_THROW(mk.calc(1, 2, v, v, &r), cv::Exception);
}

// ---------------------------------------------------------------- index wrapper

class IndexWrapper : public testing::Test {
protected:
    // Four context vectors of three components, and two to compare them with.
    const cv::Mat data = (cv::Mat_<float>(4, 3) << 1, 0, 2, -1, 3, 0.5f, 2, 2, 2, 0, 1, -4);
    // Both matrices are fixture members because wrappers store their addresses and not copies.
    const cv::Mat another = (cv::Mat_<float>(2, 3) << 0.5f, -1, 1, 2, 0, 1);
    // GoogleTest makes a new fixture for each test, so the count starts at 0 every time.
    int calls = 0;
};

TEST_F(IndexWrapper, AddKernelWrapsWhenGivenData)
{
    MK mk;
    mk.addKernel(MK::GAUSSIAN, 3, 1.5, 4, data, another);
    mk.addKernel(MK::POLY, 2, 1.0, 2, cv::Mat(), cv::Mat());
    ASSERT_EQ(mk.kers.size(), 2u);

    const auto* wrapper = dynamic_cast<const MK::IndexedDataKernel*>(mk.kers[0].get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->kt, MK::GAUSSIAN);
    // The wrapper takes up one component of the product's vector, the index. The three components
    // of the compared rows belong to the inner kernel, which also keeps the scale and degree.
    EXPECT_EQ(wrapper->fsize, 1);
    EXPECT_EQ(wrapper->sigma, 0.0);
    EXPECT_EQ(wrapper->deg, 0);
    EXPECT_EQ(wrapper->dataVecs, &data);
    EXPECT_EQ(wrapper->dataAnother, &another);
    // Adding the member does not size the cache; that happens when the product is evaluated.
    EXPECT_TRUE(wrapper->cache.empty());
    const auto* inner = dynamic_cast<const MK::RBFKernel*>(wrapper->kernel.get());
    ASSERT_NE(inner, nullptr);
    EXPECT_FALSE(inner->wendland);
    EXPECT_EQ(inner->fsize, 3);
    EXPECT_EQ(inner->sigma, 1.5);
    EXPECT_EQ(inner->deg, 4);

    // The choice is made per call of addKernel, so plain and indexed members can stand in the same
    // product.
    EXPECT_EQ(dynamic_cast<const MK::IndexedDataKernel*>(mk.kers[1].get()), nullptr);
}

TEST_F(IndexWrapper, ComparesTheIndexedRows)
{
    MK mk;
    mk.addKernel(MK::LIN, 1, 0, 0, data, another);
    // The order differs from the row order, so using the position of a vector in place of its
    // index would fail.
    const float idx[4] = {2.f, 0.f, 3.7f, 1.f}; // 3.7 truncates to row 3
    const float anotherIdx = 1.f;
    float results[4];
    mk.calc(4, 1, idx, &anotherIdx, results);
    const int rows[4] = {2, 0, 3, 1};
    // The first result compares (2, 2, 2) with (2, 0, 1) and is 6.
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(results[i], rowDot(data, rows[i], another, 1), 1e-6) << "vector " << i;
}

// A matrix of one column is taken as one vector as a whole, not as three rows of one component, so
// the only index for it is 0. The expected value is (0, 1, -4) times (2, -1, 0.5), which is -3.
TEST_F(IndexWrapper, OneColumnAnotherHoldsAWholeVector)
{
    const cv::Mat column = (cv::Mat_<float>(3, 1) << 2, -1, 0.5f);
    MK mk;
    mk.addKernel(MK::LIN, 1, 0, 0, data, column);
    const float idx = 3.f, zero = 0.f;
    EXPECT_NEAR(evalOne(mk, 1, &idx, &zero), rowDot(data, 3, column.t(), 0), 1e-6);
}

TEST_F(IndexWrapper, CachesWithinOneCallOnly)
{
    MK mk;
    MK::IndexedDataKernel& wrapper = addCountingWrapper(mk, data, another, calls);
    const float idx[4] = {1.f, 1.f, 0.f, 1.f};
    const float anotherIdx = 0.f;
    float results[4];

    mk.calc(4, 1, idx, &anotherIdx, results);
    // Four vectors name only rows 1 and 0, so the inner kernel runs twice and the repeated index 1
    // is answered from the cache.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[3]);
    EXPECT_NEAR(results[0], rowDot(data, 1, another, 0), 1e-6);
    // One entry per row of data, whatever the number of vectors in the call.
    ASSERT_EQ(wrapper.cache.size(), 4u);
    EXPECT_TRUE(wrapper.cache[1].done);
    EXPECT_EQ(wrapper.cache[1].val, results[0]);
    EXPECT_FALSE(wrapper.cache[2].done);

    // Cached values hold for one comparison row only, and the next call may bring another one. The
    // same index is therefore evaluated again, raising the count each time.
    mk.calc(1, 1, idx, &anotherIdx, results);
    EXPECT_EQ(calls, 3);
    mk.calc(1, 1, idx, &anotherIdx, results);
    EXPECT_EQ(calls, 4);
}

TEST_F(IndexWrapper, EveryCallClearsTheCacheEvenWithoutVectors)
{
    MK mk;
    MK::IndexedDataKernel& wrapper = addCountingWrapper(mk, data, another, calls);
    // Starts from a cache of the wrong size whose entries claim to be valid, so it must be both
    // resized and reset.
    wrapper.cache.assign(2, MK::IndexedDataKernel::Cache{true, 9.f});
    // With no vectors nothing may be read or written, which is why null pointers are acceptable
    // here.
    mk.calc(0, 1, nullptr, nullptr, nullptr);
    ASSERT_EQ(wrapper.cache.size(), 4u);
    for (const auto& entry : wrapper.cache) {
        EXPECT_FALSE(entry.done);
        EXPECT_EQ(entry.val, 0.f);
    }
    EXPECT_EQ(calls, 0);
}

struct BadWrapperCall {
    const char* label;
    int n;
    // The index into the data rows and the index into the rows compared with; each case leaves at
    // least one of them valid.
    float idx, anotherIdx;
    bool integerData;
};

void PrintTo(const BadWrapperCall& c, std::ostream* os)
{
    *os << c.label;
}

// IndexWrapper is a plain fixture, so the parameter comes from WithParamInterface; TestWithParam
// would add a second Test base class.
class IndexWrapperRejects : public IndexWrapper,
                            public testing::WithParamInterface<BadWrapperCall> {};

TEST_P(IndexWrapperRejects, WithAnAssertion)
{
    const BadWrapperCall& c = GetParam();
    cv::Mat ints;
    // The values are converted as well as the type, leaving a matrix of the same shape whose
    // elements are no longer floats.
    data.convertTo(ints, CV_32S);
    MK::IndexedDataKernel wrapper(c.integerData ? &ints : &data, &another,
                                  std::make_unique<CountingKernel>(calls));
    // No MultipleKernel runs this wrapper, so init() has to be called by hand before calc().
    wrapper.init();
    // Holds the index twice so that the case with two components has two values to point at.
    const float vecs[2] = {c.idx, c.idx};
    float results[2];
    EXPECT_THROW(wrapper.calc(1, c.n, vecs, &c.anotherIdx, results), cv::Exception);
    // The refusal must come before the inner kernel is reached, not as a result of it.
    EXPECT_EQ(calls, 0);
}

// The bad indices lie just outside the valid ranges 0 to 3 for data and 0 to 1 for the compared
// rows. NaN needs its own case: every ordered comparison with it is false, and converting it to an
// integer is undefined.
INSTANTIATE_TEST_SUITE_P(BadInput, IndexWrapperRejects,
                         testing::Values(BadWrapperCall{"TwoComponentBlock", 2, 0.f, 0.f, false},
                                         BadWrapperCall{"IntegerData", 1, 0.f, 0.f, true},
                                         BadWrapperCall{"IndexPastLastRow", 1, 4.f, 0.f, false},
                                         BadWrapperCall{"NegativeIndex", 1, -1.f, 0.f, false},
                                         BadWrapperCall{"NotANumberIndex", 1, NAN, 0.f, false},
                                         BadWrapperCall{"AnotherIndexPastLastRow", 1, 0.f, 2.f,
                                                        false}),
                         [](const testing::TestParamInfo<BadWrapperCall>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(IndexWrapper, ReadsPastAnotherAreRejected)
{
    // Two-component rows cannot hold the three components of a data row.
    const cv::Mat narrow = (cv::Mat_<float>(1, 2) << 1, 2);
    MK mk;
    // The matrix has two columns, so it is not treated as a single whole vector, and row 0 is one
    // component shorter than a data row.
    mk.addKernel(MK::LIN, 1, 0, 0, data, narrow);
    const float zero = 0.f;
    float r;
    EXPECT_THROW(mk.calc(1, 1, &zero, &zero, &r), cv::Exception);
}

TEST_F(IndexWrapper, ReadOnlyEvaluationIsAnError)
{
    MK::IndexedDataKernel wrapper(&data, &another, std::make_unique<CountingKernel>(calls));
    // The const reference selects the const overload of calc(), the one that reports an error; the
    // tests above go through the non-const one.
    const MK::IndexedDataKernel& readOnly = wrapper;
    const float idx = 0.f;
    float r;
    // Must exist before the call, so that the trace written during it is captured.
    const CapturedDiagnostics captured;
    const std::optional<Error> e = caughtError([&] { readOnly.calc(1, 1, &idx, &idx, &r); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->stream(), Error::Stream::Out);
    EXPECT_EQ(e->text(),
              "Error: the indexed kernel compares samples by index, not by their values\n");
    // The pattern leaves the path prefix and the line number open, so moving the code does not
    // break the test.
    EXPECT_TRUE(std::regex_match(captured.text(Channel::Trace),
                                 std::regex("dbg : .*MultipleKernel.cpp : calc  [0-9]+  SHOULD "
                                            "NOT BE USED \n")))
        << captured.text(Channel::Trace);
}

// ---------------------------------------------------------------- construction and names

TEST(MultipleKernel, AddKernelBuildsTheMemberOfEachType)
{
    MK mk;
    // Size, scale and degree all depend on the type, for example 3, 1.5 and 1 for GAUSSIAN, so
    // swapped or mixed-up arguments are noticed.
    for (MK::KernelType kt : allTypes)
        mk.addKernel(kt, 2 + kt, 0.5 + kt, kt, cv::Mat(), cv::Mat());
    ASSERT_EQ(mk.kers.size(), 6u);
    EXPECT_NE(dynamic_cast<MK::LinKernel*>(mk.kers[MK::LIN].get()), nullptr);
    EXPECT_NE(dynamic_cast<MK::BSpline1Kernel*>(mk.kers[MK::BSPLINE1].get()), nullptr);
    EXPECT_NE(dynamic_cast<MK::BSpline3Kernel*>(mk.kers[MK::BSPLINE3].get()), nullptr);
    EXPECT_NE(dynamic_cast<MK::PolyKernel*>(mk.kers[MK::POLY].get()), nullptr);
    // Gaussian and Wendland members share one class, and only the wendland flag tells them apart.
    const auto* gauss = dynamic_cast<MK::RBFKernel*>(mk.kers[MK::GAUSSIAN].get());
    const auto* wendland = dynamic_cast<MK::RBFKernel*>(mk.kers[MK::WENDLAND].get());
    ASSERT_NE(gauss, nullptr);
    ASSERT_NE(wendland, nullptr);
    EXPECT_FALSE(gauss->wendland);
    EXPECT_TRUE(wendland->wendland);
    for (MK::KernelType kt : allTypes) {
        const MK::Kernel& m = *mk.kers[kt];
        EXPECT_EQ(m.kt, kt);
        EXPECT_EQ(m.fsize, 2 + kt);
        EXPECT_EQ(m.sigma, 0.5 + kt);
        EXPECT_EQ(m.deg, kt);
    }

    mk.clear();
    EXPECT_TRUE(mk.kers.empty());
}

TEST(MultipleKernel, GetTypeIsCustomForTheProductAndEveryMember)
{
    const cv::Mat data(2, 2, CV_32F, cv::Scalar(1));
    MK mk;
    for (MK::KernelType kt : allTypes) {
        mk.addKernel(kt, 1, 1.0, 2, cv::Mat(), cv::Mat());
        // Non-empty matrices add the same type a second time as an indexed member, so both forms
        // are covered.
        mk.addKernel(kt, 1, 1.0, 2, data, data);
    }
    EXPECT_EQ(mk.getType(), cv::ml::SVM::CUSTOM);
    EXPECT_EQ(mk.getType(), -1);
    for (const auto& m : mk.kers)
        EXPECT_EQ(m->getType(), -1) << MK::ker2str(m->kt);
    int calls = 0;
    // A kernel defined outside the class inherits the answer from Kernel.
    EXPECT_EQ(CountingKernel(calls).getType(), -1);
}

struct BadMember {
    const char* label;
    // A plain int, so that a case can hold a number that is no kernel type.
    int kt, fsize;
    double sigma;
    const char* message;
};

void PrintTo(const BadMember& c, std::ostream* os)
{
    *os << c.label;
}

class AddKernelRejects : public testing::TestWithParam<BadMember> {};

TEST_P(AddKernelRejects, NamingTheProblem)
{
    const BadMember& c = GetParam();
    MK mk;
    // A try block is used because the message is checked too, which EXPECT_THROW does not do.
    try {
        mk.addKernel(typeOf(c.kt), c.fsize, c.sigma, 2, cv::Mat(), cv::Mat());
        FAIL() << "accepted";
    } catch (const cv::Exception& e) {
        // Searches for a part only, as what() surrounds the message with the position and error
        // code.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // A refused call must leave no member behind, since it would shift the blocks of all later
    // ones.
    EXPECT_TRUE(mk.kers.empty());
}

// InfiniteScale is there because infinity does pass a bare "sigma > 0" comparison; it must be
// refused all the same, with a message containing that text.
INSTANTIATE_TEST_SUITE_P(
    BadArguments, AddKernelRejects,
    testing::Values(BadMember{"Unknown", MK::UNKNOWN, 1, 1.0, "unknown kernel type -1"},
                    BadMember{"PastLastType", 6, 1, 1.0, "unknown kernel type 6"},
                    BadMember{"NegativeSize", MK::LIN, -1, 1.0, "fsize >= 0"},
                    BadMember{"ZeroScale", MK::GAUSSIAN, 1, 0.0, "sigma > 0"},
                    BadMember{"NegativeScale", MK::BSPLINE3, 1, -2.0, "sigma > 0"},
                    BadMember{"InfiniteScale", MK::POLY, 1, INFINITY, "sigma > 0"}),
    [](const testing::TestParamInfo<BadMember>& info) { return std::string(info.param.label); });

TEST(MultipleKernel, LinearMemberIgnoresItsScale)
{
    MK mk;
    // A scale of 0 is refused for other types but accepted here, and the result is the plain dot
    // product, 2 * 4 - 3 * 1 = 5.
    mk.addKernel(MK::LIN, 2, 0.0, 0, cv::Mat(), cv::Mat());
    const float x[2] = {2, 3}, y[2] = {4, -1};
    EXPECT_EQ(evalOne(mk, 2, x, y), 5.f);
}

TEST(MultipleKernel, KernelNames)
{
    // LIN is padded to eight characters, while POLY is not.
    const std::pair<int, const char*> texts[] = {{-1, "UNKNOWN"}, {0, "LIN     "}, {1, "GAUSSIAN"},
                                                 {2, "BSPLINE1"}, {3, "BSPLINE3"}, {4, "WENDLAND"},
                                                 {5, "POLY"},     {6, "UNKNOWN"}};
    for (const auto& [k, text] : texts)
        EXPECT_EQ(MK::ker2str(typeOf(k)), text) << k;

    // Names must match exactly, in case and without spaces, so the padded text that ker2str gives
    // for LIN is not accepted back.
    const std::pair<const char*, int> names[] = {
        {"LIN", 0},       {"GAUSSIAN", 1}, {"BSPLINE1", 2}, {"BSPLINE3", 3},
        {"WENDLAND", 4},  {"POLY", 5},     {"lin", -1},     {"LIN     ", -1},
        {"Gaussian", -1}, {"POLY ", -1},   {"UNKNOWN", -1}, {"", -1}};
    for (const auto& [name, k] : names)
        EXPECT_EQ(MK::str2ker(name), k) << '"' << name << '"';
    EXPECT_EQ(MK::str2ker(nullptr), MK::UNKNOWN);
}

// ---------------------------------------------------------------- as an SVM kernel

TEST(MultipleKernel, TrainsAnSvmAsItsCustomKernel)
{
    // Four clusters with the label of x * y: no linear kernel separates them.
    std::vector<float> points;
    std::vector<int> labels;
    const float offsets[3][2] = {{0, 0}, {0.4f, 0.2f}, {-0.3f, 0.35f}};
    // Puts three points around each of the centres at 2 and -2, twelve in all. The offsets are at
    // most 0.4, so no point leaves its quadrant and the label stays the sign of x * y.
    for (int qx : {-1, 1})
        for (int qy : {-1, 1})
            for (const auto& o : offsets) {
                points.push_back(2.f * qx + o[0]);
                points.push_back(2.f * qy + o[1]);
                labels.push_back(qx * qy);
            }
    const int count = static_cast<int>(labels.size());
    // Both matrices use the memory of the vectors without copying, so the vectors must not grow or
    // go away from here on.
    const cv::Mat samples(count, 2, CV_32F, points.data());
    const cv::Mat responses(count, 1, CV_32S, labels.data());

    // Declared before the SVM so that it is destroyed after it; the SVM only borrows this object.
    MK mk;
    mk.addKernel(MK::GAUSSIAN, 2, 1.0, 0, cv::Mat(), cv::Mat());
    cv::Ptr<cv::ml::SVM> svm = cv::ml::SVM::create();
    svm->setType(cv::ml::SVM::C_SVC);
    svm->setC(10);
    // The empty deleter keeps the smart pointer from deleting mk, which lives on the stack.
    svm->setCustomKernel(cv::Ptr<cv::ml::SVM::Kernel>(&mk, [](cv::ml::SVM::Kernel*) {}));
    ASSERT_TRUE(svm->train(samples, cv::ml::ROW_SAMPLE, responses));
    EXPECT_EQ(svm->getKernelType(), cv::ml::SVM::CUSTOM);

    // Predicts the training points themselves. The labels are whole numbers, so the predicted
    // float can be compared exactly.
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(svm->predict(samples.row(i)), labels[i]) << "sample " << i;
}
