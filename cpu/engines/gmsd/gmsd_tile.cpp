// GMSD tile kernel: rows enter two three-row rings as floats; GMS values are computed vector-wide a
// few positions at a time, then added to the double sums one by one in row-major order.
#include "gmsd_tile.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mul_add.h"
#include "prefetch_hint.h"
#include "sample_types.h"
#include "vector_intrinsics.h"

namespace iq {
namespace {

// A ring row holds a tile row plus the two columns the 3 x 3 operator reaches beyond it; the
// stride keeps every row 32-byte aligned.
constexpr int RING_STRIDE = (GMSD_TILE_COLS + 2 + 7) / 8 * 8;

// Sum of a 2 x 2 block in float. Half input adds one element at a time; the other types add the
// two row pairs first. The orders are part of the result: half sums can round differently.
template <class T>
inline float block_sum(float a00, float a01, float a10, float a11) {
    return (a00 + a01) + (a10 + a11);
}
template <>
inline float block_sum<half_t>(float a00, float a01, float a10, float a11) {
    return ((a00 + a01) + a10) + a11;
}

// Squared gradient magnitude at column k from the top, middle and bottom rows t, m, b: Prewitt
// sums (top minus bottom, left minus right) in a fixed order, scaled by k9 instead of dividing the
// gradients by 3.
inline float squared_magnitude(const float* t, const float* m, const float* b, int k, float e2) {
    const float gv = ((t[k + 1] - b[k + 1]) + (t[k] - b[k])) + (t[k + 2] - b[k + 2]);
    const float gh = ((m[k] - m[k + 2]) + (t[k] - t[k + 2])) + (b[k] - b[k + 2]);
    return mul_add(mul_add(gh, gh, gv * gv), GMSD_K9, e2);
}

// GMS from the two squared magnitudes: the product of the magnitudes is taken as the root of the
// product of their squares, so one square root serves both images.
inline float similarity(float m2x, float m2y, float c) {
    return mul_add(2.0f, std::sqrt(m2x * m2y), c) / ((m2x + m2y) + c);
}

// GMS values of `count` consecutive positions, COUNT of them when COUNT > 0 (a fixed count the
// compiler unrolls into whole vectors), widened to double beside their squares. The square of a
// widened float is exact in double (24 significant bits squared fit in 53), so adding it to Q
// rounds exactly as the fused g * g + Q would. No position depends on another, so the loop runs
// vector-wide; what is left for the serial sums is one addition per position and sum.
template <int COUNT>
void gms_run(const float* __restrict tx, const float* __restrict mx, const float* __restrict bx,
             const float* __restrict ty, const float* __restrict my, const float* __restrict by,
             int count, float c, float e2, double* __restrict gms, double* __restrict gms_sq) {
    const int n = COUNT > 0 ? COUNT : count;
    for (int k = 0; k < n; ++k) {
        const double g = static_cast<double>(
            similarity(squared_magnitude(tx, mx, bx, k, e2), squared_magnitude(ty, my, by, k, e2), c));
        gms[k] = g;
        gms_sq[k] = g * g;
    }
}

// Positions per step of a tile row: the GMS values of a step are computed vector-wide and then
// added to the double sums one by one. The sums form one long dependency chain through every
// position of the tile; short steps keep the next step's vector work close enough behind that
// chain in the instruction stream for the processor to overlap the two.
constexpr int GMS_STEP = 16;

}  // namespace

template <class T>
void load_row(const T* x, const T* y, std::int64_t start, int n, float* ring_x_row,
              float* ring_y_row) {
    const T* __restrict xs = x + start;
    const T* __restrict ys = y + start;
    float* __restrict rx = ring_x_row;
    float* __restrict ry = ring_y_row;
    for (int j = 0; j < n; ++j) rx[j] = to_float(xs[j]);
    for (int j = 0; j < n; ++j) ry[j] = to_float(ys[j]);
}

template <class T>
void load_row_down(const T* x, const T* y, std::int64_t start, int width, int n, float* ring_x_row,
                   float* ring_y_row) {
    const T* __restrict x0 = x + start;
    const T* __restrict x1 = x0 + width;
    const T* __restrict y0 = y + start;
    const T* __restrict y1 = y0 + width;
    float* __restrict rx = ring_x_row;
    float* __restrict ry = ring_y_row;
    for (int j = 0; j < n; ++j) {
        rx[j] = block_sum<T>(to_float(x0[2 * j]), to_float(x0[2 * j + 1]), to_float(x1[2 * j]),
                             to_float(x1[2 * j + 1])) * 0.25f;
    }
    for (int j = 0; j < n; ++j) {
        ry[j] = block_sum<T>(to_float(y0[2 * j]), to_float(y0[2 * j + 1]), to_float(y1[2 * j]),
                             to_float(y1[2 * j + 1])) * 0.25f;
    }
}

#if defined(IQ_CPU_AVX512)
// 8-bit 2 x 2 averages sixteen at a time. The four samples of a block add up exactly in integers
// (at most 1020), so the float sum is the same whatever the order, and the result equals the
// generic loop's bit for bit.
template <>
void load_row_down<std::uint8_t>(const std::uint8_t* x, const std::uint8_t* y, std::int64_t start, int width, int n,
                                 float* ring_x_row, float* ring_y_row) {
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512 quarter = _mm512_set1_ps(0.25f);
    const auto row = [&](const std::uint8_t* s0, float* out) {
        const std::uint8_t* s1 = s0 + width;
        int j = 0;
        for (; j + 16 <= n; j += 16) {
            const __m512i a = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 2 * j)));
            const __m512i b = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 2 * j)));
            // Column sums of the two rows, then adjacent pairs of them: one block per 32-bit lane.
            const __m512i block = _mm512_madd_epi16(_mm512_add_epi16(a, b), ones);
            _mm512_storeu_ps(out + j, _mm512_mul_ps(_mm512_cvtepi32_ps(block), quarter));
        }
        for (; j < n; ++j) {
            out[j] = block_sum<std::uint8_t>(to_float(s0[2 * j]), to_float(s0[2 * j + 1]), to_float(s1[2 * j]),
                                             to_float(s1[2 * j + 1])) * 0.25f;
        }
    };
    row(x + start, ring_x_row);
    row(y + start, ring_y_row);
}

