// Launchers of the SSIM kernels, the one place where the host picks an instantiation: the
// exports fill an argument block and call these; the kernel sources define them.
#pragma once

#include "ssim_shape.h"

#include <cuda_runtime.h>

namespace iq {

// Arguments of ssim_fused_kernel, in its parameter order; the unused ones of a mode stay null/0.
struct ssim_fused_args {
    const void* x = nullptr;
    const void* y = nullptr;
    double* partials = nullptr;
    float* map = nullptr;
    const float* grad_map = nullptr;
    const float* grad_scalar = nullptr;
    float grad_scale = 0.0f;
    float* dvar = nullptr;
    float* dcov = nullptr;
    float* dmean_x = nullptr;
    float* dmean_y = nullptr;
    int height = 0;
    int width = 0;
    int out_height = 0;
    int out_width = 0;
    float shift = 0.0f;
    float c1 = 0.0f;
    float c2 = 0.0f;
    const float* window = nullptr;
    int blocks_per_plane = 0;
    double* cs_partials = nullptr;
    const float* grad_ssim = nullptr;
    const float* grad_cs = nullptr;
};

// Fills the arguments every mode of the fused kernel takes (images, sizes, the constants rounded
// to float, the window); the mode's own outputs and inputs are the caller's to set.
inline void set_common_ssim_args(ssim_fused_args& a, const void* x, const void* y, const ssim_shape& shape,
                                 int height, int width, const float* window, double shift, double c1,
                                 double c2) {
    a.x = x;
    a.y = y;
    a.height = height;
    a.width = width;
    a.out_height = shape.out_height;
    a.out_width = shape.out_width;
    a.shift = static_cast<float>(shift);
    a.c1 = static_cast<float>(c1);
    a.c2 = static_cast<float>(c2);
    a.window = window;
}

// Arguments of ssim_bwd_scatter_kernel, in its parameter order.
struct ssim_scatter_args {
    const float* x = nullptr;
    const float* y = nullptr;
    const float* dvar = nullptr;
    const float* dcov = nullptr;
    const float* dmean_x = nullptr;
    const float* dmean_y = nullptr;
    float* grad_x = nullptr;
    float* grad_y = nullptr;
    const float* window = nullptr;
    int height = 0;
    int width = 0;
    int out_height = 0;
    int out_width = 0;
    float shift = 0.0f;
};

// Launches ssim_fused_kernel<T, mode, window_size> over planes planes (grid of 32 x 64 output
// tiles) and returns cudaGetLastError(). Only existing instantiations are reachable: modes 0, 1
// and 3 for every dtype, modes 2 and 4 for float; anything else is cudaErrorInvalidValue.
cudaError_t launch_ssim_fused(int dtype, int mode, int window_size, int planes,
                              const ssim_fused_args& args, cudaStream_t stream);

// Launches ssim_bwd_scatter_kernel<window_size, with_y> over planes planes (grid of 32 x 64
// image tiles) and returns cudaGetLastError().
cudaError_t launch_ssim_scatter(int window_size, bool with_y, int planes,
                                const ssim_scatter_args& args, cudaStream_t stream);

// Launches finalize_planes2_kernel, one block per plane, and returns cudaGetLastError().
cudaError_t launch_finalize_planes2(const double* ssim_partials, const double* cs_partials,
                                    int planes, int blocks_per_plane, double count,
                                    double* out_ssim, double* out_cs, cudaStream_t stream);

// The per-window launchers behind launch_ssim_fused and launch_ssim_scatter, one source file
// per window size so that the instantiations compile in parallel.
template <int WIN>
cudaError_t launch_ssim_fused_win(int dtype, int mode, int planes, const ssim_fused_args& args,
                                  cudaStream_t stream);
template <int WIN>
cudaError_t launch_ssim_scatter_win(bool with_y, int planes, const ssim_scatter_args& args,
                                    cudaStream_t stream);

}  // namespace iq
