// Host launchers of SSIMULACRA2's kernels (ssimulacra2_*_kernels.cu), in the order a call runs
// them. Planes are float, `batch` pairs of images; per scale the XYB values are laid out
// [pair n][channel X, Y, B][row][column][0 original, 1 distorted] and the row pass's output
// [n][channel][row][column][signal], so that what one position needs is adjacent. Each returns
// the runtime's last error after its launch.
#pragma once

#include "device_compat.cuh"
#include "sample_types.h"  // iq::half_t, iq::bf16_t

namespace iq {

// The 108 weights of the score, passed by value to the score kernel.
struct s2_weights {
    double w[108];
};

// First scale: the caller's samples (x original, y distorted, 3 planes of height x width each per
// image) decoded and converted to XYB.
template <class T>
cudaError_t launch_s2_input_xyb(const T* x, const T* y, int batch, int height, int width, float* xyb,
                                cudaStream_t stream);
// Second scale from the caller's samples: 2 x 2 averages of the linear values (the last row or
// column repeated for odd sizes) into lin (null: not kept) and their XYB.
template <class T>
cudaError_t launch_s2_input_half(const T* x, const T* y, int batch, int height, int width, float* lin, float* xyb,
                                 cudaStream_t stream);
#define IQ_S2_INPUT_EXTERN(T)                                                                                  \
    extern template cudaError_t launch_s2_input_xyb<T>(const T*, const T*, int, int, int, float*, cudaStream_t); \
    extern template cudaError_t launch_s2_input_half<T>(const T*, const T*, int, int, int, float*, float*,        \
                                                        cudaStream_t);
IQ_S2_INPUT_EXTERN(unsigned char)
IQ_S2_INPUT_EXTERN(half_t)
IQ_S2_INPUT_EXTERN(bf16_t)
IQ_S2_INPUT_EXTERN(float)
IQ_S2_INPUT_EXTERN(double)
#undef IQ_S2_INPUT_EXTERN

// A further scale from the linear planes of the previous one (height x width): into lin_out
// (null: not kept) and its XYB.
cudaError_t launch_s2_downsample(const float* lin, int batch, int height, int width, float* lin_out, float* xyb,
                                 cudaStream_t stream);

// The row pass of the recursive Gaussian over the five signals of every channel, one thread per
// row and signal.
cudaError_t launch_s2_row_blur(const float* xyb, int batch, int height, int width, float* rows,
                               cudaStream_t stream);

// The column pass, one thread per column and channel, each finished position going straight to
// the three maps: per column the sums of each map and of its fourth power, colsums laid out
// [n][channel][sum][column]; sig (null: not kept) receives the blurred signals,
// [n][channel][position][5], for the gradient.
cudaError_t launch_s2_column_maps(const float* xyb, const float* rows, int batch, int height, int width,
                                  double* colsums, float* sig, cudaStream_t stream);

// The columns' sums reduced in a fixed order to the mean and 4-norm of each map, into the
// scale's slots of terms (108 per image).
cudaError_t launch_s2_norms(const double* colsums, int batch, int height, int width, int scale, double* terms,
                            cudaStream_t stream);

// Scores from the norms of the `scales` existing scales; terms_out (null: not wanted) receives
// the 108 norms per image, zero for the missing scales.
cudaError_t launch_s2_score(const double* terms, int batch, int scales, double* scores, double* terms_out,
                            cudaStream_t stream);

}  // namespace iq
