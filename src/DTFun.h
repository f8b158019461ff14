// Generalised squared-distance transform of a sampled function: for every
// pixel, the smallest value of fun(i, j) plus the weighted squared distance to
// (i, j), and where it is attained. Linear time in the number of pixels, by the
// lower envelope of parabolas of P. Felzenszwalb and D. Huttenlocher,
// "Distance transforms of sampled functions", Theory of Computing 8 (2012).
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <limits>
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
        CV_Assert(fun.type() == cv::traits::Type<T>::value);
        CV_Assert(dist.type() == cv::traits::Type<T>::value);
        CV_Assert(proxPt.type() == CV_32SC2);
        CV_Assert(dist.rows == fun.rows);
        CV_Assert(dist.cols == fun.cols);
        CV_Assert(fun.isContinuous() && dist.isContinuous() && proxPt.isContinuous());

        const int ny = fun.rows, nx = fun.cols;
        std::vector<Parab> env(std::max(nx, ny) + 1);
        cv::Mat dtmp(ny, nx, fun.type()), ptX(ny, nx, CV_32S), ptY(ny, nx, CV_32S);
        for (int y = 0; y < ny; ++y)
            distTransf1D(fun.ptr<T>(y), 1, dtmp.ptr<T>(y), 1, ptX.ptr<int>(y), 1, nx, env.data(),
                         pixSize[0]);
        for (int x = 0; x < nx; ++x)
            distTransf1D(dtmp.ptr<T>() + x, nx, dist.ptr<T>() + x, nx, ptY.ptr<int>() + x, nx, ny,
                         env.data(), pixSize[1]);
        for (int y = 0; y < ny; ++y) {
            const int* rowOf = ptY.ptr<int>(y);
            cv::Vec2i* out = proxPt.ptr<cv::Vec2i>(y);
            for (int x = 0; x < nx; ++x)
                out[x] = cv::Vec2i(rowOf[x], ptX.ptr<int>(rowOf[x])[x]);
        }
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
};

} // namespace zevra
