// SSIM backward exports of iq_cuda: the fused kernel in a gradient mode writes the derivatives
// with respect to the local moments into the caller's workspace, the scatter kernel carries them
// back onto the pixels. Two launches, on the caller's stream; float32 images only.
#include <cstddef>

#include "device_guard.h"
#include "iq.h"
#include "ssim_launch.h"
#include "ssim_shape.h"
#include "status.h"
#include "ssim_modes.h"

namespace {

// Both exports after their pointer check and with grad_scale chosen: shape checks, device
// selection, even-window check, then the gradient-mode launch and the scatter.
iq_status ssim_backward(int mode, const float* x, const float* y, iq::ssim_fused_args a,
                        const float* window, int window_size, int batch, int channels,
                        int height, int width, double shift, double c1, double c2,
                        float* workspace, float* grad_x, float* grad_y, int device,
                        iq_stream_t stream) {
    // The argument block arrives by value with only the incoming gradients set by the export. The
    // scale, the workspace pointers and the common fields are added to this copy, and the scatter
    // arguments are then taken from it.
    iq::ssim_shape shape;
    if (const iq_status s = iq::check_ssim_shape(batch, channels, height, width, window_size, &shape)) return s;

    iq::device_guard guard(device);
    if (guard.status != 0) return -guard.status;

    // Per position: SSIM in the batch (scalar path) or in one plane (per-plane means).
    const double positions = static_cast<double>(shape.out_width) * static_cast<double>(shape.out_height);
    if (mode == iq::MODE_SSIM_GRAD) {
        // A gradient map already carries a weight for each position, so the scalar's scale is zero
        // when one is given, and the map takes precedence if both are present. Otherwise the scale
        // is that of a mean over the batch: 246 by 246 positions in 6 planes give 1 / 363096.
        a.grad_scale = a.grad_map != nullptr ? 0.0f
                                             : 1.0f / static_cast<float>(positions * static_cast<double>(shape.planes));
    } else {
        // Here each plane has its own mean, so the plane count stays out: 246 by 246 positions
        // give 1 / 60516.
        a.grad_scale = 1.0f / static_cast<float>(positions);
    }
    // Floats in one derivative array. The cast on the first factor makes the whole product
    // std::size_t, where int arithmetic could overflow for a large batch.
    const std::size_t n = static_cast<std::size_t>(shape.planes) * shape.out_height * shape.out_width;
    // The workspace holds consecutive arrays of n floats: dvar at 0, dcov at n, dmean_x at 2n and
    // dmean_y at 3n. The last is needed only for grad_y, so 3n floats suffice without it and 4n
    // are needed with it.
    a.dvar = workspace;
    a.dcov = workspace + n;
    a.dmean_x = workspace + 2 * n;
    a.dmean_y = grad_y != nullptr ? workspace + 3 * n : nullptr;

    // Comes after device selection, as in the forward exports, so a bad device is reported ahead
    // of an even window. Nothing has been launched yet.
    if (window_size % 2 == 0) return IQ_ERR_WINDOW;

    iq::set_common_ssim_args(a, x, y, shape, height, width, window, shift, c1, c2);
    cudaError_t e = iq::launch_ssim_fused(IQ_DTYPE_F32, mode, window_size, shape.planes, a, stream);
    if (e != cudaSuccess) return iq::cuda_status(e);

    // The scatter reads exactly the arrays that the fused kernel has just written. Both launches
    // go to the same stream, which runs them in order, so no wait is needed between them.
    iq::ssim_scatter_args s;
    s.x = x;
    s.y = y;
    s.dvar = a.dvar;
    s.dcov = a.dcov;
    s.dmean_x = a.dmean_x;
    s.dmean_y = a.dmean_y;
    s.grad_x = grad_x;
    s.grad_y = grad_y;
    s.window = window;
    s.height = height;
    s.width = width;
    s.out_height = shape.out_height;
    s.out_width = shape.out_width;
    // Taken from the fused arguments rather than from the parameter, so both kernels use the
    // identical value. This requires set_common_ssim_args to have run before.
    s.shift = a.shift;
    // The second argument follows grad_y, as dmean_y did above. The two must agree, because the
    // scatter has no dmean_y array to read when grad_y is null.
    e = iq::launch_ssim_scatter(window_size, grad_y != nullptr, shape.planes, s, stream);
    return iq::cuda_status(e);
}

}  // namespace

extern "C" {

IQ_API iq_status iq_cuda_ssim_backward(const float* x, const float* y, const float* grad_map,
                                       const float* grad_scalar, const float* window,
                                       int window_size, int batch, int channels, int height,
                                       int width, double shift, double c1, double c2,
                                       float* workspace, float* grad_x, float* grad_y, int device,
                                       iq_stream_t stream) {
    // Either image gradient may be left out, but not both. Likewise one of grad_map and
    // grad_scalar is enough.
    if (x == nullptr || y == nullptr || window == nullptr || workspace == nullptr ||
        (grad_x == nullptr && grad_y == nullptr) || (grad_map == nullptr && grad_scalar == nullptr)) {
        return IQ_ERR_ARGUMENT;
    }
    iq::ssim_fused_args a;
    a.grad_map = grad_map;
    a.grad_scalar = grad_scalar;
    return ssim_backward(iq::MODE_SSIM_GRAD, x, y, a, window, window_size, batch, channels, height,
                         width, shift, c1, c2, workspace, grad_x, grad_y, device, stream);
}

IQ_API iq_status iq_cuda_ssim_cs_backward(const float* x, const float* y, const float* grad_ssim,
                                          const float* grad_cs, const float* window,
                                          int window_size, int batch, int channels, int height,
                                          int width, double shift, double c1, double c2,
                                          float* workspace, float* grad_x, float* grad_y,
                                          int device, iq_stream_t stream) {
    // Both incoming gradients are required here, one for SSIM and one for CS, while either image
    // gradient may still be null.
    if (x == nullptr || y == nullptr || window == nullptr || workspace == nullptr ||
        (grad_x == nullptr && grad_y == nullptr) || grad_ssim == nullptr || grad_cs == nullptr) {
        return IQ_ERR_ARGUMENT;
    }
    iq::ssim_fused_args a;
    a.grad_ssim = grad_ssim;
    a.grad_cs = grad_cs;
    return ssim_backward(iq::MODE_SSIM_CS_GRAD, x, y, a, window, window_size, batch, channels,
                         height, width, shift, c1, c2, workspace, grad_x, grad_y, device, stream);
}

}  // extern "C"
