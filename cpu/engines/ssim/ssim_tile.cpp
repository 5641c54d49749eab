// SSIM tile kernels: rows are filtered once into a ring, output rows are filtered down the ring.
//
// Written once against the build's float vector (float_vector.h): 4 lanes in the baseline build,
// 8 in the AVX2 build, 16 in the AVX-512 build; the vector builds fuse every multiply-add the
// source spells as mul_add, the baseline rounds product and sum apart. The window size is a
// template parameter of every inner loop so that the taps unroll into registers.
//
// A tile is worked in strips of at most STRIP columns, each strip with its own ring, so that the
// ring (window_size or window_size + 1 slots of five planes) stays in the first-level cache. Strips change no result:
// every position is computed as without them, a row's sums continue from one strip to the next in
// column order, and the tile's sums add the rows in row order at the end.
#include "ssim_tile.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "float_vector.h"
#include "loop_hints.h"
#if defined(IQ_CPU_AVX512)
#include "strided_row_avx512.h"
#endif

namespace iq {
namespace {

using fvec::vf;

#if defined(IQ_CPU_AVX512)
constexpr int CS_GROUP = 8;
#elif defined(IQ_CPU_AVX2)
constexpr int CS_GROUP = 4;
#else
constexpr int CS_GROUP = 2;
#endif

constexpr int STATS = 5;  // x', y', x'x', y'y', x'y'
constexpr int TERMS = 4;  // luminance and contrast-structure numerators and denominators
constexpr int V = fvec::WIDTH;

// Planes start on 64-byte boundaries, so the ring's loads never split a cache line.
constexpr int ALIGN = 16;
// Columns per strip: twelve ring slots of five planes of 128 floats take 31 KB.
constexpr int STRIP = 128;
static_assert(STRIP % ALIGN == 0 && STRIP % CS_GROUP == 0 && ALIGN % V == 0, "strip shape");

constexpr int round_up(int n, int m) { return (n + m - 1) / m * m; }

// Output rows per vertical pass: in the vector builds several at once from window_size + ROWS - 1
// ring rows, so that each ring value is loaded once for all of them (the loads, not the arithmetic,
// set the pace of this pass there). The AVX2 build's sixteen registers hold the sums of two rows
// (four or eight measured slower, short of registers); the AVX-512 build's thirty-two hold three
// (two rows measured 6 % slower in this pass, four spill). The baseline, with separate multiplies
// and adds, is faster one row at a time. The ring holds window_size + ROWS - 1 filtered rows.
#if defined(IQ_CPU_AVX512)
constexpr int ROWS = 3;
#elif defined(IQ_CPU_AVX2)
constexpr int ROWS = 2;
#else
constexpr int ROWS = 1;
#endif
constexpr int ring_slots(int window_size) { return window_size + ROWS - 1; }

// A row's sum of SSIM values runs through the columns in order, one double addition after the
// other. The chains of different rows are independent, so the values of SUM_ROWS output rows are
// kept and then added side by side: in the vector builds a block of eight columns of the eight
// rows is transposed, and each column, widened to double, is added to a vector holding one total
// per row. Every row still adds its own values in column order, starting from its carried total.
constexpr int SUM_ROWS = 8;

#if defined(IQ_CPU_AVX2)
// Columns j .. j + 7 of rows 0 .. 7 (row g at v + g * stride) as eight vectors, column l in c[l]
// with row g in lane g.
inline void columns_of_block(const float* v, std::ptrdiff_t stride, __m256 c[8]) {
    const __m256 r0 = _mm256_loadu_ps(v), r1 = _mm256_loadu_ps(v + stride);
    const __m256 r2 = _mm256_loadu_ps(v + 2 * stride), r3 = _mm256_loadu_ps(v + 3 * stride);
    const __m256 r4 = _mm256_loadu_ps(v + 4 * stride), r5 = _mm256_loadu_ps(v + 5 * stride);
    const __m256 r6 = _mm256_loadu_ps(v + 6 * stride), r7 = _mm256_loadu_ps(v + 7 * stride);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    c[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    c[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    c[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    c[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    c[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    c[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    c[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    c[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}
#endif

// totals[g] += v[g * stride + j] for j = 0 .. cols - 1 in that order, for the SUM_ROWS rows g.
__attribute__((noinline)) void add_rows(const float* v, std::ptrdiff_t stride, int cols, double* totals) {
    int j = 0;
#if defined(IQ_CPU_AVX512)
    __m512d acc = _mm512_loadu_pd(totals);
    for (; j + 8 <= cols; j += 8) {
        __m256 c[8];
        columns_of_block(v + j, stride, c);
        for (int l = 0; l < 8; ++l) acc = _mm512_add_pd(acc, _mm512_cvtps_pd(c[l]));
    }
    _mm512_storeu_pd(totals, acc);
#elif defined(IQ_CPU_AVX2)
    __m256d lo = _mm256_loadu_pd(totals), hi = _mm256_loadu_pd(totals + 4);
    for (; j + 8 <= cols; j += 8) {
        __m256 c[8];
        columns_of_block(v + j, stride, c);
        for (int l = 0; l < 8; ++l) {
            lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(c[l])));
            hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(c[l], 1)));
        }
    }
    _mm256_storeu_pd(totals, lo);
    _mm256_storeu_pd(totals + 4, hi);
#endif
    double t[SUM_ROWS];
    for (int g = 0; g < SUM_ROWS; ++g) t[g] = totals[g];
    for (; j < cols; ++j) {
        for (int g = 0; g < SUM_ROWS; ++g) t[g] += static_cast<double>(v[g * stride + j]);
    }
    for (int g = 0; g < SUM_ROWS; ++g) totals[g] = t[g];
}

// Horizontal pass of one input row over `cols` output columns: decode, shift, the five products,
// then out = w[0] in[j] + w[1] in[j + 1] + ... in ascending tap order (a correlation: the window is
// not reversed). Whole vectors are computed: the padding columns after `cols` are filled from
// zeros and never read back as positions. Decoding depends only on the element type and
// filtering only on the window size, so each is compiled once per value of its own parameter.
// Samples V at a time where the build has a vector load for the element type (8-bit and float):
// the same conversion, subtraction and products as one at a time.
[[maybe_unused]] inline vf load_samples(const std::uint8_t* p) { return fvec::load_u8(p); }
[[maybe_unused]] inline vf load_samples(const float* p) { return fvec::load(p); }
// (In the baseline build the compiler's own loop, sixteen samples a step, measured faster.)
template <class T>
constexpr bool vector_samples = V >= 8 && (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, float>);

// The AVX-512 row filter forms the three products from the shifted x' and y' it already holds,
// the same products as here; the other builds load them from the row buffer.
#if defined(IQ_CPU_AVX512)
constexpr bool ROW_PRODUCTS = false;
#else
constexpr bool ROW_PRODUCTS = true;
#endif

template <class T>
__attribute__((noinline)) void decode_row(const T* __restrict xr, const T* __restrict yr, float* __restrict row_buf,
                                          int row_stride, int n, int padded, float shift) {
    float* __restrict px = row_buf;
    float* __restrict py = row_buf + row_stride;
    float* __restrict pxx = row_buf + 2 * row_stride;
    float* __restrict pyy = row_buf + 3 * row_stride;
    float* __restrict pxy = row_buf + 4 * row_stride;
    int i = 0;
    if constexpr (vector_samples<T>) {
        const vf s = fvec::set1(shift);
        for (; i + V <= n; i += V) {
            const vf a = fvec::sub(load_samples(xr + i), s);
            const vf b = fvec::sub(load_samples(yr + i), s);
            fvec::store(px + i, a);
            fvec::store(py + i, b);
            if constexpr (ROW_PRODUCTS) {
                fvec::store(pxx + i, fvec::mul(a, a));
                fvec::store(pyy + i, fvec::mul(b, b));
                fvec::store(pxy + i, fvec::mul(a, b));
            }
        }
    }
    IQ_IVDEP
    for (; i < n; ++i) {
        const float a = to_float(xr[i]) - shift;
        const float b = to_float(yr[i]) - shift;
        px[i] = a;
        py[i] = b;
        if constexpr (ROW_PRODUCTS) {
            pxx[i] = a * a;
            pyy[i] = b * b;
            pxy[i] = a * b;
        }
    }
    for (int k = n; k < padded; ++k) {
        px[k] = py[k] = 0.0f;
        if constexpr (ROW_PRODUCTS) pxx[k] = pyy[k] = pxy[k] = 0.0f;
    }
}

#if defined(IQ_CPU_AVX512)
template <int K>
__attribute__((noinline)) void filter_row(const float* __restrict row_buf, int row_stride, float* __restrict slot,
                                          int slot_stride, int cols, const float* w) {
    vf wk[K];
    for (int t = 0; t < K; ++t) wk[t] = fvec::set1(w[t]);
    const float* px = row_buf;
    const float* py = row_buf + row_stride;
    for (int j = 0; j < cols; j += V) {
        // Only x' and y' are shifted (shuffles have one port); the products of the shifted values
        // are the row's products at that offset, to the last bit.
        const fvec::shifted_window<K> sx(px + j), sy(py + j);
        vf a = sx.at(0), b = sy.at(0);
        vf a0 = fvec::mul(wk[0], a);
        vf a1 = fvec::mul(wk[0], b);
        vf a2 = fvec::mul(wk[0], fvec::mul(a, a));
        vf a3 = fvec::mul(wk[0], fvec::mul(b, b));
        vf a4 = fvec::mul(wk[0], fvec::mul(a, b));
#pragma GCC unroll 16
        for (int t = 1; t < K; ++t) {
            a = sx.at(t);
            b = sy.at(t);
            a0 = fvec::mul_add(wk[t], a, a0);
            a1 = fvec::mul_add(wk[t], b, a1);
            a2 = fvec::mul_add(wk[t], fvec::mul(a, a), a2);
            a3 = fvec::mul_add(wk[t], fvec::mul(b, b), a3);
            a4 = fvec::mul_add(wk[t], fvec::mul(a, b), a4);
        }
        fvec::store(slot + j, a0);
        fvec::store(slot + slot_stride + j, a1);
        fvec::store(slot + 2 * slot_stride + j, a2);
        fvec::store(slot + 3 * slot_stride + j, a3);
        fvec::store(slot + 4 * slot_stride + j, a4);
    }
}

// The same five sums of a full strip, in the strided layout (strided_row_avx512.h): each tap is a
// whole vector, so nothing is shifted and each product is formed once. A multiply-add fed straight
// from a 64-byte load runs at two thirds of the rate of one fed from registers here, so each of the
// 8 + K - 1 vectors of a plane is loaded once and meets all its taps while the eight sums stay in
// registers; every sum still takes its taps in ascending order.
template <int K, int Q>
inline void strided_plane_sums(const float (*xs)[V], const float (*ys)[V], const vf* wk, float* out) {
    constexpr int N = strided::VECTORS + K - 1;
    vf acc[strided::VECTORS];
#pragma GCC unroll 32
    for (int i = 0; i < N; ++i) {
        vf d;
        if constexpr (Q == 0) {
            d = fvec::load(xs[i]);
        } else if constexpr (Q == 1) {
            d = fvec::load(ys[i]);
        } else if constexpr (Q == 2) {
            const vf a = fvec::load(xs[i]);
            d = fvec::mul(a, a);
        } else if constexpr (Q == 3) {
            const vf b = fvec::load(ys[i]);
            d = fvec::mul(b, b);
        } else {
            d = fvec::mul(fvec::load(xs[i]), fvec::load(ys[i]));
        }
#pragma GCC unroll 8
        for (int m = 0; m < strided::VECTORS; ++m) {
            const int t = i - m;  // vector i is tap t of output vector m
            if (t < 0 || t >= K) continue;
            acc[m] = t == 0 ? fvec::mul(wk[0], d) : fvec::mul_add(wk[t], d, acc[m]);
        }
    }
    for (int m = 0; m < strided::VECTORS; ++m) fvec::store(out + m * V, acc[m]);
}

// Positions 16 b .. 16 b + 15 of a row of samples less the shift, for b = 0 .. 8; positions at
// or past n are not read (their lanes hold 0 less the shift and reach no output position).
template <class S>
inline void shifted_row_vectors(const S* p, int n, float shift, vf r[strided::VECTORS + 1]) {
    const vf s = fvec::set1(shift);
    for (int b = 0; b <= strided::VECTORS; ++b) {
        const int left = n - 16 * b;
        const __mmask16 lanes =
            left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>(left > 0 ? (1u << left) - 1 : 0);
        if constexpr (std::is_same_v<S, std::uint8_t>) {
            r[b] = fvec::sub(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(lanes, p + 16 * b))), s);
        } else {
            r[b] = fvec::sub(_mm512_maskz_loadu_ps(lanes, p + 16 * b), s);
        }
    }
}

// One input row of a strided strip, from its n samples (8-bit or float) or, shift 0, from the
// decoded row: the samples are converted and shifted as decode_row does, straight into registers.
template <class S, int K>
__attribute__((noinline)) void filter_row_strided(const S* __restrict xr, const S* __restrict yr, int n, float shift,
                                                  float* __restrict slot, int slot_stride, const float* w) {
    constexpr int N = strided::VECTORS + K - 1;
    alignas(64) float xs[N][V];
    alignas(64) float ys[N][V];
    {
        vf r[strided::VECTORS + 1], v[N];
        shifted_row_vectors(xr, n, shift, r);
        strided::strided_vectors<K - 1>(r, v);
        for (int i = 0; i < N; ++i) fvec::store(xs[i], v[i]);
        shifted_row_vectors(yr, n, shift, r);
        strided::strided_vectors<K - 1>(r, v);
        for (int i = 0; i < N; ++i) fvec::store(ys[i], v[i]);
    }
    vf wk[K];
    for (int t = 0; t < K; ++t) wk[t] = fvec::set1(w[t]);
    strided_plane_sums<K, 0>(xs, ys, wk, slot);
    strided_plane_sums<K, 1>(xs, ys, wk, slot + slot_stride);
    strided_plane_sums<K, 2>(xs, ys, wk, slot + 2 * slot_stride);
    strided_plane_sums<K, 3>(xs, ys, wk, slot + 3 * slot_stride);
    strided_plane_sums<K, 4>(xs, ys, wk, slot + 4 * slot_stride);
}
#else
// Sixteen vector registers (baseline and AVX2) hold the window and one plane's sum, not five sums:
// the planes are filtered one after another, each sum in the same tap order. (With five sums at
// once the compiler spills the window and the pass ran 15 to 30 % slower.)
template <int K>
__attribute__((noinline)) void filter_row(const float* __restrict row_buf, int row_stride, float* __restrict slot,
                                          int slot_stride, int cols, const float* w) {
    vf wk[K];
    for (int t = 0; t < K; ++t) wk[t] = fvec::set1(w[t]);
    for (int q = 0; q < STATS; ++q) {
        const float* in = row_buf + q * row_stride;
        float* out = slot + q * slot_stride;
        for (int j = 0; j < cols; j += V) {
            vf a = fvec::mul(wk[0], fvec::load(in + j));
#pragma GCC unroll 16
            for (int t = 1; t < K; ++t) a = fvec::mul_add(wk[t], fvec::load(in + j + t), a);
            fvec::store(out + j, a);
        }
    }
}
#endif

// In the AVX-512 build a strip of SSIM alone is filtered in the strided layout when its columns
// round up to one strided row: the lanes past the strip's samples are filtered and never read back,
// as the padding columns of the plain layout are. (SSIM with CS adds its quotients in groups of
// neighbouring columns and keeps the plain layout.) The choice is made per strip, so every row of
// a strip's ring has the same layout.
template <bool WITH_CS>
constexpr bool strided_strip([[maybe_unused]] int cols) {
#if defined(IQ_CPU_AVX512)
    static_assert(STRIP == strided::COLS, "a full strip is one strided row");
    return !WITH_CS && round_up(cols, V) == strided::COLS;
#else
    return false;
#endif
}

template <class T, int K>
inline void row_pass(const T* xr, const T* yr, float* row_buf, int row_stride, float* slot, int slot_stride, int cols,
                     const float* w, float shift, [[maybe_unused]] bool strided = false) {
    const int n = cols + K - 1;
#if defined(IQ_CPU_AVX512)
    if (strided) {
        if constexpr (vector_samples<T>) return filter_row_strided<T, K>(xr, yr, n, shift, slot, slot_stride, w);
        decode_row<T>(xr, yr, row_buf, row_stride, n, n, shift);
        return filter_row_strided<float, K>(row_buf, row_buf + row_stride, n, 0.0f, slot, slot_stride, w);
    }
#endif
    decode_row<T>(xr, yr, row_buf, row_stride, n, round_up(cols, V) + K - 1, shift);
    filter_row<K>(row_buf, row_stride, slot, slot_stride, cols, w);
}

// One output row's values in column order, for the map and the row sums.
inline void values_in_column_order([[maybe_unused]] float* values, [[maybe_unused]] bool strided) {
#if defined(IQ_CPU_AVX512)
    if (strided) strided::strided_to_columns(values);
#endif
}

// The five window statistics of V positions: acc = w[0] slot(r) + w[1] slot(r + 1) + ... down
// the ring, in ascending tap order.
struct window_stats {
    vf mx, my, exx, eyy, exy;
};

// The five window statistics of V positions in N consecutive output rows from window_size + N - 1
// ring rows (taps[0 .. K + N - 2]): row n takes taps[n .. n + K - 1] with weights w[0 .. K - 1],
// in ascending tap order as in vertical_pass; each ring value is loaded once for all rows.
template <int K, int N>
inline void vertical_pass_rows(const float* const* taps, int slot_stride, int j, const vf* wk, vf (*st)[STATS]) {
#pragma GCC unroll 32
    for (int t = 0; t < K + N - 1; ++t) {
        vf v[STATS];
        for (int q = 0; q < STATS; ++q) v[q] = fvec::load(taps[t] + q * slot_stride + j);
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) {
            const int tap = t - n;
            if (tap < 0 || tap >= K) continue;
            for (int q = 0; q < STATS; ++q) st[n][q] = tap == 0 ? fvec::mul(wk[0], v[q]) : fvec::mul_add(wk[tap], v[q], st[n][q]);
        }
    }
}

// The two numerators and denominators of V positions from their window statistics. Nothing is
// clamped: a variance that rounding leaves slightly negative is used as it is.
struct position_terms {
    vf lum_num, lum_den, cs_num, cs_den;
};

struct constants {
    vf shift, c1, c2, two;
};

inline position_terms terms_of(const window_stats& s, const constants& k) {
    const vf sxx = fvec::mul_sub_from(s.mx, s.mx, s.exx);
    const vf syy = fvec::mul_sub_from(s.my, s.my, s.eyy);
    const vf sxy = fvec::mul_sub_from(s.mx, s.my, s.exy);
    const vf ux = fvec::add(s.mx, k.shift);  // only the means get the offset back
    const vf uy = fvec::add(s.my, k.shift);
    position_terms p;
    p.lum_num = fvec::mul_add(fvec::mul(k.two, ux), uy, k.c1);
    // Where the two means are equal the luminance term is exactly 1, but the fused builds round
    // 2 ux uy + c1 once and ux ux + uy uy + c1 twice: the denominator is then the numerator, so
    // that identical images give 1 at every position, not 1 + 2^-23. (The contrast-structure
    // terms are equal as they stand when the three second moments are.)
    p.lum_den = fvec::select_equal(ux, uy, p.lum_num, fvec::add(fvec::mul_add(ux, ux, fvec::mul(uy, uy)), k.c1));
    p.cs_num = fvec::mul_add(k.two, sxy, k.c2);
    p.cs_den = fvec::add(fvec::add(sxx, syy), k.c2);
    return p;
}

// SSIM of N consecutive output rows (taps[0 .. K + N - 2]), row n into out + n * out_stride, one
// IEEE division per position.
template <int K, int N>
__attribute__((noinline)) void ssim_values_rows(const float* const* taps, int slot_stride, int cols, const float* w,
                                                const constants& kc, float* out, int out_stride) {
    vf wk[K];
    for (int t = 0; t < K; ++t) wk[t] = fvec::set1(w[t]);
    for (int j = 0; j < cols; j += V) {
        vf st[N][STATS];
        vertical_pass_rows<K, N>(taps, slot_stride, j, wk, st);
        for (int n = 0; n < N; ++n) {
            const position_terms p = terms_of(window_stats{st[n][0], st[n][1], st[n][2], st[n][3], st[n][4]}, kc);
            fvec::store(out + n * out_stride + j,
                        fvec::div(fvec::mul(p.lum_num, p.cs_num), fvec::mul(p.cs_den, p.lum_den)));
        }
    }
}

// SSIM of `rows` (1 .. ROWS) consecutive output rows, each count with its own compiled loop.
template <int K, int N = ROWS>
inline void values_rows(int rows, const float* const* taps, int slot_stride, int cols, const float* w,
                        const constants& kc, float* out, int out_stride) {
    if constexpr (N > 1) {
        if (rows < N) return values_rows<K, N - 1>(rows, taps, slot_stride, cols, w, kc, out, out_stride);
    }
    ssim_values_rows<K, N>(taps, slot_stride, cols, w, kc, out, out_stride);
}

// The four terms of N consecutive output rows (taps[0 .. K + N - 2]), V positions at a time: row n
// into planes 4n .. 4n + 3 of `terms`.
template <int K, int N>
__attribute__((noinline)) void cs_terms_rows(const float* const* taps, int slot_stride, int cols, const float* w,
                                             const constants& kc, float* terms) {
    vf wk[K];
    for (int t = 0; t < K; ++t) wk[t] = fvec::set1(w[t]);
    for (int j = 0; j < cols; j += V) {
        vf st[N][STATS];
        vertical_pass_rows<K, N>(taps, slot_stride, j, wk, st);
        for (int n = 0; n < N; ++n) {
            const position_terms p = terms_of(window_stats{st[n][0], st[n][1], st[n][2], st[n][3], st[n][4]}, kc);
            float* row_terms = terms + n * TERMS * slot_stride;
            fvec::store(row_terms + j, p.lum_num);
            fvec::store(row_terms + slot_stride + j, p.lum_den);
            fvec::store(row_terms + 2 * slot_stride + j, p.cs_num);
            fvec::store(row_terms + 3 * slot_stride + j, p.cs_den);
        }
    }
}

// The terms of `rows` (1 .. ROWS) consecutive output rows, each count with its own compiled loop.
template <int K, int N = ROWS>
inline void terms_rows(int rows, const float* const* taps, int slot_stride, int cols, const float* w,
                       const constants& kc, float* terms) {
    if constexpr (N > 1) {
        if (rows < N) return terms_rows<K, N - 1>(rows, taps, slot_stride, cols, w, kc, terms);
    }
    cs_terms_rows<K, N>(taps, slot_stride, cols, w, kc, terms);
}

#if defined(IQ_CPU_AVX512)
// One group of eight columns: lanes 0-7 hold the luminance quotients, 8-15 the CS quotients.
using lanes = __m512d;
inline lanes zero_lanes() { return _mm512_setzero_pd(); }

inline void cs_group(const float* lum_num, const float* lum_den, const float* cs_num, const float* cs_den,
                     lanes& s_lanes, lanes& cs_lanes) {
    const __m512 num = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(lum_num)), _mm256_loadu_ps(cs_num), 1);
    const __m512 den = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(lum_den)), _mm256_loadu_ps(cs_den), 1);
    __m512 r = _mm512_rcp14_ps(den);
    r = _mm512_fnmadd_ps(_mm512_mul_ps(r, r), den, _mm512_add_ps(r, r));  // 2r - r r d
    // A numerator equal to its (finite, non-zero) denominator gives exactly 1, as the division
    // would; the estimate can miss it by a unit.
    __m512 q = _mm512_mul_ps(num, r);
    q = _mm512_mask_mov_ps(q, _mm512_mask_cmp_ps_mask(_mm512_cmp_ps_mask(num, den, _CMP_EQ_OQ), q, q, _CMP_ORD_Q),
                           _mm512_set1_ps(1.0f));
    const __m256 lum = _mm512_castps512_ps256(q);
    const __m256 cs = _mm512_extractf32x8_ps(q, 1);
    s_lanes = _mm512_add_pd(s_lanes, _mm512_cvtps_pd(_mm256_mul_ps(lum, cs)));
    cs_lanes = _mm512_add_pd(cs_lanes, _mm512_cvtps_pd(cs));
}

