#include "DenseHOGScorer.h"

#include <opencv2/core/utility.hpp>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zevra {

namespace {

// GCC and Clang vector types: each instruction set below gets the widest one
// it has, and the compiler splits wider ones where it must.
typedef float Vec4 __attribute__((vector_size(16)));
typedef float Vec8 __attribute__((vector_size(32)));
typedef float Vec16 __attribute__((vector_size(64)));

#define ZEVRA_INLINE inline __attribute__((always_inline))

// Unaligned vector loads and stores.
template <typename V> ZEVRA_INLINE void load(V& v, const float* p)
{
    std::memcpy(&v, p, sizeof(V));
}
template <typename V> ZEVRA_INLINE void store(float* p, const V& v)
{
    std::memcpy(p, &v, sizeof(V));
}

// Block positions of a row are processed in tiles of 3 vectors; 48 floats is
// a whole number of tiles for every vector width, so rows are padded to it.
constexpr int rowAlign = 48;
// Largest number of weight rows a product kernel takes at once.
constexpr int maxWeightTile = 8;

int roundUp(int n, int m) { return (n + m - 1) / m * m; }

// Sizes of one image's working rows.
struct Geometry {
    int cols = 0; // image columns, the windows per row
    int gradCols = 0; // gradient columns a window row needs: cols + win - 1
    int positions = 0; // block positions per row: cols + win - block
    int padded = 0; // positions rounded up to rowAlign
    int binCols = 0; // columns of a bin plane: padded + block width, rounded
    std::vector<int> xmap; // image column of gradient column c - 1, for c in [0, gradCols + 1]
};

// The calling thread's band buffer, kept from one band to the next: a volume
// scores hundreds of slices, and mapping fresh memory for every band cost
// more than a third of the scoring time on some virtual machines. It holds
// the largest band the thread has scored.
std::vector<float>& threadBuffer()
{
    thread_local std::vector<float> buffer;
    return buffer;
}

// Working rows of one band, carved from the thread's buffer. Every row starts
// on a cache line (the first one does, and each row's length is a multiple of
// 16 floats), so that vector loads and stores of whole rows never straddle
// two lines: a fifth of the engine's time went to such split accesses. The
// buffer is an ordinary allocation with room to move to a line: aligned
// allocations of this size raised the peak memory of a large volume by 1 %.
struct Workspace {
    std::vector<float>& buffer = threadBuffer();
    float* lutRows; // three gamma-corrected image rows with their padding
    int lutStride;
    float *dx, *dy, *mag, *angle; // gradient row
    float* bins; // nbins planes: the gradient magnitude of each pixel split between two bins
    float* ring; // block height rows of horizontally weighted planes (cellsX x nbins each), twice
    float* blocks; // blockLen planes of block positions: histograms, then descriptors
    float* products; // rows of (block descriptor . block weights), one per block of a window
    std::vector<int> bin0, bin1; // the two bins of each gradient column
    std::vector<const float*> blockRows; // product rows added to one window row

    Workspace(const DenseHOGScorer::Layout& lay, const Geometry& g)
        : bin0(g.gradCols), bin1(g.gradCols), blockRows(lay.blocksX)
    {
        const int gc = roundUp(g.gradCols + 2, 16);
        const int planesX = lay.cellsX * lay.nbins;
        const int productRows = lay.blocksX * lay.blocksY + maxWeightTile;
        const size_t total = 7 * size_t(gc) + size_t(lay.nbins) * g.binCols +
                             2 * size_t(lay.block.height) * planesX * g.padded +
                             size_t(lay.blockLen) * g.padded + size_t(productRows) * g.padded;
        // Zeros: padding lanes must hold finite numbers, and zeros stay zeros
        // through every step.
        const size_t lineFloats = 64 / sizeof(float);
        buffer.assign(total + lineFloats, 0.f);
        float* p = buffer.data();
        p += (lineFloats - reinterpret_cast<std::uintptr_t>(p) / sizeof(float) % lineFloats) %
             lineFloats;
        auto take = [&p](size_t n) {
            float* q = p;
            p += n;
            return q;
        };
        lutRows = take(3 * size_t(gc));
        lutStride = gc;
        dx = take(gc);
        dy = take(gc);
        mag = take(gc);
        angle = take(gc);
        bins = take(size_t(lay.nbins) * g.binCols);
        ring = take(2 * size_t(lay.block.height) * planesX * g.padded);
        blocks = take(size_t(lay.blockLen) * g.padded);
        products = take(size_t(productRows) * g.padded);
    }
};

// Row r of the image padded by `pad`, mirrored at the border without
// repeating the edge (BORDER_REFLECT_101) over the whole image that `img`
// may be a view of, relative to img's first row or column.
int mirrored(int r, int pad, int ofs, int whole)
{
    return cv::borderInterpolate(r - pad + ofs, whole, cv::BORDER_REFLECT_101) - ofs;
}

// Image rows after gamma correction and with the mirrored columns of the
// padding, cached for the three gradient rows each one serves. A row holds at
// [c + 1] the pixel of gradient column c, for c in [-1, gradCols].
class LutRows {
public:
    LutRows(float* buffer, int stride) : buf(buffer), stride(stride) {}

