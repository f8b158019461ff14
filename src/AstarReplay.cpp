#include "AstarReplay.h"

#include "CpuFeatures.h"
#include "PenaltySum.h"
#include "VolumeAllocator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace zevra {

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

// The cost of a node reached from a parent of cost g, the search's own
// arithmetic: the response subtracted in float, the penalty added in its
// type, the sum rounded to float.
template <typename Pen> float through(Pen pen, float g, float s)
{
    return static_cast<float>(pen + static_cast<Pen>(g - s));
}

// best[x] := the smaller of best[x] and the cost through the parent of cost
// par[x] with penalty `pen` and step code `code`, for a row of n nodes of
// responses s; from[x] := the code of the first parent that gives best[x],
// tie[x] := whether another gives it too. Parents of infinite cost give
// infinite costs. Inlined into one clone per instruction set and penalty
// type below.
template <typename Pen>
__attribute__((always_inline)) inline void
cheaperThroughRow(const float* __restrict par, const float* __restrict s, Pen pen, int code, int n,
                  float* __restrict best, int* __restrict from, int* __restrict tie)
{
    for (int x = 0; x < n; ++x) {
        const float t = through(pen, par[x], s[x]);
        const bool lt = t < best[x], eq = t == best[x];
        best[x] = lt ? t : best[x];
        from[x] = lt ? code : from[x];
        tie[x] = lt ? 0 : (tie[x] | eq);
    }
}

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
cheaperThrough(const float* par, const float* s, double pen, int code, int n, float* best,
               int* from, int* tie)
{
    cheaperThroughRow(par, s, pen, code, n, best, from, tie);
}

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
cheaperThrough(const float* par, const float* s, float pen, int code, int n, float* best, int* from,
               int* tie)
{
    cheaperThroughRow(par, s, pen, code, n, best, from, tie);
}

// The plain form of AstarReplay::cheapest, one parent offset at a time.
template <typename Pen>
void cheapestPlain(const float* parents, size_t stride, int rows, int span, const float* s, int n,
                   const Pen* pen, int firstCode, int codeStride, float* best, int* from, int* tie)
{
    std::fill(best, best + n, inf);
    std::fill(from, from + n, -1);
    std::fill(tie, tie + n, 0);
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < span; ++k) {
            const int code = firstCode + r * codeStride + k;
            cheaperThrough(parents + r * stride + k, s, pen[code - firstCode], code, n, best, from,
                           tie);
        }
}

#if defined(__x86_64__)
// The lanes of a block of K vectors of 16 from x0 on that lie below n.
template <int K>
__attribute__((target("avx512f"), always_inline)) inline void lanesOf(int n, int x0,
                                                                      __mmask16* lanes)
{
#pragma GCC unroll 4
    for (int j = 0; j < K; ++j) {
        const int left = n - x0 - 16 * j;
        lanes[j] = static_cast<__mmask16>(left >= 16 ? 0xFFFFu : left <= 0 ? 0u : (1u << left) - 1);
    }
}

// a < b ? a : b, as std::min(b, a) is.
__attribute__((target("avx512f"), always_inline)) inline __m512 lesser(__m512 a, __m512 b)
{
    return _mm512_mask_mov_ps(b, _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ), a);
}

__attribute__((target("avx512f"), always_inline)) inline __m512 plusPenalty(double pen, __m512 diff)
{
    const __m512d p = _mm512_set1_pd(pen);
    return addPenalty(p, p, diff);
}

__attribute__((target("avx512f"), always_inline)) inline __m512 plusPenalty(float pen, __m512 diff)
{
    return _mm512_add_ps(_mm512_set1_ps(pen), diff);
}

// The same on K vectors of 16 children at a time, their best costs, steps
// and ties held in registers across all the parents; the K chains of
// comparisons are independent, so that they overlap.
template <int K, typename Pen>
__attribute__((target("avx512f"), always_inline)) inline void
cheapestBlock(const float* parents, size_t stride, int rows, int span, const float* s, int n,
              int x0, const Pen* pen, int firstCode, int codeStride, float* best, int* from,
              int* tie)
{
    __mmask16 lanes[K];
    lanesOf<K>(n, x0, lanes);
    __m512 sv[K], b[K];
    __m512i f[K];
    __mmask16 t[K];
#pragma GCC unroll 4
    for (int j = 0; j < K; ++j) {
        sv[j] = _mm512_maskz_loadu_ps(lanes[j], s + x0 + 16 * j);
        b[j] = _mm512_set1_ps(inf);
        f[j] = _mm512_set1_epi32(-1);
        t[j] = 0;
    }
    for (int r = 0; r < rows; ++r) {
        const float* row = parents + r * stride + x0;
        const Pen* pr = pen + r * codeStride;
        const int code0 = firstCode + r * codeStride;
        for (int k = 0; k < span; ++k) {
            const __m512i code = _mm512_set1_epi32(code0 + k);
#pragma GCC unroll 4
            for (int j = 0; j < K; ++j) {
                const __m512 c = plusPenalty(
                    pr[k], _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes[j], row + 16 * j + k), sv[j]));
                const __mmask16 lt = _mm512_cmp_ps_mask(c, b[j], _CMP_LT_OQ);
                const __mmask16 eq = _mm512_cmp_ps_mask(c, b[j], _CMP_EQ_OQ);
                b[j] = _mm512_mask_mov_ps(b[j], lt, c);
                f[j] = _mm512_mask_mov_epi32(f[j], lt, code);
                t[j] = static_cast<__mmask16>((t[j] | eq) & ~lt);
            }
        }
    }
#pragma GCC unroll 4
    for (int j = 0; j < K; ++j) {
        float* bj = best + x0 + 16 * j;
        _mm512_mask_storeu_ps(bj, lanes[j], b[j]);
        _mm512_mask_storeu_epi32(from + x0 + 16 * j, lanes[j], f[j]);
        _mm512_mask_storeu_epi32(tie + x0 + 16 * j, lanes[j],
                                 _mm512_maskz_mov_epi32(t[j], _mm512_set1_epi32(1)));
    }
}

template <typename Pen>
__attribute__((target("avx512f"))) void
cheapest16(const float* parents, size_t stride, int rows, int span, const float* s, int n,
           const Pen* pen, int firstCode, int codeStride, float* best, int* from, int* tie)
{
    int x0 = 0;
    for (; n - x0 > 32; x0 += 64)
        cheapestBlock<4>(parents, stride, rows, span, s, n, x0, pen, firstCode, codeStride, best,
                         from, tie);
    for (; x0 < n; x0 += 16)
        cheapestBlock<1>(parents, stride, rows, span, s, n, x0, pen, firstCode, codeStride, best,
                         from, tie);
}
#endif

template <typename Pen>
void cheapestOf(const float* parents, size_t stride, int rows, int span, const float* s, int n,
                const Pen* pen, int firstCode, int codeStride, float* best, int* from, int* tie,
                bool vector)
{
#if defined(__x86_64__)
    if (vector && hasAvx512f()) {
        cheapest16(parents, stride, rows, span, s, n, pen, firstCode, codeStride, best, from, tie);
        return;
    }
#endif
    (void)vector;
    cheapestPlain(parents, stride, rows, span, s, n, pen, firstCode, codeStride, best, from, tie);
}

// least[x], next[x] := the least and the next least of row[x + k] +
// offPen[k] over the offsets k; at[x] := the first k that gives the least.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
leastTwoAlongPlain(const float* __restrict row, const float* __restrict offPen, int span, int n,
                   float* __restrict least, float* __restrict next, int* __restrict at)
{
    std::fill(least, least + n, inf);
    std::fill(next, next + n, inf);
    std::fill(at, at + n, 0);
    for (int k = 0; k < span; ++k) {
        const float* r = row + k;
        const float pk = offPen[k];
        for (int x = 0; x < n; ++x) {
            const float t = r[x] + pk;
            const bool lt = t < least[x];
            next[x] = lt ? least[x] : std::min(next[x], t);
            least[x] = lt ? t : least[x];
            at[x] = lt ? k : at[x];
        }
    }
}

