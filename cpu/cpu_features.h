// Processor queries behind iq_cpu_has_avx2 and iq_cpu_has_avx512, with the identification instructions injectable so the
// decision order can be tested with a fake processor.
#pragma once

#include <cstdint>

namespace iq {

struct cpuid_regs {
    std::uint32_t eax, ebx, ecx, edx;
};

struct cpu_probe {
    cpuid_regs (*cpuid)(std::uint32_t leaf, std::uint32_t subleaf);
    std::uint64_t (*xgetbv)(std::uint32_t xcr);
};

// 1 when AVX2 and FMA are usable: highest leaf >= 7; leaf 1 OSXSAVE, AVX and FMA; XCR0 saves the
// SSE and AVX state; leaf 7 AVX2. Each step runs only if the previous one passed, so XGETBV is
// never executed without OSXSAVE and leaf 7 never read on a processor that lacks it.
int avx2_fma_usable(const cpu_probe& probe);

// 1 when the AVX-512 build can run: everything avx2_fma_usable asks, and leaf 7 AVX-512 F, DQ, BW
// and VL; XCR0 also saves the opmask and both halves of the ZMM registers (bits 5, 6 and 7).
// XGETBV and leaf 7 are reached only on the same conditions as above.
int avx512_usable(const cpu_probe& probe);

// The real processor.
cpu_probe native_cpu_probe();

}  // namespace iq
