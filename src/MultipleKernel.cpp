/*
 * Evaluates a kernel as a product of member kernels, each applied to its own run of components in
 * two concatenated feature vectors. addKernel builds and appends the members, whose order fixes
 * where each block starts. A calc call first resets every member through init, then walks the list
 * for each vector, passing one block at a time and moving on by the member's fsize. Members
 * wrapped as indexed kernels read a row number from their block and compare matrix rows instead,
 * reusing values within that call. Two static functions translate between kernel types and their
 * names.
 */
#include "MultipleKernel.h"

#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zevra {

namespace {

using Member = MultipleKernel::Kernel;

// Stores value(x, another), computed in double, as a float for each of the
// vcount vectors x of n floats laid out one after the other in vecs.
template <typename PairValue>
void eachVector(int vcount, int n, const float* vecs, const float* another, float* results,
                PairValue value)
{
    // The offset is formed in size_t, so i * n cannot overflow an int on large sample sets.
    for (int i = 0; i < vcount; ++i)
        results[i] = static_cast<float>(value(vecs + static_cast<size_t>(i) * n, another));
}

// Single-precision products summed in double.
double dotProduct(const float* x, const float* y, int n)
{
    double sum = 0;
    for (int k = 0; k < n; ++k)
        sum += static_cast<double>(x[k] * y[k]);
    return sum;
}

// Single-precision differences, squared and summed in double.
double squaredDistance(const float* x, const float* y, int n)
{
    double sum = 0;
    for (int k = 0; k < n; ++k) {
        const double d = x[k] - y[k];
        sum += d * d;
    }
    return sum;
}

// Product of factor(k) over the components k < n. It stops once the product is
// no longer positive: after a zero factor the other components cannot matter.
template <typename Factor> double positiveProduct(int n, Factor factor)
{
    double product = 1.0;
    // With n = 0 the result is the empty product, 1. A NaN factor also ends the loop, because NaN
    // > 0 is false, and is returned as NaN.
    for (int k = 0; k < n && product > 0; ++k)
        product *= factor(k);
    return product;
}

// Wendland's C2 function for 0 <= r < 1.
double wendlandProfile(double r)
{
    // Example: r = 0.5 gives u = 0.25 and 0.0625 * 3 = 0.1875; r = 0 gives 1.
    const double u = (1 - r) * (1 - r);
    return u * u * (4 * r + 1);
}

// A row index carried as a float, truncated to int; it must select one of the
// `rows` rows.
int rowIndex(float value, int rows)
{
    const double v = value;
    // The range is tested before the cast because converting NaN or an out-of-range value to int
    // is undefined. NaN fails the comparison too; 2.7 selects row 2, while -0.5 is refused
    // although it would truncate to 0.
    CV_Assert(v >= 0 && v < rows);
    return static_cast<int>(v);
}

struct KernelName {
    const char* name; // accepted by str2ker
    const char* text; // given by ker2str
};

// Indexed by KernelType. The padded linear name keeps every text but POLY's
// eight characters wide in model files.
const KernelName kernelNames[] = {{"LIN", "LIN     "},      {"GAUSSIAN", "GAUSSIAN"},
                                  {"BSPLINE1", "BSPLINE1"}, {"BSPLINE3", "BSPLINE3"},
                                  {"WENDLAND", "WENDLAND"}, {"POLY", "POLY"}};
const int kernelTypeCount = sizeof(kernelNames) / sizeof(kernelNames[0]);

// Only the Gaussian/Wendland choice is set here; addKernel fills in the other parameters. UNKNOWN
// and values outside the enum reach the default case, which throws.
std::unique_ptr<Member> createMember(MultipleKernel::KernelType kt)
{
    switch (kt) {
    case MultipleKernel::LIN:
        return std::make_unique<MultipleKernel::LinKernel>();
    case MultipleKernel::GAUSSIAN:
        return std::make_unique<MultipleKernel::RBFKernel>(false);
    case MultipleKernel::BSPLINE1:
        return std::make_unique<MultipleKernel::BSpline1Kernel>();
    case MultipleKernel::BSPLINE3:
        return std::make_unique<MultipleKernel::BSpline3Kernel>();
    case MultipleKernel::WENDLAND:
        return std::make_unique<MultipleKernel::RBFKernel>(true);
    case MultipleKernel::POLY:
        return std::make_unique<MultipleKernel::PolyKernel>();
    default:
        CV_Error(cv::Error::StsBadArg,
                 cv::format("addKernel: unknown kernel type %d", static_cast<int>(kt)));
    }
}

} // namespace

// ---------------------------------------------------------------- members

void Member::calc(int vcount, int n, const float* vecs, const float* another, float* results)
{
    // The cast selects the read-only overload, which dispatches to the derived formula. Without it
    // this function would call itself endlessly.
    static_cast<const Kernel&>(*this).calc(vcount, n, vecs, another, results);
}

