// Gradient of per-plane multi-scale SSIM with respect to float32 planes, the whole pyramid in one call.
#pragma once

#include "iq.h"

namespace iq {

// grad[p] is the loss's derivative with respect to plane p's MS-SSIM (as ms_ssim_engine gives
// it); writes every element of grad_x and/or grad_y (either may be null, not both): the gradient
// through every scale's SSIM and CS and the 2 x 2 averaging between scales. Checks as
// check_ms_ssim_shape. Everything is allocated before the first output element is written, and
// nothing is written unless the status is IQ_OK. Bit-identical for every pool size.
iq_status ms_ssim_grad_engine(const float* x, const float* y, const float* window, int window_size, int batch,
                              int channels, int height, int width, double shift, double c1, double c2,
                              const double* weights, int scales, const double* grad, float* grad_x, float* grad_y);

}  // namespace iq
