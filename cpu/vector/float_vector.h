// One float vector type per build, with the few operations the hand-vectorised kernels need:
// 4 lanes in the baseline build, 8 in the AVX2 build, 16 in the AVX-512 build. The kernels are
// written once against it.
//
// mul_add(a, b, c) is a * b + c as the build rounds it: one fused rounding in the vector builds,
// a product and a sum in the baseline (which has no fused instruction); mul_sub_from(a, b, c) is
// c - a * b in the same way.
#pragma once

#include <cstdint>
#include <cstring>

#include "vector_intrinsics.h"

namespace iq {
namespace fvec {

#if defined(IQ_CPU_AVX512)
using vf = __m512;
constexpr int WIDTH = 16;
inline vf load(const float* p) { return _mm512_loadu_ps(p); }
inline vf load_u8(const unsigned char* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
inline void store(float* p, vf v) { _mm512_storeu_ps(p, v); }
inline vf set1(float a) { return _mm512_set1_ps(a); }
inline vf add(vf a, vf b) { return _mm512_add_ps(a, b); }
inline vf sub(vf a, vf b) { return _mm512_sub_ps(a, b); }
inline vf mul(vf a, vf b) { return _mm512_mul_ps(a, b); }
inline vf div(vf a, vf b) { return _mm512_div_ps(a, b); }
inline vf min(vf a, vf b) { return _mm512_min_ps(a, b); }  // a < b ? a : b, lane by lane
inline vf sqrt(vf a) { return _mm512_sqrt_ps(a); }
inline vf mul_add(vf a, vf b, vf c) { return _mm512_fmadd_ps(a, b, c); }
inline vf mul_sub_from(vf a, vf b, vf c) { return _mm512_fnmadd_ps(a, b, c); }
// Lanes where a == b take if_equal, the others otherwise.
inline vf select_equal(vf a, vf b, vf if_equal, vf otherwise) {
    return _mm512_mask_mov_ps(otherwise, _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ), if_equal);
}

// The vectors p[t .. t + 15] for t = 0 .. K - 1 (K at most 16) from a 64-byte aligned p. A
// 64-byte load at an offset that is not a multiple of 16 floats splits two cache lines; every
// offset is formed instead by shifting the two aligned vectors together on the shuffle port,
// which measured faster than any mix with such loads.
template <int K>
struct shifted_window {
    static_assert(K <= 16, "two vectors hold the window");
    __m512i lo, hi;
    explicit shifted_window(const float* base)
        : lo(_mm512_castps_si512(_mm512_loadu_ps(base))),
          hi(K > 1 ? _mm512_castps_si512(_mm512_loadu_ps(base + 16)) : lo) {}
    inline vf at(int t) const {
        switch (t) {
            case 0: return _mm512_castsi512_ps(lo);
            case 1: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 1));
            case 2: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 2));
            case 3: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 3));
            case 4: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 4));
            case 5: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 5));
            case 6: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 6));
            case 7: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 7));
            case 8: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 8));
            case 9: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 9));
            case 10: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 10));
            case 11: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 11));
            case 12: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 12));
            case 13: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 13));
            case 14: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 14));
            default: return _mm512_castsi512_ps(_mm512_alignr_epi32(hi, lo, 15));
        }
    }
};
#elif defined(IQ_CPU_AVX2)
using vf = __m256;
constexpr int WIDTH = 8;
inline vf load(const float* p) { return _mm256_loadu_ps(p); }
inline vf load_u8(const unsigned char* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline void store(float* p, vf v) { _mm256_storeu_ps(p, v); }
inline vf set1(float a) { return _mm256_set1_ps(a); }
inline vf add(vf a, vf b) { return _mm256_add_ps(a, b); }
inline vf sub(vf a, vf b) { return _mm256_sub_ps(a, b); }
inline vf mul(vf a, vf b) { return _mm256_mul_ps(a, b); }
inline vf div(vf a, vf b) { return _mm256_div_ps(a, b); }
inline vf min(vf a, vf b) { return _mm256_min_ps(a, b); }  // a < b ? a : b, lane by lane
inline vf sqrt(vf a) { return _mm256_sqrt_ps(a); }
inline vf mul_add(vf a, vf b, vf c) { return _mm256_fmadd_ps(a, b, c); }
inline vf mul_sub_from(vf a, vf b, vf c) { return _mm256_fnmadd_ps(a, b, c); }
inline vf select_equal(vf a, vf b, vf if_equal, vf otherwise) {
    return _mm256_blendv_ps(otherwise, if_equal, _mm256_cmp_ps(a, b, _CMP_EQ_OQ));
}

// The vectors p[t .. t + WIDTH - 1] for t = 0 .. K - 1: plain loads.
template <int K>
struct shifted_window {
    const float* p;
    explicit shifted_window(const float* base) : p(base) {}
    inline vf at(int t) const { return load(p + t); }
};
#else
using vf = __m128;
constexpr int WIDTH = 4;
inline vf load(const float* p) { return _mm_loadu_ps(p); }
inline vf load_u8(const unsigned char* p) {
    std::int32_t word;
    std::memcpy(&word, p, sizeof word);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_cvtsi32_si128(word);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
}
inline void store(float* p, vf v) { _mm_storeu_ps(p, v); }
inline vf set1(float a) { return _mm_set1_ps(a); }
inline vf add(vf a, vf b) { return _mm_add_ps(a, b); }
inline vf sub(vf a, vf b) { return _mm_sub_ps(a, b); }
inline vf mul(vf a, vf b) { return _mm_mul_ps(a, b); }
inline vf div(vf a, vf b) { return _mm_div_ps(a, b); }
inline vf min(vf a, vf b) { return _mm_min_ps(a, b); }  // a < b ? a : b, lane by lane
inline vf sqrt(vf a) { return _mm_sqrt_ps(a); }
inline vf mul_add(vf a, vf b, vf c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
inline vf mul_sub_from(vf a, vf b, vf c) { return _mm_sub_ps(c, _mm_mul_ps(a, b)); }
inline vf select_equal(vf a, vf b, vf if_equal, vf otherwise) {
    const __m128 m = _mm_cmpeq_ps(a, b);
    return _mm_or_ps(_mm_and_ps(m, if_equal), _mm_andnot_ps(m, otherwise));
}

// The vectors p[t .. t + WIDTH - 1] for t = 0 .. K - 1: plain loads.
template <int K>
struct shifted_window {
    const float* p;
    explicit shifted_window(const float* base) : p(base) {}
    inline vf at(int t) const { return load(p + t); }
};
#endif

}  // namespace fvec
}  // namespace iq