// The same across `rows` rows of such pairs (`stride` apart), each with
// rowPen[r] added: c1, c2 := the least and the next least, row[x] := the
// first row of the least and off[x] its offset there.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
leastTwoAcrossPlain(const float* __restrict least, const float* __restrict next,
                    const int* __restrict at, size_t stride, int rows,
                    const float* __restrict rowPen, int n, float* __restrict c1,
                    float* __restrict c2, int* __restrict row, int* __restrict off)
{
    std::fill(c1, c1 + n, inf);
    std::fill(c2, c2 + n, inf);
    std::fill(row, row + n, 0);
    std::fill(off, off + n, 0);
    for (int r = 0; r < rows; ++r) {
        const float* l = least + r * stride;
        const float* nx = next + r * stride;
        const int* a = at + r * stride;
        const float pr = rowPen[r];
        for (int x = 0; x < n; ++x) {
            const float n1 = l[x] + pr, n2 = nx[x] + pr;
            const bool lt = n1 < c1[x];
            c2[x] = lt ? std::min(c1[x], n2) : std::min(c2[x], n1);
            c1[x] = lt ? n1 : c1[x];
            row[x] = lt ? r : row[x];
            off[x] = lt ? a[x] : off[x];
        }
    }
}

#if defined(__x86_64__)
// leastTwoAlongPlain on K vectors of 16 places from x0 on, held in
// registers across the offsets.
template <int K>
__attribute__((target("avx512f"), always_inline)) inline void
leastTwoAlongBlock(const float* row, const float* offPen, int span, int n, int x0, float* least,
                   float* next, int* at)
{
    __mmask16 lanes[K];
    lanesOf<K>(n, x0, lanes);
    __m512 l[K], nx[K];
    __m512i a[K];
#pragma GCC unroll 4
    for (int j = 0; j < K; ++j) {
        l[j] = nx[j] = _mm512_set1_ps(inf);
        a[j] = _mm512_setzero_si512();
    }
    for (int k = 0; k < span; ++k) {
        const __m512 pk = _mm512_set1_ps(offPen[k]);
        const __m512i kv = _mm512_set1_epi32(k);
#pragma GCC unroll 4
        for (int j = 0; j < K; ++j) {
            const __m512 t =
                _mm512_add_ps(_mm512_maskz_loadu_ps(lanes[j], row + x0 + 16 * j + k), pk);
            const __mmask16 lt = _mm512_cmp_ps_mask(t, l[j], _CMP_LT_OQ);
            nx[j] = _mm512_mask_mov_ps(lesser(t, nx[j]), lt, l[j]);
            l[j] = _mm512_mask_mov_ps(l[j], lt, t);
            a[j] = _mm512_mask_mov_epi32(a[j], lt, kv);
        }
    }
#pragma GCC unroll 4
    for (int j = 0; j < K; ++j) {
        _mm512_mask_storeu_ps(least + x0 + 16 * j, lanes[j], l[j]);
        _mm512_mask_storeu_ps(next + x0 + 16 * j, lanes[j], nx[j]);
        _mm512_mask_storeu_epi32(at + x0 + 16 * j, lanes[j], a[j]);
    }
}

__attribute__((target("avx512f"))) void leastTwoAlong16(const float* row, const float* offPen,
                                                        int span, int n, float* least, float* next,
                                                        int* at)
{
    int x0 = 0;
    for (; n - x0 > 32; x0 += 64)
        leastTwoAlongBlock<4>(row, offPen, span, n, x0, least, next, at);
    for (; x0 < n; x0 += 16)
        leastTwoAlongBlock<1>(row, offPen, span, n, x0, least, next, at);
}

// leastTwoAcrossPlain on K vectors of 16 places from x0 on.
template <int K>
__attribute__((target("avx512f"), always_inline)) inline void
leastTwoAcrossBlock(const float* least, const float* next, const int* at, size_t stride, int rows,
                    const float* rowPen, int n, int x0, float* c1, float* c2, int* row, int* off)
{
    __mmask16 lanes[K];
    lanesOf<K>(n, x0, lanes);
    __m512 b1[K], b2[K];
    __m512i rw[K], of[K];
#pragma GCC unroll 4
    for (int j = 0; j < K; ++j) {
        b1[j] = b2[j] = _mm512_set1_ps(inf);
        rw[j] = of[j] = _mm512_setzero_si512();
    }
    for (int r = 0; r < rows; ++r) {
        const __m512 pr = _mm512_set1_ps(rowPen[r]);
        const __m512i rv = _mm512_set1_epi32(r);
        const size_t at0 = r * stride + x0;
#pragma GCC unroll 4
        for (int j = 0; j < K; ++j) {
            const __m512 n1 =
                _mm512_add_ps(_mm512_maskz_loadu_ps(lanes[j], least + at0 + 16 * j), pr);
            const __m512 n2 =
                _mm512_add_ps(_mm512_maskz_loadu_ps(lanes[j], next + at0 + 16 * j), pr);
            const __mmask16 lt = _mm512_cmp_ps_mask(n1, b1[j], _CMP_LT_OQ);
            b2[j] = _mm512_mask_mov_ps(lesser(n1, b2[j]), lt, lesser(n2, b1[j]));
            b1[j] = _mm512_mask_mov_ps(b1[j], lt, n1);
            rw[j] = _mm512_mask_mov_epi32(rw[j], lt, rv);
            of[j] = _mm512_mask_mov_epi32(of[j], lt,
                                          _mm512_maskz_loadu_epi32(lanes[j], at + at0 + 16 * j));
        }
    }
#pragma GCC unroll 4
    for (int j = 0; j < K; ++j) {
        _mm512_mask_storeu_ps(c1 + x0 + 16 * j, lanes[j], b1[j]);
        _mm512_mask_storeu_ps(c2 + x0 + 16 * j, lanes[j], b2[j]);
        _mm512_mask_storeu_epi32(row + x0 + 16 * j, lanes[j], rw[j]);
        _mm512_mask_storeu_epi32(off + x0 + 16 * j, lanes[j], of[j]);
    }
}

__attribute__((target("avx512f"))) void leastTwoAcross16(const float* least, const float* next,
                                                         const int* at, size_t stride, int rows,
                                                         const float* rowPen, int n, float* c1,
                                                         float* c2, int* row, int* off)
{
    int x0 = 0;
    for (; n - x0 > 32; x0 += 64)
        leastTwoAcrossBlock<4>(least, next, at, stride, rows, rowPen, n, x0, c1, c2, row, off);
    for (; x0 < n; x0 += 16)
        leastTwoAcrossBlock<1>(least, next, at, stride, rows, rowPen, n, x0, c1, c2, row, off);
}
#endif

void leastTwoAlong(const float* row, const float* offPen, int span, int n, float* least,
                   float* next, int* at, bool vector)
{
#if defined(__x86_64__)
    if (vector && hasAvx512f()) {
        leastTwoAlong16(row, offPen, span, n, least, next, at);
        return;
    }
#endif
    (void)vector;
    leastTwoAlongPlain(row, offPen, span, n, least, next, at);
}

void leastTwoAcross(const float* least, const float* next, const int* at, size_t stride, int rows,
                    const float* rowPen, int n, float* c1, float* c2, int* row, int* off,
                    bool vector)
{
#if defined(__x86_64__)
    if (vector && hasAvx512f()) {
        leastTwoAcross16(least, next, at, stride, rows, rowPen, n, c1, c2, row, off);
        return;
    }
#endif
    (void)vector;
    leastTwoAcrossPlain(least, next, at, stride, rows, rowPen, n, c1, c2, row, off);
}

#if defined(__x86_64__)
// (float)(pen[code] + (Pen)diff) in the lanes of `lanes`, the search's
// arithmetic.
__attribute__((target("avx512f"), always_inline)) inline __m512
throughCodes(const float* pen, __m512i code, __mmask16 lanes, __m512 diff)
{
    return _mm512_add_ps(_mm512_mask_i32gather_ps(_mm512_setzero_ps(), lanes, code, pen, 4), diff);
}