    // The rows of the image rows `rows` (above, at and below a gradient row);
    // a row missing from the cache takes a slot that holds none of the three.
    ZEVRA_INLINE void get(const DenseHOGScorer::Layout& lay, const Geometry& g,
                          const uchar* const rows[3], const float* out[3])
    {
        auto wanted = [&](const uchar* t) { return t == rows[0] || t == rows[1] || t == rows[2]; };
        for (int i = 0; i < 3; ++i) {
            int slot = 0;
            while (slot < 3 && tag[slot] != rows[i])
                ++slot;
            if (slot == 3) {
                slot = 0;
                while (wanted(tag[slot]))
                    ++slot;
                fill(lay, g, rows[i], slot);
            }
            out[i] = buf + slot * stride;
        }
    }

private:
    ZEVRA_INLINE void fill(const DenseHOGScorer::Layout& lay, const Geometry& g,
                           const uchar* pixels, int slot)
    {
        tag[slot] = pixels;
        float* out = buf + slot * stride;
        const int* xm = g.xmap.data();
        for (int c = 0; c < g.gradCols + 2; ++c)
            out[c] = lay.lut[pixels[xm[c]]];
    }

    float* buf;
    int stride;
    const uchar* tag[3] = {nullptr, nullptr, nullptr};
};

// The gradient of the padded row whose image rows above, at and below are
// given, split into orientation bins: bins[b][c] holds the share of bin b of
// the magnitude at gradient column c (two bins per pixel, linear in the
// angle).
ZEVRA_INLINE void gradientRow(const DenseHOGScorer::Layout& lay, const Geometry& g,
                              const float* __restrict up, const float* __restrict mid,
                              const float* __restrict down, Workspace& w)
{
    const int n = g.gradCols;
    float* __restrict dx = w.dx;
    float* __restrict dy = w.dy;
    for (int c = 0; c < n; ++c) {
        dx[c] = mid[c + 2] - mid[c];
        dy[c] = down[c + 1] - up[c + 1];
    }
    // The same magnitude and angle functions as detect(), for the same bins.
    const cv::Mat dxm(1, n, CV_32F, w.dx), dym(1, n, CV_32F, w.dy);
    cv::Mat magm(1, n, CV_32F, w.mag), anglem(1, n, CV_32F, w.angle);
    cv::cartToPolar(dxm, dym, magm, anglem, false);

    // Bins come from exactly the angle * scale that detect() computes: the
    // products are stored before the barrier and read back after it, so the
    // compiler cannot fuse them into the subtraction that follows. (With one
    // bin the share kept jumps where the bin index changes; see below.)
    float* __restrict t = w.angle;
    for (int c = 0; c < n; ++c)
        t[c] *= lay.angleScale;
    __asm__ volatile("" ::: "memory");
    const int nb = lay.nbins;
    int* __restrict h0 = w.bin0.data();
    int* __restrict h1 = w.bin1.data();
    float* __restrict share0 = w.dx;
    float* __restrict share1 = w.dy;
    const float* __restrict mag = w.mag;
    for (int c = 0; c < n; ++c) {
        float a = t[c] - 0.5f;
        const float fl = std::floor(a);
        a -= fl;
        int h = static_cast<int>(fl);
        h += h < 0 ? nb : 0;
        h -= h >= nb ? nb : 0;
        h = h < 0 ? 0 : (h > nb - 1 ? nb - 1 : h); // only for angles past 2 pi
        h0[c] = h;
        h1[c] = h + 1 < nb ? h + 1 : 0;
        share0[c] = mag[c] * (1.f - a);
        share1[c] = mag[c] * a;
    }
    std::memset(w.bins, 0, sizeof(float) * size_t(nb) * g.binCols);
    for (int c = 0; c < n; ++c) {
        // With a single bin both shares fall in it; detect() then keeps only
        // the second (it adds both to the old value and stores one after the
        // other), and models trained on its descriptors expect that.
        if (h0[c] != h1[c])
            w.bins[size_t(h0[c]) * g.binCols + c] = share0[c];
        w.bins[size_t(h1[c]) * g.binCols + c] = share1[c];
    }
}

// out[r * outStep + l] = sum over i in [first, last] of
// w[r * wStep + i] * src[i * srcStep + l], for R rows r and three vectors of
// lanes l: the accumulators stay in registers and each source vector is
// loaded once for all R rows. Every output is one chain of multiply-adds in
// i order, whatever the tile it falls in.
template <typename V, int R>
ZEVRA_INLINE void weightedRows(const float* src, size_t srcStep, const float* w, int wStep,
                               int first, int last, float* out, size_t outStep)
{
    constexpr int L = sizeof(V) / sizeof(float);
    V acc[R][3];
    for (int r = 0; r < R; ++r)
        acc[r][0] = acc[r][1] = acc[r][2] = V{};
    for (int i = first; i <= last; ++i) {
        const float* row = src + i * srcStep;
        V s0, s1, s2;
        load(s0, row);
        load(s1, row + L);
        load(s2, row + 2 * L);
        for (int r = 0; r < R; ++r) {
            const float wi = w[r * wStep + i];
            acc[r][0] += wi * s0;
            acc[r][1] += wi * s1;
            acc[r][2] += wi * s2;
        }
    }
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < 3; ++v)
            store(out + r * outStep + v * L, acc[r][v]);
}

