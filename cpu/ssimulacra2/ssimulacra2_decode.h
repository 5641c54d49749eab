// SSIMULACRA2's decoding of rows of samples to linear light, a vector at a time where the build
// has the instructions: the forward and the gradient decode alike. Internal linkage: each build
// compiles its own.
#pragma once

#include <cstdint>

#include "ssimulacra2_color.h"
#include "vector_intrinsics.h"

namespace iq {
namespace s2 {

// 8-bit samples through the 256-entry table, a vector of them per gather where the build has it.
static inline void decode_u8_row(const std::uint8_t* in, int w, const float* lut, float* out) {
    int q = 0;
#if defined(IQ_CPU_AVX512)
    for (; q + 16 <= w; q += 16) {
        const __m512i idx = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + q)));
        _mm512_storeu_ps(out + q, _mm512_i32gather_ps(idx, lut, 4));
    }
#elif defined(IQ_CPU_AVX2)
    for (; q + 8 <= w; q += 8) {
        const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + q)));
        _mm256_storeu_ps(out + q, _mm256_i32gather_ps(lut, idx, 4));
    }
#endif
    for (; q < w; ++q) out[q] = lut[in[q]];
}

// srgb_to_linear over a row in place, a vector at a time where the build fuses multiply-adds.
static inline void decode_srgb_row(float* row, int w) {
    int q = 0;
#if defined(IQ_CPU_AVX512)
    const __m512 sign_bit = _mm512_set1_ps(-0.0f), threshold = _mm512_set1_ps(SRGB_THRESHOLD);
    const __m512 slope = _mm512_set1_ps(SRGB_LOW_SLOPE);
    for (; q + 16 <= w; q += 16) {
        const __m512 v = _mm512_loadu_ps(row + q);
        const __m512 a = _mm512_andnot_ps(sign_bit, v);
        __m512 p = _mm512_set1_ps(SRGB_P[4]), d = _mm512_set1_ps(SRGB_Q[4]);
        for (int i = 3; i >= 0; --i) {
            p = _mm512_fmadd_ps(p, a, _mm512_set1_ps(SRGB_P[i]));
            d = _mm512_fmadd_ps(d, a, _mm512_set1_ps(SRGB_Q[i]));
        }
        const __mmask16 curve = _mm512_cmp_ps_mask(a, threshold, _CMP_GT_OQ);
        const __m512 m = _mm512_mask_blend_ps(curve, _mm512_mul_ps(a, slope), _mm512_div_ps(p, d));
        _mm512_storeu_ps(row + q, _mm512_or_ps(m, _mm512_and_ps(v, sign_bit)));
    }
#elif defined(IQ_CPU_AVX2)
    const __m256 sign_bit = _mm256_set1_ps(-0.0f), threshold = _mm256_set1_ps(SRGB_THRESHOLD);
    const __m256 slope = _mm256_set1_ps(SRGB_LOW_SLOPE);
    for (; q + 8 <= w; q += 8) {
        const __m256 v = _mm256_loadu_ps(row + q);
        const __m256 a = _mm256_andnot_ps(sign_bit, v);
        __m256 p = _mm256_set1_ps(SRGB_P[4]), d = _mm256_set1_ps(SRGB_Q[4]);
        for (int i = 3; i >= 0; --i) {
            p = _mm256_fmadd_ps(p, a, _mm256_set1_ps(SRGB_P[i]));
            d = _mm256_fmadd_ps(d, a, _mm256_set1_ps(SRGB_Q[i]));
        }
        const __m256 curve = _mm256_cmp_ps(a, threshold, _CMP_GT_OQ);
        const __m256 m = _mm256_blendv_ps(_mm256_mul_ps(a, slope), _mm256_div_ps(p, d), curve);
        _mm256_storeu_ps(row + q, _mm256_or_ps(m, _mm256_and_ps(v, sign_bit)));
    }
#endif
    for (; q < w; ++q) row[q] = srgb_to_linear(row[q]);
}

}  // namespace s2
}  // namespace iq