__attribute__((target("avx512f"), always_inline)) inline __m512
throughCodes(const double* pen, __m512i code, __mmask16 lanes, __m512 diff)
{
    const __m512d lo =
        _mm512_mask_i32gather_pd(_mm512_setzero_pd(), static_cast<__mmask8>(lanes),
                                 _mm512_maskz_extracti64x4_epi64(0xFF, code, 0), pen, 8);
    const __m512d hi =
        _mm512_mask_i32gather_pd(_mm512_setzero_pd(), static_cast<__mmask8>(lanes >> 8),
                                 _mm512_maskz_extracti64x4_epi64(0xFF, code, 1), pen, 8);
    return addPenalty(lo, hi, diff);
}

// The resolution of cheapestSplitOf below for the 16 children from x0 on:
// returns the lanes whose least is not clear, to be costed over every
// parent.
template <typename Pen>
__attribute__((target("avx512f"))) __mmask16
resolve16(const float* parents, size_t stride, const float* s, int n, int x0, const Pen* pen,
          int firstCode, int codeStride, float largest, const float* next, float* best, int* from,
          int* tie)
{
    __mmask16 lanes;
    lanesOf<1>(n, x0, &lanes);
    const __m512 a1 = _mm512_maskz_loadu_ps(lanes, best + x0);
    const __m512 a2 = _mm512_maskz_loadu_ps(lanes, next + x0);
    const __m512 sv = _mm512_maskz_loadu_ps(lanes, s + x0);
    const __mmask16 unreached = _mm512_mask_cmp_ps_mask(lanes, a1, _mm512_set1_ps(inf), _CMP_EQ_OQ);
    const __m512 room = _mm512_add_ps(
        _mm512_mul_ps(_mm512_set1_ps(0x1p-19f),
                      _mm512_add_ps(_mm512_add_ps(_mm512_abs_ps(a1), _mm512_abs_ps(sv)),
                                    _mm512_set1_ps(largest))),
        _mm512_set1_ps(1e-36f));
    const __mmask16 clear = static_cast<__mmask16>(
        _mm512_mask_cmp_ps_mask(lanes, _mm512_sub_ps(a2, a1), room, _CMP_GT_OQ) & ~unreached);
    const __m512i r = _mm512_maskz_loadu_epi32(lanes, from + x0);
    const __m512i k = _mm512_maskz_loadu_epi32(lanes, tie + x0);
    const __m512i code = _mm512_add_epi32(_mm512_mullo_epi32(r, _mm512_set1_epi32(codeStride)), k);
    const __m512i place = _mm512_add_epi32(
        _mm512_add_epi32(_mm512_mullo_epi32(r, _mm512_set1_epi32(static_cast<int>(stride))), k),
        _mm512_add_epi32(_mm512_set1_epi32(x0),
                         _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)));
    const __m512 g = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), clear, place, parents, 4);
    _mm512_mask_storeu_ps(best + x0, clear, throughCodes(pen, code, clear, _mm512_sub_ps(g, sv)));
    _mm512_mask_storeu_epi32(from + x0, clear,
                             _mm512_add_epi32(code, _mm512_set1_epi32(firstCode)));
    _mm512_mask_storeu_epi32(tie + x0, clear, _mm512_setzero_si512());
    _mm512_mask_storeu_epi32(from + x0, unreached, _mm512_set1_epi32(-1));
    _mm512_mask_storeu_epi32(tie + x0, unreached, _mm512_set1_epi32(1));
    return static_cast<__mmask16>(lanes & ~clear & ~unreached);
}
#endif

// AstarReplay::cheapestSplit. The float sums of leastTwoAlong and
// leastTwoAcross differ from the exact g + penalty by at most
// 2^-24 (2 |g| + 5 |penalty|) (two additions and the parts rounded to
// float), and the search's cost through a parent,
// (float)(penalty + (Pen)(g - s)), differs from g + penalty - s by at most
// 2^-24 (2 |g| + 2 |s| + |penalty|), both within a hair of double's
// rounding. So a parent whose sum is below every other's by more than
// 2^-19 (|least| + |s| + largest) gives a cost below every other's in the
// search's arithmetic too.
template <typename Pen>
void cheapestSplitOf(const AstarReplay::Along& along, int firstRow, const float* parents,
                     size_t stride, int rows, int span, const float* s, int n, const Pen* pen,
                     int firstCode, int codeStride, const float* rowPen, float largest, float* best,
                     int* from, int* tie, bool vector)
{
    thread_local std::vector<float> next;
    next.resize(n);
    const size_t first = size_t(firstRow) * along.n;
    leastTwoAcross(along.least.data() + first, along.next.data() + first, along.at.data() + first,
                   along.n, rows, rowPen, n, best, next.data(), from, tie, vector);
#if defined(__x86_64__)
    if (vector && hasAvx512f()) {
        for (int x0 = 0; x0 < n; x0 += 16)
            for (unsigned m = resolve16(parents, stride, s, n, x0, pen, firstCode, codeStride,
                                        largest, next.data(), best, from, tie);
                 m != 0; m &= m - 1) {
                const int x = x0 + __builtin_ctz(m);
                cheapestOf(parents + x, stride, rows, span, s + x, 1, pen, firstCode, codeStride,
                           best + x, from + x, tie + x, vector);
            }
        return;
    }
#endif
    for (int x = 0; x < n; ++x) {
        const float a1 = best[x];
        if (a1 == inf) {
            // Every parent at +infinity.
            from[x] = -1;
            tie[x] = 1;
            continue;
        }
        const float room = 0x1p-19f * (std::fabs(a1) + std::fabs(s[x]) + largest) + 1e-36f;
        if (next[x] - a1 > room) {
            const int r = from[x], k = tie[x];
            const int code = r * codeStride + k;
            best[x] = through(pen[code], parents[r * stride + x + k], s[x]);
            from[x] = firstCode + code;
            tie[x] = 0;
        } else {
            cheapestOf(parents + x, stride, rows, span, s + x, 1, pen, firstCode, codeStride,
                       best + x, from + x, tie + x, vector);
        }
    }
}

// a[x] := the least of t[x + d] over d in 0..span-1, for n places.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
leastAlong(const std::uint32_t* __restrict t, int span, int n, std::uint32_t* __restrict a)
{
    std::fill(a, a + n, UINT32_MAX);
    for (int d = 0; d < span; ++d)
        for (int x = 0; x < n; ++x)
            a[x] = std::min(a[x], t[x + d]);
}

// first[x] := the lesser of first[x] and a[x], for n places.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
leastInto(const std::uint32_t* __restrict a, int n, std::uint32_t* __restrict first)
{
    for (int x = 0; x < n; ++x)
        first[x] = std::min(first[x], a[x]);
}

// t[x] := the strongest of the 2 x 2 pixels (2x, 2x + 1) of rows r0 and r1,
// for the n / 2 whole blocks of a row of n pixels.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
blockMax(const float* __restrict r0, const float* __restrict r1, int n, float* __restrict t)
{
    for (int x = 0; x < n / 2; ++x)
        t[x] = std::max(std::max(r0[2 * x], r0[2 * x + 1]), std::max(r1[2 * x], r1[2 * x + 1]));
}

// least[x] := the least of row[x + k] + pen[k] over k in 0..span-1, at[x]
// := the first k that gives it, for n places.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
leastAlongRow(const float* __restrict row, const float* __restrict pen, int span, int n,
              float* __restrict least, int* __restrict at)
{
    std::fill(least, least + n, inf);
    std::fill(at, at + n, 0);
    for (int k = 0; k < span; ++k)
        for (int x = 0; x < n; ++x) {
            const float t = row[x + k] + pen[k];
            const bool take = t < least[x];
            least[x] = take ? t : least[x];
            at[x] = take ? k : at[x];
        }
}

// best[x], from[x] := the smaller of best[x] and least[x] + pen, with
// from[x] := code + at[x] where least[x] + pen is smaller.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
cheaperRow(const float* __restrict least, const int* __restrict at, float pen, int code, int n,
           float* __restrict best, int* __restrict from)
{
    for (int x = 0; x < n; ++x) {
        const float t = least[x] + pen;
        const bool take = t < best[x];
        best[x] = take ? t : best[x];
        from[x] = take ? code + at[x] : from[x];
    }
}

