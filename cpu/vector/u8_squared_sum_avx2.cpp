// Hand-written AVX2 sum of squared 8-bit differences, exact in 64-bit integers. Used by the AVX2
// build only; compiles to nothing in the others.
#if defined(IQ_CPU_AVX2) && !defined(IQ_CPU_AVX512)
#include <immintrin.h>

#include "pixel_reduce.h"

namespace iq {
namespace {

// 131072 elements per block: each of the eight 32-bit lanes receives at most 4096 * 4 squared
// differences of at most 255^2, 1,065,369,600 < 2^31, before the block is flushed to 64 bits.
constexpr std::int64_t BLOCK = 0x20000;

std::uint64_t scalar_squares(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n) {
    std::uint64_t total = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t d = static_cast<std::int64_t>(x[i]) - static_cast<std::int64_t>(y[i]);
        total += static_cast<std::uint64_t>(d * d);
    }
    return total;
}

}  // namespace

std::uint64_t u8_squared_sum(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n) {
    const __m256i zero = _mm256_setzero_si256();
    std::uint64_t total = 0;
    for (std::int64_t start = 0; start < n; start += BLOCK) {
        const std::int64_t len = n - start < BLOCK ? n - start : BLOCK;
        const std::uint8_t* xb = x + start;
        const std::uint8_t* yb = y + start;
        __m256i lanes = _mm256_setzero_si256();
        std::int64_t i = 0;
        for (; i + 32 <= len; i += 32) {
            if (i % 64 == 0) {
                prefetch_ahead(xb + i, PREFETCH_AHEAD);
                prefetch_ahead(yb + i, PREFETCH_AHEAD);
            }
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yb + i));
            // |a - b| as the OR of the two saturating differences (one of them is zero).
            const __m256i diff = _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
            const __m256i lo = _mm256_unpacklo_epi8(diff, zero);
            const __m256i hi = _mm256_unpackhi_epi8(diff, zero);
            lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(lo, lo));
            lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(hi, hi));
        }
        const __m256i wide = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(lanes)),
                                              _mm256_cvtepu32_epi64(_mm256_extracti128_si256(lanes, 1)));
        alignas(32) std::uint64_t parts[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(parts), wide);
        total += parts[0] + parts[1] + parts[2] + parts[3];
        total += scalar_squares(xb + i, yb + i, len - i);
    }
    return total;
}

}  // namespace iq
#endif
