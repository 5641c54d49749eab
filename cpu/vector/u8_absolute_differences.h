// |x - y| of a block of 64 byte pairs, written to an aligned buffer for the value loops of 8-bit
// pixel reduction, with the inputs asked for PREFETCH_AHEAD bytes ahead.
#pragma once

#include <cstdint>

#include "pixel_reduce.h"
#include "vector_intrinsics.h"

namespace iq {

constexpr std::int64_t U8_DIFFERENCE_BLOCK = 64;

inline void u8_absolute_differences(const std::uint8_t* x, const std::uint8_t* y, std::uint8_t* out) {
    prefetch_ahead(x, PREFETCH_AHEAD);
    prefetch_ahead(y, PREFETCH_AHEAD);
#if defined(IQ_CPU_AVX512)
    const __m512i a = _mm512_loadu_si512(static_cast<const void*>(x));
    const __m512i b = _mm512_loadu_si512(static_cast<const void*>(y));
    _mm512_store_si512(static_cast<void*>(out), _mm512_sub_epi8(_mm512_max_epu8(a, b), _mm512_min_epu8(a, b)));
#elif defined(IQ_CPU_AVX2)
    for (int k = 0; k < U8_DIFFERENCE_BLOCK; k += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + k));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out + k), _mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b)));
    }
#else
    for (int k = 0; k < U8_DIFFERENCE_BLOCK; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + k));
        _mm_store_si128(reinterpret_cast<__m128i*>(out + k), _mm_sub_epi8(_mm_max_epu8(a, b), _mm_min_epu8(a, b)));
    }
#endif
#if defined(IQ_CPU_AVX2)
    // The value loops read the differences back from the buffer, on the load ports: left to
    // itself, the compiler shuffles them out of the registers instead, on the port the
    // conversions need.
    asm volatile("" : : "r"(out) : "memory");
#endif
}

}  // namespace iq
