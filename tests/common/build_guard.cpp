// Linked into each CPU build's kernel-test executable. A vector build can only run on a processor
// that has its instructions: elsewhere every test of the executable is skipped, with the reason
// printed, instead of crashing on the first vector instruction. IQ_TEST_BUILD_NEEDS names the
// requirement: 0 none, 2 AVX2 and FMA, 3 AVX-512.
#include <gtest/gtest.h>

#include "build_needs.h"
#include "iq.h"

#ifndef IQ_TEST_BUILD_NEEDS
#error "IQ_TEST_BUILD_NEEDS must be defined"
#endif

namespace {

class build_guard : public ::testing::Environment {
public:
    void SetUp() override {
        if (IQ_TEST_BUILD_NEEDS == 2 && iq_cpu_has_avx2() != 1) {
            GTEST_SKIP() << "this processor cannot run the AVX2 build: every test of it is skipped";
        }
        if (IQ_TEST_BUILD_NEEDS == 3 && iq_cpu_has_avx512() != 1) {
            GTEST_SKIP() << "this processor cannot run the AVX-512 build: every test of it is skipped";
        }
    }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new build_guard);

}  // namespace

int iq_test_build_needs() { return IQ_TEST_BUILD_NEEDS; }
