// Processor identification for iq_cpu_has_avx2. Compiled without architecture flags in both
// builds, so the AVX2 library can answer the question on a processor that cannot run it.
#include "cpu_features.h"

#include <cpuid.h>

namespace iq {
namespace {

constexpr std::uint32_t LEAF1_ECX_FMA = 1u << 12;
constexpr std::uint32_t LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr std::uint32_t LEAF1_ECX_AVX = 1u << 28;
constexpr std::uint32_t LEAF7_EBX_AVX2 = 1u << 5;
constexpr std::uint64_t XCR0_SSE_AVX = 0x6;

cpuid_regs native_cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    cpuid_regs r{0, 0, 0, 0};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

std::uint64_t native_xgetbv(std::uint32_t xcr) {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(xcr));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

}  // namespace

int avx2_fma_usable(const cpu_probe& probe) {
    if (probe.cpuid(0, 0).eax < 7) return 0;
    const std::uint32_t ecx1 = probe.cpuid(1, 0).ecx;
    if ((ecx1 & LEAF1_ECX_OSXSAVE) == 0 || (ecx1 & LEAF1_ECX_AVX) == 0) return 0;
    // The AVX2 build executes fused multiply-adds throughout, so FMA is part of the answer.
    if ((ecx1 & LEAF1_ECX_FMA) == 0) return 0;
    if ((probe.xgetbv(0) & XCR0_SSE_AVX) != XCR0_SSE_AVX) return 0;
    return (probe.cpuid(7, 0).ebx & LEAF7_EBX_AVX2) != 0 ? 1 : 0;
}

cpu_probe native_cpu_probe() { return cpu_probe{native_cpuid, native_xgetbv}; }

}  // namespace iq
