// 8-bit Charbonnier and Huber values added into the lanes of pixel reduction: element i's value,
// which depends on |x[i] - y[i]| alone, is added into lane i mod 8, each lane in element order.
//
// Of every block of 64 elements, the first u8_computed_values(op) values are computed in the
// build's float vectors and the rest are looked up in the chunk's table of 256 values; the
// elements past the last whole block are computed one at a time. A computed value is formed as
// pixel_value forms it (the difference and its square exact in float, the multiply-add rounded as
// mul_add rounds it), so it is the table's value to the last bit. The arithmetic and the look-ups
// use different parts of the core and overlap; the split per build and op is the fastest measured.
#include <cstring>

#include "float_vector.h"
#include "pixel_reduce.h"
#include "pixel_value.h"
#include "u8_absolute_differences.h"

namespace iq {
namespace {

constexpr std::int64_t BLOCK = U8_DIFFERENCE_BLOCK;

// The op's values for a vector of absolute differences.
template <int OP>
struct computed_value;
template <>
struct computed_value<IQ_PIXEL_CHARBONNIER> {
    fvec::vf eps;
    fvec::vf operator()(fvec::vf d) const { return fvec::sqrt(fvec::mul_add(d, d, eps)); }
};
template <>
struct computed_value<IQ_PIXEL_HUBER> {
    fvec::vf t;
    fvec::vf operator()(fvec::vf a) const {
        const fvec::vf m = fvec::min(t, a);  // t < a ? t : a, so a NaN threshold gives a
        return fvec::mul_add(fvec::sub(a, m), t, fvec::mul(fvec::mul(m, fvec::set1(0.5f)), m));
    }
};

}  // namespace

template <int OP>
void u8_table_lanes(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n, const double* table,
                    float param, double* lanes) {
    static_assert(PIXEL_LANES == 8, "the loops below hold eight lanes");
    constexpr int COMPUTED = u8_computed_values(OP);
    static_assert(COMPUTED % 16 == 0 && COMPUTED <= BLOCK, "whole 512-bit vectors");
    const computed_value<OP> value{fvec::set1(param)};
    alignas(64) std::uint8_t diff[BLOCK];
    std::int64_t i = 0;
#if defined(IQ_CPU_AVX512)
    __m512d acc = _mm512_loadu_pd(lanes);
    for (; i + BLOCK <= n; i += BLOCK) {
        u8_absolute_differences(x + i, y + i, diff);
        for (int g = 0; g < COMPUTED; g += 16) {
            const __m512 v = value(fvec::load_u8(diff + g));
            acc = _mm512_add_pd(acc, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
            acc = _mm512_add_pd(acc, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
        }
        for (int g = COMPUTED; g < BLOCK; g += 8) {
            const __m256i index = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(diff + g)));
            acc = _mm512_add_pd(acc, _mm512_i32gather_pd(index, table, 8));
        }
    }
    _mm512_storeu_pd(lanes, acc);
#elif defined(IQ_CPU_AVX2)
    __m256d low = _mm256_loadu_pd(lanes), high = _mm256_loadu_pd(lanes + 4);
    for (; i + BLOCK <= n; i += BLOCK) {
        u8_absolute_differences(x + i, y + i, diff);
        for (int g = 0; g < COMPUTED; g += 8) {
            const __m256 v = value(fvec::load_u8(diff + g));
            low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
            high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
        }
        for (int g = COMPUTED; g < BLOCK; g += 8) {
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
    static_assert(COMPUTED == 0, "the baseline looks every value up");
    static_cast<void>(value);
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
    const pixel_value<std::uint8_t, OP> one_value{param};
    for (; i < n; i += 8) {
        for (int k = 0; k < 8; ++k) lanes[k] += one_value(x[i + k], y[i + k]);
    }
}

template void u8_table_lanes<IQ_PIXEL_CHARBONNIER>(const std::uint8_t*, const std::uint8_t*, std::int64_t,
                                                   const double*, float, double*);
template void u8_table_lanes<IQ_PIXEL_HUBER>(const std::uint8_t*, const std::uint8_t*, std::int64_t,
                                             const double*, float, double*);

}  // namespace iq
