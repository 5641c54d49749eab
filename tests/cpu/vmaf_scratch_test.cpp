// VMAF's feature scratch is kept between calls: a clip measured frame by frame allocates once (the
// first frame, and again only for a larger frame), and a failed allocation leaves the outputs
// untouched and the next call working.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "counted_allocations.h"
#include "iq.h"

namespace {

struct pair_of_frames {
    int w, h;
    std::vector<std::uint8_t> ref, dis;
    pair_of_frames(int width, int height) : w(width), h(height), ref(static_cast<std::size_t>(w) * h), dis(ref.size()) {
        for (std::size_t i = 0; i < ref.size(); ++i) {
            ref[i] = static_cast<std::uint8_t>((i * 7 + i / static_cast<std::size_t>(w) * 3) % 251);
            dis[i] = static_cast<std::uint8_t>((ref[i] / 8) * 8 + 3);
        }
    }
    iq_status features(double* out) const {
        return iq_cpu_vmaf_features(ref.data(), dis.data(), 8, 1, h, w, ref.data(), nullptr, 100.0, 100.0, out);
    }
};

TEST(VmafScratch, FrameAfterFrameAllocatesNoScratch) {
    const pair_of_frames p(640, 360);
    double first[IQ_VMAF_FEATURE_COUNT], again[IQ_VMAF_FEATURE_COUNT];
    ASSERT_EQ(p.features(first), IQ_OK);
    iq_test::start_peak_measure();
    ASSERT_EQ(p.features(again), IQ_OK);
    // The frame's scratch is about 10 bytes a pixel; what a call still allocates (its task lists)
    // is a small fraction of one byte a pixel.
    EXPECT_LT(iq_test::peak_bytes(), static_cast<std::size_t>(p.w) * p.h / 8);
    for (int k = 0; k < IQ_VMAF_FEATURE_COUNT; ++k) EXPECT_EQ(first[k], again[k]) << k;
    // A smaller frame reuses the kept block too.
    const pair_of_frames small(200, 120);
    iq_test::start_peak_measure();
    ASSERT_EQ(small.features(again), IQ_OK);
    EXPECT_LT(iq_test::peak_bytes(), static_cast<std::size_t>(p.w) * p.h / 8);
}

TEST(VmafScratch, AFailedGrowthWritesNothingAndTheNextCallWorks) {
    const pair_of_frames p(900, 500);
    double out[IQ_VMAF_FEATURE_COUNT];
    for (double& v : out) v = -7.0;
    iq_test::fail_allocation_after(0);
    EXPECT_EQ(p.features(out), IQ_ERR_INTERNAL);
    iq_test::fail_allocation_after(-1);
    for (double v : out) EXPECT_EQ(v, -7.0);
    ASSERT_EQ(p.features(out), IQ_OK);
    EXPECT_GT(out[IQ_VMAF_VIF_SCALE0], 0.0);
}

}  // namespace