// GMS of sixteen positions from the rows' columns k .. k + 17, as squared_magnitude and
// similarity round them in this build (fused multiply-adds where they are written as mul_add).
inline __m512 squared_magnitude16(const float* t, const float* m, const float* b, __m512 k9, __m512 e2) {
    const __m512 t0 = _mm512_loadu_ps(t), t1 = _mm512_loadu_ps(t + 1), t2 = _mm512_loadu_ps(t + 2);
    const __m512 b0 = _mm512_loadu_ps(b), b1 = _mm512_loadu_ps(b + 1), b2 = _mm512_loadu_ps(b + 2);
    const __m512 m0 = _mm512_loadu_ps(m), m2 = _mm512_loadu_ps(m + 2);
    const __m512 gv = _mm512_add_ps(_mm512_add_ps(_mm512_sub_ps(t1, b1), _mm512_sub_ps(t0, b0)), _mm512_sub_ps(t2, b2));
    const __m512 gh = _mm512_add_ps(_mm512_add_ps(_mm512_sub_ps(m0, m2), _mm512_sub_ps(t0, t2)), _mm512_sub_ps(b0, b2));
    return _mm512_fmadd_ps(_mm512_fmadd_ps(gh, gh, _mm512_mul_ps(gv, gv)), k9, e2);
}

// Sixteen double partial sums per sum, one per column position modulo 16 of a row: the adds no
// longer wait on one another position after position, which would leave the wide vectors idle.
// Each lane adds its positions in row-major order and the lanes are added in a fixed order at
// the end of the tile, so the sums are the same for every pool size; they differ from the other
// builds' single row-major chain in the last bits.
struct gms_lanes {
    __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd();
    __m512d q0 = _mm512_setzero_pd(), q1 = _mm512_setzero_pd();