// A candidate's state: once it is taken off, takenMark above its removal
// number (below 2^30); before, marks: two or more parents give it its least
// cost (tiedMark); it is entered only where a parent waits for it
// (lateMark); children wait for it (parentMark); it was entered by a parent
// that it waited for (enteredMark); and in the low bits (stepBits) the step
// to its parent, a copy of the one kept for the path, at hand where the
// state is read anyway.
constexpr std::uint32_t takenMark = 0x80000000u, tiedMark = 0x40000000u, lateMark = 0x20000000u,
                        parentMark = 0x10000000u, enteredMark = 0x08000000u, stepBits = 0xFFFFu;
// No node, no removal.
constexpr std::uint32_t none = UINT32_MAX;

// The step code of node c, kept in `codeBytes` bytes per node.
int codeAt(const std::uint8_t* step, int codeBytes, size_t c)
{
    int code = step[codeBytes * c];
    if (codeBytes > 1)
        code |= step[codeBytes * c + 1] << 8;
    return code;
}

// The bits of a float ordered as the floats are (both zeros alike).
std::uint32_t orderBits(float f)
{
    const float unsignedZero = f + 0.f;
    std::uint32_t b;
    std::memcpy(&b, &unsignedZero, sizeof b);
    return b ^ ((b >> 31) ? 0xFFFFFFFFu : 0x80000000u);
}

// The float of order bits `b`.
float keyOf(std::uint32_t b)
{
    const std::uint32_t bits = b >> 31 ? b ^ 0x80000000u : ~b;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The replay's large arrays, kept from one replay to the next in the
// process. The system maps fresh memory page by page on first use, which on
// some machines (virtual ones above all) costs more than the replay's own
// work; a pipeline that finds many centerlines pays it once, for its largest
// volume. One set is kept: a replay takes it when no other replay holds it,
// else makes its own, and leaves it (or its own) for the next.
class ReplayMemory {
public:
    enum Slot { costs, steps, candidates, states, sorting, slots };

    // Room for `count` values of T in `slot`, their values undefined; what
    // the slot held before is gone. Fresh pages are mapped ahead unless
    // `mapAhead` is false (for rooms of which a part is used).
    template <typename T> T* room(Slot slot, size_t count, bool mapAhead = true)
    {
        Array& a = arrays[slot];
        const size_t bytes = std::max<size_t>(1, count * sizeof(T));
        if (a.bytes < bytes) {
            a.data.reset();
            a.bytes = 0;
            a.data = VolumeAllocator::bytes(bytes, mapAhead);
            if (!a.data)
                throw std::bad_alloc();
            a.bytes = bytes;
        }
        return reinterpret_cast<T*>(a.data.get());
    }

    // The kept set, or a new one if another replay holds it.
    static std::unique_ptr<ReplayMemory> take()
    {
        {
            const std::lock_guard<std::mutex> lock(keptLock());
            if (kept())
                return std::move(kept());
        }
        return std::make_unique<ReplayMemory>();
    }

    // Keeps `m` for the next replay, unless a set is kept already.
    static void leave(std::unique_ptr<ReplayMemory> m)
    {
        const std::lock_guard<std::mutex> lock(keptLock());
        if (!kept())
            kept() = std::move(m);
    }

    // The bytes of the kept set's arrays.
    static size_t keptBytes()
    {
        const std::lock_guard<std::mutex> lock(keptLock());
        size_t bytes = 0;
        if (kept())
            for (const Array& a : kept()->arrays)
                bytes += a.bytes;
        return bytes;
    }

private:
    struct Array {
        VolumeAllocator::Bytes data;
        size_t bytes = 0;
    };
    Array arrays[slots];

    static std::mutex& keptLock()
    {
        static std::mutex m;
        return m;
    }
    static std::unique_ptr<ReplayMemory>& kept()
    {
        static std::unique_ptr<ReplayMemory> m;
        return m;
    }
};

} // namespace

// Up to 22 bits in which the keys differ: one pass by the upper bits into
// `tmp`, then each bucket by the lower 11 bits back into `v`, in cache.
// Beyond: a radix sort in four passes of up to 8 bits, so that the result
// ends in `v`.
void AstarReplay::sortByKey(std::uint64_t* v, std::uint64_t* tmp, size_t count)
{
    std::uint32_t lo = UINT32_MAX, hi = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::uint32_t k = static_cast<std::uint32_t>(v[i] >> 32);
        lo = std::min(lo, k);
        hi = std::max(hi, k);
    }
    int span = 0;
    while (span < 32 && (std::uint64_t(hi) - lo) >> span != 0)
        ++span;
    const auto offset = [lo](std::uint64_t e) { return static_cast<std::uint32_t>(e >> 32) - lo; };
    // Counts of the digits (k >> shift) & mask of keys k, as starts: c[d]
    // := the entries of digits below d.
    const auto starts = [&](const std::uint64_t* from, size_t n, int shift, std::uint32_t mask,
                            std::vector<size_t>& c) {
        c.assign(size_t(mask) + 2, 0);
        for (size_t i = 0; i < n; ++i)
            ++c[((offset(from[i]) >> shift) & mask) + 1];
        for (size_t i = 1; i < c.size(); ++i)
            c[i] += c[i - 1];
    };
    constexpr int bits = 11;
    std::vector<size_t> c, within;
    if (span <= 2 * bits) {
        const int low = std::min(span, bits), high = span - low;
        const std::uint32_t lowMask = (1u << low) - 1;
        starts(v, count, low, (1u << high) - 1, c);
        std::vector<size_t> at(c.begin(), c.end() - 1);
        for (size_t i = 0; i < count; ++i)
            tmp[at[offset(v[i]) >> low]++] = v[i];
        for (size_t b = 0; b + 1 < c.size(); ++b) {
            const size_t first = c[b], n = c[b + 1] - first;
            starts(tmp + first, n, 0, lowMask, within);
            for (size_t i = first; i < first + n; ++i)
                v[first + within[offset(tmp[i]) & lowMask]++] = tmp[i];
        }
        return;
    }
    const int passes = 4, digit = (span + passes - 1) / passes;
    const std::uint32_t mask = (1u << digit) - 1;
    for (int pass = 0; pass < passes; ++pass) {
        starts(v, count, digit * pass, mask, c);
        for (size_t i = 0; i < count; ++i)
            tmp[c[(offset(v[i]) >> (digit * pass)) & mask]++] = v[i];
        std::swap(v, tmp);
    }
}

// Rows y0..y1 and columns x0..x1 of a slice; empty when y0 > y1.
struct AstarReplay::Box {
    int y0, y1, x0, x1;
    bool empty() const { return y0 > y1; }
    bool contains(int y, int x) const { return y >= y0 && y <= y1 && x >= x0 && x <= x1; }
};

AstarReplay::AstarReplay(const float* resp, int nz, int ny, int nx, const StepWindow& win,
                         const std::vector<float>& h, double largestResponse,
                         const std::vector<double>& penalty, const std::vector<float>& floatPenalty)
    : resp(resp), nz(nz), ny(ny), nx(nx), nperslice(size_t(ny) * nx), win(win), h(h),
      largestResponse(largestResponse), penalty(penalty), floatPenalty(floatPenalty),
      grid(nperslice, nx)
{
    CV_Assert(nz >= 2 && ny >= 1 && nx >= 1);
    CV_Assert(static_cast<double>(nz) * static_cast<double>(nperslice) < 4294967296.0);
}

void AstarReplay::cheapest(const float* parents, size_t stride, int rows, int span, const float* s,
                           int n, const double* pen, int firstCode, int codeStride, float* best,
                           int* from, int* tie, bool vector)
{
    cheapestOf(parents, stride, rows, span, s, n, pen, firstCode, codeStride, best, from, tie,
               vector);
}

