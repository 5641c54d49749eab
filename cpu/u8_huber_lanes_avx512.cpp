// 8-bit Huber values computed in 512-bit vectors: a = |x - y| exactly in float, m = min(a, t),
// value (a - m) * t + (m / 2) * m with one fused multiply-add (mul_add.h), widened and added into
// lane i mod PIXEL_LANES in element order: the values and additions of lane_sum. Here computing beats the
// table's gathers; the narrower builds look the values up (u8_table_lanes), which is faster there.
#include "pixel_reduce.h"
#include "pixel_value.h"
#include "u8_absolute_differences.h"
#include "vector_intrinsics.h"

#if defined(IQ_CPU_AVX512)

namespace iq {

// min(t, a) in the vectors below returns a unless t < a, the choice of `a >= t ? t : a` for every
// t, a NaN threshold included (a is never NaN).
void u8_huber_lanes(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n, float t, double* lanes) {
    constexpr std::int64_t BLOCK = U8_DIFFERENCE_BLOCK;
    alignas(64) std::uint8_t diff[BLOCK];
    std::int64_t i = 0;
    static_assert(PIXEL_LANES == 8, "one 512-bit vector of lanes");
    __m512d acc = _mm512_loadu_pd(lanes);
    const __m512 tv = _mm512_set1_ps(t), half = _mm512_set1_ps(0.5f);
    for (; i + BLOCK <= n; i += BLOCK) {
        u8_absolute_differences(x + i, y + i, diff);
        for (int g = 0; g < BLOCK; g += 16) {
            const __m512 a = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(diff + g))));
            const __m512 m = _mm512_min_ps(tv, a);
            const __m512 v = _mm512_fmadd_ps(_mm512_sub_ps(a, m), tv, _mm512_mul_ps(_mm512_mul_ps(m, half), m));
            acc = _mm512_add_pd(acc, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
            acc = _mm512_add_pd(acc, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
        }
    }
    _mm512_storeu_pd(lanes, acc);
    const pixel_value<std::uint8_t, IQ_PIXEL_HUBER> huber{t};
    for (; i < n; i += PIXEL_LANES) {
        for (int k = 0; k < PIXEL_LANES; ++k) lanes[k] += huber(x[i + k], y[i + k]);
    }
}

}  // namespace iq

#endif