inline double lane_total(lanes v) {
    alignas(64) double d[8];
    _mm512_store_pd(d, v);
    return ((((((d[0] + d[1]) + d[2]) + d[3]) + d[4]) + d[5]) + d[6]) + d[7];
}
#elif defined(IQ_CPU_AVX2)
// One group of four columns: lanes 0-3 hold the luminance quotients, 4-7 the CS quotients.
using lanes = __m256d;
inline lanes zero_lanes() { return _mm256_setzero_pd(); }

inline void cs_group(const float* lum_num, const float* lum_den, const float* cs_num, const float* cs_den,
                     lanes& s_lanes, lanes& cs_lanes) {
    const __m256 num = _mm256_set_m128(_mm_loadu_ps(cs_num), _mm_loadu_ps(lum_num));
    const __m256 den = _mm256_set_m128(_mm_loadu_ps(cs_den), _mm_loadu_ps(lum_den));
    __m256 r = _mm256_rcp_ps(den);
    r = _mm256_fnmadd_ps(_mm256_mul_ps(r, r), den, _mm256_add_ps(r, r));  // 2r - r r d
    __m256 q = _mm256_mul_ps(num, r);
    q = _mm256_blendv_ps(q, _mm256_set1_ps(1.0f), _mm256_and_ps(_mm256_cmp_ps(num, den, _CMP_EQ_OQ), _mm256_cmp_ps(q, q, _CMP_ORD_Q)));
    const __m128 lum = _mm256_castps256_ps128(q);
    const __m128 cs = _mm256_extractf128_ps(q, 1);
    s_lanes = _mm256_add_pd(s_lanes, _mm256_cvtps_pd(_mm_mul_ps(lum, cs)));
    cs_lanes = _mm256_add_pd(cs_lanes, _mm256_cvtps_pd(cs));
}

