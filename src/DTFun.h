// Generalised squared-distance transform of a sampled function: for every
// pixel, the smallest value of fun(i, j) plus the weighted squared distance to
// (i, j), and where it is attained. Linear time in the number of pixels, by the
// lower envelope of parabolas of P. Felzenszwalb and D. Huttenlocher,
// "Distance transforms of sampled functions", Theory of Computing 8 (2012).
#pragma once

#include <opencv2/core.hpp>

#include "PhaseRunner.h"

#include <omp.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace zevra {

template <typename T> struct DTFun {
    // One parabola of the lower envelope: apex value `f` at position `q`,
    // lowest of the envelope from `z` up to the next parabola's `z`.
    struct Parab {
        T f;
        T z;
        int q;
    };

    // dist(y, x) = min over (i, j) of fun(i, j) + pixSize[0]^2 (x - j)^2
    // + pixSize[1]^2 (y - i)^2, and proxPt(y, x) = (i, j), row first, of a
    // minimum. `dist` and `proxPt` are allocated by the caller with the size of
    // `fun`: first pass along rows (over columns, weight pixSize[0]), second
    // pass along columns (over rows, weight pixSize[1]).
    void operator()(const cv::Mat& fun, cv::Mat& dist, cv::Mat& proxPt, T* pixSize) const
    {
        checkInputs(fun, dist, proxPt, CV_32SC2);
        cv::Mat index(fun.rows, fun.cols, CV_32S);
        transform(fun, dist, index, pixSize);
        for (int y = 0; y < fun.rows; ++y) {
            const int* in = index.ptr<int>(y);
            cv::Vec2i* out = proxPt.ptr<cv::Vec2i>(y);
            for (int x = 0; x < fun.cols; ++x)
                out[x] = cv::Vec2i(in[x] / fun.cols, in[x] % fun.cols);
        }
    }

    // Work buffers of distTransf1DLanes: the envelopes of its transforms.
    struct LaneWork {
        std::vector<Parab> env;
        std::vector<long long> fq; // apex value and position pairs
    };

    // Buffers of transform(), kept between calls on images of one size: the
    // input and the first pass's result transposed, the intermediate image
    // and positions, the threads and their envelopes.
    struct Work {
        cv::Mat funT, dtmpT, dtmp, ptX, ptY;
        std::vector<LaneWork> lanes; // one per thread
        std::unique_ptr<PhaseRunner> runner;

        // The threads for an image of `pixels` pixels: the OpenMP thread count
        // for large images, the calling thread alone for small ones, where
        // sharing out costs more than it saves.
        PhaseRunner& runnerFor(size_t pixels)
        {
            const int threads = pixels >= parallelPixels ? omp_get_max_threads() : 1;
            if (!runner || runner->threads() != threads)
                runner = std::make_unique<PhaseRunner>(threads);
            lanes.resize(threads);
            return *runner;
        }
    };

    // The same transform with the position of each minimum given as the
    // index i * cols + j in `index` (CV_32S, or CV_16U when the image has
    // at most 65536 pixels; the size of `fun`). Rows, then columns, are
    // transformed `lanes` at a time and, on large images, shared out among
    // threads; each one-dimensional transform gives the same result however
    // it is run.
    void transform(const cv::Mat& fun, cv::Mat& dist, cv::Mat& index, T* pixSize) const
    {
        Work work;
        transform(fun, dist, index, pixSize, work);
    }

    void transform(const cv::Mat& fun, cv::Mat& dist, cv::Mat& index, T* pixSize,
                   Work& work) const
    {
        checkInputs(fun, dist, index, index.type() == CV_16U ? CV_16U : CV_32S);
        const int ny = fun.rows, nx = fun.cols;
        CV_Assert(index.type() != CV_16U || size_t(ny) * nx <= 65536);
        // The rows are transformed as the columns of the transposed image,
        // so that the transforms run side by side read and write neighbouring
        // values. The column of each row's minimum is kept column by column
        // (ptX is nx x ny), so that composing the positions reads it in order.
        cv::Mat &funT = work.funT, &dtmpT = work.dtmpT, &dtmp = work.dtmp;
        cv::Mat &ptX = work.ptX, &ptY = work.ptY;
        cv::transpose(fun, funT);
        dtmpT.create(nx, ny, fun.type());
        dtmp.create(ny, nx, fun.type());
        ptX.create(nx, ny, CV_32S);
        ptY.create(ny, nx, CV_32S);
        PhaseRunner& threads = work.runnerFor(size_t(ny) * nx);
        columnPasses(funT.ptr<T>(), dtmpT.ptr<T>(), ptX.ptr<int>(), nx, ny, pixSize[0], work,
                     threads);
        cv::transpose(dtmpT, dtmp);
        columnPasses(dtmp.ptr<T>(), dist.ptr<T>(), ptY.ptr<int>(), ny, nx, pixSize[1], work,
                     threads);
        if (index.type() == CV_16U)
            composeIndex<ushort>(index, ny, nx, work, threads);
        else
            composeIndex<int>(index, ny, nx, work, threads);
    }

    // The 1-D transform of every column of the rows x cols image `f` into
    // `d` and `where` (row of the minimum), `lanes` columns at a time.
    static void columnPasses(const T* f, T* d, int* where, int rows, int cols, T pixSize,
                             Work& work, PhaseRunner& threads)
    {
        threads.run((cols + lanes - 1) / lanes, [&](int g, int thread) {
            LaneWork& lw = work.lanes[thread];
            const int x = g * lanes;
            if (x + lanes <= cols) {
                distTransf1DLanes(f + x, 1, cols, d + x, 1, cols, where + x, 1, cols, rows, lw,
                                  pixSize);
                return;
            }
            lw.env.resize(size_t(rows) + 1);
            for (int c = x; c < cols; ++c)
                distTransf1D(f + c, cols, d + c, cols, where + c, cols, rows, lw.env.data(),
                             pixSize);
        });
    }

    // index(y, x) = i * nx + ptX(i, x) with i = ptY(y, x): the row of the
    // second pass's minimum and the column of that row's minimum.
    template <typename Index>
    static void composeIndex(cv::Mat& index, int ny, int nx, Work& work, PhaseRunner& threads)
    {
        const int* px = work.ptX.template ptr<int>();
        const int* py = work.ptY.template ptr<int>();
        threads.run((ny + lanes - 1) / lanes, [&](int g, int) {
            for (int y = g * lanes; y < std::min(ny, (g + 1) * lanes); ++y) {
                const int* rowOf = py + size_t(y) * nx;
                Index* out = index.ptr<Index>(y);
                for (int x = 0; x < nx; ++x)
                    out[x] = static_cast<Index>(rowOf[x] * nx + px[size_t(x) * ny + rowOf[x]]);
            }
        });
    }

    // Transforms run together by distTransf1DLanes.
    static constexpr int lanes = 32;

    // distTransf1D of `lanes` transforms of `size` samples: transform l reads
    // f[l * fLane + q * fStep] and writes d[l * dLane + q * dStep] and
    // proxPt[l * pLane + q * pStep]. The results are those of distTransf1D,
    // bit for bit; for float, processors with 16-float vectors run them side
    // by side.
    static void distTransf1DLanes(const T* f, int fLane, int fStep, T* d, int dLane, int dStep,
                                  int* proxPt, int pLane, int pStep, int size, LaneWork& work,
                                  T pixSize)
    {
        eachLane(f, fLane, fStep, d, dLane, dStep, proxPt, pLane, pStep, size, work, pixSize);
    }

    // distTransf1DLanes one transform after the other.
    static void eachLane(const T* f, int fLane, int fStep, T* d, int dLane, int dStep,
                         int* proxPt, int pLane, int pStep, int size, LaneWork& work, T pixSize)
    {
        work.env.resize(size_t(size) + 1);
        for (int l = 0; l < lanes; ++l)
            distTransf1D(f + size_t(l) * fLane, fStep, d + size_t(l) * dLane, dStep,
                         proxPt + size_t(l) * pLane, pStep, size, work.env.data(), pixSize);
    }

    // 1-D transform of `size` samples f[0], f[fstep], ...: d[q * dstep] =
    // min over p of f[p] + w^2 (q - p)^2 with w = pixSize, and the minimising
    // p in proxPt[q * pstep]. `env` must hold size + 1 records. On a sample
    // that lies exactly between two parabolas the smaller apex wins.
    static void distTransf1D(const T* f, int fstep, T* d, int dstep, int* proxPt, int pstep,
                             int size, Parab* env, T pixSize)
    {
        const T big = std::numeric_limits<T>::max(); // stands in for infinity
        const T w2 = pixSize * pixSize;
        // Where the parabola of apex q meets the one of apex v.
        auto meet = [&](int q, int v) {
            return ((f[q * fstep] - f[v * fstep]) / (T(q - v) * w2) + T(q + v)) * T(0.5);
        };
        int k = 0;
        env[0] = Parab{f[0], -big, 0};
        env[1].z = big;
        for (int q = 1; q < size; ++q) {
            T s = meet(q, env[k].q);
            while (s <= env[k].z) {
                // Only overflowing values get here with k = 0 (s <= -big): the
                // new parabola then replaces the whole envelope.
                if (k == 0) {
                    s = -big;
                    k = -1;
                    break;
                }
                --k;
                s = meet(q, env[k].q);
            }
            ++k;
            env[k] = Parab{f[q * fstep], s, q};
            env[k + 1].z = big;
        }
        k = 0;
        for (int q = 0; q < size; ++q) {
            while (T(q) > env[k + 1].z)
                ++k;
            const T e = T(q - env[k].q);
            d[q * dstep] = e * (e * w2) + env[k].f;
                proxPt[q * pstep] = env[k].q;
        }
    }

    // Images of fewer pixels are transformed on the calling thread.
    static constexpr size_t parallelPixels = 1 << 16;

private:

    // Types, equal sizes and contiguous buffers, in this order.
    static void checkInputs(const cv::Mat& fun, const cv::Mat& dist, const cv::Mat& where,
                            int whereType)
    {
        CV_Assert(fun.type() == cv::traits::Type<T>::value);
        CV_Assert(dist.type() == cv::traits::Type<T>::value);
        CV_Assert(where.type() == whereType);
        CV_Assert(dist.rows == fun.rows);
        CV_Assert(dist.cols == fun.cols);
        CV_Assert(fun.isContinuous() && dist.isContinuous() && where.isContinuous());
    }
};

template <>
void DTFun<float>::distTransf1DLanes(const float* f, int fLane, int fStep, float* d, int dLane,
                                     int dStep, int* proxPt, int pLane, int pStep, int size,
                                     LaneWork& work, float pixSize);

} // namespace zevra
