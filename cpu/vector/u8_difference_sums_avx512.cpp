// Hand-written AVX-512 sums of squared and of absolute 8-bit differences, exact in 64-bit
// integers. Compiles to nothing outside the AVX-512 build.
#if defined(IQ_CPU_AVX512)
#include "vector_intrinsics.h"

#include "pixel_reduce.h"

namespace iq {
namespace {

// 131072 elements per block: each of the sixteen 32-bit lanes receives at most 2048 * 4 squared
// differences of at most 255^2, 532,684,800 < 2^31, before the block is flushed to 64 bits.
constexpr std::int64_t BLOCK = 0x20000;

template <bool SQUARED>
std::uint64_t scalar_tail(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n) {
    std::uint64_t total = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t d = static_cast<std::int64_t>(x[i]) - static_cast<std::int64_t>(y[i]);
        total += static_cast<std::uint64_t>(SQUARED ? d * d : (d < 0 ? -d : d));
    }
    return total;
}

inline __m512i load64(const std::uint8_t* p) { return _mm512_loadu_si512(static_cast<const void*>(p)); }

// The 32-bit lanes widened to 64 bits by interleaving with zeros (the order of the lanes does not
// matter to a total).
inline __m512i widen_u32(__m512i v) {
    const __m512i zero = _mm512_setzero_si512();
    return _mm512_add_epi64(_mm512_unpacklo_epi32(v, zero), _mm512_unpackhi_epi32(v, zero));
}

// Total of the eight 64-bit lanes. Through memory: the compiler's own reduction helpers trip a
// false uninitialised-value warning in this compiler's headers.
inline std::uint64_t lane_total(__m512i v) {
    alignas(64) std::uint64_t parts[8];
    _mm512_store_si512(static_cast<void*>(parts), v);
    return ((parts[0] + parts[1]) + (parts[2] + parts[3])) + ((parts[4] + parts[5]) + (parts[6] + parts[7]));
}

}  // namespace

std::uint64_t u8_squared_sum(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n) {
    const __m512i zero = _mm512_setzero_si512();
    std::uint64_t total = 0;
    for (std::int64_t start = 0; start < n; start += BLOCK) {
        const std::int64_t len = n - start < BLOCK ? n - start : BLOCK;
        const std::uint8_t* xb = x + start;
        const std::uint8_t* yb = y + start;
        // Two accumulators so that consecutive steps do not wait on one another's additions.
        __m512i lanes0 = _mm512_setzero_si512();
        __m512i lanes1 = _mm512_setzero_si512();
        std::int64_t i = 0;
        for (; i + 64 <= len; i += 64) {
            prefetch_ahead(xb + i, PREFETCH_AHEAD);
            prefetch_ahead(yb + i, PREFETCH_AHEAD);
            const __m512i a = load64(xb + i);
            const __m512i b = load64(yb + i);
            // |a - b| as the OR of the two saturating differences (one of them is zero).
            const __m512i diff = _mm512_or_si512(_mm512_subs_epu8(a, b), _mm512_subs_epu8(b, a));
            const __m512i lo = _mm512_unpacklo_epi8(diff, zero);
            const __m512i hi = _mm512_unpackhi_epi8(diff, zero);
            lanes0 = _mm512_add_epi32(lanes0, _mm512_madd_epi16(lo, lo));
            lanes1 = _mm512_add_epi32(lanes1, _mm512_madd_epi16(hi, hi));
        }
        total += lane_total(_mm512_add_epi64(widen_u32(lanes0), widen_u32(lanes1)));
        total += scalar_tail<true>(xb + i, yb + i, len - i);
    }
    return total;
}

// Sums of absolute differences of eight bytes at a time land in 64-bit lanes directly, so no
// block flush is needed.
std::uint64_t u8_absolute_sum(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n) {
    __m512i lanes0 = _mm512_setzero_si512();
    __m512i lanes1 = _mm512_setzero_si512();
    std::int64_t i = 0;
    for (; i + 128 <= n; i += 128) {
        for (int line = 0; line < 128; line += 64) {
            prefetch_ahead(x + i + line, PREFETCH_AHEAD);
            prefetch_ahead(y + i + line, PREFETCH_AHEAD);
        }
        lanes0 = _mm512_add_epi64(lanes0, _mm512_sad_epu8(load64(x + i), load64(y + i)));
        lanes1 = _mm512_add_epi64(lanes1, _mm512_sad_epu8(load64(x + i + 64), load64(y + i + 64)));
    }
    for (; i + 64 <= n; i += 64) lanes0 = _mm512_add_epi64(lanes0, _mm512_sad_epu8(load64(x + i), load64(y + i)));
    return lane_total(_mm512_add_epi64(lanes0, lanes1)) + scalar_tail<false>(x + i, y + i, n - i);
}

}  // namespace iq
#endif