inline double lane_total(lanes v) {
    alignas(32) double d[4];
    _mm256_store_pd(d, v);
    return ((d[0] + d[1]) + d[2]) + d[3];
}
#else
// One group of two columns: lanes 0-1 hold the luminance quotients, 2-3 the CS quotients.
using lanes = __m128d;
inline lanes zero_lanes() { return _mm_setzero_pd(); }

inline void cs_group(const float* lum_num, const float* lum_den, const float* cs_num, const float* cs_den,
                     lanes& s_lanes, lanes& cs_lanes) {
    const __m128 zero = _mm_setzero_ps();
    const __m128 num = _mm_loadh_pi(_mm_loadl_pi(zero, reinterpret_cast<const __m64*>(lum_num)),
                                    reinterpret_cast<const __m64*>(cs_num));
    const __m128 den = _mm_loadh_pi(_mm_loadl_pi(zero, reinterpret_cast<const __m64*>(lum_den)),
                                    reinterpret_cast<const __m64*>(cs_den));
    __m128 r = _mm_rcp_ps(den);
    r = _mm_sub_ps(_mm_add_ps(r, r), _mm_mul_ps(_mm_mul_ps(r, r), den));  // 2r - r r d
    __m128 q = _mm_mul_ps(num, r);
    const __m128 exact = _mm_and_ps(_mm_cmpeq_ps(num, den), _mm_cmpord_ps(q, q));
    q = _mm_or_ps(_mm_and_ps(exact, _mm_set1_ps(1.0f)), _mm_andnot_ps(exact, q));
    const __m128 cs = _mm_movehl_ps(q, q);
    s_lanes = _mm_add_pd(s_lanes, _mm_cvtps_pd(_mm_mul_ps(q, cs)));
    cs_lanes = _mm_add_pd(cs_lanes, _mm_cvtps_pd(cs));
}

