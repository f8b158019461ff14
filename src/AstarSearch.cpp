#include "AstarSearch.h"

#include "AstarReplay.h"

#include "CpuFeatures.h"
#include "HOGDetect.h"
#include "PenaltySum.h"
#include "Report.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <optional>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <sstream>
#include <string>

namespace zevra {

namespace {

std::uint32_t bitsOf(float v)
{
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

float fromBits(std::uint32_t b)
{
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// The smallest and the largest response of a slice, and whether every one is
// finite, in one pass: the floats' bits made into signed integers that sort
// as the floats do, whose minimum and maximum vectorise.
struct SliceRange {
    float lo, hi;
    bool finite;
};

std::int32_t sortableInt(std::int32_t i)
{
    return i ^ ((i >> 31) & 0x7FFFFFFF);
}

SliceRange sliceRange(const float* v, size_t n)
{
    std::int32_t lo = INT32_MAX, hi = INT32_MIN, special = 0;
    for (size_t i = 0; i < n; ++i) {
        std::int32_t b;
        std::memcpy(&b, v + i, sizeof b);
        special |= (b & 0x7F800000) == 0x7F800000;
        const std::int32_t k = sortableInt(b);
        lo = std::min(lo, k);
        hi = std::max(hi, k);
    }
    SliceRange r;
    lo = sortableInt(lo);
    hi = sortableInt(hi);
    std::memcpy(&r.lo, &lo, sizeof lo);
    std::memcpy(&r.hi, &hi, sizeof hi);
    r.finite = special == 0;
    return r;
}

// Checks the responses and returns the heuristic h[z] = -(M[z+1] + ... +
// M[nz-1]), M being the slice maxima, accumulated in double and stored as
// float; h[nz-1] = 0. A NaN key would break the ordering of the open list.
// Keys add up at most 2 nz responses (the cost so far and the heuristic), each
// at most `largest` in magnitude, plus step penalties that can only push a key
// towards +inf: with finite responses and that sum within float range no key
// is NaN.
// The heuristic per slice; `largest` := the largest response in size.
std::vector<float> checkedHeuristic(const float* resp, int nz, size_t nperslice, double& largest)
{
    std::vector<SliceRange> range(nz);
#pragma omp parallel for schedule(static)
    for (int z = 0; z < nz; ++z)
        range[z] = sliceRange(resp + z * nperslice, nperslice);
    largest = 0;
    for (int z = 0; z < nz; ++z) {
        if (!range[z].finite)
            fail(stdout,
                 "Error: ctype astar needs finite responses, slice %d holds a value that is "
                 "not a finite number\n",
                 z);
        largest = std::max(
            {largest, -static_cast<double>(range[z].lo), static_cast<double>(range[z].hi)});
    }
    if (!(2.0 * nz * largest < FLT_MAX))
        fail(stdout,
             "Error: ctype astar cannot add up responses as large as %g over %d slices in "
             "single precision\n",
             largest, nz);
    std::vector<float> h(nz, 0.f);
    for (int z = nz - 2; z >= 0; --z)
        h[z] = static_cast<float>(static_cast<double>(h[z + 1]) - range[z + 1].hi);
    return h;
}

// "z[x, y]" for the progress lines.
std::string nodeLabel(int z, int x, int y)
{
    std::ostringstream os;
    os << z << "[" << x << ", " << y << "]";
    return os.str();
}

// One row of relaxRows with the plain loop. The response difference is taken in float,
// the penalty added in the penalty's type (double or float).
template <typename Pen>
unsigned relaxRowPlain(const float* __restrict g, const float* __restrict s, int n, float currG,
                       const Pen* __restrict pen, float* __restrict t)
{
    unsigned take = 0;
    for (int i = 0; i < n; ++i) {
        t[i] = static_cast<float>(pen[i] + static_cast<Pen>(currG - s[i]));
        const std::uint32_t b = bitsOf(g[i]);
        const bool better =
            b == AstarSearch::unreachedBits || (b != AstarSearch::closedBits && t[i] < g[i]);
        take |= static_cast<unsigned>(better) << i;
    }
    return take;
}

#if defined(__x86_64__)

// Stores the new costs `tv` of a row of 16 lanes in t and returns the lanes
// to take: those not closed, and either not reached yet or reached at a cost
// above tv. The codes of closed and unreached voxels are NaNs, which compare
// false.
__attribute__((target("avx512f"), always_inline)) inline unsigned
takeRow16(const float* g, __m512 tv, __mmask16 lanes, float* t)
{
    const __m512 gv = _mm512_maskz_loadu_ps(lanes, g);
    _mm512_storeu_ps(t, tv);
    const __mmask16 cheaper = _mm512_mask_cmp_ps_mask(lanes, tv, gv, _CMP_LT_OQ);
    const __mmask16 unreached = _mm512_mask_cmpeq_epi32_mask(
        lanes, _mm512_castps_si512(gv),
        _mm512_set1_epi32(static_cast<int>(AstarSearch::unreachedBits)));
    return static_cast<unsigned>(cheaper | unreached);
}

// One row of relaxRows on 16 lanes, the same operations in the same order:
// the float difference, widened to double for the penalty and rounded back.
__attribute__((target("avx512f"), always_inline)) inline unsigned
relaxRow16(const float* g, const float* s, __mmask16 lanes, float currG, const double* pen,
           float* t)
{
    const __m512 diff = _mm512_sub_ps(_mm512_set1_ps(currG), _mm512_maskz_loadu_ps(lanes, s));
    const __m512 tv =
        addPenalty(_mm512_maskz_loadu_pd(static_cast<__mmask8>(lanes), pen),
                   _mm512_maskz_loadu_pd(static_cast<__mmask8>(lanes >> 8), pen + 8), diff);
    return takeRow16(g, tv, lanes, t);
}

// The same with penalties that are floats: one float addition.
__attribute__((target("avx512f"), always_inline)) inline unsigned
relaxRow16(const float* g, const float* s, __mmask16 lanes, float currG, const float* pen, float* t)
{
    const __m512 diff = _mm512_sub_ps(_mm512_set1_ps(currG), _mm512_maskz_loadu_ps(lanes, s));
    return takeRow16(g, _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, pen), diff), lanes, t);
}

template <typename Pen>
__attribute__((target("avx512f"))) void relaxRows16(const float* g, const float* s, size_t stride,
                                                    int rows, int n, float currG, const Pen* pen,
                                                    int penStride, unsigned* take, float* t)
{
    const __mmask16 lanes = static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1);
    for (int r = 0; r < rows; ++r)
        take[r] = relaxRow16(g + r * stride, s + r * stride, lanes, currG, pen + r * penStride,
                             t + r * AstarSearch::rowLanes);
}

#endif

} // namespace

