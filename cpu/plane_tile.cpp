// Tile list of the SSIM and GMSD engines.
#include "plane_tile.h"

#include <algorithm>

namespace iq {

// Cuts every output plane into a grid of tiles that cover it once without overlap, listed by
// plane, then top to bottom, then left to right. The last band in each direction keeps only what
// is left: with a TILE_ROWS of 64, 100 rows would give heights 64 and 36. Offsets are counted in
// 64 bits so that stepping past a size near the int limit cannot overflow.
std::vector<plane_tile> make_plane_tiles(int planes, int out_height, int out_width) {
    const std::int64_t bands_down = (static_cast<std::int64_t>(out_height) + TILE_ROWS - 1) / TILE_ROWS;
    const std::int64_t bands_across = (static_cast<std::int64_t>(out_width) + TILE_COLS - 1) / TILE_COLS;
    std::vector<plane_tile> tiles;
    tiles.reserve(static_cast<std::size_t>(planes * bands_down * bands_across));
    for (int p = 0; p < planes; ++p) {
        for (std::int64_t r = 0; r < out_height; r += TILE_ROWS) {
            for (std::int64_t c = 0; c < out_width; c += TILE_COLS) {
                tiles.push_back({p, static_cast<std::int32_t>(r),
                                 static_cast<std::int32_t>(std::min<std::int64_t>(TILE_ROWS, out_height - r)),
                                 static_cast<std::int32_t>(c),
                                 static_cast<std::int32_t>(std::min<std::int64_t>(TILE_COLS, out_width - c))});
            }
        }
    }
    // Holds exactly the reserved number of tiles, since the rounded-up band counts match the loop
    // steps; zero planes, rows or columns give an empty list.
    return tiles;
}

}  // namespace iq