// The weighted sums of every cell along one axis of a block, over the taps
// each weighs: out[c * outStep + px] = sum over i of kernel[c * side + i] *
// src[i * step + px], for px in [0, n), n a multiple of 3 vectors. (Cells one
// at a time: sharing loads between cells costs more in taps of zero weight.)
template <typename V>
ZEVRA_INLINE void cellSums(const std::vector<float>& kernel, const std::vector<int>& first,
                           const std::vector<int>& last, int side, const float* src, size_t step,
                           float* out, size_t outStep, int n)
{
    constexpr int L = sizeof(V) / sizeof(float);
    for (size_t c = 0; c < first.size(); ++c)
        for (int px = 0; px < n; px += 3 * L)
            weightedRows<V, 1>(src + px, step, kernel.data() + c * side, side, first[c], last[c],
                               out + c * outStep + px, outStep);
}

// The bin planes of one gradient row weighted along x for every cell column
// of a block placed at each position: plane (cx, b) of `out`.
template <typename V>
ZEVRA_INLINE void horizontalPass(const DenseHOGScorer::Layout& lay, const Geometry& g,
                                 const float* bins, float* out)
{
    const size_t cellStep = size_t(lay.nbins) * g.padded;
    for (int b = 0; b < lay.nbins; ++b)
        cellSums<V>(lay.kernelX, lay.firstX, lay.lastX, lay.block.width,
                    bins + size_t(b) * g.binCols, 1, out + size_t(b) * g.padded, cellStep,
                    g.padded);
}

// s := 1 / (sqrt(s) + eps), lane by lane, for three vectors.
template <typename V> ZEVRA_INLINE void inverseNorms(V s[3], float eps)
{
    constexpr int L = sizeof(V) / sizeof(float);
    float lanes[3 * L];
    for (int v = 0; v < 3; ++v)
        store(lanes + v * L, s[v]);
    for (int l = 0; l < 3 * L; ++l)
        lanes[l] = 1.f / (std::sqrt(lanes[l]) + eps);
    for (int v = 0; v < 3; ++v)
        load(s[v], lanes + v * L);
}