AstarSearch::AstarSearch(const cv::Mat& svmout, double lambda, cv::Size stepLimit)
    : response(svmout), resp(response.ptr<float>()), win(stepLimit), nz(response.getnslice()),
      ny(response.getslice(0, 0).rows), nx(response.getslice(0, 0).cols),
      nperslice(size_t(ny) * nx), grid(nperslice, nx), parentBytes(win.codeBytes()), open(0)
{
    CV_Assert(svmout.type() == CV_32FC1);
    CV_Assert(nz >= 2);
    // Node numbers are 32-bit.
    CV_Assert(static_cast<double>(nz) * static_cast<double>(nperslice) < 4294967296.0);
    h = checkedHeuristic(resp, nz, nperslice, largestResponse);
    ZEVRA_TRACE();
    penalty = win.penalties(lambda);
    floatPenalty = win.floatPenalties(lambda);
    ZEVRA_TRACE();
    ZEVRA_TRACE();
}

// The search's state for every voxel.
void AstarSearch::allocate()
{
    const size_t n = size_t(nz) * nperslice;
    g.assign(n, fromBits(unreachedBits));
    open = OpenList(n);
    // Only the parents of reached nodes are ever read: no need to write the
    // others, nor to have the system map pages for them.
    parent.reset(new std::uint8_t[n * parentBytes]);
}

namespace {

template <typename Pen>
void relaxRowsOf(const float* g, const float* s, size_t stride, int rows, int n, float currG,
                 const Pen* pen, int penStride, unsigned* take, float* t, bool vector)
{
    CV_DbgAssert(n >= 1 && n <= AstarSearch::rowLanes);
#if defined(__x86_64__)
    if (vector && hasAvx512f()) {
        relaxRows16(g, s, stride, rows, n, currG, pen, penStride, take, t);
        return;
    }
#endif
    (void)vector;
    for (int r = 0; r < rows; ++r)
        take[r] = relaxRowPlain(g + r * stride, s + r * stride, n, currG, pen + r * penStride,
                                t + r * AstarSearch::rowLanes);
}

} // namespace

