// Costs through a parent, 16 lanes at a time: the float difference of cost
// and response plus a step penalty, the sum rounded to float, as the path
// searches define it. With penalties that are doubles the difference is
// widened, added in double and rounded back, the same operations in the same
// order as the plain code.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

namespace zevra {

// Lanes 8 * Half to 8 * Half + 7 of `v` in double. The zero-masked forms
// (every lane kept) define every lane they return.
template <int Half>
__attribute__((target("avx512f"), always_inline)) inline __m512d widenHalf(__m512 v)
{
    const __mmask8 all = 0xFF;
    return _mm512_maskz_cvtps_pd(
        all, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(all, _mm512_castps_pd(v), Half)));
}

// (float)(pen + (double)diff) lane by lane, the penalties of lanes 0 to 7 in
// penLo and of lanes 8 to 15 in penHi.
__attribute__((target("avx512f"), always_inline)) inline __m512
addPenalty(__m512d penLo, __m512d penHi, __m512 diff)
{
    const __mmask8 all = 0xFF;
    const __m512d lo = _mm512_add_pd(penLo, widenHalf<0>(diff));
    const __m512d hi = _mm512_add_pd(penHi, widenHalf<1>(diff));
    const __m512d loT = _mm512_maskz_insertf64x4(
        all, _mm512_setzero_pd(), _mm256_castps_pd(_mm512_maskz_cvtpd_ps(all, lo)), 0);
    return _mm512_castpd_ps(
        _mm512_maskz_insertf64x4(all, loT, _mm256_castps_pd(_mm512_maskz_cvtpd_ps(all, hi)), 1));
}

} // namespace zevra

#endif
