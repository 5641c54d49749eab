// The work item of the tile engines (SSIM, SSIM gradients, GMSD): a rectangle of one plane's output grid.
#pragma once

#include <cstdint>
#include <vector>

namespace iq {

struct plane_tile {
    std::int32_t plane;
    std::int32_t row0;
    std::int32_t rows;
    std::int32_t col0;
    std::int32_t cols;
};

constexpr int TILE_ROWS = 64;
constexpr int TILE_COLS = 256;

// Tiles of at most tile_rows x tile_cols positions of a grid of out_height x out_width per plane,
// plane by plane, then row band, then column band; the list order is the order of the final
// reduction.
std::vector<plane_tile> make_plane_tiles(int planes, int out_height, int out_width,
                                         int tile_rows = TILE_ROWS, int tile_cols = TILE_COLS);

}  // namespace iq