void AstarSearch::relaxRows(const float* g, const float* s, size_t stride, int rows, int n,
                            float currG, const double* pen, int penStride, unsigned* take, float* t,
                            bool vector)
{
    relaxRowsOf(g, s, stride, rows, n, currG, pen, penStride, take, t, vector);
}

void AstarSearch::relaxRows(const float* g, const float* s, size_t stride, int rows, int n,
                            float currG, const float* pen, int penStride, unsigned* take, float* t,
                            bool vector)
{
    relaxRowsOf(g, s, stride, rows, n, currG, pen, penStride, take, t, vector);
}

HOGCompute::VecPoint AstarSearch::run(const ProgressFn& progress)
{
    ZEVRA_TRACE(ny, nx);
    // A search after a replay that gave up tells only slices beyond those
    // the replay told.
    int told = 0;
    const ProgressFn onward = [&](int done, int total) {
        if (done > told && progress) {
            told = done;
            progress(done, total);
        }
    };
    std::optional<AstarReplay::Outcome> replay;
    if (tryReplay)
        replay = AstarReplay(resp, nz, ny, nx, win, h, largestResponse, penalty, floatPenalty)
                     .run(onward);
    replayed = replay.has_value();
    HOGCompute::VecPoint path;
    if (replay) {
        ZEVRA_TRACE(nperslice);
        for (const AstarReplay::Removal& r : replay->reported)
            traceRemoval(r.iter, r.left, r.z, r.x, r.y, r.g);
        iter = replay->removals;
        ZEVRA_TRACE();
        for (int z = nz - 1; z >= 0; --z)
            ZEVRA_TRACE();
        path = std::move(replay->path);
    } else {
        allocate();
        seed();
        ZEVRA_TRACE(open.size());
        const std::uint32_t best = search(onward);
        ZEVRA_TRACE();
        path = backtrack(best);
        std::vector<float>().swap(g);
        parent.reset();
    }
    ZEVRA_TRACE();
    ZEVRA_TRACE();
    open = OpenList(0);
    return path;
}

void AstarSearch::traceRemoval(size_t removal, size_t left, int z, int x, int y, float cost) const
{
    // The key as it was queued: the cost plus the slice's heuristic.
    ZEVRA_TRACE("| ", removal, left, "|", nodeLabel(z, x, y), cost + h[z], cost);
}

// Every pixel of slice 0 starts a path. No step leads back into slice 0.
void AstarSearch::seed()
{
    for (std::uint32_t n = 0; n < nperslice; ++n) {
        g[n] = -resp[n];
        open.push(n, h[0] - resp[n]);
    }
}

// Takes nodes off the open list in order of f until a node of the last slice
// is at least as cheap as everything left; returns that node.
std::uint32_t AstarSearch::search(const ProgressFn& progress)
{
    std::uint32_t best = 0;
    float bestG = 0.f;
    bool found = false;
    int reached = -1; // furthest slice taken off the open list so far
    while (!open.empty()) {
        const std::uint32_t curr = open.pop();
        const float currG = g[curr];
        g[curr] = fromBits(closedBits);
        const Voxel at = locate(curr);
        // The next node is most likely the one now first: its own cost and
        // its neighbourhood (costs, responses, and the open list's places of
        // its nodes, which most steps that improve a cost read) are fetched
        // while this one is expanded.
        if (!open.empty())
            prefetchWindow(open.firstNode());
        if (iter % 10000 == 0)
            traceRemoval(iter, open.size(), at.z, at.x, at.y, currG);
        ++iter;
        if (at.z > reached) {
            reached = at.z;
            if (progress)
                progress(reached + 1, nz);
        }
        if (at.z < nz - 1) {
            expand(at, currG);
            continue;
        }
        if (!found || currG < bestG) {
            best = curr;
            bestG = currG;
            found = true;
        }
        if (open.empty() || currG <= open.firstKey())
            break;
    }
    return best;
}

