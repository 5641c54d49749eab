// libFuzzer target: the C boundary of the AVX2 CPU library (on a processor that can run it).
#include "cpu_boundary.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (iq_cpu_has_avx2() != 1) {
        std::fprintf(stderr, "iq_cpu_avx2_boundary_fuzz: this processor cannot run the AVX2 build; nothing fuzzed\n");
        std::exit(0);
    }
    iq_fuzz::cpu_init(iq_cpu_set_num_threads);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return iq_fuzz::cpu_boundary_one_input(data, size);
}