void AstarReplay::cheapest(const float* parents, size_t stride, int rows, int span, const float* s,
                           int n, const float* pen, int firstCode, int codeStride, float* best,
                           int* from, int* tie, bool vector)
{
    cheapestOf(parents, stride, rows, span, s, n, pen, firstCode, codeStride, best, from, tie,
               vector);
}

void AstarReplay::alongRows(const float* parents, size_t stride, int rows, int span, int n,
                            const float* offPen, Along& along, bool vector)
{
    along.n = n;
    along.least.resize(size_t(rows) * n);
    along.next.resize(along.least.size());
    along.at.resize(along.least.size());
    for (int r = 0; r < rows; ++r)
        leastTwoAlong(parents + r * stride, offPen, span, n, along.least.data() + size_t(r) * n,
                      along.next.data() + size_t(r) * n, along.at.data() + size_t(r) * n, vector);
}

void AstarReplay::cheapestSplit(const Along& along, int firstRow, const float* parents,
                                size_t stride, int rows, int span, const float* s, int n,
                                const double* pen, int firstCode, int codeStride,
                                const float* rowPen, float largest, float* best, int* from,
                                int* tie, bool vector)
{
    cheapestSplitOf(along, firstRow, parents, stride, rows, span, s, n, pen, firstCode, codeStride,
                    rowPen, largest, best, from, tie, vector);
}

void AstarReplay::cheapestSplit(const Along& along, int firstRow, const float* parents,
                                size_t stride, int rows, int span, const float* s, int n,
                                const float* pen, int firstCode, int codeStride,
                                const float* rowPen, float largest, float* best, int* from,
                                int* tie, bool vector)
{
    cheapestSplitOf(along, firstRow, parents, stride, rows, span, s, n, pen, firstCode, codeStride,
                    rowPen, largest, best, from, tie, vector);
}

float AstarReplay::pathBound() const
{
    // Blocks of 2 x 2 pixels; block steps of k pixels are steps of at most
    // 2 k + 1 pixels between the blocks' pixels.
    const int cy = (ny + 1) / 2, cx = (nx + 1) / 2;
    const int kr = (win.rows - 1) / 2, kc = (win.cols - 1) / 2, kw = 2 * kc + 1;
    const size_t nc = size_t(cy) * cx;
    // The best path over the blocks, each block scored by its strongest
    // pixel, with the steps to each block's predecessor.
    std::vector<std::uint16_t> step(nc * nz);
    const int pw = cx + 2 * kc;
    std::vector<float> prev(size_t(cy) * pw, inf), cur(prev.size(), inf), top(nc), best(cx);
    std::vector<int> from(cx);
    const float lambda = static_cast<float>(penalty[win.code(0, 1)]);
    // The best block of each block's row of steps in the slice before, per
    // row of blocks: penalties split into a part per row and one per column
    // step. Any path of blocks will do, its cost only guides the corridor.
    std::vector<float> offPen(kw), along(nc);
    std::vector<int> at(nc);
    for (int d = -kc; d <= kc; ++d)
        offPen[d + kc] = 4.f * static_cast<float>(d * d) * lambda;
    for (int z = 0; z < nz; ++z) {
        const float* s = resp + z * nperslice;
        for (int y = 0; y < ny; y += 2) {
            const float* r0 = s + size_t(y) * nx;
            const float* r1 = y + 1 < ny ? r0 + nx : r0;
            float* t = top.data() + size_t(y / 2) * cx;
            blockMax(r0, r1, nx, t);
            if (nx % 2 != 0)
                t[cx - 1] = std::max(r0[nx - 1], r1[nx - 1]);
        }
        if (z > 0)
            for (int i = 0; i < cy; ++i)
                leastAlongRow(prev.data() + size_t(i) * pw, offPen.data(), kw, cx,
                              along.data() + size_t(i) * cx, at.data() + size_t(i) * cx);
        for (int by = 0; by < cy; ++by) {
            float* row = cur.data() + size_t(by) * pw + kc;
            const float* t = top.data() + size_t(by) * cx;
            if (z == 0) {
                for (int bx = 0; bx < cx; ++bx)
                    row[bx] = -t[bx];
                continue;
            }
            std::fill(best.begin(), best.end(), inf);
            std::fill(from.begin(), from.end(), kr * kw + kc);
            for (int i = std::max(0, by - kr); i <= std::min(cy - 1, by + kr); ++i) {
                const int dy = i - by;
                cheaperRow(along.data() + size_t(i) * cx, at.data() + size_t(i) * cx,
                           4.f * static_cast<float>(dy * dy) * lambda, (dy + kr) * kw, cx,
                           best.data(), from.data());
            }
            std::uint16_t* sz = step.data() + z * nc + size_t(by) * cx;
            for (int bx = 0; bx < cx; ++bx) {
                row[bx] = best[bx] - t[bx];
                sz[bx] = static_cast<std::uint16_t>(from[bx]);
            }
        }
        std::swap(prev, cur);
    }
    int by = 0, bx = 0;
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < cx; ++x)
            if (prev[size_t(y) * pw + kc + x] < prev[size_t(by) * pw + kc + bx])
                by = y, bx = x;
    // A corridor of pixels around the blocks' path, slice by slice.
    const int margin = 2 * std::max(win.rows, win.cols);
    std::vector<Box> corridor(nz);
    for (int z = nz - 1; z >= 0; --z) {
        corridor[z] = {std::max(0, 2 * by - margin), std::min(ny - 1, 2 * by + 1 + margin),
                       std::max(0, 2 * bx - margin), std::min(nx - 1, 2 * bx + 1 + margin)};
        if (z > 0) {
            const int code = step[z * nc + size_t(by) * cx + bx];
            by += code / kw - kr;
            bx += code % kw - kc;
        }
    }
    // The cheapest path within the corridor, costed as the search costs
    // paths: it holds the pixels of the blocks' path, each step at most
    // 2 k + 1 pixels, and so it exists.
    const int wr = win.rows, wc = win.cols;
    std::vector<float> last, costs, parents;
    std::vector<int> ignoredFrom;
    std::vector<int> ignoredTie;
    for (int z = 0; z < nz; ++z) {
        const Box& b = corridor[z];
        const int w = b.x1 - b.x0 + 1, hgt = b.y1 - b.y0 + 1;
        const float* s = resp + z * nperslice;
        costs.assign(size_t(hgt) * w, inf);
        if (z == 0) {
            for (int y = b.y0; y <= b.y1; ++y)
                for (int x = b.x0; x <= b.x1; ++x)
                    costs[size_t(y - b.y0) * w + x - b.x0] = -s[size_t(y) * nx + x];
        } else {
            // The slice before on rows of this slice's columns, with the
            // window's columns on each side; +infinity outside its corridor.
            const Box& bp = corridor[z - 1];
            const int pw2 = w + 2 * wc, wp = bp.x1 - bp.x0 + 1;
            parents.assign(size_t(bp.y1 - bp.y0 + 1) * pw2, inf);
            for (int y = bp.y0; y <= bp.y1; ++y)
                for (int x = std::max(bp.x0, b.x0 - wc); x <= std::min(bp.x1, b.x1 + wc); ++x)
                    parents[size_t(y - bp.y0) * pw2 + x - b.x0 + wc] =
                        last[size_t(y - bp.y0) * wp + x - bp.x0];
            ignoredFrom.resize(w);
            ignoredTie.resize(w);
            for (int y = b.y0; y <= b.y1; ++y) {
                if (y - wr > bp.y1 || y + wr < bp.y0)
                    continue;
                const int i0 = std::max(bp.y0, y - wr), i1 = std::min(bp.y1, y + wr);
                const int code = win.code(i0 - y, -wc);
                const float* first = parents.data() + size_t(i0 - bp.y0) * pw2;
                const float* sy = s + size_t(y) * nx + b.x0;
                float* c = costs.data() + size_t(y - b.y0) * w;
                if (floatPenalty.empty())
                    cheapest(first, pw2, i1 - i0 + 1, 2 * wc + 1, sy, w, penalty.data() + code,
                             code, win.width(), c, ignoredFrom.data(), ignoredTie.data());
                else
                    cheapest(first, pw2, i1 - i0 + 1, 2 * wc + 1, sy, w, floatPenalty.data() + code,
                             code, win.width(), c, ignoredFrom.data(), ignoredTie.data());
            }
        }
        last.swap(costs);
    }
    return *std::min_element(last.begin(), last.end());
}

