// Gradients of SSIM (and of SSIM with CS) over a batch of float32 planes: pixel tiles on the pool.
#pragma once

#include <cstddef>

#include "iq.h"
#include "scratch_blocks.h"
#include "ssim_grad_tile.h"

namespace iq {

// The upstream gradient of one call: grad_map (per position) or grad_scalar (the batch mean) for
// ssim_upstream::map / scalar, grad_ssim and grad_cs (per plane) for ssim_upstream::planes.
struct ssim_upstream_args {
    ssim_upstream kind;
    const float* grad_map;
    const float* grad_scalar;
    const float* grad_ssim;
    const float* grad_cs;
};

// The scratch a call over `planes` planes of height x width takes: `blocks` blocks of `floats`
// floats. A call over fewer or smaller planes (same window) takes no more.
struct ssim_grad_scratch_need {
    int blocks;
    std::size_t floats;
};
ssim_grad_scratch_need ssim_grad_scratch(int planes, int height, int width, int window_size);

// Checks shape and window (in that order; the caller has checked the pointers), allocates the
// scratch of every task that can run at once (or uses `scratch`, which must hold what
// ssim_grad_scratch asks for this call), then writes every element of grad_x and/or grad_y.
// Nothing is written unless the status is IQ_OK.
iq_status ssim_grad_engine(const float* x, const float* y, const ssim_upstream_args& upstream,
                           const float* window, int window_size, int batch, int channels, int height,
                           int width, double shift, double c1, double c2, float* grad_x, float* grad_y,
                           scratch_blocks* scratch = nullptr);

}  // namespace iq
