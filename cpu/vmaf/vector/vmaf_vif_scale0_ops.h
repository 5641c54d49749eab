// The vector operations the VIF scale-0 row filters (vmaf_vif_scale0_row.inc) are written over:
// 512-bit (AVX-512 build) and 256-bit (AVX2 and AVX-512 builds), and the pair-product form that
// adds 16-bit pair products with a separate instruction. Unpacks and packs work within 128-bit
// lanes in both, so an unpack's halves packed back come out in column order.
#pragma once

#include <cstdint>

#include "vector_intrinsics.h"

namespace iq {
namespace vif_scale0_detail {

#if defined(IQ_CPU_AVX512)
struct avx512_ops {
    using vec = __m512i;
    static constexpr int COLUMNS = 32;  // 16-bit lanes
    static vec zero() { return _mm512_setzero_si512(); }
    static vec set1(int v) { return _mm512_set1_epi32(v); }
    // 32 samples from column j of a row of w, zero-extended to 16 bits; past the row's end, zeros.
    static vec samples(const std::uint8_t* row, int j, int w) {
        if (j + 32 <= w) return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + j)));
        const auto m = static_cast<__mmask32>((std::uint64_t{1} << (w - j)) - 1);
        return _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, row + j));
    }
    static vec unpacklo16(vec a, vec b) { return _mm512_unpacklo_epi16(a, b); }
    static vec unpackhi16(vec a, vec b) { return _mm512_unpackhi_epi16(a, b); }
    static vec mullo16(vec a, vec b) { return _mm512_mullo_epi16(a, b); }
    static vec madd16(vec a, vec b) { return _mm512_madd_epi16(a, b); }
    static vec xor_(vec a, vec b) { return _mm512_xor_si512(a, b); }
    static vec and_(vec a, vec b) { return _mm512_and_si512(a, b); }
    static vec add32(vec a, vec b) { return _mm512_add_epi32(a, b); }
    static vec sub32(vec a, vec b) { return _mm512_sub_epi32(a, b); }
    static vec max32(vec a, vec b) { return _mm512_max_epi32(a, b); }
    static vec srli32(vec a, unsigned n) { return _mm512_srli_epi32(a, n); }
    static vec packs32(vec a, vec b) { return _mm512_packs_epi32(a, b); }
    static vec load16(const std::int16_t* p) { return _mm512_loadu_si512(static_cast<const void*>(p)); }
    static void store16(std::int16_t* p, vec v) { _mm512_storeu_si512(static_cast<void*>(p), v); }
    // The first n of the 16 lanes.
    static void store32(std::int32_t* p, vec v, int n) {
        _mm512_mask_storeu_epi32(p, static_cast<__mmask16>((1u << n) - 1), v);
    }
    // (a * b + 2^31) >> 32 for unsigned 32-bit lanes.
    static vec high_product(vec a, vec b) {
        const vec round = _mm512_set1_epi64(std::int64_t{1} << 31);
        const vec even = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epu32(a, b), round), 32);
        const vec odd = _mm512_add_epi64(_mm512_mul_epu32(_mm512_srli_epi64(a, 32), _mm512_srli_epi64(b, 32)), round);
        return _mm512_mask_mov_epi32(even, 0xAAAA, odd);
    }
};
#endif

#if defined(IQ_CPU_AVX2)
struct avx2_ops {
    using vec = __m256i;
    static constexpr int COLUMNS = 16;
    static vec zero() { return _mm256_setzero_si256(); }
    static vec set1(int v) { return _mm256_set1_epi32(v); }
    // 16 samples from column j of a row of w, zero-extended to 16 bits; past the row's end, zeros.
    static vec samples(const std::uint8_t* row, int j, int w) {
        if (j + 16 <= w) return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j)));
        alignas(16) std::uint8_t tail[16] = {};
        for (int i = 0; i < w - j; ++i) tail[i] = row[j + i];
        return _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
    }
    static vec unpacklo16(vec a, vec b) { return _mm256_unpacklo_epi16(a, b); }
    static vec unpackhi16(vec a, vec b) { return _mm256_unpackhi_epi16(a, b); }
    static vec mullo16(vec a, vec b) { return _mm256_mullo_epi16(a, b); }
    static vec madd16(vec a, vec b) { return _mm256_madd_epi16(a, b); }
    static vec xor_(vec a, vec b) { return _mm256_xor_si256(a, b); }
    static vec and_(vec a, vec b) { return _mm256_and_si256(a, b); }
    static vec add32(vec a, vec b) { return _mm256_add_epi32(a, b); }
    static vec sub32(vec a, vec b) { return _mm256_sub_epi32(a, b); }
    static vec max32(vec a, vec b) { return _mm256_max_epi32(a, b); }
    static vec srli32(vec a, int n) { return _mm256_srli_epi32(a, n); }
    static vec packs32(vec a, vec b) { return _mm256_packs_epi32(a, b); }
    static vec load16(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store16(std::int16_t* p, vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    // The first n of the 8 lanes.
    static void store32(std::int32_t* p, vec v, int n) {
        if (n == 8) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
            return;
        }
        alignas(32) std::int32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
        for (int i = 0; i < n; ++i) p[i] = lanes[i];
    }
    static vec high_product(vec a, vec b) {
        const vec round = _mm256_set1_epi64x(std::int64_t{1} << 31);
        const vec even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epu32(a, b), round), 32);
        const vec odd = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)), round);
        return _mm256_blend_epi32(even, odd, 0xAA);
    }
};
#endif

// acc + the pairwise 16-bit products of taps and data, added by a separate instruction.
template <class V>
struct separate_dot {
    static typename V::vec dot(typename V::vec acc, typename V::vec taps, typename V::vec data) {
        return V::add32(acc, V::madd16(taps, data));
    }
};

}  // namespace vif_scale0_detail
}  // namespace iq