// The normalised descriptors of the blocks whose top row is `top`, plane
// (cx * cellsY + cy) * nbins + b of w.blocks: the raw histograms from the ring
// of horizontally weighted rows, then L2-Hys as detect() does it: scale by
// 1 / (|h| + 0.1 * length), clip at the threshold, scale by 1 / (|h| + 1e-3).
// The normalisation goes three vectors of positions at a time, so that their
// values stay in the first-level cache between its steps.
template <typename V>
ZEVRA_INLINE void blockDescriptors(const DenseHOGScorer::Layout& lay, const Geometry& g, int top,
                                   Workspace& w)
{
    constexpr int L = sizeof(V) / sizeof(float);
    const int bh = lay.block.height, nb = lay.nbins, len = lay.blockLen;
    const size_t ringRow = size_t(lay.cellsX) * nb * g.padded;
    const float eps1 = static_cast<float>(len) * 0.1f;
    V thr;
    for (int l = 0; l < L; ++l)
        thr[l] = lay.threshold;
    // The ring holds every row twice, so the block's rows follow each other.
    const float* rows = w.ring + size_t(top % bh) * ringRow;
    const size_t cellStep = size_t(nb) * g.padded;
    for (int cx = 0; cx < lay.cellsX; ++cx)
        for (int b = 0; b < nb; ++b)
            cellSums<V>(lay.kernelY, lay.firstY, lay.lastY, bh,
                        rows + size_t(cx * nb + b) * g.padded, ringRow,
                        w.blocks + size_t(cx * lay.cellsY * nb + b) * g.padded, cellStep,
                        g.padded);
    for (int px = 0; px < g.padded; px += 3 * L) {
        V sum[3] = {V{}, V{}, V{}};
        for (int k = 0; k < len; ++k)
            for (int v = 0; v < 3; ++v) {
                V h;
                load(h, w.blocks + size_t(k) * g.padded + px + v * L);
                sum[v] += h * h;
            }
        inverseNorms(sum, eps1);
        V clipped[3] = {V{}, V{}, V{}};
        for (int k = 0; k < len; ++k)
            for (int v = 0; v < 3; ++v) {
                float* p = w.blocks + size_t(k) * g.padded + px + v * L;
                V h;
                load(h, p);
                h *= sum[v];
                h = h < thr ? h : thr;
                clipped[v] += h * h;
                store(p, h);
            }
        inverseNorms(clipped, 1e-3f);
        for (int k = 0; k < len; ++k)
            for (int v = 0; v < 3; ++v) {
                float* p = w.blocks + size_t(k) * g.padded + px + v * L;
                V h;
                load(h, p);
                store(p, h * clipped[v]);
            }
    }
}

// Products of the block descriptors of a row with weight rows [first, last):
// row (n - first) of w.products, at every block position.
template <typename V, int NR>
ZEVRA_INLINE void blockProducts(const DenseHOGScorer::Layout& lay, const Geometry& g, int first,
                                int last, Workspace& w)
{
    constexpr int L = sizeof(V) / sizeof(float);
    for (int px = 0; px < g.padded; px += 3 * L)
        for (int n = first; n < last; n += NR)
            weightedRows<V, NR>(w.blocks + px, g.padded,
                                lay.weights.data() + size_t(n) * lay.blockLen, lay.blockLen, 0,
                                lay.blockLen - 1, w.products + size_t(n - first) * g.padded + px,
                                g.padded);
}