    // Positions k .. k + count - 1 (count 1 .. 16) of one output row.
    inline void add_row_step(const float* tx, const float* mx, const float* bx, const float* ty, const float* my,
                             const float* by, float c, float e2, int count) {
        const __m512 k9v = _mm512_set1_ps(GMSD_K9), e2v = _mm512_set1_ps(e2), cv = _mm512_set1_ps(c);
        const __m512 m2x = squared_magnitude16(tx, mx, bx, k9v, e2v);
        const __m512 m2y = squared_magnitude16(ty, my, by, k9v, e2v);
        const __m512 g = _mm512_div_ps(_mm512_fmadd_ps(_mm512_set1_ps(2.0f), _mm512_sqrt_ps(_mm512_mul_ps(m2x, m2y)), cv),
                                       _mm512_add_ps(_mm512_add_ps(m2x, m2y), cv));
        const __m512d g0 = _mm512_cvtps_pd(_mm512_castps512_ps256(g));
        const __m512d g1 = _mm512_cvtps_pd(_mm512_extractf32x8_ps(g, 1));
        // g * g is exact in double, so adding the product rounds as the fused form would.
        const __mmask8 m0 = static_cast<__mmask8>(count >= 8 ? 0xFF : (1u << count) - 1u);
        const __mmask8 m1 = static_cast<__mmask8>(count >= 16 ? 0xFF : count > 8 ? (1u << (count - 8)) - 1u : 0u);
        s0 = _mm512_mask_add_pd(s0, m0, s0, g0);
        q0 = _mm512_mask_add_pd(q0, m0, q0, _mm512_mul_pd(g0, g0));
        s1 = _mm512_mask_add_pd(s1, m1, s1, g1);
        q1 = _mm512_mask_add_pd(q1, m1, q1, _mm512_mul_pd(g1, g1));
    }

    static double total(__m512d a, __m512d b) {
        alignas(64) double d[16];
        _mm512_store_pd(d, a);
        _mm512_store_pd(d + 8, b);
        double t = 0.0;
        for (double v : d) t += v;
        return t;
    }
    gmsd_sums sums() const { return {total(s0, s1), total(q0, q1)}; }
};
#endif

template <class T, bool DOWNSAMPLE>
gmsd_sums gmsd_tile(const T* x, const T* y, int height, int width, int out_height, int out_width,
                    float c, float e2, const plane_tile& tile) {
    // The grid size is implied by the tile, which lies inside it.
    static_cast<void>(out_height);
    static_cast<void>(out_width);

    // Grid row r lives in ring row r mod 3. Every element read is loaded first, so the rings
    // need no clearing. The rings and the step of GMS values are small enough for the stack,
    // which keeps tasks free of allocation (and of its failure).
    alignas(32) float ring_x[3][RING_STRIDE];
    alignas(32) float ring_y[3][RING_STRIDE];
    alignas(32) double gms[GMS_STEP];
    alignas(32) double gms_sq[GMS_STEP];
#if defined(IQ_CPU_AVX512)
    // The whole-vector steps read past a row's last loaded element into lanes that are masked
    // out of the sums; cleared, those lanes compute on zeros rather than on stale stack.
    std::memset(ring_x, 0, sizeof ring_x);
    std::memset(ring_y, 0, sizeof ring_y);
#endif

    const int n = tile.cols + 2;
    const std::int64_t plane_start = static_cast<std::int64_t>(tile.plane) * height * width;
    // First source element of grid row r, and the bytes one source row of it covers.
    const auto source_start = [&](int r) {
        return DOWNSAMPLE ? plane_start + 2 * static_cast<std::int64_t>(r) * width + 2 * tile.col0
                          : plane_start + static_cast<std::int64_t>(r) * width + tile.col0;
    };
    // Source bytes per grid column, and per grid row (of each source row it reads).
    constexpr std::size_t column_bytes = (DOWNSAMPLE ? 2 : 1) * sizeof(T);
    const std::size_t span = static_cast<std::size_t>(n) * column_bytes;
    // Source lines per row that a step of 16 grid columns covers (at least one).
    constexpr std::size_t STEP_LINES = column_bytes * 16 > 64 ? column_bytes * 16 / 64 : 1;
    const auto load = [&](int r) {
        float* rx = ring_x[r % 3];
        float* ry = ring_y[r % 3];
        if constexpr (DOWNSAMPLE) {
            load_row_down(x, y, source_start(r), width, n, rx, ry);
        } else {
            load_row(x, y, source_start(r), n, rx, ry);
        }
    };

    load(tile.row0);
    load(tile.row0 + 1);
#if defined(IQ_CPU_AVX512)
    gms_lanes lanes;
#endif
    double s = 0.0;
    double q = 0.0;
    for (int i = 0; i < tile.rows; ++i) {
        const int top = tile.row0 + i;
        load(top + 2);
        // The next row's source is asked for while this row's sums run, a step's share of its
        // lines with each step: asked for all at once, they queue behind one another and take
        // the place of the loads the sums wait on.
        const bool ahead = i + 1 < tile.rows;
        const std::int64_t next = source_start(top + 3);
        const auto prefetch_next = [&](std::size_t byte) __attribute__((always_inline)) {
            prefetch_ahead(x + next, byte);
            prefetch_ahead(y + next, byte);
            if constexpr (DOWNSAMPLE) {
                prefetch_ahead(x + next + width, byte);
                prefetch_ahead(y + next + width, byte);
            }
        };
        const auto prefetch_step = [&](int k0) __attribute__((always_inline)) {
            // Narrow samples: a line covers several steps, and is asked for at the first.
            if (!ahead || (column_bytes * 16 < 64 && static_cast<std::size_t>(k0) * column_bytes % 64 != 0)) return;
            for (std::size_t line = 0; line < STEP_LINES; ++line) {
                prefetch_next(static_cast<std::size_t>(k0) * column_bytes + 64 * line);
            }
        };
        const float* tx = ring_x[top % 3];
        const float* mx = ring_x[(top + 1) % 3];
        const float* bx = ring_x[(top + 2) % 3];
        const float* ty = ring_y[top % 3];
        const float* my = ring_y[(top + 1) % 3];
        const float* by = ring_y[(top + 2) % 3];
#if defined(IQ_CPU_AVX512)
        // Ring rows hold at least 16 + 2 floats past every step's start (RING_STRIDE), so the
        // last step of a row reads whole vectors; its extra lanes are masked out of the sums.
        for (int k0 = 0; k0 < tile.cols; k0 += 16) {
            const int count = tile.cols - k0 < 16 ? tile.cols - k0 : 16;
            prefetch_step(k0);
            lanes.add_row_step(tx + k0, mx + k0, bx + k0, ty + k0, my + k0, by + k0, c, e2, count);
        }
        if (ahead) prefetch_next(span - 1);
        continue;
#endif
        // The sums follow row-major order one position at a time.
        for (int k0 = 0; k0 < tile.cols; k0 += GMS_STEP) {
            const int count = tile.cols - k0 < GMS_STEP ? tile.cols - k0 : GMS_STEP;
            prefetch_step(k0);
            if (count == GMS_STEP) {
                gms_run<GMS_STEP>(tx + k0, mx + k0, bx + k0, ty + k0, my + k0, by + k0, count, c, e2, gms,
                                  gms_sq);
            } else {
                gms_run<0>(tx + k0, mx + k0, bx + k0, ty + k0, my + k0, by + k0, count, c, e2, gms, gms_sq);
            }
            for (int k = 0; k < count; ++k) {
                s += gms[k];
                q += gms_sq[k];
            }
        }
        if (ahead) prefetch_next(span - 1);
    }
#if defined(IQ_CPU_AVX512)
    static_cast<void>(s);
    static_cast<void>(q);
    return lanes.sums();
#else
    return {s, q};
#endif
}

