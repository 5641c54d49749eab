// VIF's scale 0 of 8-bit frames: each of the build's filter forms (scalar; in the vector builds the
// vector ones with separate and, AVX-512 with VNNI, fused pair products) gives the
// scalar filters' integer sums, on frames that reach the sample extremes, at widths that leave
// vector tails of every length, down to the smallest side.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "build_needs.h"
#include "vmaf_vif.h"

namespace {

struct frame_pair {
    int w, h;
    std::vector<std::uint8_t> ref, dis;
};

// A ramp with noise (both sides of the statistics' log/linear split), flat and saturated blocks,
// and a distorted copy: blurred and noisy in places, clipped or inverted in others.
frame_pair make_pair(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-40, 40), any(0, 255);
    frame_pair p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h), {}};
    p.dis = p.ref;
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            const std::size_t at = static_cast<std::size_t>(i) * w + j;
            int v = (3 * i + 5 * j) % 256;
            if ((i / 24 + j / 48) % 3 == 0) v = 255;  // flat for whole vectors of positions
            if ((i / 24 + j / 24) % 3 == 1 && j % 48 < 24) v = 0;
            if ((i / 4) % 9 == 4 && j % 40 > 20) v = any(rng);
            p.ref[at] = static_cast<std::uint8_t>(v);
            int d = v + noise(rng);
            if (j % 3 == 0) d = 255 - v;
            if (i % 11 == 5) d = v;
            p.dis[at] = static_cast<std::uint8_t>(d < 0 ? 0 : d > 255 ? 255 : d);
        }
    }
    return p;
}

iq::vif_sums scale0_sums(const frame_pair& p, double gain_limit) {
    const std::size_t bytes = iq::vif_row_bytes(p.w);
    std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[bytes / 8 + 8]);
    auto* rows = reinterpret_cast<unsigned char*>(buffer.get());
    rows += (64 - reinterpret_cast<std::uintptr_t>(rows) % 64) % 64;
    return iq::vif_scale0_rows(p.ref.data(), p.dis.data(), p.w, p.h, 8, gain_limit, rows, 0, p.h);
}

TEST(VmafVif, Scale0FilterFormsGiveTheScalarSums) {
    iq::vif_prepare();
    const iq::vif_filters forms[] = {iq::vif_filters::vector_separate, iq::vif_filters::vector_fused};
    int checked = 0;
    for (const int w : {33, 47, 64, 95, 97, 127, 130}) {
        for (const int h : {33, 41}) {
            const frame_pair p = make_pair(w, h, static_cast<unsigned>(w * 100 + h));
            for (const double gain : {100.0, 1.0}) {
                ASSERT_TRUE(iq::vif_choose_filters(iq::vif_filters::scalar));
                const iq::vif_sums want = scale0_sums(p, gain);
                EXPECT_GT(want.den_log, 0);
                EXPECT_GT(want.den_non_log, 0);  // both branches of the statistics are reached
                for (const iq::vif_filters form : forms) {
                    if (!iq::vif_choose_filters(form)) continue;
                    const iq::vif_sums got = scale0_sums(p, gain);
                    EXPECT_EQ(got.num_log, want.num_log) << w << "x" << h << " gain " << gain;
                    EXPECT_EQ(got.den_log, want.den_log) << w << "x" << h << " gain " << gain;
                    EXPECT_EQ(got.num_non_log, want.num_non_log) << w << "x" << h << " gain " << gain;
                    EXPECT_EQ(got.den_non_log, want.den_non_log) << w << "x" << h << " gain " << gain;
                    ++checked;
                }
            }
        }
    }
    ASSERT_TRUE(iq::vif_choose_filters(iq::vif_filters::fastest));
    // The forms the build must have: the separate one in the vector builds, and in the AVX-512
    // build the fused one too where the processor has VNNI.
    int expected_forms = 0;
    if (iq_test_build_needs() == 2) expected_forms = 1;
    if (iq_test_build_needs() == 3) expected_forms = __builtin_cpu_supports("avx512vnni") ? 2 : 1;
    EXPECT_EQ(checked, 7 * 2 * 2 * expected_forms);
}

}  // namespace