// Adds the products of the block row `top` to the window rows that have a
// block there: window row y = top - by * stride gets, for each bx in order,
// the product of block (bx, by) at the position x + bx * stride.
template <typename V>
ZEVRA_INLINE void addToWindows(const DenseHOGScorer::Layout& lay, const Geometry& g, int top,
                               int byFirst, int byLast, Workspace& w, cv::Mat& scores)
{
    constexpr int L = sizeof(V) / sizeof(float);
    const int first = byFirst * lay.blocksX, nbx = lay.blocksX;
    const float** p = w.blockRows.data();
    for (int by = byFirst; by <= byLast; ++by) {
        float* __restrict row = scores.ptr<float>(top - by * lay.stride.height);
        for (int bx = 0; bx < nbx; ++bx)
            p[bx] = w.products + size_t(by * nbx + bx - first) * g.padded + bx * lay.stride.width;
        int x = 0;
        for (; x + L <= g.cols; x += L) {
            V sum, v;
            load(sum, row + x);
            for (int bx = 0; bx < nbx; ++bx) {
                load(v, p[bx] + x);
                sum += v;
            }
            store(row + x, sum);
        }
        for (; x < g.cols; ++x) {
            float sum = row[x];
            for (int bx = 0; bx < nbx; ++bx)
                sum += p[bx][x];
            row[x] = sum;
        }
    }
}

// Scores the window rows [y0, y1): streams the gradient rows they cover,
// completes a row of block descriptors whenever a block's last row is in, and
// adds its products to every window row in the band that uses it.
template <typename V, int NR>
ZEVRA_INLINE void scoreBandT(const DenseHOGScorer::Layout& lay, const cv::Mat& img,
                             cv::Mat& scores, int y0, int y1)
{
    Geometry g;
    g.cols = img.cols;
    g.gradCols = img.cols + lay.win.width - 1;
    g.positions = img.cols + lay.win.width - lay.block.width;
    g.padded = roundUp(g.positions, rowAlign);
    g.binCols = roundUp(g.padded + lay.block.width, 16);
    cv::Size whole;
    cv::Point ofs;
    img.locateROI(whole, ofs);
    const int pw = lay.win.width / 2, ph = lay.win.height / 2;
    g.xmap.resize(g.gradCols + 2);
    for (int c = -1; c <= g.gradCols; ++c)
        g.xmap[c + 1] = mirrored(c, pw, ofs.x, whole.width);
    Workspace w(lay, g);

    for (int y = y0; y < y1; ++y) {
        float* row = scores.ptr<float>(y);
        for (int x = 0; x < g.cols; ++x)
            row[x] = lay.bias;
    }
    const int bh = lay.block.height, sy = lay.stride.height;
    const size_t ringRow = size_t(lay.cellsX) * lay.nbins * g.padded;
    const int lastGradRow = y1 - 1 + lay.win.height - 1;
    LutRows lutRows(w.lutRows, w.lutStride);
    auto imageRow = [&](int r) {
        // The mirrored row may lie above the ROI's first row: a signed offset.
        return img.data +
               static_cast<std::ptrdiff_t>(img.step[0]) * mirrored(r, ph, ofs.y, whole.height);
    };
    for (int r = y0; r <= lastGradRow; ++r) {
        const uchar* const rows[3] = {imageRow(r - 1), imageRow(r), imageRow(r + 1)};
        const float* lutted[3];
        lutRows.get(lay, g, rows, lutted);
        gradientRow(lay, g, lutted[0], lutted[1], lutted[2], w);
        float* slot = w.ring + size_t(r % bh) * ringRow;
        horizontalPass<V>(lay, g, w.bins, slot);
        std::memcpy(slot + bh * ringRow, slot, sizeof(float) * ringRow);
        const int top = r - bh + 1; // block row completed by this gradient row
        if (top < y0)
            continue;
        // Window rows y = top - by * sy that lie in the band.
        const int byFirst = std::max(0, (top - (y1 - 1) + sy - 1) / sy);
        const int byLast = std::min(lay.blocksY - 1, (top - y0) / sy);
        if (byFirst > byLast)
            continue;
        blockDescriptors<V>(lay, g, top, w);
        blockProducts<V, NR>(lay, g, byFirst * lay.blocksX, (byLast + 1) * lay.blocksX, w);
        addToWindows<V>(lay, g, top, byFirst, byLast, w, scores);
    }
}

typedef void (*BandFn)(const DenseHOGScorer::Layout&, const cv::Mat&, cv::Mat&, int, int);

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("arch=x86-64-v4"))) void scoreBandAvx512(
    const DenseHOGScorer::Layout& lay, const cv::Mat& img, cv::Mat& scores, int y0, int y1)
{
    scoreBandT<Vec16, 8>(lay, img, scores, y0, y1);
}

