// GMSD tile kernel: GMS sums over one tile of a plane, with its row loaders.
#pragma once

#include <cstdint>

#include "plane_tile.h"

namespace iq {

// Tile shape in output positions of the (possibly downsampled) grid; make_plane_tiles cuts the
// grid with it.
constexpr int GMSD_TILE_ROWS = TILE_ROWS;
constexpr int GMSD_TILE_COLS = TILE_COLS;
static_assert(GMSD_TILE_ROWS == 64 && GMSD_TILE_COLS == 256, "GMSD tiles are 64 x 256 positions");

// 1/9 as the float square of the float 1/3 (bit pattern 0x3DE38E3A), one unit in the last place
// above the float nearest 1/9; the squared gradient magnitude scales by it.
constexpr float GMSD_K9 = 0x1.c71c74p-4f;

struct gmsd_sums {
    double sum;    // S: sum of the GMS values
    double sumsq;  // Q: sum of their squares
};

// Sums over one tile, in row-major order, of the GMS values and their squares. x and y are the
// batches' base pointers; height and width the full plane size; out_height and out_width the
// output grid of the plane (the tile lies inside it). Ten instantiations: the five element types
// of sample_types.h, each with and without the 2 x 2 downsampling.
template <class T, bool DOWNSAMPLE>
gmsd_sums gmsd_tile(const T* x, const T* y, int height, int width, int out_height, int out_width,
                    float c, float e2, const plane_tile& tile);

// Converts n elements of both images, from element `start` on, into one ring row each.
template <class T>
void load_row(const T* x, const T* y, std::int64_t start, int n, float* ring_x_row,
              float* ring_y_row);

// Fills n elements of one ring row per image with 2 x 2 averages: element j averages columns
// 2j and 2j + 1 (counted from `start`) of the source rows starting at `start` and
// `start + width`. The four values add as (a00 + a01) + (a10 + a11), for half as
// ((a00 + a01) + a10) + a11, and the sum is scaled by 0.25.
template <class T>
void load_row_down(const T* x, const T* y, std::int64_t start, int width, int n, float* ring_x_row,
                   float* ring_y_row);

// True in the build whose multiply-adds are fused (the AVX2 build). The tests are compiled once
// for both builds and ask the engine which rounding to expect.
bool gmsd_fuses_multiply_add();

}  // namespace iq
