// Exports of the SSIM and MS-SSIM gradients: pointer checks, then the gradient engine, behind the C boundary.
#include "api_guard.h"
#include "iq.h"
#include "ms_ssim_grad_engine.h"
#include "ssim_grad_engine.h"

extern "C" {

// Turns gradients with respect to metric results into gradients with respect to the input images.
// The two single-scale exports pack their upstream gradients into one tagged record and share an
// engine, while the multi-scale export passes its gradient array straight to its own engine.
// Pointers are checked before the guarded call, and a caller may leave out one of the two image
// gradients, but not both.
IQ_API iq_status iq_cpu_ssim_backward(const float* x, const float* y, const float* grad_map,
                                      const float* grad_scalar, const float* window, int window_size,
                                      int batch, int channels, int height, int width, double shift,
                                      double c1, double c2, float* grad_x, float* grad_y) {
    // One upstream gradient is enough, per-position or scalar; with neither there is nothing to
    // propagate.
    if (x == nullptr || y == nullptr || window == nullptr || (grad_x == nullptr && grad_y == nullptr) ||
        (grad_map == nullptr && grad_scalar == nullptr)) {
        return IQ_ERR_ARGUMENT;
    }
    // With both given, the per-position gradient wins.
    const iq::ssim_upstream_args upstream{grad_map != nullptr ? iq::ssim_upstream::map : iq::ssim_upstream::scalar,
                                          grad_map, grad_scalar, nullptr, nullptr};
    // The lambda captures upstream by reference, which is sound because guarded runs it before
    // this function returns.
    return iq::guarded([&] {
        return iq::ssim_grad_engine(x, y, upstream, window, window_size, batch, channels, height, width,
                                    shift, c1, c2, grad_x, grad_y);
    });
}

IQ_API iq_status iq_cpu_ssim_cs_backward(const float* x, const float* y, const float* grad_ssim,
                                         const float* grad_cs, const float* window, int window_size,
                                         int batch, int channels, int height, int width, double shift,
                                         double c1, double c2, float* grad_x, float* grad_y) {
    if (x == nullptr || y == nullptr || window == nullptr || (grad_x == nullptr && grad_y == nullptr) ||
        grad_ssim == nullptr || grad_cs == nullptr) {
        return IQ_ERR_ARGUMENT;
    }
    // The planes tag goes with the last two slots, so the map and scalar slots stay null. Both
    // gradients are required here, with no fallback from one to the other.
    const iq::ssim_upstream_args upstream{iq::ssim_upstream::planes, nullptr, nullptr, grad_ssim, grad_cs};
    return iq::guarded([&] {
        return iq::ssim_grad_engine(x, y, upstream, window, window_size, batch, channels, height, width,
                                    shift, c1, c2, grad_x, grad_y);
    });
}

IQ_API iq_status iq_cpu_ms_ssim_backward(const float* x, const float* y, int batch, int channels, int height,
                                         int width, const float* window, int window_size, double shift, double c1,
                                         double c2, const double* weights, int scales, const double* grad,
                                         float* grad_x, float* grad_y) {
    if (x == nullptr || y == nullptr || window == nullptr || weights == nullptr || grad == nullptr ||
        (grad_x == nullptr && grad_y == nullptr)) {
        return IQ_ERR_ARGUMENT;
    }
    return iq::guarded([&] {
        // The engine takes the window before the batch and image sizes, the reverse of this
        // export's own order. The sizes are all plain ints, so a swapped pair would still compile.
        return iq::ms_ssim_grad_engine(x, y, window, window_size, batch, channels, height, width, shift, c1, c2,
                                       weights, scales, grad, grad_x, grad_y);
    });
}

}  // extern "C"
