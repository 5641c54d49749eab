// Placeholder until the engine lands.
#include "ssim_engine.h"
namespace iq {
iq_status ssim_engine(const void*, const void*, int, int, int, int, int, const float*, int, double,
                      double, double, float*, bool, double*, double*) {
    return IQ_ERR_INTERNAL;
}
}  // namespace iq