void AstarReplay::fillLeft(Outcome& out, const std::uint32_t* state, const float* cost, float limit,
                           const std::vector<Box>& within) const
{
    // A node enters the search's list when the first of its parents is
    // expanded: at the least removal number over its window's parents.
    // Count the nodes by that number in steps of 10000, the removals
    // reported.
    const int wr = win.rows, wc = win.cols;
    std::vector<size_t> count(out.removals / 10000 + 2, 0);
    std::vector<std::uint32_t> removedAt, across, first;
    for (int z = 1; z < nz; ++z) {
        const Box& bp = within[z - 1];
        if (bp.empty())
            continue;
        const Box bc{std::max(0, bp.y0 - wr), std::min(ny - 1, bp.y1 + wr), std::max(0, bp.x0 - wc),
                     std::min(nx - 1, bp.x1 + wc)};
        const int w = bc.x1 - bc.x0 + 1;
        // The removal numbers of the parents taken off (`none` elsewhere),
        // on rows of the children's columns with the window's columns on
        // each side; then the least along each row's window of columns.
        const int pw = w + 2 * wc;
        removedAt.assign(pw, none);
        across.resize(size_t(bp.y1 - bp.y0 + 1) * w);
        for (int y = bp.y0; y <= bp.y1; ++y) {
            const size_t row = (z - 1) * nperslice + size_t(y) * nx;
            // Only candidates are ever taken off.
            const float hp = h[z - 1];
            for (int x = bp.x0; x <= bp.x1; ++x) {
                const std::uint32_t st = state[row + x];
                removedAt[x - bc.x0 + wc] =
                    hp + cost[row + x] <= limit && (st & takenMark) ? st & ~takenMark : none;
            }
            leastAlong(removedAt.data(), 2 * wc + 1, w, across.data() + size_t(y - bp.y0) * w);
        }
        // And the least along each column's window of rows: when each child
        // was first reached.
        first.resize(w);
        for (int y = bc.y0; y <= bc.y1; ++y) {
            std::fill(first.begin(), first.end(), none);
            for (int i = std::max(bp.y0, y - wr); i <= std::min(bp.y1, y + wr); ++i)
                leastInto(across.data() + size_t(i - bp.y0) * w, w, first.data());
            for (std::uint32_t t : first)
                if (t != none)
                    ++count[t / 10000];
        }
    }
    size_t reached = 0, j = 0;
    for (Removal& r : out.reported) {
        for (; j < r.iter / 10000; ++j)
            reached += count[j];
        r.left = nperslice + reached - r.iter - 1;
    }
}

size_t AstarReplay::keptBytes()
{
    return ReplayMemory::keptBytes();
}

std::optional<AstarReplay::Outcome> AstarReplay::run(const ProgressFn& progress) const
{
    for (double p : penalty)
        if (!std::isfinite(p))
            return std::nullopt;
    const float bound = pathBound();
    if (!std::isfinite(bound))
        return std::nullopt;
    // A little room above the path's cost, for keys rounded on another
    // order of additions.
    const float limit = bound + 1e-3f * std::max(1.f, std::fabs(bound));
    if (floatPenalty.empty())
        return replay(penalty, limit, progress);
    return replay(floatPenalty, limit, progress);
}

