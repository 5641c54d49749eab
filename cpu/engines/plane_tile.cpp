// Tile grid of the tile engines.
#include "plane_tile.h"

#include <algorithm>

namespace iq {

// Cuts each plane into row bands and column bands, both counts rounded up so that a partial tile
// covers any remainder. A flat index is split back into plane, band and column, from which a
// tile's origin and clipped size follow. Tile sizes must be nonzero, since they divide.
tile_grid::tile_grid(int planes_, int out_height_, int out_width_, int tile_rows_, int tile_cols_)
    : planes(planes_),
      out_height(out_height_),
      out_width(out_width_),
      tile_rows(tile_rows_),
      tile_cols(tile_cols_),
      bands((static_cast<std::int64_t>(out_height_) + tile_rows_ - 1) / tile_rows_),
      columns((static_cast<std::int64_t>(out_width_) + tile_cols_ - 1) / tile_cols_) {}

plane_tile tile_grid::tile(std::int64_t plane, std::int64_t band, std::int64_t column) const {
    const std::int64_t r = band * tile_rows;
    const std::int64_t c = column * tile_cols;
    // With 100 output rows and 64-row tiles, band 1 starts at row 64 and holds min(64, 36) = 36
    // rows.
    return {static_cast<std::int32_t>(plane), static_cast<std::int32_t>(r),
            static_cast<std::int32_t>(std::min<std::int64_t>(tile_rows, out_height - r)), static_cast<std::int32_t>(c),
            static_cast<std::int32_t>(std::min<std::int64_t>(tile_cols, out_width - c))};
}

// With 2 bands of 3 columns, index 10 is position 4 of plane 1: band 1, column 1.
plane_tile tile_grid::tile(std::int64_t index) const {
    const std::int64_t in_plane = index % per_plane();
    return tile(index / per_plane(), in_plane / columns, in_plane % columns);
}

std::vector<plane_tile> make_plane_tiles(int planes, int out_height, int out_width, int tile_rows,
                                         int tile_cols) {
    const tile_grid grid(planes, out_height, out_width, tile_rows, tile_cols);
    std::vector<plane_tile> tiles;
    tiles.reserve(static_cast<std::size_t>(grid.count()));
    for (std::int64_t t = 0; t < grid.count(); ++t) tiles.push_back(grid.tile(t));
    return tiles;
}

}  // namespace iq
