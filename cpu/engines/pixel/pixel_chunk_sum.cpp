// Inner loops of pixel reduction: one specialised loop per element type and op.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "mul_add.h"
#include "pixel_reduce.h"
#include "pixel_value.h"
#include "sample_types.h"
#include "u8_absolute_differences.h"
#include "vector_intrinsics.h"

namespace iq {
namespace {

// The compiler vectorises the lanes without reassociating any sum, so the result is the same
// however wide the vectors are.
constexpr int LANES = PIXEL_LANES;

// Values computed in float and widened (ops 1 to 3 below double) are formed a block of
// VALUE_BLOCK elements at a time, in a loop of their own that the compiler vectorises
// (conversions, square roots and all), and then added into the lanes in element order: the same
// values and the same additions as one element at a time. Values computed in double are added as
// they are formed, where the vector builds fuse the last product into the addition.
constexpr int VALUE_BLOCK = 64;
static_assert(VALUE_BLOCK % LANES == 0, "whole lanes per block");

// How an element's value joins its lane: added, except that the square of a difference is fused
// into the addition in the vector builds, written out so that every loop below does the same.
template <class T, class V>
double add_value(double acc, const V& value, T a, T b) {
    if constexpr (std::is_same<V, pixel_value<T, IQ_PIXEL_SQUARED>>::value) {
        const double d = value.difference(a, b);
        return mul_add(d, d, acc);
    } else {
        return acc + value(a, b);
    }
}

// The lanes added pairwise, then the elements past the last whole group of lanes.
double combine_lanes(double* acc, double tail) {
    for (int width = LANES / 2; width > 0; width /= 2) {
        for (int k = 0; k < width; ++k) acc[k] += acc[k + width];
    }
    return acc[0] + tail;
}

// The lanes in the build's vectors, for adding a group of formed values (or of differences whose
// squares are added as add_value adds them: fused in the vector builds). Left to itself, the
// compiler turns those loops into one scalar addition per value in the vector builds.
struct lane_vector {
    static_assert(LANES == 8, "eight lanes");
#if defined(IQ_CPU_AVX512)
    __m512d a;
    explicit lane_vector(const double* p) : a(_mm512_loadu_pd(p)) {}
    void add(const double* v) { a = _mm512_add_pd(a, _mm512_loadu_pd(v)); }
    void add_squares(const double* d) {
        const __m512d dv = _mm512_loadu_pd(d);
        a = _mm512_fmadd_pd(dv, dv, a);
    }
    void store(double* p) const { _mm512_storeu_pd(p, a); }
#elif defined(IQ_CPU_AVX2)
    __m256d a, b;
    explicit lane_vector(const double* p) : a(_mm256_loadu_pd(p)), b(_mm256_loadu_pd(p + 4)) {}
    void add(const double* v) {
        a = _mm256_add_pd(a, _mm256_loadu_pd(v));
        b = _mm256_add_pd(b, _mm256_loadu_pd(v + 4));
    }
    void add_squares(const double* d) {
        const __m256d lo = _mm256_loadu_pd(d), hi = _mm256_loadu_pd(d + 4);
        a = _mm256_fmadd_pd(lo, lo, a);
        b = _mm256_fmadd_pd(hi, hi, b);
    }
    void store(double* p) const {
        _mm256_storeu_pd(p, a);
        _mm256_storeu_pd(p + 4, b);
    }
#else
    __m128d a[4];
    explicit lane_vector(const double* p) {
        for (int k = 0; k < 4; ++k) a[k] = _mm_loadu_pd(p + 2 * k);
    }
    void add(const double* v) {
        for (int k = 0; k < 4; ++k) a[k] = _mm_add_pd(a[k], _mm_loadu_pd(v + 2 * k));
    }
    void add_squares(const double* d) {
        for (int k = 0; k < 4; ++k) {
            const __m128d dv = _mm_loadu_pd(d + 2 * k);
            a[k] = _mm_add_pd(_mm_mul_pd(dv, dv), a[k]);
        }
    }
    void store(double* p) const {
        for (int k = 0; k < 4; ++k) _mm_storeu_pd(p + 2 * k, a[k]);
    }
#endif
};

// Whether values formed one at a time (not in blocks) are gathered a group of lanes at a time and
// added as vectors: in the vector builds; the baseline's own loop for them is faster.
#if defined(IQ_CPU_AVX2)
constexpr bool VECTOR_GROUPS = true;
#else
constexpr bool VECTOR_GROUPS = false;
#endif

template <bool BLOCKED, class T, class V>
double lane_sum(const T* x, const T* y, std::int64_t n, V value) {
    double acc[LANES] = {};
    std::int64_t i = 0;
    const auto prefetch_block = [&] {
        for (std::size_t line = 0; line < sizeof(T); ++line) {
            prefetch_ahead(x + i, PREFETCH_AHEAD + 64 * line);
            prefetch_ahead(y + i, PREFETCH_AHEAD + 64 * line);
        }
    };
    if constexpr (BLOCKED || VECTOR_GROUPS) {
        lane_vector lanes(acc);
        for (; i + VALUE_BLOCK <= n; i += VALUE_BLOCK) {
            prefetch_block();
            if constexpr (BLOCKED) {
                alignas(64) double v[VALUE_BLOCK];
                for (int k = 0; k < VALUE_BLOCK; ++k) v[k] = value(x[i + k], y[i + k]);
                for (int g = 0; g < VALUE_BLOCK; g += LANES) lanes.add(v + g);
            } else {
                for (int g = 0; g < VALUE_BLOCK; g += LANES) {
                    alignas(64) double v[LANES];
                    if constexpr (std::is_same<V, pixel_value<T, IQ_PIXEL_SQUARED>>::value) {
                        for (int k = 0; k < LANES; ++k) v[k] = value.difference(x[i + g + k], y[i + g + k]);
                        lanes.add_squares(v);
                    } else {
                        for (int k = 0; k < LANES; ++k) v[k] = value(x[i + g + k], y[i + g + k]);
                        lanes.add(v);
                    }
                }
            }
        }
        lanes.store(acc);
    } else {
        for (; i + VALUE_BLOCK <= n; i += VALUE_BLOCK) {
            prefetch_block();
            for (int g = 0; g < VALUE_BLOCK; g += LANES) {
                for (int k = 0; k < LANES; ++k) acc[k] = add_value(acc[k], value, x[i + g + k], y[i + g + k]);
            }
        }
    }
    for (; i + LANES <= n; i += LANES) {
        for (int k = 0; k < LANES; ++k) acc[k] = add_value(acc[k], value, x[i + k], y[i + k]);
    }
    double tail = 0.0;
    for (; i < n; ++i) tail = add_value(tail, value, x[i], y[i]);
    return combine_lanes(acc, tail);
}

// 8-bit Charbonnier and Huber values depend on |x - y| alone: a chunk long enough forms the 256
// values once and looks every element's value up, or computes it (u8_table_lanes). The values and
// the lanes they are added into are those of lane_sum, so the sum is the same to the last bit.
constexpr std::int64_t TABLE_MIN_ELEMENTS = 1024;

template <int OP>
double u8_looked_up_sum(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n, float param) {
    const pixel_value<std::uint8_t, OP> value{param};
    if (n < TABLE_MIN_ELEMENTS) return lane_sum<true>(x, y, n, value);
    double table[256];
    const double* looked_up = nullptr;
    if constexpr (u8_computed_values(OP) < U8_DIFFERENCE_BLOCK) {
        for (int k = 0; k < 256; ++k) table[k] = value(static_cast<std::uint8_t>(k), std::uint8_t{0});
        looked_up = table;
    }
    double acc[LANES] = {};
    const std::int64_t whole = n - n % LANES;
    u8_table_lanes<OP>(x, y, whole, looked_up, param, acc);
    double tail = 0.0;
    for (std::int64_t i = whole; i < n; ++i) tail += value(x[i], y[i]);
    return combine_lanes(acc, tail);
}

// Exact integer sum of |d| or d^2 over 8-bit samples, in blocks short enough that the 32-bit
// block sum cannot overflow (32768 * 255^2 < 2^31). Differences are 16-bit and squares 32-bit
// products of them, the shape the compiler maps onto the multiply-add of 16-bit pairs.
template <bool SQUARED>
std::uint64_t u8_difference_sum(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n) {
    constexpr std::int64_t BLOCK = 32768, PIECE = 256;
    std::uint64_t total = 0;
    for (std::int64_t start = 0; start < n; start += BLOCK) {
        const std::int64_t end = n - start < BLOCK ? n : start + BLOCK;
        std::int32_t block = 0;
        for (std::int64_t piece = start; piece < end; piece += PIECE) {
            for (std::int64_t line = 0; line < PIECE; line += 64) {
                prefetch_ahead(x + piece, PREFETCH_AHEAD + line);
                prefetch_ahead(y + piece, PREFETCH_AHEAD + line);
            }
            const std::int64_t piece_end = end - piece < PIECE ? end : piece + PIECE;
            for (std::int64_t i = piece; i < piece_end; ++i) {
                const std::int16_t d = static_cast<std::int16_t>(static_cast<std::int16_t>(x[i]) - static_cast<std::int16_t>(y[i]));
                if (SQUARED) {
                    block += static_cast<std::int32_t>(d) * static_cast<std::int32_t>(d);
                } else {
                    block += d < 0 ? -d : d;
                }
            }
        }
        total += static_cast<std::uint64_t>(block);
    }
    return total;
}

}  // namespace

// The AVX-512 build has hand-written versions of both, the AVX2 build of the squared one.
#if !defined(IQ_CPU_AVX512)
std::uint64_t u8_absolute_sum(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n) {
    return u8_difference_sum<false>(x, y, n);
}
#endif

#if !defined(IQ_CPU_AVX2)
std::uint64_t u8_squared_sum(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n) {
    return u8_difference_sum<true>(x, y, n);
}
#endif

template <class T>
double chunk_sum(int op, const T* x, const T* y, std::int64_t n, double param) {
    using param_t = std::conditional_t<std::is_same<T, double>::value, double, float>;
    const param_t p = static_cast<param_t>(param);
    if constexpr (std::is_same<T, std::uint8_t>::value) {
        switch (op) {
            case IQ_PIXEL_SQUARED: return static_cast<double>(u8_squared_sum(x, y, n));
            case IQ_PIXEL_ABSOLUTE: return static_cast<double>(u8_absolute_sum(x, y, n));
            case IQ_PIXEL_CHARBONNIER: return u8_looked_up_sum<IQ_PIXEL_CHARBONNIER>(x, y, n, p);
            default: return u8_looked_up_sum<IQ_PIXEL_HUBER>(x, y, n, p);
        }
    }
    constexpr bool in_float = !std::is_same<T, double>::value;
    switch (op) {
        case IQ_PIXEL_SQUARED: return lane_sum<false>(x, y, n, pixel_value<T, IQ_PIXEL_SQUARED>{});
        case IQ_PIXEL_ABSOLUTE: return lane_sum<in_float>(x, y, n, pixel_value<T, IQ_PIXEL_ABSOLUTE>{});
        case IQ_PIXEL_CHARBONNIER: return lane_sum<in_float>(x, y, n, pixel_value<T, IQ_PIXEL_CHARBONNIER>{p});
        default: return lane_sum<in_float>(x, y, n, pixel_value<T, IQ_PIXEL_HUBER>{p});
    }
}

template double chunk_sum(int, const std::uint8_t*, const std::uint8_t*, std::int64_t, double);
template double chunk_sum(int, const half_t*, const half_t*, std::int64_t, double);
template double chunk_sum(int, const bf16_t*, const bf16_t*, std::int64_t, double);
template double chunk_sum(int, const float*, const float*, std::int64_t, double);
template double chunk_sum(int, const double*, const double*, std::int64_t, double);

}  // namespace iq