template <typename Pen>
std::optional<AstarReplay::Outcome> AstarReplay::replay(const std::vector<Pen>& pen, float limit,
                                                        const ProgressFn& progress) const
{
    const size_t n = size_t(nz) * nperslice;
    const int wr = win.rows, wc = win.cols, codeBytes = win.codeBytes();
    // Removal numbers, below half the node count, stay below 2^30.
    if (n > 0x80000000u)
        return std::nullopt;

    // Per node, written only within the boxes of the slices' candidates and
    // their windows: the least cost through candidates; for candidates, the
    // step to the first parent that gives it (the replay's parent of the
    // node once it is entered).
    std::unique_ptr<ReplayMemory> memory = ReplayMemory::take();
    // Kept only after a replay that vouches for its outcome: one that gives
    // way frees its arrays before the search makes its own.
    struct Leave {
        std::unique_ptr<ReplayMemory>& m;
        bool keep = false;
        ~Leave()
        {
            if (keep)
                ReplayMemory::leave(std::move(m));
        }
    } leave{memory};
    float* const cost = memory->room<float>(ReplayMemory::costs, n);
    std::uint8_t* const step = memory->room<std::uint8_t>(ReplayMemory::steps, n * codeBytes);
    const auto setStep = [&](size_t c, int code) {
        step[codeBytes * c] = static_cast<std::uint8_t>(code);
        if (codeBytes > 1)
            step[codeBytes * c + 1] = static_cast<std::uint8_t>(code >> 8);
    };

    // Candidates: the nodes whose key is within the limit, the only ones
    // the search can take off before the replay gives up. Each as its key's
    // order bits above its number, in the order of their numbers. The
    // replay keeps 9 or 10 bytes per node of the boxes and 16 per
    // candidate; it gives way to the search (9 bytes per node and 12 per
    // entry of its open list) beyond half the volume, so as to stay within
    // 32 bytes per node.
    const size_t room = n / 2 + 1;
    // Sized for the most the replay takes, mapped as far as it is used.
    std::uint64_t* const candidates =
        memory->room<std::uint64_t>(ReplayMemory::candidates, room, false);
    size_t count = 0;
    std::vector<Box> within(nz, Box{ny, -1, nx, -1});
    std::uint32_t* const state = memory->room<std::uint32_t>(ReplayMemory::states, n);
    // Candidate c of key `key` and step `code` to its parent.
    const auto admit = [&](std::uint32_t c, float key, int code) {
        if (count < room)
            candidates[count] = std::uint64_t(orderBits(key)) << 32 | c;
        ++count;
        state[c] = static_cast<std::uint32_t>(code);
    };
    // The candidates that wait for a parent to be taken off before they are
    // entered: those whose key is not above that of a parent that gives
    // their least cost, and those the search reaches before such a parent is
    // taken off. Each under every such parent.
    std::unordered_multimap<std::uint32_t, std::uint32_t> waiting;
    const auto await = [&](std::uint32_t parent, std::uint32_t c) {
        waiting.emplace(parent, c);
        state[parent] |= parentMark;
    };
    // Box b widened to columns x0..x1 of row y, where a row's candidates lie.
    const auto widen = [](Box& b, int y, int x0, int x1) {
        b = {std::min(b.y0, y), std::max(b.y1, y), std::min(b.x0, x0), std::max(b.x1, x1)};
    };
    std::vector<std::ptrdiff_t> toParent(win.count());
    for (int code = 0; code < win.count(); ++code) {
        const cv::Point d = win.step(code);
        toParent[code] = std::ptrdiff_t(d.y) * nx + d.x - std::ptrdiff_t(nperslice);
    }
    // The parents that give a tied child its least cost, in the order of
    // their numbers.
    std::vector<std::uint32_t> sharers;
    const auto sharersOf = [&](std::uint32_t c) {
        sharers.clear();
        const Voxel v = locate(c);
        const size_t above = (v.z - 1) * nperslice;
        const float hp = h[v.z - 1];
        for (int y = std::max(0, v.y - wr); y <= std::min(ny - 1, v.y + wr); ++y)
            for (int x = std::max(0, v.x - wc); x <= std::min(nx - 1, v.x + wc); ++x) {
                const size_t q = above + size_t(y) * nx + x;
                if (within[v.z - 1].contains(y, x) && hp + cost[q] <= limit &&
                    through(pen[win.code(y - v.y, x - v.x)], cost[q], resp[c]) == cost[c])
                    sharers.push_back(static_cast<std::uint32_t>(q));
            }
    };
    for (int y = 0; y < ny; ++y) {
        int x0 = nx, x1 = -1;
        for (int x = 0; x < nx; ++x) {
            const std::uint32_t i = static_cast<std::uint32_t>(size_t(y) * nx + x);
            cost[i] = -resp[i];
            const float key = h[0] + cost[i];
            if (key <= limit) {
                admit(i, key, 0);
                x0 = std::min(x0, x);
                x1 = x;
            }
        }
        if (x1 >= 0)
            widen(within[0], y, x0, x1);
    }
    // The penalties split into a part per row step and one per column step,
    // as they do within double's rounding, and costs stay far from float's
    // range (every cost is within nz (largest response + largest penalty)
    // of 0): then the least two along each parent row, shared by the rows
    // of children under it, give most children their least cost.
    std::vector<float> rowPen(2 * wr + 1), offPen(2 * wc + 1);
    float largest = 0;
    bool split = true;
    for (int dy = -wr; dy <= wr; ++dy)
        for (int dx = -wc; dx <= wc; ++dx) {
            const double p = penalty[win.code(dy, dx)], rp = penalty[win.code(dy, 0)],
                         op = penalty[win.code(0, dx)];
            split = split && std::fabs(p - (rp + op)) <= 1e-12 * std::fabs(p);
            rowPen[dy + wr] = static_cast<float>(rp);
            offPen[dx + wc] = static_cast<float>(op);
            largest = std::max(largest, static_cast<float>(std::fabs(p)));
        }
    split = split && (largestResponse + largest) * nz < 1e30;
    Along along;
    std::vector<float> parents, best;
    std::vector<int> from;
    std::vector<int> tie;
    for (int z = 1; z < nz; ++z) {
        const Box& bp = within[z - 1];
        if (bp.empty() || count > n / 2)
            return std::nullopt;
        const Box bc{std::max(0, bp.y0 - wr), std::min(ny - 1, bp.y1 + wr), std::max(0, bp.x0 - wc),
                     std::min(nx - 1, bp.x1 + wc)};
        const int w = bc.x1 - bc.x0 + 1, pw = w + 2 * wc;
        // The candidates' costs, +infinity elsewhere, on rows of the
        // children's columns with the window's columns on each side.
        parents.assign(size_t(bp.y1 - bp.y0 + 1) * pw, inf);
        const float hp = h[z - 1];
        for (int y = bp.y0; y <= bp.y1; ++y) {
            const float* c = cost + (z - 1) * nperslice + size_t(y) * nx;
            float* row = parents.data() + size_t(y - bp.y0) * pw + wc - bc.x0;
            for (int x = bp.x0; x <= bp.x1; ++x)
                row[x] = hp + c[x] <= limit ? c[x] : inf;
        }
        const float hz = h[z];
        best.resize(w);
        from.resize(w);
        tie.resize(w);
        if (split)
            alongRows(parents.data(), pw, bp.y1 - bp.y0 + 1, 2 * wc + 1, w, offPen.data(), along);
        for (int y = bc.y0; y <= bc.y1; ++y) {
            const float* s = resp + z * nperslice + size_t(y) * nx + bc.x0;
            const int i0 = std::max(bp.y0, y - wr), i1 = std::min(bp.y1, y + wr);
            const int code = win.code(i0 - y, -wc);
            const float* above = parents.data() + size_t(i0 - bp.y0) * pw;
            if (split)
                cheapestSplit(along, i0 - bp.y0, above, pw, i1 - i0 + 1, 2 * wc + 1, s, w,
                              pen.data() + code, code, win.width(), rowPen.data() + i0 - y + wr,
                              largest, best.data(), from.data(), tie.data());
            else
                cheapest(above, pw, i1 - i0 + 1, 2 * wc + 1, s, w, pen.data() + code, code,
                         win.width(), best.data(), from.data(), tie.data());
            const size_t first = z * nperslice + size_t(y) * nx + bc.x0;
            int left = w, right = -1; // the row's first and last candidates
            for (int i = 0; i < w; ++i) {
                cost[first + i] = best[i];
                const float key = hz + best[i];
                if (key <= limit) {
                    const std::uint32_t c = static_cast<std::uint32_t>(first + i);
                    setStep(c, from[i]);
                    admit(c, key, from[i]);
                    left = std::min(left, i);
                    right = i;
                    if (!tie[i]) {
                        const std::uint32_t q = static_cast<std::uint32_t>(c + toParent[from[i]]);
                        if (!(hp + cost[q] < key)) {
                            state[c] |= lateMark;
                            await(q, c);
                        }
                        continue;
                    }
                    state[c] |= tiedMark;
                    sharersOf(c);
                    if (std::any_of(sharers.begin(), sharers.end(),
                                    [&](std::uint32_t q) { return !(hp + cost[q] < key); })) {
                        state[c] |= lateMark;
                        for (std::uint32_t q : sharers)
                            await(q, c);
                    }
                }
            }
            if (right >= 0)
                widen(within[z], y, bc.x0 + left, bc.x0 + right);
        }
    }

    if (count > n / 2)
        return std::nullopt;
    // Every candidate as its key's order bits above its number, in order of
    // key and, among equal keys, of number.
    sortByKey(candidates, memory->room<std::uint64_t>(ReplayMemory::sorting, count), count);
    const std::uint64_t* const stream = candidates;
    const auto nodeOf = [](std::uint64_t e) { return static_cast<std::uint32_t>(e); };
    const auto isTaken = [&](std::uint32_t q) { return (state[q] & takenMark) != 0; };
    const auto removalOf = [&](std::uint32_t q) { return state[q] & ~takenMark; };
    // The parent of a node not yet taken off.
    const auto parentOf = [&](std::uint32_t c) {
        return static_cast<std::uint32_t>(c + toParent[state[c] & stepBits]);
    };
    const auto keyBitsOf = [&](std::uint32_t c) { return orderBits(h[locate(c).z] + cost[c]); };
    // A node's place in the order of entry: slice 0 first, in order of
    // number; then in order of the removal that entered it and, among the
    // children of one removal, of number (the order in which the search
    // visits a window).
    const auto entryOf = [&](std::uint32_t c) {
        return c < nperslice ? std::uint64_t(c)
                             : (std::uint64_t(removalOf(parentOf(c))) + 1) << 32 | c;
    };
    // Node c entered through parent q, one of two or more that give its
    // least cost: this one sets the cost (its zero's sign included) and is
    // the one kept.
    const auto enterThrough = [&](std::uint32_t c, std::uint32_t q) {
        const Voxel u = locate(c), v = locate(q);
        const int code = win.code(v.y - u.y, v.x - u.x);
        cost[c] = through(pen[code], cost[q], resp[c]);
        setStep(c, code);
        state[c] = (state[c] & ~stepBits) | static_cast<std::uint32_t>(code);
    };
    // Whether every key node c held before it was entered (its cost through
    // a parent taken off, other than `skip`) is above `top`: then none of
    // them came before a removal while every removal's key was at most
    // `top`. Only candidates are ever taken off.
    const auto heldAbove = [&](std::uint32_t c, std::uint32_t skip, float top) {
        const Voxel v = locate(c);
        const size_t above = (v.z - 1) * nperslice;
        const float hp = h[v.z - 1];
        float least = inf;
        for (int y = std::max(0, v.y - wr); y <= std::min(ny - 1, v.y + wr); ++y)
            for (int x = std::max(0, v.x - wc); x <= std::min(nx - 1, v.x + wc); ++x) {
                const std::uint32_t q = static_cast<std::uint32_t>(above + size_t(y) * nx + x);
                if (q == skip || !within[v.z - 1].contains(y, x) || !(hp + cost[q] <= limit) ||
                    !isTaken(q))
                    continue;
                least = std::min(least, through(pen[win.code(y - v.y, x - v.x)], cost[q], resp[c]));
            }
        return least + h[v.z] > top;
    };

    // The search. Every node's key is its final one. Nodes leave about in
    // the stream's order: group by group of equal keys, each group in order
    // of entry. A node the stream reaches before it is entered waits for
    // its parent; once entered, it goes to a small open list, ordered by
    // (key, entry), that the groups are merged with. A node the stream has
    // not reached is entered when the one parent that gives its least cost
    // is taken off, whose key is below its own; nodes of other kinds wait
    // under their parents from the start.
    struct Open {
        std::uint32_t key;
        std::uint64_t entry;
        bool operator>(const Open& o) const { return key != o.key ? key > o.key : entry > o.entry; }
    };
    std::vector<Open> open;
    const auto later = [](const Open& a, const Open& b) { return a > b; };
    // Nodes the stream passed before they were entered, not taken off yet.
    size_t fed = 0, delayed = 0;
    // Whether candidate c, which the stream reaches, has been entered; if
    // not, it waits for a parent that gives its least cost.
    const auto reached = [&](std::uint32_t c) {
        if (c < nperslice)
            return true;
        const std::uint32_t st = state[c];
        bool in;
        if (st & (lateMark | enteredMark)) {
            in = (st & enteredMark) != 0;
        } else if (st & tiedMark) {
            // Entered by the first of its parents to be taken off, if any is.
            sharersOf(c);
            std::uint32_t first = none;
            for (std::uint32_t q : sharers)
                if (isTaken(q) && (first == none || removalOf(q) < removalOf(first)))
                    first = q;
            in = first != none;
            if (in)
                enterThrough(c, first);
            else
                for (std::uint32_t q : sharers)
                    await(q, c);
        } else if (delayed == 0) {
            // Its parent's key is below its own, and every node the stream
            // passed has been taken off.
            in = true;
        } else {
            const std::uint32_t p = parentOf(c);
            in = isTaken(p);
            if (!in)
                await(p, c);
        }
        delayed += !in;
        return in;
    };
    // What the nodes further on will need fetched ahead: their state and,
    // in groups of equal keys (most of them: keys fall on few floats), when
    // they were entered: their parent's state.
    constexpr size_t ahead = 16;
    const auto inAGroup = [&](size_t i) {
        return (i > 0 && stream[i - 1] >> 32 == stream[i] >> 32) ||
               (i + 1 < count && stream[i + 1] >> 32 == stream[i] >> 32);
    };
    const auto pass = [&] {
        if (fed + 2 * ahead < count) {
            const std::uint32_t c = nodeOf(stream[fed + 2 * ahead]);
            __builtin_prefetch(&state[c], 1);
            const std::uint32_t b = nodeOf(stream[fed + ahead]);
            if (b >= nperslice && !isTaken(b) && inAGroup(fed + ahead))
                __builtin_prefetch(&state[parentOf(b)]);
        }
        ++fed;
    };
    // The stream's entries of one key that were entered when the stream
    // reached them: (entry, node), the entry worked out when needed.
    constexpr std::uint64_t unknown = UINT64_MAX;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> group;
    size_t inGroup = 0;
    std::uint32_t groupKey = 0;
    Outcome out;
    float highest = -inf; // the largest key taken off so far
    int furthest = -1;
    std::uint32_t last = none;
    while (last == none) {
        if (inGroup == group.size()) {
            while (fed < count && !reached(nodeOf(stream[fed])))
                pass();
            if (fed < count && (open.empty() || stream[fed] >> 32 <= open.front().key)) {
                group.clear();
                inGroup = 0;
                groupKey = static_cast<std::uint32_t>(stream[fed] >> 32);
                group.emplace_back(unknown, nodeOf(stream[fed]));
                pass();
                while (fed < count && stream[fed] >> 32 == groupKey) {
                    if (reached(nodeOf(stream[fed])))
                        group.emplace_back(unknown, nodeOf(stream[fed]));
                    pass();
                }
                if (group.size() > 1) {
                    for (auto& g : group)
                        g.first = entryOf(g.second);
                    // Mostly a few entries, sorted in place (their entries
                    // all differ).
                    if (group.size() > 16)
                        std::sort(group.begin(), group.end());
                    else
                        for (size_t i = 1; i < group.size(); ++i) {
                            const auto e = group[i];
                            size_t j = i;
                            for (; j > 0 && e < group[j - 1]; --j)
                                group[j] = group[j - 1];
                            group[j] = e;
                        }
                }
            }
        }
        std::uint32_t keyBits, c;
        bool fromGroup = inGroup < group.size();
        if (fromGroup && !open.empty()) {
            std::uint64_t& e = group[inGroup].first;
            if (e == unknown)
                e = entryOf(group[inGroup].second);
            fromGroup = open.front() > Open{groupKey, e};
        }
        if (fromGroup) {
            keyBits = groupKey;
            c = group[inGroup++].second;
        } else if (!open.empty()) {
            std::pop_heap(open.begin(), open.end(), later);
            keyBits = open.back().key;
            c = nodeOf(open.back().entry);
            open.pop_back();
            --delayed;
        } else {
            // Only keys above the limit are left.
            return std::nullopt;
        }
        const std::uint32_t marks = state[c];
        const std::uint32_t now = static_cast<std::uint32_t>(out.removals++);
        state[c] = takenMark | now;
        const Voxel v = locate(c);
        highest = std::max(highest, keyOf(keyBits));
        if (now % 10000 == 0)
            out.reported.push_back({now, 0, v.z, v.x, v.y, cost[c]});
        if (v.z > furthest) {
            furthest = v.z;
            if (progress)
                progress(furthest + 1, nz);
        }
        if (v.z == nz - 1) {
            // Its key is the least left, so the search stops here.
            last = c;
            break;
        }
        // The children c enters now that the stream has not reached have
        // keys above every key taken off, unless the stream stopped within
        // the largest such key: the replay then gives way.
        const std::uint64_t passed = fed > 0 ? stream[fed - 1] : 0;
        const std::uint32_t top = orderBits(highest);
        if (fed > 0 && fed < count && passed >> 32 == top && stream[fed] >> 32 == top)
            return std::nullopt;
        if (!(marks & parentMark))
            continue;
        // The children that wait for c, in any order: their entries follow
        // from c's removal and their numbers.
        const auto range = waiting.equal_range(c);
        for (auto it = range.first; it != range.second; ++it) {
            const std::uint32_t d = it->second, st = state[d];
            if (st & (takenMark | enteredMark))
                continue; // entered by another parent
            if (st & tiedMark)
                enterThrough(d, c);
            state[d] |= enteredMark;
            const std::uint32_t key = keyBitsOf(d);
            if (!(key > top) && !heldAbove(d, c, highest))
                return std::nullopt;
            if ((std::uint64_t(key) << 32 | d) <= passed) {
                open.push_back({key, (std::uint64_t(now) + 1) << 32 | d});
                std::push_heap(open.begin(), open.end(), later);
            }
        }
        waiting.erase(range.first, range.second);
    }
    // Nodes the search held but never gave their least cost: none may have
    // come before a removal. They are candidates of keys up to the highest
    // taken off that were never entered: those that wait, and any the
    // stream has not reached (of the highest key, where it stopped within
    // it; the replay then gives way).
    if (fed < count && stream[fed] >> 32 <= orderBits(highest))
        return std::nullopt;
    for (const auto& w : waiting) {
        const std::uint32_t d = w.second;
        if (!(state[d] & (takenMark | enteredMark)) && !(h[locate(d).z] + cost[d] > highest) &&
            !heldAbove(d, none, highest))
            return std::nullopt;
    }
    fillLeft(out, state, cost, limit, within);
    out.path = pathTo(last, step);
    leave.keep = true;
    return out;
}

HOGCompute::VecPoint AstarReplay::pathTo(std::uint32_t last, const std::uint8_t* step) const
{
    const int codeBytes = win.codeBytes();
    HOGCompute::VecPoint path(nz, cv::Point(0, 0));
    std::uint32_t c = last;
    for (int z = nz - 1; z >= 0; --z) {
        const Voxel v = locate(c);
        path[z] = cv::Point(v.x, v.y);
        if (z > 0) {
            const cv::Point q = path[z] + win.step(codeAt(step, codeBytes, c));
            c = static_cast<std::uint32_t>((z - 1) * nperslice + size_t(q.y) * nx + q.x);
        }
    }
    return path;
}

} // namespace zevra
