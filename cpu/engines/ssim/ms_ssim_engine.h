// Multi-scale SSIM over a batch of planes: SSIM and CS at every scale of a 2 x 2 averaging pyramid.
#pragma once

#include <cstdint>

#include "iq.h"

namespace iq {

// Largest scale count: each scale halves the planes, so 31 would already need 2^30-sample sides.
constexpr int MS_SSIM_MAX_SCALES = 16;

// The checks of a multi-scale call but the element type's, in order: sizes < 1 -> 2; window_size
// outside 1..11 -> 3; scales outside 1..MS_SSIM_MAX_SCALES -> 5; the last scale's planes smaller
// than the window, or sizes too large to index -> 2.
iq_status check_ms_ssim_shape(int batch, int channels, int height, int width, int window_size, int scales);

// Receives the per-plane SSIM and CS means of planes [first, first + count) at one scale.
struct ms_ssim_terms_sink {
    virtual void take(int scale, std::int64_t first, std::int64_t count, const double* ssim, const double* cs) = 0;

protected:
    ~ms_ssim_terms_sink() = default;
};

// SSIM and CS of every plane at every scale of checked arguments (dtype known): scale 0 of the
// whole batch in the input's type, then the float32 pyramid of a group of planes at a time, each
// scale's planes the 2 x 2 averages (in double, rounded to float) of the scale before, an odd last
// row or column dropped. Every value is the plane's own: it does not depend on the batch around it
// or on the pool size. Allocates its pyramid before any work.
iq_status ms_ssim_terms(const void* x, const void* y, int dtype, std::int64_t planes, int height, int width,
                        const float* window, int window_size, double shift, double c1, double c2, int scales,
                        ms_ssim_terms_sink& sink);

// dst_x, dst_y (planes of height / 2 x width / 2) = the 2 x 2 averages of float planes src_x, src_y,
// as the pyramid forms them, in one run of the pool. False if a task failed.
bool average_blocks(const float* src_x, const float* src_y, std::int64_t planes, int height, int width, float* dst_x,
                    float* dst_y);

// Per-plane MS-SSIM into out[batch * channels]: the product over scales s of max(CS_s, 0)^w[s]
// (max(SSIM, 0)^w for the last scale). Checks as check_ms_ssim_shape, then dtype -> 1.
iq_status ms_ssim_engine(const void* x, const void* y, int dtype, int batch, int channels, int height, int width,
                         const float* window, int window_size, double shift, double c1, double c2,
                         const double* weights, int scales, double* out);

}  // namespace iq
