// Placeholder until the engine lands.
#include "gmsd_engine.h"
namespace iq {
iq_status gmsd_engine(const void*, const void*, int, int, int, int, int, double, double, int,
                      double*, double*) {
    return IQ_ERR_INTERNAL;
}
}  // namespace iq
