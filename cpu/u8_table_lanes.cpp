// Table look-up of 8-bit per-element values: element i's value is table[|x[i] - y[i]|], added into
// lane i mod 8. Each build has its own loop (gathers in AVX-512, byte fields of a 64-bit word in the
// others); all of them add the same values into the same lanes in element order.
//
// Charbonnier values can also be computed, sqrt(d * d + eps) in float, the square exact for 8-bit
// differences, so the value is the table's to the last bit. The vector builds compute the first
// ROOTED elements of every block that way and look up the rest: the square roots and the look-ups
// use different parts of the core and overlap.
#include <cstring>

#include "pixel_reduce.h"
#include "u8_absolute_differences.h"
#include "vector_intrinsics.h"

namespace iq {
namespace {

constexpr std::int64_t BLOCK = U8_DIFFERENCE_BLOCK;
#if defined(IQ_CPU_AVX2)
constexpr int ROOTED = 32;  // of BLOCK, a multiple of 16
#endif

}  // namespace

void u8_table_lanes(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n, const double* table,
                    const float* charbonnier_eps, double* lanes) {
    static_assert(PIXEL_LANES == 8, "the loops below hold eight lanes");
    alignas(64) std::uint8_t diff[BLOCK];
    std::int64_t i = 0;
#if defined(IQ_CPU_AVX512)
    const int rooted = charbonnier_eps ? ROOTED : 0;
    __m512d acc = _mm512_loadu_pd(lanes);
    const __m512 eps = _mm512_set1_ps(charbonnier_eps ? *charbonnier_eps : 0.0f);
    for (; i + BLOCK <= n; i += BLOCK) {
        u8_absolute_differences(x + i, y + i, diff);
        for (int g = 0; g < rooted; g += 16) {
            const __m512 d = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(diff + g))));
            const __m512 v = _mm512_sqrt_ps(_mm512_fmadd_ps(d, d, eps));
            acc = _mm512_add_pd(acc, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
            acc = _mm512_add_pd(acc, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
        }
        for (int g = rooted; g < BLOCK; g += 8) {
            const __m256i index = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(diff + g)));
            acc = _mm512_add_pd(acc, _mm512_i32gather_pd(index, table, 8));
        }
    }
    _mm512_storeu_pd(lanes, acc);
#elif defined(IQ_CPU_AVX2)
    const int rooted = charbonnier_eps ? ROOTED : 0;
    __m256d low = _mm256_loadu_pd(lanes), high = _mm256_loadu_pd(lanes + 4);
    const __m256 eps = _mm256_set1_ps(charbonnier_eps ? *charbonnier_eps : 0.0f);
    for (; i + BLOCK <= n; i += BLOCK) {
        u8_absolute_differences(x + i, y + i, diff);
        for (int g = 0; g < rooted; g += 8) {
            const __m256 d = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(diff + g))));
            const __m256 v = _mm256_sqrt_ps(_mm256_fmadd_ps(d, d, eps));
            low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
            high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
        }
        for (int g = rooted; g < BLOCK; g += 8) {
            std::uint64_t word;
            std::memcpy(&word, diff + g, 8);
            const auto at = [&](int k) { return table[(word >> (8 * k)) & 255]; };
            low = _mm256_add_pd(low, _mm256_set_pd(at(3), at(2), at(1), at(0)));
            high = _mm256_add_pd(high, _mm256_set_pd(at(7), at(6), at(5), at(4)));
        }
    }
    _mm256_storeu_pd(lanes, low);
    _mm256_storeu_pd(lanes + 4, high);
#else
    static_cast<void>(charbonnier_eps);
    double acc[8];
    std::memcpy(acc, lanes, sizeof acc);
    for (; i + BLOCK <= n; i += BLOCK) {
        u8_absolute_differences(x + i, y + i, diff);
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
