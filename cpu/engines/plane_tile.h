// The work item of the tiled engines: a rectangle of one plane's output grid.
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

// The tiles of at most tile_rows x tile_cols positions of a grid of out_height x out_width per
// plane, plane by plane, then row band, then column band; the list order is the order of the final
// reduction. Every plane is cut alike, so a tile is computed from its index and the list is never
// stored: an engine's scratch then does not grow with the number of planes.
struct tile_grid {
    tile_grid(int planes, int out_height, int out_width, int tile_rows = TILE_ROWS, int tile_cols = TILE_COLS);

    std::int64_t per_plane() const { return bands * columns; }
    std::int64_t count() const { return planes * per_plane(); }
    // Tile `index` of the list; tile (plane, band, column) has index (plane * bands + band) * columns + column.
    plane_tile tile(std::int64_t index) const;
    plane_tile tile(std::int64_t plane, std::int64_t band, std::int64_t column) const;

    std::int64_t planes;
    int out_height, out_width, tile_rows, tile_cols;
    std::int64_t bands;    // row bands of a plane
    std::int64_t columns;  // column bands of a plane
};

// The whole list, for the tests that walk it.
std::vector<plane_tile> make_plane_tiles(int planes, int out_height, int out_width,
                                         int tile_rows = TILE_ROWS, int tile_cols = TILE_COLS);

}  // namespace iq