__attribute__((target("arch=x86-64-v3"))) void scoreBandAvx2(const DenseHOGScorer::Layout& lay,
                                                              const cv::Mat& img, cv::Mat& scores,
                                                              int y0, int y1)
{
    scoreBandT<Vec8, 4>(lay, img, scores, y0, y1);
}
#endif

void scoreBandGeneric(const DenseHOGScorer::Layout& lay, const cv::Mat& img, cv::Mat& scores,
                      int y0, int y1)
{
    scoreBandT<Vec4, 4>(lay, img, scores, y0, y1);
}

#if defined(__x86_64__) || defined(__i386__)
// Whether this processor runs code built for x86-64-v3 and x86-64-v4. GCC
// knows the levels by name; clang (the sanitizer builds) knows single
// features only, so there the level's distinctive ones are asked for.
#if defined(__clang__)
bool runsV3()
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}
bool runsV4()
{
    return runsV3() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512cd");
}
#else
bool runsV3()
{
    return __builtin_cpu_supports("x86-64-v3");
}
bool runsV4()
{
    return __builtin_cpu_supports("x86-64-v4");
}
#endif
#endif

// The code for an instruction set, null when this processor cannot run it.
BandFn bandFunction(DenseHOGScorer::InstructionSet set)
{
    switch (set) {
#if defined(__x86_64__) || defined(__i386__)
    case DenseHOGScorer::InstructionSet::Avx512:
        return runsV4() ? &scoreBandAvx512 : nullptr;
    case DenseHOGScorer::InstructionSet::Avx2:
        return runsV3() ? &scoreBandAvx2 : nullptr;
#endif
    case DenseHOGScorer::InstructionSet::Baseline:
        return &scoreBandGeneric;
    default:
        return nullptr;
    }
}

// Per pixel of a block's side, the weight of each of `cells` cells: the
// Gaussian window times the bilinear share of the cell, as detect() weights
// pixels (cell centres at (i + 0.5) / cell - 0.5, shares beyond the block
// dropped). Taps of zero weight at either end are left out of [first, last].
void cellKernels(int side, int cell, int cells, float scale, std::vector<float>& kernel,
                 std::vector<int>& first, std::vector<int>& last)
{
    kernel.assign(size_t(cells) * side, 0.f);
    for (int i = 0; i < side; ++i) {
        const float d = static_cast<float>(i) - static_cast<float>(side) * 0.5f;
        const float gauss = std::exp(-(d * d) * scale);
        float pos = (static_cast<float>(i) + 0.5f) / static_cast<float>(cell) - 0.5f;
        const int c0 = cvFloor(pos);
        pos -= static_cast<float>(c0);
        if (c0 >= 0 && c0 < cells)
            kernel[size_t(c0) * side + i] = gauss * (1.f - pos);
        if (c0 + 1 >= 0 && c0 + 1 < cells)
            kernel[size_t(c0 + 1) * side + i] = gauss * pos;
    }
    first.assign(cells, 0);
    last.assign(cells, -1);
    for (int c = 0; c < cells; ++c)
        for (int i = 0; i < side; ++i)
            if (kernel[size_t(c) * side + i] != 0.f) {
                if (last[c] < 0)
                    first[c] = i;
                last[c] = i;
            }
}

} // namespace

bool DenseHOGScorer::runs(InstructionSet set)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
#endif
    return bandFunction(set) != nullptr;
}

void DenseHOGScorer::useInstructionSet(InstructionSet set)
{
    CV_Assert(runs(set));
    isa = set;
}

