// libFuzzer target: any bytes as a libvmaf JSON model. A refused model returns 5 and writes
// nothing; an accepted one gives gain limits in 1..100. Sanitizers watch the parser throughout.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "iq.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    iq_cpu_set_num_threads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    double features[2 * IQ_VMAF_FEATURE_COUNT];
    for (int i = 0; i < 2 * IQ_VMAF_FEATURE_COUNT; ++i) features[i] = (i % 7) / 7.0;
    const double untouched = -12345.0;
    double scores[2] = {untouched, untouched};
    double adm = untouched, vif = untouched;
    const int s = iq_cpu_vmaf_predict_json(reinterpret_cast<const char*>(data), size, features, 2, scores, &adm, &vif);
    if (s == IQ_OK) {
        if (!(adm >= 1.0 && adm <= 100.0) || !(vif >= 1.0 && vif <= 100.0)) std::abort();
    } else if (s != IQ_ERR_ARGUMENT || scores[0] != untouched || scores[1] != untouched || adm != untouched ||
               vif != untouched) {
        std::abort();
    }
    return 0;
}