void MultipleKernel::LinKernel::calc(int vcount, int n, const float* vecs, const float* another,
                                     float* results) const
{
    eachVector(vcount, n, vecs, another, results,
               [n](const float* x, const float* y) { return dotProduct(x, y, n); });
}

void MultipleKernel::PolyKernel::calc(int vcount, int n, const float* vecs, const float* another,
                                      float* results) const
{
    // Example: sigma = 2, a dot product of 8 and deg = 2 give (8 / 4 + 1)^2 = 9.
    const double q = 1 / (sigma * sigma);
    eachVector(vcount, n, vecs, another, results, [n, q, this](const float* x, const float* y) {
        return std::pow(q * dotProduct(x, y, n) + 1, deg);
    });
}

void MultipleKernel::BSpline1Kernel::calc(int vcount, int n, const float* vecs,
                                          const float* another, float* results) const
{
    eachVector(vcount, n, vecs, another, results, [n, this](const float* x, const float* y) {
        return positiveProduct(n, [x, y, this](int k) {
            // The difference is taken in float, divided in double, then rounded to float again for
            // the profile. A difference of 1 with sigma = 2 gives t = 0.5 and a factor of 0.5.
            const float t = static_cast<float>((x[k] - y[k]) / sigma);
            return static_cast<double>(SplineKer<float>::spline1(t));
        });
    });
}

void MultipleKernel::BSpline3Kernel::calc(int vcount, int n, const float* vecs,
                                          const float* another, float* results) const
{
    eachVector(vcount, n, vecs, another, results, [n, this](const float* x, const float* y) {
        return positiveProduct(n, [x, y, this](int k) {
            // Here the subtraction is already in double, unlike the linear spline. Equal
            // components contribute a factor of 1, and |t| = 1 contributes 1.5 / 6 = 0.25.
            const double t = (static_cast<double>(x[k]) - y[k]) / sigma;
            return SplineKer<double>::spline3Norm(t);
        });
    });
}

void MultipleKernel::RBFKernel::calc(int vcount, int n, const float* vecs, const float* another,
                                     float* results) const
{
    // The cut at r >= 1 is essential: the polynomial grows again beyond 1, so r = 1.5 would yield
    // 0.4375 instead of 0.
    if (wendland) {
        eachVector(vcount, n, vecs, another, results, [n, this](const float* x, const float* y) {
            const double r = std::sqrt(squaredDistance(x, y, n)) / sigma;
            return r >= 1 ? 0.0 : wendlandProfile(r);
        });
        return;
    }
    // Example: sigma = 2 gives s = -0.125, so a squared distance of 8 yields exp(-1), about 0.368.
    const double s = -0.5 / (sigma * sigma);
    eachVector(vcount, n, vecs, another, results, [n, s](const float* x, const float* y) {
        return std::exp(s * squaredDistance(x, y, n));
    });
}

// ---------------------------------------------------------------- index wrapper

MultipleKernel::IndexedDataKernel::IndexedDataKernel(const cv::Mat* dataVecs,
                                                     const cv::Mat* dataAnother,
                                                     std::unique_ptr<Kernel> kernel)
    : dataVecs(dataVecs), dataAnother(dataAnother), kernel(std::move(kernel))
{
    // The wrapper takes up a single component of the sample vector, however many columns the inner
    // kernel compares.
    fsize = 1;
}

void MultipleKernel::IndexedDataKernel::init()
{
    // Resizing here follows a matrix whose row count changed since the last round. OpenCV sets
    // rows to -1 for more than two dimensions; the max turns that into an empty cache, and calc
    // then refuses the matrix.
    cache.assign(static_cast<size_t>(std::max(dataVecs->rows, 0)), Cache{false, 0.f});
}

void MultipleKernel::IndexedDataKernel::calc(int vcount, int n, const float* vecs,
                                             const float* another, float* results)
{
    // Checked on every call, since the matrices belong to the caller and can change after
    // addKernel. The cache size test also catches a missing init.
    CV_Assert(dataVecs->type() == CV_32FC1 && n == 1 && kernel);
    CV_Assert(dataVecs->dims == 2 && cache.size() == static_cast<size_t>(dataVecs->rows));
    CV_Assert(dataAnother->type() == CV_32FC1 && dataAnother->isContinuous());
    for (int i = 0; i < vcount; ++i) {
        const int idx = rowIndex(vecs[i], dataVecs->rows);
        Cache& entry = cache[idx];
        // The key is the first index alone, so an entry holds only while another[0] stays the
        // same. The product passes one vector at a time; the saving comes from vectors in one
        // round that repeat an index.
        if (!entry.done)
            entry = Cache{true, innerValue(idx, another[0])};
        results[i] = entry.val;
    }
}

