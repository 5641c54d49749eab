// Export of SSIMULACRA2's full-resolution error maps: pointer checks, then the engine, behind the C boundary.
#include "api_guard.h"
#include "iq.h"
#include "ssimulacra2_backward.h"

extern "C" {

IQ_API iq_status iq_cpu_ssimulacra2_maps(const void* x, const void* y, int dtype, int batch, int height, int width,
                                         float* maps) {
    if (x == nullptr || y == nullptr || maps == nullptr) return IQ_ERR_ARGUMENT;
    return iq::guarded([&] { return iq::ssimulacra2_maps_engine(x, y, dtype, batch, height, width, maps); });
}

}  // extern "C"