DenseHOGScorer::DenseHOGScorer(const cv::HOGDescriptor& hog)
{
    for (InstructionSet set : {InstructionSet::Avx512, InstructionSet::Avx2})
        if (runs(set)) {
            isa = set;
            break;
        }
    lay.win = hog.winSize;
    lay.block = hog.blockSize;
    lay.stride = hog.blockStride;
    lay.cell = hog.cellSize;
    lay.nbins = hog.nbins;
    CV_Assert(lay.win.width > 0 && lay.win.height > 0 && lay.block.width > 0 &&
              lay.block.height > 0 && lay.stride.width > 0 && lay.stride.height > 0 &&
              lay.cell.width > 0 && lay.cell.height > 0 && lay.nbins > 0);
    CV_Assert(lay.block.width % lay.cell.width == 0 && lay.block.height % lay.cell.height == 0);
    CV_Assert(lay.block.width <= lay.win.width && lay.block.height <= lay.win.height);
    CV_Assert((lay.win.width - lay.block.width) % lay.stride.width == 0 &&
              (lay.win.height - lay.block.height) % lay.stride.height == 0);
    lay.cellsX = lay.block.width / lay.cell.width;
    lay.cellsY = lay.block.height / lay.cell.height;
    lay.blocksX = (lay.win.width - lay.block.width) / lay.stride.width + 1;
    lay.blocksY = (lay.win.height - lay.block.height) / lay.stride.height + 1;
    lay.blockLen = lay.cellsX * lay.cellsY * lay.nbins;
    const size_t D = size_t(lay.blocksX) * lay.blocksY * lay.blockLen;
    const std::vector<float>& det = hog.svmDetector;
    CV_Assert(det.size() == D || det.size() == D + 1);
    lay.bias = det.size() > D ? det[D] : 0.f;

    lay.signedGradient = hog.signedGradient;
    lay.angleScale = hog.signedGradient ? static_cast<float>(lay.nbins / (2.0 * CV_PI))
                                        : static_cast<float>(lay.nbins / CV_PI);
    lay.threshold = static_cast<float>(hog.L2HysThreshold);
    for (int i = 0; i < 256; ++i)
        lay.lut[i] = hog.gammaCorrection ? std::sqrt(static_cast<float>(i)) : static_cast<float>(i);

    const float sigma = static_cast<float>(hog.getWinSigma());
    const float scale = 1.f / (sigma * sigma * 2);
    cellKernels(lay.block.width, lay.cell.width, lay.cellsX, scale, lay.kernelX, lay.firstX,
                lay.lastX);
    cellKernels(lay.block.height, lay.cell.height, lay.cellsY, scale, lay.kernelY, lay.firstY,
                lay.lastY);

    // The detector holds block (bx, by) at (bx * blocksY + by) * blockLen,
    // its cells x-major; the product rows go by * blocksX + bx so that the
    // blocks of one window row are adjacent.
    const int nblocks = lay.blocksX * lay.blocksY;
    lay.weights.assign(size_t(nblocks + maxWeightTile) * lay.blockLen, 0.f);
    for (int bx = 0; bx < lay.blocksX; ++bx)
        for (int by = 0; by < lay.blocksY; ++by)
            std::copy_n(det.begin() + size_t(bx * lay.blocksY + by) * lay.blockLen, lay.blockLen,
                        lay.weights.begin() + size_t(by * lay.blocksX + bx) * lay.blockLen);
}

void DenseHOGScorer::scoreRows(const cv::Mat& img, cv::Mat& scores, int y0, int y1) const
{
    CV_Assert(img.type() == CV_8UC1 && img.dims == 2);
    CV_Assert(scores.type() == CV_32FC1 && scores.size() == img.size());
    CV_Assert(0 <= y0 && y0 <= y1 && y1 <= img.rows);
    if (y0 < y1 && img.cols > 0)
        bandFunction(isa)(lay, img, scores, y0, y1);
}

void DenseHOGScorer::score(const cv::Mat& img, cv::Mat& scores) const
{
    CV_Assert(img.type() == CV_8UC1 && img.dims == 2);
    scores.create(img.size(), CV_32FC1);
    const int bands = (img.rows + bandRows - 1) / bandRows;
    if (omp_in_parallel() || omp_get_max_threads() == 1 || bands == 1) {
        scoreRows(img, scores, 0, img.rows);
        return;
    }
    std::vector<std::exception_ptr> errors(bands);
#pragma omp parallel for schedule(dynamic, 1)
    for (int b = 0; b < bands; ++b) {
        try {
            scoreRows(img, scores, b * bandRows, std::min(img.rows, (b + 1) * bandRows));
        } catch (...) {
            errors[b] = std::current_exception();
        }
    }
    for (const std::exception_ptr& e : errors)
        if (e)
            std::rethrow_exception(e);
}

} // namespace zevra