inline double lane_total(lanes v) {
    alignas(16) double d[2];
    _mm_store_pd(d, v);
    return d[0] + d[1];
}
#endif

// Each input row of a tile is a fresh stretch of memory, asked for PREFETCH_ROWS rows before it is
// filtered. One row ahead is too late: the rows of a group of output rows are filtered back to back,
// and a row that comes from memory rather than from the last-level cache takes longer to arrive
// than one row's filtering (6 rows ahead measured 5 % faster on a float32 1080p pair in the
// AVX-512 build, 10 to 22 % on a 4K pair; anything from 6 to 12 did about as well).
constexpr int PREFETCH_ROWS = 6;

template <class T>
inline void prefetch_row(const T* x, const T* y, int n) {
    const char* px = reinterpret_cast<const char*>(x);
    const char* py = reinterpret_cast<const char*>(y);
    const int bytes = n * static_cast<int>(sizeof(T));
    for (int b = 0; b < bytes; b += 64) {
        __builtin_prefetch(px + b);
        __builtin_prefetch(py + b);
    }
}

// Scratch of one strip of at most `cols` columns.
struct tile_layout {
    int row_stride;   // one plane of the decoded input row
    int slot_stride;  // one plane of a ring slot, and of each per-position term
    float* row_buf;
    float* ring;
    float* terms;  // the four terms of ROWS rows (SSIM with CS), or SUM_ROWS rows of SSIM values (SSIM alone)
};

