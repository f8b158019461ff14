#include "DTFun.h"

#include "CpuFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
// GCC 12 takes the undefined start values inside some of the intrinsics for
// uninitialised variables (clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace zevra {

namespace {

#if defined(__x86_64__)

#define ZEVRA_AVX512 __attribute__((target("avx512f"), always_inline)) inline

// Offsets of the 16 lanes, `step` apart.
ZEVRA_AVX512 __m512i laneOffsets(int step)
{
    const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm512_mullo_epi32(lane, _mm512_set1_epi32(step));
}

// Element k of each lane's envelope: index k * 16 + lane.
ZEVRA_AVX512 __m512i envIndex(__m512i k)
{
    return _mm512_add_epi32(_mm512_slli_epi32(k, 4), laneOffsets(1));
}

// Where the parabola of apex q meets the one of apex v (values fq, fv), as
// distTransf1D computes it. (The conversions are the masked form with every
// lane set, the same instruction: GCC 12 warns of the unmasked form's
// undefined source when both apexes come from registers.)
ZEVRA_AVX512 __m512 meet(__m512 fq, __m512 fv, __m512i qv, __m512i v, __m512 w2)
{
    const __mmask16 all = 0xFFFF;
    const __m512 span = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(all, _mm512_sub_epi32(qv, v)), w2);
    const __m512 pos = _mm512_maskz_cvtepi32_ps(all, _mm512_add_epi32(qv, v));
    return _mm512_mul_ps(_mm512_add_ps(_mm512_div_ps(_mm512_sub_ps(fq, fv), span), pos),
                         _mm512_set1_ps(0.5f));
}

ZEVRA_AVX512 __m512 meet(__m512 fq, __m512 fv, int q, __m512i v, __m512 w2)
{
    return meet(fq, fv, _mm512_set1_epi32(q), v, w2);
}

// 16 floats `step` apart (contiguous when step is 1).
ZEVRA_AVX512 __m512 loadLanes(const float* p, int step, __m512i ofs)
{
    return step == 1 ? _mm512_loadu_ps(p) : _mm512_i32gather_ps(ofs, p, 4);
}

ZEVRA_AVX512 void storeLanes(float* p, int step, __m512i ofs, __m512 v)
{
    if (step == 1)
        _mm512_storeu_ps(p, v);
    else
        _mm512_i32scatter_ps(p, ofs, v, 4);
}

ZEVRA_AVX512 void storeLanes(int* p, int step, __m512i ofs, __m512i v)
{
    if (step == 1)
        _mm512_storeu_si512(p, v);
    else
        _mm512_i32scatter_epi32(p, ofs, v, 4);
}

// The envelopes keep each parabola's apex value and position as one 64-bit
// pair (value bits low, position high), so that one gather or scatter of 8
// pairs moves what two of 16 floats and 16 ints would.

// Lanes 0-7 and 8-15 of `at`.
ZEVRA_AVX512 __m256i lowIndices(__m512i at)
{
    return _mm512_maskz_extracti64x4_epi64(0xFF, at, 0);
}

ZEVRA_AVX512 __m256i highIndices(__m512i at)
{
    return _mm512_maskz_extracti64x4_epi64(0xFF, at, 1);
}

// Into f and q, in the lanes of `m`: the pairs of lanes 0-7 in `lo` and of
// lanes 8-15 in `hi`.
ZEVRA_AVX512 void splitPairs(__m512i lo, __m512i hi, __mmask16 m, __m512& f, __m512i& q)
{
    const __m512i even =
        _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    f = _mm512_mask_mov_ps(f, m, _mm512_castsi512_ps(_mm512_permutex2var_epi32(lo, even, hi)));
    q = _mm512_mask_mov_epi32(q, m, _mm512_permutex2var_epi32(lo, odd, hi));
}

// The pairs at indices `at` into f and q, in the lanes of `m`.
ZEVRA_AVX512 void gatherPairs(const long long* base, __m512i at, __mmask16 m, __m512& f, __m512i& q)
{
    const __m512i zero = _mm512_setzero_si512();
    splitPairs(
        _mm512_mask_i32gather_epi64(zero, static_cast<__mmask8>(m), lowIndices(at), base, 8),
        _mm512_mask_i32gather_epi64(zero, static_cast<__mmask8>(m >> 8), highIndices(at), base, 8),
        m, f, q);
}

// The 16 pairs from p on into f and q, in the lanes of `m`.
ZEVRA_AVX512 void loadPairs(const long long* p, __mmask16 m, __m512& f, __m512i& q)
{
    splitPairs(_mm512_maskz_loadu_epi64(static_cast<__mmask8>(m), p),
               _mm512_maskz_loadu_epi64(static_cast<__mmask8>(m >> 8), p + 8), m, f, q);
}

// The pairs (f, q) of all 16 lanes to indices `at`.
ZEVRA_AVX512 void scatterPairs(long long* base, __m512i at, __m512 f, __m512i q)
{
    const __m512i fi = _mm512_castps_si512(f);
    const __m512i first = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    const __m512i second = _mm512_add_epi32(first, _mm512_set1_epi32(8));
    _mm512_i32scatter_epi64(base, lowIndices(at), _mm512_permutex2var_epi32(fi, first, q), 8);
    _mm512_i32scatter_epi64(base, highIndices(at), _mm512_permutex2var_epi32(fi, second, q), 8);
}

