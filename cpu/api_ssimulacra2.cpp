// Export of SSIMULACRA2: pointer checks, then the engine, behind the C boundary.
#include "api_guard.h"
#include "iq.h"
#include "ssimulacra2_engine.h"

extern "C" {

IQ_API iq_status iq_cpu_ssimulacra2(const void* x, const void* y, int dtype, int batch, int height,
                                    int width, double* scores, double* terms) {
    if (x == nullptr || y == nullptr || scores == nullptr) return IQ_ERR_ARGUMENT;
    return iq::guarded([&] { return iq::ssimulacra2_engine(x, y, dtype, batch, height, width, scores, terms); });
}

}  // extern "C"
