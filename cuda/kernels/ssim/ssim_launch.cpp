// The window-size switch in front of the per-window SSIM launchers.
#include "ssim_launch.h"

namespace iq {

// Turns a run-time window size into one of the compile-time sizes 3, 5, 7, 9 or 11 and hands the
// remaining arguments on unchanged. Any other size, such as 4 or 13, returns cudaErrorInvalidValue
// before anything is launched. dtype and mode are not looked at here.
cudaError_t launch_ssim_fused(int dtype, int mode, int window_size, int planes,
                              const ssim_fused_args& args, cudaStream_t stream) {
    switch (window_size) {
        case 3: return launch_ssim_fused_win<3>(dtype, mode, planes, args, stream);
        case 5: return launch_ssim_fused_win<5>(dtype, mode, planes, args, stream);
        case 7: return launch_ssim_fused_win<7>(dtype, mode, planes, args, stream);
        case 9: return launch_ssim_fused_win<9>(dtype, mode, planes, args, stream);
        case 11: return launch_ssim_fused_win<11>(dtype, mode, planes, args, stream);
        default: return cudaErrorInvalidValue;
    }
}

// No dtype is needed, as the scatter arguments are float throughout. args.window is not compared
// with window_size, so the caller keeps the two in step; a new size needs a case in both switches.
cudaError_t launch_ssim_scatter(int window_size, bool with_y, int planes,
                                const ssim_scatter_args& args, cudaStream_t stream) {
    switch (window_size) {
        case 3: return launch_ssim_scatter_win<3>(with_y, planes, args, stream);
        case 5: return launch_ssim_scatter_win<5>(with_y, planes, args, stream);
        case 7: return launch_ssim_scatter_win<7>(with_y, planes, args, stream);
        case 9: return launch_ssim_scatter_win<9>(with_y, planes, args, stream);
        case 11: return launch_ssim_scatter_win<11>(with_y, planes, args, stream);
        default: return cudaErrorInvalidValue;
    }
}

}  // namespace iq
