// Product kernel for cv::ml::SVM's custom-kernel interface.
//
// A sample vector is a concatenation of feature blocks; MultipleKernel holds
// one member kernel per block, evaluates each member on its own block of the
// two vectors and returns the product of the member values. A member may be
// wrapped in an IndexedDataKernel: its block is then a single row index into a
// data matrix kept outside the sample vectors.
//
// Not safe for concurrent use: every evaluation resets and fills the wrappers'
// caches, so each thread builds its own MultipleKernel.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace zevra {

// The one-dimensional B-spline profiles of the B-spline members, for float or
// double arguments.
template <typename T> class SplineKer {
public:
    // Linear B-spline (triangle) of support (-1, 1).
    static T spline1(T t)
    {
        const T a = std::abs(t);
        return a < T(1) ? T(1) - a : T(0);
    }

    // Cubic B-spline of support (-2, 2); both pieces give 1/6 at |t| = 1.
    static T spline3(T t)
    {
        const T a = std::abs(t);
        if (a < T(1))
            return (T(0.5) * a - T(1)) * a * a + T(2) / T(3);
        if (a <= T(2)) {
            const T b = T(2) - a;
            return b * b * b * (T(1) / T(6));
        }
        return T(0);
    }

    // Cubic B-spline scaled so that its value at 0 is 1.
    static T spline3Norm(T t) { return T(1.5) * spline3(t); }
};

class MultipleKernel : public cv::ml::SVM::Kernel {
public:
    // Model files carry these as the names ker2str gives and str2ker reads.
    enum KernelType {
        UNKNOWN = -1,
        LIN = 0,
        GAUSSIAN = 1,
        BSPLINE1 = 2,
        BSPLINE3 = 3,
        WENDLAND = 4,
        POLY = 5
    };

    // A member kernel working on `fsize` consecutive components. Members hold
    // their formula in the read-only calc; the mutable calc is the entry the
    // product calls, so that wrappers can fill their caches there.
    class Kernel : public cv::ml::SVM::Kernel {
    public:
        int getType() const override { return -1; }
        void calc(int vcount, int n, const float* vecs, const float* another,
                  float* results) override;
        // Called once before every evaluation round of the product.
        virtual void init() {}
        // results[i] = K(vecs + i*n, another) for i < vcount, n components each.
        virtual void calc(int vcount, int n, const float* vecs, const float* another,
                          float* results) const = 0;

        int fsize = 0;
        double sigma = 0;
        int deg = 0;
        KernelType kt = UNKNOWN;
    };

    // Sum of products (dot product); sigma is not used.
    class LinKernel : public Kernel {
    public:
        using Kernel::calc;
        void calc(int vcount, int n, const float* vecs, const float* another,
                  float* results) const override;
    };

    // (x.y / sigma^2 + 1)^deg.
    class PolyKernel : public Kernel {
    public:
        using Kernel::calc;
        void calc(int vcount, int n, const float* vecs, const float* another,
                  float* results) const override;
    };

    // Product over the components of the linear B-spline of (x_k - y_k) / sigma.
    class BSpline1Kernel : public Kernel {
    public:
        using Kernel::calc;
        void calc(int vcount, int n, const float* vecs, const float* another,
                  float* results) const override;
    };

    // Product over the components of the normalised cubic B-spline of
    // (x_k - y_k) / sigma.
    class BSpline3Kernel : public Kernel {
    public:
        using Kernel::calc;
        void calc(int vcount, int n, const float* vecs, const float* another,
                  float* results) const override;
    };

    // Radial kernel of the Euclidean distance: Gaussian, or Wendland's
    // compactly supported (1 - r)^4 (4r + 1) with r = distance / sigma.
    class RBFKernel : public Kernel {
    public:
        explicit RBFKernel(bool wendland) : wendland(wendland) {}
        using Kernel::calc;
        void calc(int vcount, int n, const float* vecs, const float* another,
                  float* results) const override;

        bool wendland;
    };

    // Wraps a member whose block is one row index. The inner kernel compares
    // row vecs[i] of *dataVecs with row another[0] of *dataAnother; as
    // `another` is fixed within a call, results are cached per first index and
    // the cache is cleared by init before each call.
    class IndexedDataKernel : public Kernel {
    public:
        struct Cache {
            bool done;
            float val;
        };

        IndexedDataKernel(const cv::Mat* dataVecs, const cv::Mat* dataAnother,
                          std::unique_ptr<Kernel> kernel);
        void init() override;
        void calc(int vcount, int n, const float* vecs, const float* another,
                  float* results) override;
        // Not supported: the cache needs the mutable entry. Ends the program.
        void calc(int vcount, int n, const float* vecs, const float* another,
                  float* results) const override;

        const cv::Mat* dataVecs;    // not owned; CV_32FC1, one vector per row
        const cv::Mat* dataAnother; // not owned; continuous CV_32FC1
        std::vector<Cache> cache;   // one entry per row of *dataVecs
        std::unique_ptr<Kernel> kernel;

    private:
        float innerValue(int idx, float anotherIdx);
    };

    ~MultipleKernel() override;

    // Appends a member of type kt over fsize components. When dataIdx holds
    // data the member is wrapped in an IndexedDataKernel over dataIdx and
    // anotherIdx, which must outlive every evaluation.
    void addKernel(KernelType kt, int fsize, double sigma, int deg, const cv::Mat& dataIdx,
                   const cv::Mat& anotherIdx);
    void clear() override;
    int getType() const override { return -1; }
    void calc(int vcount, int n, const float* vecs, const float* another, float* results) override;
    // results[i] = product of the members over vector i of vecs and another.
    void calc(int vcount, int n, const float* vecs, const float* another, float* results) const;

    static std::string ker2str(KernelType k);
    static KernelType str2ker(const char* s);

    std::vector<std::unique_ptr<Kernel>> kers;

private:
    double product(const float* x, const float* y) const;
    int totalSize() const;
};

} // namespace zevra
