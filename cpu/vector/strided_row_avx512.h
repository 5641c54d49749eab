// The strided layout of a 128-column row in the AVX-512 build: vector i holds the row's positions
// i, i + 8, i + 16, ..., i + 120. Position p + t is then lane for lane vector i + t, so a
// horizontal filter tap is a whole vector and needs no shift; the vertical pass and the
// per-position arithmetic work lane by lane and run in this layout as in the plain one. Only the
// values that leave a row (the map and the row sums, which run through the columns in order) are
// put back in column order.
//
// Both directions are three rounds of two-source permutes over pairs of vectors: 24 permutes for
// a row's eight vectors, and one more for each of the K - 1 vectors past them. The shift filter
// spends 10 shifts per plane and 3 products per tap on every 16 positions instead.
#pragma once

#include <cstdint>

#include "vector_intrinsics.h"

// Always inlined: a call would pass the eight vectors through memory.
#define IQ_STRIDED_INLINE __attribute__((always_inline)) inline

namespace iq {
namespace strided {

constexpr int COLS = 128;
constexpr int VECTORS = COLS / 16;  // vectors of one row's 128 positions

IQ_STRIDED_INLINE __m512i indices(std::int32_t i0, std::int32_t i1, std::int32_t i2, std::int32_t i3,
                                  std::int32_t i4, std::int32_t i5, std::int32_t i6, std::int32_t i7,
                                  std::int32_t i8, std::int32_t i9, std::int32_t i10, std::int32_t i11,
                                  std::int32_t i12, std::int32_t i13, std::int32_t i14, std::int32_t i15) {
    return _mm512_setr_epi32(i0, i1, i2, i3, i4, i5, i6, i7, i8, i9, i10, i11, i12, i13, i14, i15);
}

// Lanes 0-7 of one source and lanes 0-7 of the other (and 8-15 of each): the last round of the
// way in, and, being its own inverse, the first round of the way back.
IQ_STRIDED_INLINE void halves(__m512 a, __m512 b, __m512& lo, __m512& hi) {
    lo = _mm512_permutex2var_ps(a, indices(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23), b);
    hi = _mm512_permutex2var_ps(a, indices(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31), b);
}

// Chunk r[b] holds positions 16 b .. 16 b + 15 (column order); v[i] receives positions i, i + 8, ...
IQ_STRIDED_INLINE void to_strided(const __m512 r[VECTORS], __m512 v[VECTORS]) {
    // Round 1, chunks 2c and 2c + 1: for each position i of a half, its two lanes in both chunks.
    const __m512i pair_lo = indices(0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27);
    const __m512i pair_hi = indices(4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31);
    __m512 s_lo[4], s_hi[4];
    for (int c = 0; c < 4; ++c) {
        s_lo[c] = _mm512_permutex2var_ps(r[2 * c], pair_lo, r[2 * c + 1]);
        s_hi[c] = _mm512_permutex2var_ps(r[2 * c], pair_hi, r[2 * c + 1]);
    }
    // Round 2, chunk pairs (0, 1) with (2, 3), and (4, 5) with (6, 7): four lanes of each, by position.
    const __m512i quad_0 = indices(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i quad_1 = indices(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    __m512 t[2][2][2];  // [chunk half][position half][position pair]
    for (int p = 0; p < 2; ++p) {
        t[p][0][0] = _mm512_permutex2var_ps(s_lo[2 * p], quad_0, s_lo[2 * p + 1]);
        t[p][0][1] = _mm512_permutex2var_ps(s_lo[2 * p], quad_1, s_lo[2 * p + 1]);
        t[p][1][0] = _mm512_permutex2var_ps(s_hi[2 * p], quad_0, s_hi[2 * p + 1]);
        t[p][1][1] = _mm512_permutex2var_ps(s_hi[2 * p], quad_1, s_hi[2 * p + 1]);
    }
    // Round 3: the upper chunks' eight lanes after the lower chunks'.
    for (int h = 0; h < 2; ++h) {
        for (int q = 0; q < 2; ++q) halves(t[0][h][q], t[1][h][q], v[4 * h + 2 * q], v[4 * h + 2 * q + 1]);
    }
}

// The inverse of to_strided.
IQ_STRIDED_INLINE void to_columns(const __m512 v[VECTORS], __m512 r[VECTORS]) {
    __m512 t[2][2][2];
    for (int h = 0; h < 2; ++h) {
        for (int q = 0; q < 2; ++q) halves(v[4 * h + 2 * q], v[4 * h + 2 * q + 1], t[0][h][q], t[1][h][q]);
    }
    const __m512i even = indices(0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
    const __m512i odd = indices(4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
    __m512 s_lo[4], s_hi[4];
    for (int p = 0; p < 2; ++p) {
        s_lo[2 * p] = _mm512_permutex2var_ps(t[p][0][0], even, t[p][0][1]);
        s_lo[2 * p + 1] = _mm512_permutex2var_ps(t[p][0][0], odd, t[p][0][1]);
        s_hi[2 * p] = _mm512_permutex2var_ps(t[p][1][0], even, t[p][1][1]);
        s_hi[2 * p + 1] = _mm512_permutex2var_ps(t[p][1][0], odd, t[p][1][1]);
    }
    const __m512i first = indices(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
    const __m512i second = indices(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
    for (int c = 0; c < 4; ++c) {
        r[2 * c] = _mm512_permutex2var_ps(s_lo[c], first, s_hi[c]);
        r[2 * c + 1] = _mm512_permutex2var_ps(s_lo[c], second, s_hi[c]);
    }
}

// The VECTORS + EXTRA strided vectors of positions 0 .. 127 + EXTRA of a row given in column order
// (r[b] holds positions 16 b .. 16 b + 15; of r[VECTORS] only the first EXTRA lanes are read):
// the first eight by the permutes, each further one from the vector eight before it moved down
// one lane, with position i + 120 entering the top lane.
template <int EXTRA>
IQ_STRIDED_INLINE void strided_vectors(const __m512 r[VECTORS + 1], __m512 v[VECTORS + EXTRA]) {
    static_assert(EXTRA <= 16, "the positions after the eighth vector fit one vector");
    to_strided(r, v);
    for (int i = VECTORS; i < VECTORS + EXTRA; ++i) {
        const int e = i - VECTORS;  // lanes 1 .. 15 of vector i - 8, then lane e of r[VECTORS]
        const __m512i next = indices(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 + e);
        v[i] = _mm512_permutex2var_ps(v[i - VECTORS], next, r[VECTORS]);
    }
}

// 128 values in the strided layout (vector i at p + 16 i) put back in column order, in place.
IQ_STRIDED_INLINE void strided_to_columns(float* p) {
    __m512 v[VECTORS], r[VECTORS];
    for (int i = 0; i < VECTORS; ++i) v[i] = _mm512_loadu_ps(p + 16 * i);
    to_columns(v, r);
    for (int b = 0; b < VECTORS; ++b) _mm512_storeu_ps(p + 16 * b, r[b]);
}

}  // namespace strided
}  // namespace iq

#undef IQ_STRIDED_INLINE