tile_layout layout_for(float* scratch, int cols, int window_size) {
    tile_layout l;
    const int strip = std::min(cols, STRIP);
    l.row_stride = ssim_row_buf_stride(strip, window_size);
    l.slot_stride = ssim_slot_stride(strip);
    l.row_buf = scratch;
    l.ring = l.row_buf + STATS * l.row_stride;
    l.terms = l.ring + static_cast<std::ptrdiff_t>(ring_slots(window_size)) * STATS * l.slot_stride;
    return l;
}

// A run of tiles one below the other is worked as one tall tile: strip by strip, the ring runs on
// from one tile into the next. Every output row is computed as in its own tile (the same ring
// rows, the same pairs of rows, since tiles start on multiples of 64 rows), and each tile's sums
// add its own rows in order at the end.
template <class T, int K, bool WITH_CS>
void tile_loop(const T* x, const T* y, const ssim_call& call, const plane_tile* tiles, int count,
               std::ptrdiff_t stride, float* scratch, float* map, double* ssim_sums, double* cs_sums) {
    plane_tile tile = tiles[0];
    for (int k = 1; k < count; ++k) tile.rows += tiles[k * stride].rows;
    const tile_layout l = layout_for(scratch, tile.cols, K);
    constexpr int RING = ring_slots(K);
    const std::ptrdiff_t slot_size = static_cast<std::ptrdiff_t>(STATS) * l.slot_stride;
    // The ring slots twice over: the taps of output row r are the RING - 1 or fewer slots from
    // r mod RING on, read as one stretch of this list.
    const float* slots[2 * RING];
    for (int s = 0; s < 2 * RING; ++s) slots[s] = l.ring + (s % RING) * slot_size;
    const std::int64_t plane_row0 = static_cast<std::int64_t>(tile.plane) * call.height;
    const constants kc{fvec::set1(call.shift), fvec::set1(call.c1), fvec::set1(call.c2), fvec::set1(2.0f)};

    // Per output row of the run: the SSIM (and CS) sums so far, carried from strip to strip.
    constexpr int MAX_ROWS = SSIM_TILE_ROWS * SSIM_MAX_RUN;
    double row_ssim[MAX_ROWS];
    double row_cs[MAX_ROWS];
    lanes row_s_lanes[WITH_CS ? MAX_ROWS : 1];
    lanes row_cs_lanes[WITH_CS ? MAX_ROWS : 1];
    for (int i = 0; i < tile.rows; ++i) row_ssim[i] = row_cs[i] = 0.0;
    if constexpr (WITH_CS) {
        for (int i = 0; i < tile.rows; ++i) row_s_lanes[i] = row_cs_lanes[i] = zero_lanes();
    }

    for (int s0 = 0; s0 < tile.cols; s0 += STRIP) {
        const int cols = std::min(STRIP, tile.cols - s0);
        const bool last_strip = s0 + cols == tile.cols;
        const int col0 = tile.col0 + s0;
        const bool strided = strided_strip<WITH_CS>(cols);
        // Ring slots are keyed by the input row's index in the plane, so a slot's row is known
        // without tracking where the tile started.
        auto filter_input_row = [&](int row) {
            const std::int64_t offset = (plane_row0 + row) * call.width + col0;
            if (row + PREFETCH_ROWS < call.height) {
                const std::int64_t ahead = static_cast<std::int64_t>(PREFETCH_ROWS) * call.width;
                prefetch_row(x + offset + ahead, y + offset + ahead, cols + K - 1);
            }
            row_pass<T, K>(x + offset, y + offset, l.row_buf, l.row_stride, l.ring + (row % RING) * slot_size,
                           l.slot_stride, cols, call.window, call.shift, strided);
        };

        for (int i = 0; i < K - 1; ++i) filter_input_row(tile.row0 + i);

        for (int r = tile.row0; r < tile.row0 + tile.rows; ++r) {
            const int i = r - tile.row0;
            // Up to ROWS rows at once, never straddling a group of summed rows.
            const int rows_now = std::min({ROWS, WITH_CS ? ROWS : SUM_ROWS - i % SUM_ROWS, tile.rows - i});
            // Each new input row overwrites the slot of a row no output row still needs.
            for (int n = 0; n < rows_now; ++n) filter_input_row(r + K - 1 + n);
            const float* const* taps = slots + r % RING;

            if constexpr (WITH_CS) {
                terms_rows<K>(rows_now, taps, l.slot_stride, cols, call.window, kc, l.terms);
                for (int n = 0; n < rows_now; ++n) {
                    const int row = i + n;
                    const float* lum_num = l.terms + n * TERMS * l.slot_stride;
                    const float* lum_den = lum_num + l.slot_stride;
                    const float* cs_num = lum_num + 2 * l.slot_stride;
                    const float* cs_den = lum_num + 3 * l.slot_stride;
                    // Whole groups through the reciprocal estimate, one double partial sum per lane
                    // carried across strips; after the row's last whole group the lanes are added
                    // and the remaining columns divided exactly.
                    const int whole = cols - cols % CS_GROUP;
                    for (int j = 0; j < whole; j += CS_GROUP) {
                        cs_group(lum_num + j, lum_den + j, cs_num + j, cs_den + j, row_s_lanes[row], row_cs_lanes[row]);
                    }
                    if (last_strip) {
                        double s_sum = lane_total(row_s_lanes[row]);
                        double c_sum = lane_total(row_cs_lanes[row]);
                        for (int j = whole; j < cols; ++j) {
                            const float cs = cs_num[j] / cs_den[j];
                            const float lum = lum_num[j] / lum_den[j];
                            s_sum += static_cast<double>(lum * cs);
                            c_sum += static_cast<double>(cs);
                        }
                        row_ssim[row] = s_sum;
                        row_cs[row] = c_sum;
                    }
                }
            } else {
                // One IEEE division per position; the values go to a buffer of SUM_ROWS rows,
                // added up once it is full (or at the tile's last row), and to the map.
                float* values = l.terms + (i % SUM_ROWS) * l.slot_stride;
                values_rows<K>(rows_now, taps, l.slot_stride, cols, call.window, kc, values, l.slot_stride);
                for (int n = 0; n < rows_now; ++n) {
                    const int row = i + n;
                    values_in_column_order(values + n * l.slot_stride, strided);
                    if (map != nullptr) {
                        float* dst = map + (static_cast<std::int64_t>(tile.plane) * call.out_height + tile.row0 + row) *
                                               call.out_width +
                                     col0;
                        std::memcpy(dst, values + n * l.slot_stride, static_cast<std::size_t>(cols) * sizeof(float));
                    }
                    if (row % SUM_ROWS == SUM_ROWS - 1) {
                        add_rows(l.terms, l.slot_stride, cols, &row_ssim[row - (SUM_ROWS - 1)]);
                    } else if (row == tile.rows - 1) {
                        for (int g = row - row % SUM_ROWS; g <= row; ++g) {
                            const float* v = l.terms + (g % SUM_ROWS) * l.slot_stride;
                            double t = row_ssim[g];
                            for (int j = 0; j < cols; ++j) t += static_cast<double>(v[j]);
                            row_ssim[g] = t;
                        }
                    }
                }
            }
            r += rows_now - 1;
        }
    }

    for (int k = 0, first_row = 0; k < count; first_row += tiles[k * stride].rows, ++k) {
        double tile_ssim = 0.0;
        double tile_cs = 0.0;
        for (int i = first_row; i < first_row + tiles[k * stride].rows; ++i) {
            tile_ssim += row_ssim[i];
            tile_cs += row_cs[i];
        }
        ssim_sums[k * stride] = tile_ssim;
        if constexpr (WITH_CS) cs_sums[k * stride] = tile_cs;
    }
}

