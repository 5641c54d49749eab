// libFuzzer target: the C boundary of the baseline CPU library.
#include "cpu_boundary.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    iq_fuzz::cpu_init(IQ_CPU_BASELINE, "iq_cpu_boundary_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return iq_fuzz::cpu_boundary_one_input(data, size);
}
