// Tile list of the tile engines.
#include "plane_tile.h"

#include <algorithm>

namespace iq {

std::vector<plane_tile> make_plane_tiles(int planes, int out_height, int out_width, int tile_rows,
                                         int tile_cols) {
    const std::int64_t bands_down = (static_cast<std::int64_t>(out_height) + tile_rows - 1) / tile_rows;
    const std::int64_t bands_across = (static_cast<std::int64_t>(out_width) + tile_cols - 1) / tile_cols;
    std::vector<plane_tile> tiles;
    tiles.reserve(static_cast<std::size_t>(planes * bands_down * bands_across));
    for (int p = 0; p < planes; ++p) {
        for (std::int64_t r = 0; r < out_height; r += tile_rows) {
            for (std::int64_t c = 0; c < out_width; c += tile_cols) {
                tiles.push_back({p, static_cast<std::int32_t>(r),
                                 static_cast<std::int32_t>(std::min<std::int64_t>(tile_rows, out_height - r)),
                                 static_cast<std::int32_t>(c),
                                 static_cast<std::int32_t>(std::min<std::int64_t>(tile_cols, out_width - c))});
            }
        }
    }
    return tiles;
}

}  // namespace iq
