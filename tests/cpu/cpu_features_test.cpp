// The processor query's decision order, on a fake processor that records what was executed.
#include "cpu_features.h"
#include "test_support.h"

namespace {

struct fake_cpu {
    std::uint32_t max_leaf = 7, ecx1 = (1u << 27) | (1u << 28) | (1u << 12), ebx7 = 1u << 5;
    std::uint64_t xcr0 = 0x7;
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
}

TEST(CpuFeatures, AnswerIsStableOnThisMachine) {
    const int a = iq_cpu_has_avx2();
    EXPECT_TRUE(a == 0 || a == 1);
    EXPECT_EQ(a, iq_cpu_has_avx2());
    EXPECT_EQ(1, iq_cpu_abi_version());
}

}  // namespace
