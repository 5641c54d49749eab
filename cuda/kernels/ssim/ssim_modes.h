// What one launch of the fused SSIM kernel computes, and the tile it gives each thread block.
#pragma once

namespace iq {

enum ssim_mode : int {
    MODE_SSIM = 0,          // per-block SSIM sums
    MODE_SSIM_MAP = 1,      // per-block SSIM sums and the per-position map
    MODE_SSIM_GRAD = 2,     // derivatives of SSIM with respect to the local moments
    MODE_SSIM_CS = 3,       // per-block SSIM sums and CS sums
    MODE_SSIM_CS_GRAD = 4,  // derivatives of weighted SSIM plus CS with respect to the moments
};

// Each block of 32 x 8 threads covers 32 columns by 64 rows; rows arrive in stages of 16.
constexpr int SSIM_TILE_COLS = 32;
constexpr int SSIM_TILE_ROWS = 64;
constexpr int SSIM_STAGE_ROWS = 16;
constexpr int SSIM_BLOCK_ROWS = 8;
constexpr int SSIM_THREADS = SSIM_TILE_COLS * SSIM_BLOCK_ROWS;
// Samples per vector load of the fused kernel's stage for 8- and 16-bit element types.
constexpr int SSIM_STAGE_VECTOR = 8;

}  // namespace iq
