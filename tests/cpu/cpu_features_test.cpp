// The processor queries' decision order, on a fake processor that records what was executed, and
// their answers on this machine against the flags the operating system reports.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cpu_features.h"
#include "test_support.h"

namespace {

// AVX2 (bit 5), AVX-512 F (16), DQ (17), BW (30), VL (31).
constexpr std::uint32_t EBX7_ALL = (1u << 5) | (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);

struct fake_cpu {
    std::uint32_t max_leaf = 7, ecx1 = (1u << 27) | (1u << 28) | (1u << 12), ebx7 = EBX7_ALL;
    std::uint64_t xcr0 = 0xE7;
    bool read_leaf7 = false, ran_xgetbv = false;
};
fake_cpu* current = nullptr;

iq::cpuid_regs fake_cpuid(std::uint32_t leaf, std::uint32_t) {
    if (leaf == 0) return {current->max_leaf, 0, 0, 0};
    if (leaf == 1) return {0, 0, current->ecx1, 0};
    if (leaf == 7) {
        current->read_leaf7 = true;
        return {0, current->ebx7, 0, 0};
    }
    return {0, 0, 0, 0};
}
std::uint64_t fake_xgetbv(std::uint32_t) {
    current->ran_xgetbv = true;
    return current->xcr0;
}

int ask(fake_cpu& cpu) {
    current = &cpu;
    return iq::avx2_fma_usable(iq::cpu_probe{fake_cpuid, fake_xgetbv});
}

int ask512(fake_cpu& cpu) {
    current = &cpu;
    return iq::avx512_usable(iq::cpu_probe{fake_cpuid, fake_xgetbv});
}

TEST(CpuFeatures, DecisionOrder) {
    fake_cpu full;
    EXPECT_EQ(1, ask(full));

    fake_cpu old;
    old.max_leaf = 6;
    EXPECT_EQ(0, ask(old));
    EXPECT_FALSE(old.read_leaf7);

    fake_cpu no_osxsave;
    no_osxsave.ecx1 &= ~(1u << 27);
    EXPECT_EQ(0, ask(no_osxsave));
    EXPECT_FALSE(no_osxsave.ran_xgetbv);

    fake_cpu no_fma;
    no_fma.ecx1 &= ~(1u << 12);
    EXPECT_EQ(0, ask(no_fma));

    fake_cpu no_ymm_state;
    no_ymm_state.xcr0 = 0x3;
    EXPECT_EQ(0, ask(no_ymm_state));
    EXPECT_FALSE(no_ymm_state.read_leaf7);

    fake_cpu no_avx2;
    no_avx2.ebx7 = 0;
    EXPECT_EQ(0, ask(no_avx2));

    fake_cpu avx2_only;
    avx2_only.ebx7 = 1u << 5;
    avx2_only.xcr0 = 0x7;
    EXPECT_EQ(1, ask(avx2_only));
}

TEST(CpuFeatures, Avx512DecisionOrder) {
    fake_cpu full;
    EXPECT_EQ(1, ask512(full));

    fake_cpu old;
    old.max_leaf = 6;
    EXPECT_EQ(0, ask512(old));
    EXPECT_FALSE(old.read_leaf7);
    EXPECT_FALSE(old.ran_xgetbv);

    fake_cpu no_osxsave;
    no_osxsave.ecx1 &= ~(1u << 27);
    EXPECT_EQ(0, ask512(no_osxsave));
    EXPECT_FALSE(no_osxsave.ran_xgetbv);

    fake_cpu no_fma;
    no_fma.ecx1 &= ~(1u << 12);
    EXPECT_EQ(0, ask512(no_fma));

    // The operating system must save the opmask and both halves of the ZMM registers; each
    // missing state component alone gives 0, before leaf 7 is read.
    for (std::uint64_t missing : {std::uint64_t{0x2}, std::uint64_t{0x4}, std::uint64_t{0x20}, std::uint64_t{0x40},
                                  std::uint64_t{0x80}}) {
        fake_cpu no_state;
        no_state.xcr0 &= ~missing;
        EXPECT_EQ(0, ask512(no_state)) << "XCR0 without bit mask " << missing;
        EXPECT_FALSE(no_state.read_leaf7) << missing;
    }

    // Every one of AVX2, F, DQ, BW and VL is needed.
    for (int bit : {5, 16, 17, 30, 31}) {
        fake_cpu missing_feature;
        missing_feature.ebx7 &= ~(1u << bit);
        EXPECT_EQ(0, ask512(missing_feature)) << "leaf 7 EBX without bit " << bit;
    }
}

// The flags line of the first processor in /proc/cpuinfo, as a set of words.
std::set<std::string> reported_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::set<std::string> flags;
            for (std::string w; words >> w;) flags.insert(w);
            return flags;
        }
    }
    return {};
}

// The operating system lists a feature only when it also enables its register state, so its
// flags are an independent account of both questions. A query that always answered 0 would
// silently turn the vector builds' tests into skips; this catches it.
TEST(CpuFeatures, AnswersAgreeWithTheOperatingSystemsFlags) {
    const std::set<std::string> flags = reported_flags();
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags line on this system";
    const auto has = [&](const char* f) { return flags.count(f) != 0; };
    const bool avx2 = has("avx2") && has("fma");
    const bool avx512 = avx2 && has("avx512f") && has("avx512dq") && has("avx512bw") && has("avx512vl");
    EXPECT_EQ(avx2 ? 1 : 0, iq_cpu_has_avx2());
    EXPECT_EQ(avx512 ? 1 : 0, iq_cpu_has_avx512());
}

TEST(CpuFeatures, AnswerIsStableOnThisMachine) {
    const int a = iq_cpu_has_avx2();
    EXPECT_TRUE(a == 0 || a == 1);
    EXPECT_EQ(a, iq_cpu_has_avx2());
    const int b = iq_cpu_has_avx512();
    EXPECT_TRUE(b == 0 || (b == 1 && a == 1));
    EXPECT_EQ(b, iq_cpu_has_avx512());
    EXPECT_EQ(1, iq_cpu_abi_version());
}

}  // namespace
