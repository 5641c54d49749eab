// Multi-scale SSIM over a batch of planes: SSIM and CS at every scale of a 2 x 2 averaging pyramid.
#pragma once

#include "iq.h"

namespace iq {

// Largest scale count: each scale halves the planes, so 31 would already need 2^30-sample sides.
constexpr int MS_SSIM_MAX_SCALES = 16;

// Per-plane MS-SSIM into out[batch * channels]: the product over scales s of max(CS_s, 0)^w[s]
// (max(SSIM, 0)^w for the last scale), each scale's planes the 2 x 2 averages (in double, rounded to
// float) of the scale before, an odd last row or column dropped. Checks, in order: sizes < 1 -> 2;
// window_size outside 1..11 -> 3; scales outside 1..MS_SSIM_MAX_SCALES -> 5; the last scale's
// planes smaller than the window, or sizes too large to index -> 2; dtype -> 1.
iq_status ms_ssim_engine(const void* x, const void* y, int dtype, int batch, int channels, int height, int width,
                         const float* window, int window_size, double shift, double c1, double c2,
                         const double* weights, int scales, double* out);

}  // namespace iq