// The inner kernel reads as many floats from row anotherIdx of *dataAnother
// as *dataVecs has columns; with a one-column *dataAnother that spans rows.
float MultipleKernel::IndexedDataKernel::innerValue(int idx, float anotherIdx)
{
    const int aidx = rowIndex(anotherIdx, dataAnother->rows);
    // Counted in floats from the start of the matrix. With one column in *dataAnother and four in
    // *dataVecs, index 8 selects floats 8 to 11; the following check keeps such a window inside
    // the data.
    const size_t start = static_cast<size_t>(aidx) * dataAnother->cols;
    CV_Assert(start + dataVecs->cols <= dataAnother->total());
    float value = 0;
    kernel->calc(1, dataVecs->cols, dataVecs->ptr<float>(idx), dataAnother->ptr<float>() + start,
                 &value);
    return value;
}

void MultipleKernel::IndexedDataKernel::calc(int, int, const float*, const float*, float*) const
{
    ZEVRA_TRACE(" SHOULD NOT BE USED ");
    fail(stdout, "Error: the indexed kernel compares samples by index, not by their values\n");
}

// ---------------------------------------------------------------- product

MultipleKernel::~MultipleKernel()
{
    clear();
}

void MultipleKernel::addKernel(KernelType kt, int fsize, double sigma, int deg,
                               const cv::Mat& dataIdx, const cv::Mat& anotherIdx)
{
    // Creation and the argument checks come before the list is touched, so a refused call leaves
    // kers as it was.
    std::unique_ptr<Kernel> member = createMember(kt);
    CV_Assert(fsize >= 0);
    // Every member but the linear one divides by sigma.
    CV_Assert(kt == LIN || (std::isfinite(sigma) && sigma > 0));
    member->kt = kt;
    member->fsize = fsize;
    member->sigma = sigma;
    member->deg = deg;
    // The inner kernel keeps sigma and deg, while the wrapper keeps its own fsize of 1, so the
    // fsize argument does not affect the block layout here. The addresses of both matrices are
    // stored, not copies.
    if (!dataIdx.empty()) {
        member = std::make_unique<IndexedDataKernel>(&dataIdx, &anotherIdx, std::move(member));
        member->kt = kt;
    }
    kers.push_back(std::move(member));
}

void MultipleKernel::clear()
{
    kers.clear();
}

void MultipleKernel::calc(int vcount, int n, const float* vecs, const float* another,
                          float* results)
{
    static_cast<const MultipleKernel&>(*this).calc(vcount, n, vecs, another, results);
}

void MultipleKernel::calc(int vcount, int n, const float* vecs, const float* another,
                          float* results) const
{
    // Guarantees that every block lies inside the vector. Components beyond the last block are
    // allowed and ignored.
    CV_Assert(totalSize() <= n);
    // Cached values depend on `another`, which may differ from the previous call. Constness of the
    // list does not extend to the objects its pointers own, so this const method can reset them
    // and reach their mutable calc.
    for (const auto& member : kers)
        member->init();
    for (int i = 0; i < vcount; ++i)
        results[i] = static_cast<float>(product(vecs + static_cast<size_t>(i) * n, another));
}

// The members' values multiplied in list order, each on its own block. A zero
// ends the product early: the remaining members are not evaluated.
double MultipleKernel::product(const float* x, const float* y) const
{
    // An empty list gives 1 for every vector.
    double p = 1.0;
    int offset = 0;
    for (const auto& member : kers) {
        float r = 0;
        // With fsize 3 followed by an indexed member, the blocks start at 0 and 3. Because of the
        // early exit, an invalid index in a later block goes unnoticed once the product is 0.
        member->calc(1, member->fsize, x + offset, y + offset, &r);
        p *= r;
        offset += member->fsize;
        if (p == 0)
            break;
    }
    return p;
}

int MultipleKernel::totalSize() const
{
    int total = 0;
    for (const auto& member : kers)
        total += member->fsize;
    return total;
}

std::string MultipleKernel::ker2str(KernelType k)
{
    // The lower bound catches UNKNOWN, which is -1 and would index before the table.
    if (k < 0 || k >= kernelTypeCount)
        return "UNKNOWN";
    return kernelNames[k].text;
}

MultipleKernel::KernelType MultipleKernel::str2ker(const char* s)
{
    if (s == nullptr)
        return UNKNOWN;
    // The position of the match is the enum value, so the table must keep the enum's order:
    // "BSPLINE3" sits at index 3. The comparison is exact, including case and trailing blanks.
    for (int k = 0; k < kernelTypeCount; ++k)
        if (std::strcmp(s, kernelNames[k].name) == 0)
            return static_cast<KernelType>(k);
    return UNKNOWN;
}

} // namespace zevra
