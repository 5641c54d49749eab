// Table look-up of 8-bit per-element values: element i's value is table[|x[i] - y[i]|], added into
// lane i mod 8. Each build has its own loop (gathers in the vector builds, byte fields of a 64-bit
// word in the baseline); all of them add the same values into the same lanes in element order.
#include <cstring>

#include "pixel_reduce.h"
#include "vector_intrinsics.h"

namespace iq {
namespace {

constexpr std::int64_t BLOCK = 64;

// |x - y| of 64 byte pairs, into `out`.
inline void absolute_differences(const std::uint8_t* x, const std::uint8_t* y, std::uint8_t* out) {
    prefetch_ahead(x, PREFETCH_AHEAD);
    prefetch_ahead(y, PREFETCH_AHEAD);
#if defined(IQ_CPU_AVX512)
    const __m512i a = _mm512_loadu_si512(static_cast<const void*>(x));
    const __m512i b = _mm512_loadu_si512(static_cast<const void*>(y));
    _mm512_store_si512(static_cast<void*>(out), _mm512_sub_epi8(_mm512_max_epu8(a, b), _mm512_min_epu8(a, b)));
#elif defined(IQ_CPU_AVX2)
    for (int k = 0; k < BLOCK; k += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + k));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out + k), _mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b)));
    }
#else
    for (int k = 0; k < BLOCK; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + k));
        _mm_store_si128(reinterpret_cast<__m128i*>(out + k), _mm_sub_epi8(_mm_max_epu8(a, b), _mm_min_epu8(a, b)));
    }
#endif
}

}  // namespace

void u8_table_lanes(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n, const double* table, double* lanes) {
    alignas(64) std::uint8_t diff[BLOCK];
    std::int64_t i = 0;
#if defined(IQ_CPU_AVX512)
    __m512d acc = _mm512_loadu_pd(lanes);
    for (; i + BLOCK <= n; i += BLOCK) {
        absolute_differences(x + i, y + i, diff);
        for (int g = 0; g < BLOCK; g += 8) {
            const __m256i index = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(diff + g)));
            acc = _mm512_add_pd(acc, _mm512_i32gather_pd(index, table, 8));
        }
    }
    _mm512_storeu_pd(lanes, acc);
#else
    double acc[8];
    std::memcpy(acc, lanes, sizeof acc);
    for (; i + BLOCK <= n; i += BLOCK) {
        absolute_differences(x + i, y + i, diff);
        for (int g = 0; g < BLOCK; g += 8) {
            std::uint64_t word;
            std::memcpy(&word, diff + g, 8);
            for (int k = 0; k < 8; ++k) acc[k] += table[(word >> (8 * k)) & 255];
        }
    }
    std::memcpy(lanes, acc, sizeof acc);
#endif
    for (; i < n; i += 8) {
        for (int k = 0; k < 8; ++k) {
            const int a = x[i + k], b = y[i + k];
            lanes[k] += table[a > b ? a - b : b - a];
        }
    }
}

}  // namespace iq