// The one switch from a window size to its compiled loops.
template <class T, bool WITH_CS>
void run_tiles(const T* x, const T* y, const ssim_call& call, const plane_tile* tiles, int count, std::ptrdiff_t stride,
               float* scratch, float* map, double* ssim_sums, double* cs_sums) {
    switch (call.window_size) {
#define IQ_SSIM_CASE(K) \
    case K: tile_loop<T, K, WITH_CS>(x, y, call, tiles, count, stride, scratch, map, ssim_sums, cs_sums); break;
        IQ_SSIM_CASE(1) IQ_SSIM_CASE(2) IQ_SSIM_CASE(3) IQ_SSIM_CASE(4) IQ_SSIM_CASE(5) IQ_SSIM_CASE(6)
        IQ_SSIM_CASE(7) IQ_SSIM_CASE(8) IQ_SSIM_CASE(9) IQ_SSIM_CASE(10) IQ_SSIM_CASE(11)
#undef IQ_SSIM_CASE
        default: break;
    }
}

template <class T, int K>
void row_pass_alone(const T* x_row, const T* y_row, float* row_buf, float* ring_slot, int cols, const float* window,
                    float shift) {
    row_pass<T, K>(x_row, y_row, row_buf, ssim_row_buf_stride(cols, K), ring_slot, ssim_slot_stride(cols), cols,
                   window, shift);
}

}  // namespace

