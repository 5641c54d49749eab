// VMAF's vector forms in the build give the scalar code's features to the bit: ADM's decoupling
// (AVX-512: the finest scale's 16-bit bands and the coarser scales' 32-bit ones) and VIF's filters
// of 16-bit planes (AVX-512: scales 1-3, and scale 0 above 8 bits), at widths that leave vector
// tails of every length at every scale, 8 and 10 bits, the models' gain limits and a fractional one.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "build_needs.h"
#include "vmaf_adm.h"
#include "vmaf_engine.h"
#include "vmaf_vif.h"

namespace {

// Edges, ramps, noise and saturated blocks (large coarse-scale bands of both signs), and a
// distorted copy: blurred, noisy, inverted and scaled in places (every branch of the restoration).
std::vector<std::uint16_t> make_frame(int w, int h, int peak, unsigned seed, bool distorted,
                                      const std::vector<std::uint16_t>* ref) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-peak / 6, peak / 6), any(0, peak);
    std::vector<std::uint16_t> f(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(w) + static_cast<std::size_t>(j);
            int v;
            if (!distorted) {
                v = ((3 * i + 5 * j) * peak / 255) % (peak + 1);
                if ((i / 16 + j / 16) % 3 == 0) v = peak;
                if ((i / 12 + j / 20) % 4 == 1) v = 0;
                if ((i / 8) % 5 == 2 && j % 30 > 12) v = any(rng);
            } else {
                const int r = (*ref)[at];
                v = r + noise(rng);
                if ((j / 10) % 4 == 0) v = peak - r;
                if ((i / 10) % 3 == 1) v = r * 3 / 2;
                if ((i / 7 + j / 9) % 5 == 3) v = r;
            }
            f[at] = static_cast<std::uint16_t>(v < 0 ? 0 : v > peak ? peak : v);
        }
    }
    return f;
}

std::vector<double> features_of(int w, int h, int bit_depth, double gain, double vif_gain = 100.0) {
    const int peak = (1 << bit_depth) - 1;
    const auto ref = make_frame(w, h, peak, static_cast<unsigned>(w * 7 + h), false, nullptr);
    const auto dis = make_frame(w, h, peak, static_cast<unsigned>(w * 13 + h), true, &ref);
    std::vector<double> out(IQ_VMAF_FEATURE_COUNT, -1.0);
    iq_status s;
    if (bit_depth == 8) {
        std::vector<std::uint8_t> r8(ref.begin(), ref.end()), d8(dis.begin(), dis.end());
        s = iq::vmaf_features_engine(r8.data(), d8.data(), 8, 1, h, w, nullptr, nullptr, gain, vif_gain, out.data());
    } else {
        s = iq::vmaf_features_engine(ref.data(), dis.data(), bit_depth, 1, h, w, nullptr, nullptr, gain, vif_gain,
                                     out.data());
    }
    EXPECT_EQ(s, IQ_OK);
    return out;
}

TEST(VmafAdm, VectorDecouplingGivesTheScalarFeatures) {
    const bool has_vector = iq::adm_choose_vector_decoupling(true);
    EXPECT_EQ(has_vector, iq_test_build_needs() == 3);
    for (const int w : {66, 97, 130, 263}) {
        for (const int h : {41, 70}) {
            for (const int depth : {8, 10}) {
                for (const double gain : {100.0, 1.0, 1.5}) {
                    iq::adm_choose_vector_decoupling(false);
                    const std::vector<double> want = features_of(w, h, depth, gain);
                    iq::adm_choose_vector_decoupling(true);
                    const std::vector<double> got = features_of(w, h, depth, gain);
                    for (int k = 0; k < IQ_VMAF_FEATURE_COUNT; ++k) {
                        EXPECT_EQ(got[static_cast<std::size_t>(k)], want[static_cast<std::size_t>(k)])
                            << w << "x" << h << " " << depth << " bits, gain " << gain << ", feature " << k;
                    }
                }
            }
        }
    }
}

TEST(VmafVif, VectorFiltersGiveTheScalarFeatures) {
    for (const int w : {66, 97, 130, 263}) {
        for (const int h : {41, 70}) {
            for (const int depth : {8, 10, 16}) {
                for (const double gain : {100.0, 1.0}) {
                    ASSERT_TRUE(iq::vif_choose_filters(iq::vif_filters::scalar));
                    const std::vector<double> want = features_of(w, h, depth, 100.0, gain);
                    ASSERT_TRUE(iq::vif_choose_filters(iq::vif_filters::fastest));
                    const std::vector<double> got = features_of(w, h, depth, 100.0, gain);
                    for (int k = 0; k < IQ_VMAF_FEATURE_COUNT; ++k) {
                        EXPECT_EQ(got[static_cast<std::size_t>(k)], want[static_cast<std::size_t>(k)])
                            << w << "x" << h << " " << depth << " bits, gain " << gain << ", feature " << k;
                    }
                }
            }
        }
    }
}

}  // namespace