void AstarSearch::prefetchWindow(std::uint32_t node) const
{
    __builtin_prefetch(&g[node], 1);
    const Voxel at = locate(node);
    const int z = at.z + 1;
    if (z >= nz)
        return;
    const int y0 = std::max(0, at.y - win.rows), y1 = std::min(ny - 1, at.y + win.rows);
    const int x0 = std::max(0, at.x - win.cols);
    for (int y = y0; y <= y1; ++y) {
        const size_t first = z * nperslice + size_t(y) * nx + x0;
        __builtin_prefetch(&g[first]);
        __builtin_prefetch(&resp[first]);
        open.prefetchPlace(static_cast<std::uint32_t>(first));
    }
}

// Gives `n` the cost `g` through the parent `step` away and (re)queues
// it behind the entries of equal key; an open node is moved, not duplicated.
__attribute__((always_inline)) inline void AstarSearch::reach(std::uint32_t n, float gn, float hz,
                                                              int step)
{
    const float before = g[n];
    const bool queued = bitsOf(before) != unreachedBits;
    g[n] = gn;
    if (parentBytes == 1) {
        parent[n] = static_cast<std::uint8_t>(step);
    } else {
        parent[2 * size_t(n)] = static_cast<std::uint8_t>(step);
        parent[2 * size_t(n) + 1] = static_cast<std::uint8_t>(step >> 8);
    }
    const float f = gn + hz;
    // The node's key is the one it was queued with, before + hz; with gn
    // below before, f is at most that.
    if (!queued)
        open.push(n, f);
    else if (f < before + hz)
        open.lower(n, f);
    else
        open.update(n, f);
}

void AstarSearch::expand(const Voxel& curr, float currG)
{
    const size_t next = (curr.z + 1) * nperslice;
    const float hz = h[curr.z + 1];
    const int cy = curr.y, cx = curr.x;
    const int y0 = std::max(0, cy - win.rows), y1 = std::min(ny - 1, cy + win.rows);
    const int x0 = std::max(0, cx - win.cols), x1 = std::min(nx - 1, cx + win.cols);
    // Rows in increasing order, and within a row the columns: up to
    // `rowLanes` columns of `maxRows` rows at once, wider rows in pieces of
    // `rowLanes` one row at a time. The penalty of a step depends on its
    // squared length only, so pen[i] is that of the step from column c0 + i.
    float t[maxRows * rowLanes];
    unsigned take[maxRows];
    const int blockRows = x1 - x0 < rowLanes ? maxRows : 1;
    for (int yb = y0; yb <= y1; yb += blockRows) {
        const int rows = std::min(blockRows, y1 - yb + 1);
        for (int c0 = x0; c0 <= x1; c0 += rowLanes) {
            const size_t first = next + size_t(yb) * nx + c0;
            const int n = std::min(rowLanes, x1 - c0 + 1), step = win.code(yb - cy, c0 - cx);
            if (floatPenalty.empty())
                relaxRows(g.data() + first, resp + first, nx, rows, n, currG, penalty.data() + step,
                          win.width(), take, t);
            else
                relaxRows(g.data() + first, resp + first, nx, rows, n, currG,
                          floatPenalty.data() + step, win.width(), take, t);
            for (int r = 0; r < rows; ++r)
                for (unsigned bits = take[r]; bits; bits &= bits - 1) {
                    const int i = __builtin_ctz(bits);
                    reach(static_cast<std::uint32_t>(first + size_t(r) * nx + i),
                          t[r * rowLanes + i], hz, win.code(cy - yb - r, cx - c0 - i));
                }
        }
    }
}

HOGCompute::VecPoint AstarSearch::backtrack(std::uint32_t best) const
{
    HOGCompute::VecPoint path(nz, cv::Point(0, 0));
    std::uint32_t n = best;
    for (int z = nz - 1; z >= 0; --z) {
        ZEVRA_TRACE();
        const Voxel at = locate(n);
        path[z] = cv::Point(at.x, at.y);
        if (z > 0) {
            const cv::Point p = path[z] + win.step(parentStep(n));
            n = static_cast<std::uint32_t>((z - 1) * nperslice + size_t(p.y) * nx + p.x);
        }
    }
    return path;
}

int AstarSearch::parentStep(std::uint32_t n) const
{
    if (parentBytes == 1)
        return parent[n];
    return parent[2 * size_t(n)] | parent[2 * size_t(n) + 1] << 8;
}

} // namespace zevra