int ssim_slot_stride(int cols) { return round_up(cols, ALIGN); }

int ssim_row_buf_stride(int cols, int window_size) { return round_up(round_up(cols, ALIGN) + window_size - 1, ALIGN); }

std::size_t ssim_tile_scratch_floats(int cols, int window_size) {
    const int strip = std::min(cols, STRIP);
    const std::size_t row = static_cast<std::size_t>(ssim_row_buf_stride(strip, window_size));
    const std::size_t slot = static_cast<std::size_t>(ssim_slot_stride(strip));
    const std::size_t terms = std::max(TERMS * ROWS, SUM_ROWS);
    return STATS * row + (static_cast<std::size_t>(ring_slots(window_size)) * STATS + terms) * slot;
}

int ssim_cs_group_columns() { return CS_GROUP; }

template <class T>
void ssim_row_pass(const T* x_row, const T* y_row, float* row_buf, float* ring_slot, int cols, const float* window,
                   int window_size, float shift) {
    switch (window_size) {
#define IQ_SSIM_CASE(K) \
    case K: row_pass_alone<T, K>(x_row, y_row, row_buf, ring_slot, cols, window, shift); break;
        IQ_SSIM_CASE(1) IQ_SSIM_CASE(2) IQ_SSIM_CASE(3) IQ_SSIM_CASE(4) IQ_SSIM_CASE(5) IQ_SSIM_CASE(6)
        IQ_SSIM_CASE(7) IQ_SSIM_CASE(8) IQ_SSIM_CASE(9) IQ_SSIM_CASE(10) IQ_SSIM_CASE(11)
#undef IQ_SSIM_CASE
        default: break;
    }
}

