// Host launchers of SSIMULACRA2's gradient kernels (ssimulacra2_backward_kernels.cu), in the
// order iq_cuda_ssimulacra2_backward runs them; layouts as in ssimulacra2_launch.h, the blurred
// signals (kept by the forward's column pass, then their gradients) in sig
// [n][channel][position][5], gradient planes of image
// n, channel c at n * image_stride + c * plane. Each returns the runtime's last error after its
// launch.
#pragma once

#include "ssimulacra2_launch.h"

namespace iq {

// factor[n] = grad_scores[n] * d score / d (weighted sum), from the norms; weights: the score's
// 108 weights in the forward's order.
cudaError_t launch_s2b_score_slope(const double* terms, int batch, int scales, const s2_weights& weights,
                                   const double* grad_scores, double* factor, cudaStream_t stream);
// Per pair and channel of one scale: 9 floats, the maps' mean and fourth-power weights per
// position and the 4-norms' reciprocals. weights: each norm's weight, [channel][scale][norm][map].
cudaError_t launch_s2b_map_weights(const double* terms, int batch, int height, int width, int scale,
                                   const s2_weights& weights, float* out, cudaStream_t stream);
cudaError_t launch_s2b_map_grad(const float* xyb, const float* map_weights, int batch, int height, int width,
                                float* sig, float* grad0, float* grad1, int image_stride, cudaStream_t stream);
// Both adjoint passes; scratch: at least 15 * batch * max((height + 5) * width, height * (width + 5))
// floats.
cudaError_t launch_s2b_blur_adjoint(float* sig, int batch, int height, int width, float* scratch, cudaStream_t stream);
cudaError_t launch_s2b_product_grad(const float* xyb, const float* sig, int batch, int height, int width, float* grad0,
                                    float* grad1, int image_stride, cudaStream_t stream);
cudaError_t launch_s2b_colour_adjoint(const float* lin, int batch, int height, int width, float* grad0, float* grad1,
                                      int image_stride, const float* coarse0, const float* coarse1, int coarse_stride,
                                      cudaStream_t stream);
template <class T>
cudaError_t launch_s2b_input_colour_adjoint(const T* x, const T* y, int batch, int height, int width, float* grad0,
                                            float* grad1, const float* coarse0, const float* coarse1,
                                            int coarse_stride, const double* factor, cudaStream_t stream);
#define IQ_S2B_EXTERN(T)                                                                                            \
    extern template cudaError_t launch_s2b_input_colour_adjoint<T>(const T*, const T*, int, int, int, float*, float*, \
                                                                   const float*, const float*, int, const double*,  \
                                                                   cudaStream_t);
IQ_S2B_EXTERN(unsigned char)
IQ_S2B_EXTERN(half_t)
IQ_S2B_EXTERN(bf16_t)
IQ_S2B_EXTERN(float)
IQ_S2B_EXTERN(double)
#undef IQ_S2B_EXTERN

// The score's 108 weights in the forward's order (the score kernel's table).
const s2_weights& s2_score_weights();

}  // namespace iq
