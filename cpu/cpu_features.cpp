// Processor identification for iq_cpu_has_avx2 and iq_cpu_has_avx512. Compiled without
// architecture flags in every build, so a vector library can answer the question on a processor
// that cannot run it.
#include "cpu_features.h"

#include <cpuid.h>

namespace iq {
namespace {

constexpr std::uint32_t LEAF1_ECX_FMA = 1u << 12;
constexpr std::uint32_t LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr std::uint32_t LEAF1_ECX_AVX = 1u << 28;
constexpr std::uint32_t LEAF7_EBX_AVX2 = 1u << 5;
constexpr std::uint32_t LEAF7_EBX_AVX512F = 1u << 16;
constexpr std::uint32_t LEAF7_EBX_AVX512DQ = 1u << 17;
constexpr std::uint32_t LEAF7_EBX_AVX512BW = 1u << 30;
constexpr std::uint32_t LEAF7_EBX_AVX512VL = 1u << 31;
constexpr std::uint32_t LEAF7_EBX_AVX512_BUILD =
    LEAF7_EBX_AVX2 | LEAF7_EBX_AVX512F | LEAF7_EBX_AVX512DQ | LEAF7_EBX_AVX512BW | LEAF7_EBX_AVX512VL;
constexpr std::uint64_t XCR0_SSE_AVX = 0x6;
// Opmask (bit 5), upper halves of ZMM0-15 (bit 6) and ZMM16-31 (bit 7), beside SSE and AVX.
constexpr std::uint64_t XCR0_AVX512 = 0xE6;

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

// The shared steps: leaf 7 exists; OSXSAVE, AVX and FMA; the operating system saves every state
// component in xcr0_bits; leaf 7 EBX has every bit of ebx7_bits. Each step runs only if the
// previous one passed.
int usable(const cpu_probe& probe, std::uint64_t xcr0_bits, std::uint32_t ebx7_bits) {
    if (probe.cpuid(0, 0).eax < 7) return 0;
    const std::uint32_t ecx1 = probe.cpuid(1, 0).ecx;
    if ((ecx1 & LEAF1_ECX_OSXSAVE) == 0 || (ecx1 & LEAF1_ECX_AVX) == 0) return 0;
    // The vector builds execute fused multiply-adds throughout, so FMA is part of the answer.
    if ((ecx1 & LEAF1_ECX_FMA) == 0) return 0;
    if ((probe.xgetbv(0) & xcr0_bits) != xcr0_bits) return 0;
    return (probe.cpuid(7, 0).ebx & ebx7_bits) == ebx7_bits ? 1 : 0;
}

}  // namespace

int avx2_fma_usable(const cpu_probe& probe) { return usable(probe, XCR0_SSE_AVX, LEAF7_EBX_AVX2); }

int avx512_usable(const cpu_probe& probe) { return usable(probe, XCR0_AVX512, LEAF7_EBX_AVX512_BUILD); }

cpu_probe native_cpu_probe() { return cpu_probe{native_cpuid, native_xgetbv}; }

}  // namespace iq
