// Moves ROW_LANES rows of floats into the lane layout of the row pass (column x of row l at
// x * ROW_LANES + l) and back, in square blocks of the build's vector width.
#pragma once

#include <cstddef>

#include "ssimulacra2_blur.h"
#include "vector_intrinsics.h"

namespace iq {
namespace s2 {

#if defined(IQ_CPU_AVX2)
constexpr int TRANSPOSE_BLOCK = 8;
// out[j] = column j of the 8 x 8 block whose row i is in[i].
inline void transpose_block(const __m256 in[8], __m256 out[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(in[0], in[1]), t1 = _mm256_unpackhi_ps(in[0], in[1]);
    const __m256 t2 = _mm256_unpacklo_ps(in[2], in[3]), t3 = _mm256_unpackhi_ps(in[2], in[3]);
    const __m256 t4 = _mm256_unpacklo_ps(in[4], in[5]), t5 = _mm256_unpackhi_ps(in[4], in[5]);
    const __m256 t6 = _mm256_unpacklo_ps(in[6], in[7]), t7 = _mm256_unpackhi_ps(in[6], in[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    out[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    out[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    out[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    out[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    out[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    out[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    out[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    out[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}
using block_vector = __m256;
inline block_vector block_load(const float* p) { return _mm256_loadu_ps(p); }
inline void block_store(float* p, block_vector v) { _mm256_storeu_ps(p, v); }
#else
constexpr int TRANSPOSE_BLOCK = 4;
inline void transpose_block(const __m128 in[4], __m128 out[4]) {
    __m128 r0 = in[0], r1 = in[1], r2 = in[2], r3 = in[3];
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    out[0] = r0;
    out[1] = r1;
    out[2] = r2;
    out[3] = r3;
}
using block_vector = __m128;
inline block_vector block_load(const float* p) { return _mm_loadu_ps(p); }
inline void block_store(float* p, block_vector v) { _mm_storeu_ps(p, v); }
#endif

// out[x * ROW_LANES + l] = rows[l][x] for x < width.
inline void rows_to_lanes(const float* const rows[ROW_LANES], int width, float* out) {
    constexpr int B = TRANSPOSE_BLOCK;
    int x = 0;
    for (; x + B <= width; x += B) {
        for (int l0 = 0; l0 < ROW_LANES; l0 += B) {
            block_vector in[B], t[B];
            for (int i = 0; i < B; ++i) in[i] = block_load(rows[l0 + i] + x);
            transpose_block(in, t);
            for (int j = 0; j < B; ++j) block_store(out + static_cast<std::size_t>(x + j) * ROW_LANES + l0, t[j]);
        }
    }
    for (; x < width; ++x) {
        for (int l = 0; l < ROW_LANES; ++l) out[static_cast<std::size_t>(x) * ROW_LANES + l] = rows[l][x];
    }
}

// rows[l][x] = in[x * ROW_LANES + l] for x < width.
inline void lanes_to_rows(const float* in, int width, float* const rows[ROW_LANES]) {
    constexpr int B = TRANSPOSE_BLOCK;
    int x = 0;
    for (; x + B <= width; x += B) {
        for (int l0 = 0; l0 < ROW_LANES; l0 += B) {
            block_vector v[B], t[B];
            for (int j = 0; j < B; ++j) v[j] = block_load(in + static_cast<std::size_t>(x + j) * ROW_LANES + l0);
            transpose_block(v, t);
            for (int i = 0; i < B; ++i) block_store(rows[l0 + i] + x, t[i]);
        }
    }
    for (; x < width; ++x) {
        for (int l = 0; l < ROW_LANES; ++l) rows[l][x] = in[static_cast<std::size_t>(x) * ROW_LANES + l];
    }
}

// The lane layout (in[x * ROW_LANES + l], `columns` columns, a multiple of ROW_LANES) to strips
// of ROW_LANES columns: row l of strip k goes to out + k * strip_stride + l * ROW_LANES.
inline void lanes_to_strips(const float* in, int columns, float* out, std::size_t strip_stride) {
    constexpr int B = TRANSPOSE_BLOCK;
    for (int x0 = 0; x0 < columns; x0 += ROW_LANES) {
        float* strip = out + static_cast<std::size_t>(x0 / ROW_LANES) * strip_stride;
        for (int j0 = 0; j0 < ROW_LANES; j0 += B) {
            for (int l0 = 0; l0 < ROW_LANES; l0 += B) {
                block_vector v[B], t[B];
                for (int j = 0; j < B; ++j) v[j] = block_load(in + static_cast<std::size_t>(x0 + j0 + j) * ROW_LANES + l0);
                transpose_block(v, t);
                for (int i = 0; i < B; ++i) block_store(strip + (l0 + i) * ROW_LANES + j0, t[i]);
            }
        }
    }
}

}  // namespace s2
}  // namespace iq