template <class T>
void ssim_tile_ssim(const T* x, const T* y, const ssim_call& call, const plane_tile& tile, float* scratch, float* map,
                    double* ssim_sum) {
    run_tiles<T, false>(x, y, call, &tile, 1, 1, scratch, map, ssim_sum, nullptr);
}

template <class T>
void ssim_tile_ssim_cs(const T* x, const T* y, const ssim_call& call, const plane_tile& tile, float* scratch,
                       double* ssim_sum, double* cs_sum) {
    run_tiles<T, true>(x, y, call, &tile, 1, 1, scratch, nullptr, ssim_sum, cs_sum);
}

template <class T>
void ssim_tile_run_ssim(const T* x, const T* y, const ssim_call& call, const plane_tile* tiles, int count,
                        std::ptrdiff_t stride, float* scratch, float* map, double* ssim_sums) {
    run_tiles<T, false>(x, y, call, tiles, count, stride, scratch, map, ssim_sums, nullptr);
}

template <class T>
void ssim_tile_run_ssim_cs(const T* x, const T* y, const ssim_call& call, const plane_tile* tiles, int count,
                           std::ptrdiff_t stride, float* scratch, double* ssim_sums, double* cs_sums) {
    run_tiles<T, true>(x, y, call, tiles, count, stride, scratch, nullptr, ssim_sums, cs_sums);
}

#define IQ_SSIM_TILE_INSTANTIATE(T)                                                                    \
    template void ssim_row_pass<T>(const T*, const T*, float*, float*, int, const float*, int, float); \
    template void ssim_tile_ssim<T>(const T*, const T*, const ssim_call&, const plane_tile&, float*,   \
                                    float*, double*);                                                  \
    template void ssim_tile_ssim_cs<T>(const T*, const T*, const ssim_call&, const plane_tile&,        \
                                       float*, double*, double*);                                      \
    template void ssim_tile_run_ssim<T>(const T*, const T*, const ssim_call&, const plane_tile*, int,  \
                                        std::ptrdiff_t, float*, float*, double*);                      \
    template void ssim_tile_run_ssim_cs<T>(const T*, const T*, const ssim_call&, const plane_tile*,    \
                                           int, std::ptrdiff_t, float*, double*, double*);
IQ_SSIM_TILE_INSTANTIATE(std::uint8_t)
IQ_SSIM_TILE_INSTANTIATE(half_t)
IQ_SSIM_TILE_INSTANTIATE(bf16_t)
IQ_SSIM_TILE_INSTANTIATE(float)
IQ_SSIM_TILE_INSTANTIATE(double)
#undef IQ_SSIM_TILE_INSTANTIATE

}  // namespace iq