bool gmsd_fuses_multiply_add() {
#if defined(IQ_CPU_AVX2)
    return true;
#else
    return false;
#endif
}

// (The AVX-512 build's 8-bit load_row_down is a specialisation, defined above.)
#define IQ_GMSD_INSTANTIATE_DOWN(T) \
    template void load_row_down(const T*, const T*, std::int64_t, int, int, float*, float*);
#if !defined(IQ_CPU_AVX512)
IQ_GMSD_INSTANTIATE_DOWN(std::uint8_t)
#endif
IQ_GMSD_INSTANTIATE_DOWN(half_t)
IQ_GMSD_INSTANTIATE_DOWN(bf16_t)
IQ_GMSD_INSTANTIATE_DOWN(float)
IQ_GMSD_INSTANTIATE_DOWN(double)
#undef IQ_GMSD_INSTANTIATE_DOWN

#define IQ_GMSD_INSTANTIATE(T)                                                                      \
    template void load_row(const T*, const T*, std::int64_t, int, float*, float*);                 \
    template gmsd_sums gmsd_tile<T, false>(const T*, const T*, int, int, int, int, float, float,   \
                                           const plane_tile&);                                     \
    template gmsd_sums gmsd_tile<T, true>(const T*, const T*, int, int, int, int, float, float,    \
                                          const plane_tile&);

IQ_GMSD_INSTANTIATE(std::uint8_t)
IQ_GMSD_INSTANTIATE(half_t)
IQ_GMSD_INSTANTIATE(bf16_t)
IQ_GMSD_INSTANTIATE(float)
IQ_GMSD_INSTANTIATE(double)

#undef IQ_GMSD_INSTANTIATE

}  // namespace iq