// distTransf1D run on G x 16 transforms side by side, one per vector lane,
// with the same operations in the same order on every lane (this file is
// compiled without fused multiply-adds). Transform t = g * 16 + l keeps its
// envelope at index k * 16 + l of efq (apex value and position pairs), offset
// by g * envStep; the top three parabolas of each envelope also stay in
// registers. A parabola's left end (where it meets the one below it) is
// kept in registers for the top two only: elsewhere it is worked out again
// from the two parabolas, with the float operations that first gave it. The
// G groups are independent work interleaved to hide the latency of gathers
// and divisions.
template <int G>
__attribute__((target("avx512f"))) void
transformLanes(const float* f, int fLane, int fStep, float* d, int dLane, int dStep, int* proxPt,
               int pLane, int pStep, int size, long long* efq, size_t envStep, float pixSize)
{
    const __m512i one = _mm512_set1_epi32(1), minusOne = _mm512_set1_epi32(-1);
    const __m512 big = _mm512_set1_ps(std::numeric_limits<float>::max());
    const __m512 negBig = _mm512_set1_ps(-std::numeric_limits<float>::max());
    const __m512 w2 = _mm512_set1_ps(pixSize * pixSize);
    const __m512i fOfs = laneOffsets(fLane), dOfs = laneOffsets(dLane), pOfs = laneOffsets(pLane);
    const size_t fGroup = size_t(16) * fLane, dGroup = size_t(16) * dLane,
                 pGroup = size_t(16) * pLane;

    // Top of each envelope: index k, apex value, left end, apex position;
    // the parabola below the top with its left end (valid where k >= 1) and
    // the one below that (valid where k >= 2), so that removing the top need
    // not wait for a gather.
    __m512i k[G], tq[G], sq[G], rq[G];
    __m512 tf[G], tz[G], sf[G], sz[G], rf[G];
    for (int g = 0; g < G; ++g) {
        k[g] = _mm512_setzero_si512();
        tf[g] = loadLanes(f + g * fGroup, fLane, fOfs);
        tz[g] = negBig;
        tq[g] = _mm512_setzero_si512();
        sq[g] = rq[g] = tq[g];
        sf[g] = rf[g] = tf[g];
        sz[g] = tz[g];
        scatterPairs(efq + g * envStep, laneOffsets(1), tf[g], tq[g]);
    }
    for (int q = 1; q < size; ++q) {
        __m512 fq[G], s[G];
        __mmask16 pop[G];
        for (int g = 0; g < G; ++g) {
            fq[g] = loadLanes(f + g * fGroup + size_t(q) * fStep, fLane, fOfs);
            s[g] = meet(fq[g], tf[g], q, tq[g], w2);
            pop[g] = _mm512_cmp_ps_mask(s[g], tz[g], _CMP_LE_OQ);
        }
        // Remove the parabolas the new one hides.
        for (;;) {
            bool any = false;
            for (int g = 0; g < G; ++g) {
                if (!pop[g])
                    continue;
                // At the first parabola only overflowing values get here: the
                // new one replaces the whole envelope.
                const __mmask16 first =
                    _mm512_mask_cmpeq_epi32_mask(pop[g], k[g], _mm512_setzero_si512());
                s[g] = _mm512_mask_mov_ps(s[g], first, negBig);
                k[g] = _mm512_mask_mov_epi32(k[g], first, minusOne);
                const __mmask16 down = pop[g] & ~first;
                pop[g] = 0;
                if (!down)
                    continue;
                any = true;
                k[g] = _mm512_mask_sub_epi32(k[g], down, k[g], one);
                tq[g] = _mm512_mask_mov_epi32(tq[g], down, sq[g]);
                tf[g] = _mm512_mask_mov_ps(tf[g], down, sf[g]);
                tz[g] = _mm512_mask_mov_ps(tz[g], down, sz[g]);
                s[g] = _mm512_mask_mov_ps(s[g], down, meet(fq[g], tf[g], q, tq[g], w2));
                pop[g] = _mm512_mask_cmp_ps_mask(down, s[g], tz[g], _CMP_LE_OQ);
                // The new parabola below the top, where there is one, and the
                // one below it; the left end of the first (that of parabola
                // 0 is -FLT_MAX).
                const __mmask16 below =
                    _mm512_mask_cmpgt_epi32_mask(down, k[g], _mm512_setzero_si512());
                const __mmask16 below2 = _mm512_mask_cmpgt_epi32_mask(down, k[g], one);
                sq[g] = _mm512_mask_mov_epi32(sq[g], below, rq[g]);
                sf[g] = _mm512_mask_mov_ps(sf[g], below, rf[g]);
                gatherPairs(efq + g * envStep,
                            envIndex(_mm512_sub_epi32(k[g], _mm512_set1_epi32(2))), below2, rf[g],
                            rq[g]);
                sz[g] = _mm512_mask_mov_ps(sz[g], below, negBig);
                sz[g] = _mm512_mask_mov_ps(sz[g], below2, meet(sf[g], rf[g], sq[g], rq[g], w2));
            }
            if (!any)
                break;
        }
        for (int g = 0; g < G; ++g) {
            k[g] = _mm512_add_epi32(k[g], one);
            rq[g] = sq[g];
            rf[g] = sf[g];
            sq[g] = tq[g];
            sf[g] = tf[g];
            sz[g] = tz[g];
            tf[g] = fq[g];
            tz[g] = s[g];
            tq[g] = _mm512_set1_epi32(q);
            const __m512i at = envIndex(k[g]);
            scatterPairs(efq + g * envStep, at, tf[g], tq[g]);
        }
    }
    // Reading the envelopes: the parabola in use (cq, cf), the next two (nq,
    // nf and mq, mf) and the left ends of the next two (z1, z2), +FLT_MAX
    // past the top, so that moving on to the next parabola need not wait
    // for a gather. A left end is where its parabola meets the one below it,
    // worked out as when the parabola was put on the envelope: the reading
    // works it out again rather than gather it.
    __m512i last[G], cq[G], nq[G], mq[G];
    __m512 cf[G], nf[G], mf[G], z1[G], z2[G];
    for (int g = 0; g < G; ++g) {
        last[g] = k[g];
        k[g] = _mm512_setzero_si512();
        cq[g] = _mm512_setzero_si512();
        cf[g] = _mm512_setzero_ps();
        loadPairs(efq + g * envStep, 0xFFFF, cf[g], cq[g]);
        const __mmask16 has1 = _mm512_cmpgt_epi32_mask(last[g], k[g]);
        const __mmask16 has2 = _mm512_cmpgt_epi32_mask(last[g], one);
        nq[g] = cq[g];
        nf[g] = cf[g];
        loadPairs(efq + g * envStep + 16, has1, nf[g], nq[g]);
        mq[g] = nq[g];
        mf[g] = nf[g];
        loadPairs(efq + g * envStep + 32, has2, mf[g], mq[g]);
        z1[g] = _mm512_mask_mov_ps(big, has1, meet(nf[g], cf[g], nq[g], cq[g], w2));
        z2[g] = _mm512_mask_mov_ps(big, has2, meet(mf[g], nf[g], mq[g], nq[g], w2));
    }
    for (int q = 0; q < size; ++q) {
        const __m512 qf = _mm512_set1_ps(static_cast<float>(q));
        for (int g = 0; g < G; ++g) {
            for (;;) {
                const __mmask16 next = _mm512_cmp_ps_mask(qf, z1[g], _CMP_GT_OQ);
                if (!next)
                    break;
                k[g] = _mm512_mask_add_epi32(k[g], next, k[g], one);
                cq[g] = _mm512_mask_mov_epi32(cq[g], next, nq[g]);
                cf[g] = _mm512_mask_mov_ps(cf[g], next, nf[g]);
                nq[g] = _mm512_mask_mov_epi32(nq[g], next, mq[g]);
                nf[g] = _mm512_mask_mov_ps(nf[g], next, mf[g]);
                z1[g] = _mm512_mask_mov_ps(z1[g], next, z2[g]);
                // Parabola k + 2 and its left end, where it exists.
                const __mmask16 more2 =
                    _mm512_mask_cmpgt_epi32_mask(next, last[g], _mm512_add_epi32(k[g], one));
                gatherPairs(efq + g * envStep,
                            envIndex(_mm512_add_epi32(k[g], _mm512_set1_epi32(2))), more2, mf[g],
                            mq[g]);
                z2[g] = _mm512_mask_mov_ps(z2[g], next, big);
                z2[g] = _mm512_mask_mov_ps(z2[g], more2, meet(mf[g], nf[g], mq[g], nq[g], w2));
            }
            const __m512 e = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_set1_epi32(q), cq[g]));
            const __m512 value = _mm512_add_ps(_mm512_mul_ps(e, _mm512_mul_ps(e, w2)), cf[g]);
            storeLanes(d + g * dGroup + size_t(q) * dStep, dLane, dOfs, value);
            storeLanes(proxPt + g * pGroup + size_t(q) * pStep, pLane, pOfs, cq[g]);
        }
    }
}

#endif

} // namespace

template <>
void DTFun<float>::distTransf1DLanes(const float* f, int fLane, int fStep, float* d, int dLane,
                                     int dStep, int* proxPt, int pLane, int pStep, int size,
                                     LaneWork& work, float pixSize)
{
    static_assert(lanes == 32, "two groups of 16-float vectors");
#if defined(__x86_64__)
    if (hasAvx512f()) {
        const size_t envStep = (size_t(size) + 2) * 16;
        work.fq.resize(2 * envStep);
        transformLanes<2>(f, fLane, fStep, d, dLane, dStep, proxPt, pLane, pStep, size,
                          work.fq.data(), envStep, pixSize);
        return;
    }
#endif
    eachLane(f, fLane, fStep, d, dLane, dStep, proxPt, pLane, pStep, size, work, pixSize);
}

} // namespace zevra
