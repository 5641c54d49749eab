// The SSIM gradient tile kernel: the gradient of a loss through SSIM (or SSIM and CS) with respect
// to the float32 samples of one rectangle of one plane.
#pragma once

#include <cstddef>

#include "plane_tile.h"

namespace iq {

// Pixel tiles of the gradient engine. Every tile recomputes the window statistics of the
// window_size - 1 map rows above it, so tall tiles waste less; 128 rows still cut a 1080p plane
// into 72 tasks.
constexpr int SSIM_GRAD_TILE_ROWS = 128;
constexpr int SSIM_GRAD_TILE_COLS = 256;

// Where the upstream gradient of each SSIM position comes from.
enum class ssim_upstream {
    map,     // gS = grad_map at the position, gC = 0
    scalar,  // gS = grad_scalar[0] * grad_scale everywhere, gC = 0
    planes,  // gS = grad_ssim[p] * grad_scale, gC = grad_cs[p] * grad_scale in plane p
};

// What every tile of one call shares: sizes, window, constants (rounded to float), the upstream
// gradient and the outputs (either output may be null, not both).
struct ssim_grad_call {
    int height;
    int width;
    int out_height;
    int out_width;
    const float* window;
    int window_size;
    float shift;
    float c1;
    float c2;
    ssim_upstream upstream;
    const float* grad_map;
    const float* grad_scalar;
    const float* grad_ssim;
    const float* grad_cs;
    float grad_scale;
    float* grad_x;
    float* grad_y;
};

// Scratch of one tile in floats for tiles of at most cols columns; the contents need no
// initialisation.
std::size_t ssim_grad_scratch_floats(int cols, int window_size);

// Writes grad_x (and/or grad_y) at every pixel of the tile: row0, rows, col0 and cols count pixels
// of the plane (not map positions). Each pixel gathers the moment derivatives of every position
// whose window holds it, through the exact adjoint of the forward window, so the result of a pixel
// does not depend on the tile that computes it.
void ssim_grad_tile(const float* x, const float* y, const ssim_grad_call& call, const plane_tile& tile,
                    float* scratch);

}  // namespace iq
