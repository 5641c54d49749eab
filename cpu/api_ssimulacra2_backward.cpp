// Export of SSIMULACRA2's gradient: pointer checks, then the engine, behind the C boundary.
#include "api_guard.h"
#include "iq.h"
#include "ssimulacra2_backward.h"

extern "C" {

IQ_API iq_status iq_cpu_ssimulacra2_backward(const void* x, const void* y, int dtype, int batch, int height,
                                             int width, const double* grad_scores, float* grad_x, float* grad_y) {
    if (x == nullptr || y == nullptr || grad_scores == nullptr || (grad_x == nullptr && grad_y == nullptr)) {
        return IQ_ERR_ARGUMENT;
    }
    return iq::guarded([&] {
        return iq::ssimulacra2_backward_engine(x, y, dtype, batch, height, width, grad_scores, grad_x, grad_y);
    });
}

}  // extern "C"
