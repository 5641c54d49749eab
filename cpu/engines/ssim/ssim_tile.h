// The SSIM tile kernel family: a horizontal row routine per element type and two tile variants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plane_tile.h"
#include "sample_types.h"

namespace iq {

constexpr int SSIM_MAX_WINDOW = 11;
constexpr int SSIM_TILE_ROWS = TILE_ROWS;
constexpr int SSIM_TILE_COLS = TILE_COLS;

// What every tile of one call shares: plane and valid-region sizes, the window and the constants
// (already rounded to float).
struct ssim_call {
    int height;
    int width;
    int out_height;
    int out_width;
    const float* window;
    int window_size;
    float shift;
    float c1;
    float c2;
};

// Scratch of one tile in floats: the five-plane input row, the ring of window_size filtered rows,
// the five window statistics and the per-position terms of one output row. A block sized for
// cols columns serves every tile of at most cols columns; its contents need no initialisation.
std::size_t ssim_tile_scratch_floats(int cols, int window_size);

// Horizontal pass of one input row: decodes n = cols + window_size - 1 samples of x_row and
// y_row, forms x', y' (x' = x - shift) and, where the build's filter loads rather than forms them,
// x'x', y'y', x'y' in row_buf, and writes the five filtered planes of cols values into ring_slot. Plane q of row_buf starts at
// q * ssim_row_buf_stride(cols, window_size), plane q of ring_slot at q * ssim_slot_stride(cols);
// both buffers need no initialisation, and the columns of a plane past cols may be overwritten.
template <class T>
void ssim_row_pass(const T* x_row, const T* y_row, float* row_buf, float* ring_slot, int cols,
                   const float* window, int window_size, float shift);

// Plane strides of the row buffer and of a ring slot for `cols` output columns.
int ssim_row_buf_stride(int cols, int window_size);
int ssim_slot_stride(int cols);

// Sum of the per-position SSIM of one tile into *ssim_sum; when map is not null, the tile's
// positions of the compact per-plane map are written too. One IEEE division per position.
template <class T>
void ssim_tile_ssim(const T* x, const T* y, const ssim_call& call, const plane_tile& tile,
                    float* scratch, float* map, double* ssim_sum);

// Sums of per-position SSIM and CS of one tile. Columns are taken in groups of
// ssim_cs_group_columns() with a refined reciprocal estimate and one double partial sum per
// lane; the columns after the last whole group of a row are divided exactly.
template <class T>
void ssim_tile_ssim_cs(const T* x, const T* y, const ssim_call& call, const plane_tile& tile,
                       float* scratch, double* ssim_sum, double* cs_sum);

// A run: tiles[0], tiles[stride], ... tiles[(count - 1) * stride], one below the other in one
// column band of one plane (each starting where the one above ends; only the last may have fewer
// than SSIM_TILE_ROWS rows), at most SSIM_MAX_RUN of them. The rows a tile's window shares with the
// tile above are filtered once; each tile's sums, written at the same strides, are those of the
// tile alone, bit for bit.
constexpr int SSIM_MAX_RUN = 4;
template <class T>
void ssim_tile_run_ssim(const T* x, const T* y, const ssim_call& call, const plane_tile* tiles, int count,
                        std::ptrdiff_t stride, float* scratch, float* map, double* ssim_sums);
template <class T>
void ssim_tile_run_ssim_cs(const T* x, const T* y, const ssim_call& call, const plane_tile* tiles, int count,
                           std::ptrdiff_t stride, float* scratch, double* ssim_sums, double* cs_sums);

// Columns per group of the SSIM-with-CS path in this build: 2 in the baseline build, 4 in the
// AVX2 build, 8 in the AVX-512 build. Also how code compiled without the build's flags (the
// tests) tells the builds apart.
int ssim_cs_group_columns();

#define IQ_SSIM_TILE_EXTERN(T)                                                                      \
    extern template void ssim_row_pass<T>(const T*, const T*, float*, float*, int, const float*,    \
                                          int, float);                                              \
    extern template void ssim_tile_ssim<T>(const T*, const T*, const ssim_call&, const plane_tile&, \
                                           float*, float*, double*);                                \
    extern template void ssim_tile_ssim_cs<T>(const T*, const T*, const ssim_call&,                 \
                                              const plane_tile&, float*, double*, double*);         \
    extern template void ssim_tile_run_ssim<T>(const T*, const T*, const ssim_call&,                \
                                               const plane_tile*, int, std::ptrdiff_t, float*,      \
                                               float*, double*);                                    \
    extern template void ssim_tile_run_ssim_cs<T>(const T*, const T*, const ssim_call&,             \
                                                  const plane_tile*, int, std::ptrdiff_t, float*,   \
                                                  double*, double*);
IQ_SSIM_TILE_EXTERN(std::uint8_t)
IQ_SSIM_TILE_EXTERN(half_t)
IQ_SSIM_TILE_EXTERN(bf16_t)
IQ_SSIM_TILE_EXTERN(float)
IQ_SSIM_TILE_EXTERN(double)
#undef IQ_SSIM_TILE_EXTERN

}  // namespace iq
