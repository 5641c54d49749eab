// Definitions of the per-window SSIM launchers; ssim_kernels.cu instantiates them for
// each window size: 15 forward and 2 gradient fused kernels and 2 scatter kernels.
#pragma once

#include "device_compat.cuh"
#include "element_load.cuh"
#include "launch.h"
#include "ssim_bwd_scatter_kernel.cuh"
#include "ssim_fused_kernel.cuh"
#include "ssim_launch.h"
#include "ssim_modes.h"

namespace iq {

template <class T, int MODE, int WIN>
cudaError_t launch_ssim_fused_typed(int planes, const ssim_fused_args& a, cudaStream_t stream) {
    const dim3 grid((a.out_width + SSIM_TILE_COLS - 1) / SSIM_TILE_COLS,
                    (a.out_height + SSIM_TILE_ROWS - 1) / SSIM_TILE_ROWS, planes);
    return launch_kernel(&ssim_fused_kernel<T, MODE, WIN>, grid, dim3(SSIM_TILE_COLS, SSIM_BLOCK_ROWS, 1),
                         stream, static_cast<const T*>(a.x), static_cast<const T*>(a.y), a.partials,
                         a.map, a.grad_map, a.grad_scalar, a.grad_scale, a.dvar, a.dcov, a.dmean_x,
                         a.dmean_y, a.height, a.width, a.out_height, a.out_width, a.shift, a.c1,
                         a.c2, a.window, a.blocks_per_plane, a.cs_partials, a.grad_ssim, a.grad_cs);
}

template <int MODE, int WIN>
cudaError_t launch_ssim_forward_mode(int dtype, int planes, const ssim_fused_args& a,
                                     cudaStream_t stream) {
    switch (dtype) {
        case 0: return launch_ssim_fused_typed<unsigned char, MODE, WIN>(planes, a, stream);
        case 1: return launch_ssim_fused_typed<half_t, MODE, WIN>(planes, a, stream);
        case 2: return launch_ssim_fused_typed<bf16_t, MODE, WIN>(planes, a, stream);
        case 3: return launch_ssim_fused_typed<float, MODE, WIN>(planes, a, stream);
        case 4: return launch_ssim_fused_typed<double, MODE, WIN>(planes, a, stream);
        default: return cudaErrorInvalidValue;
    }
}

template <int WIN>
cudaError_t launch_ssim_fused_win(int dtype, int mode, int planes, const ssim_fused_args& a,
                                  cudaStream_t stream) {
    switch (mode) {
        case MODE_SSIM: return launch_ssim_forward_mode<MODE_SSIM, WIN>(dtype, planes, a, stream);
        case MODE_SSIM_MAP: return launch_ssim_forward_mode<MODE_SSIM_MAP, WIN>(dtype, planes, a, stream);
        case MODE_SSIM_CS: return launch_ssim_forward_mode<MODE_SSIM_CS, WIN>(dtype, planes, a, stream);
        case MODE_SSIM_GRAD:
            if (dtype != 3) return cudaErrorInvalidValue;
            return launch_ssim_fused_typed<float, MODE_SSIM_GRAD, WIN>(planes, a, stream);
        case MODE_SSIM_CS_GRAD:
            if (dtype != 3) return cudaErrorInvalidValue;
            return launch_ssim_fused_typed<float, MODE_SSIM_CS_GRAD, WIN>(planes, a, stream);
        default: return cudaErrorInvalidValue;
    }
}

template <int WIN, bool WITH_Y>
cudaError_t launch_ssim_scatter_typed(int planes, const ssim_scatter_args& a, cudaStream_t stream) {
    const dim3 grid((a.width + SSIM_TILE_COLS - 1) / SSIM_TILE_COLS,
                    (a.height + SSIM_TILE_ROWS - 1) / SSIM_TILE_ROWS, planes);
    return launch_kernel(&ssim_bwd_scatter_kernel<WIN, WITH_Y>, grid,
                         dim3(SSIM_TILE_COLS, SSIM_BLOCK_ROWS, 1), stream, a.x, a.y, a.dvar, a.dcov,
                         a.dmean_x, a.dmean_y, a.grad_x, a.grad_y, a.window, a.height, a.width,
                         a.out_height, a.out_width, a.shift);
}

template <int WIN>
cudaError_t launch_ssim_scatter_win(bool with_y, int planes, const ssim_scatter_args& a,
                                    cudaStream_t stream) {
    return with_y ? launch_ssim_scatter_typed<WIN, true>(planes, a, stream)
                  : launch_ssim_scatter_typed<WIN, false>(planes, a, stream);
}

}  // namespace iq

// Instantiates every SSIM kernel of one window size.
#define IQ_SSIM_KERNELS_FOR_WINDOW(WIN)                                                       \
    namespace iq {                                                                            \
    template cudaError_t launch_ssim_fused_win<WIN>(int, int, int, const ssim_fused_args&,    \
                                                    cudaStream_t);                            \
    template cudaError_t launch_ssim_scatter_win<WIN>(bool, int, const ssim_scatter_args&,    \
                                                      cudaStream_t);                          \
    }
