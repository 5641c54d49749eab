// SSIMULACRA2's error maps from the loaded libraries: their means and 4-norms are the score's
// first-scale norms, bit-identical for every pool size, zero for identical images, checks in
// order with nothing written on a rejection.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu_builds.h"
#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using iq_test::guarded_buffer;
using iq_test::loaded_library;

// Three maps for each of three channels; map m of channel c is number 3 * c + m within its pair.
constexpr int MAPS = 9;

// Two different pairs of an odd size (more than one column block and row group), in 8-bit and
// float samples alike.
struct map_batch {
    static constexpr int BATCH = 2, HEIGHT = 41, WIDTH = 301;
    std::vector<std::uint8_t> x8, y8;
    std::vector<float> xf, yf;
    map_batch() {
        std::mt19937_64 rng(iq_test::test_seed());
        std::uniform_int_distribution<int> noise(-10, 10);
        const std::size_t plane = static_cast<std::size_t>(HEIGHT) * WIDTH;
        x8.resize(BATCH * 3 * plane);
        y8.resize(x8.size());
        for (std::size_t i = 0; i < x8.size(); ++i) {
            // Recovers the position from the flat planar index. For i = 49973, the column is 7,
            // the row is 166 % 41 = 2 and the channel is 4 % 3 = 1, in the second pair.
            const int q = static_cast<int>(i % WIDTH), r = static_cast<int>((i / WIDTH) % HEIGHT);
            const int c = static_cast<int>((i / plane) % 3);
            // Column 160, row 12, channel 1 gives 106 + 24 + 30 + 0 = 160. In pair 1 that becomes
            // 160 / 24 * 24 + 5 = 149. Sums above 255 wrap, which adds hard edges to the ramps.
            const int v = (q * 200 / WIDTH + r * 2 + c * 30 + ((q / 11 + r / 6) % 2) * 40) % 256;
            x8[i] = static_cast<std::uint8_t>(v);
            // pair 0: noise on the right half only; pair 1: posterised and brightened
            const int d = i / (x8.size() / 2) == 0 ? v + (q > WIDTH / 2 ? noise(rng) : 0) : (v / 24) * 24 + 5;
            // The first half of the samples is pair 0 and the second half pair 1. Noise near black
            // or white can leave the byte range, so it is clamped here.
            y8[i] = static_cast<std::uint8_t>(d < 0 ? 0 : d > 255 ? 255 : d);
        }
        // The float batch is the 8-bit one divided by 255, so both dtypes describe the same images
        // in the range 0 to 1.
        for (std::uint8_t v : x8) xf.push_back(static_cast<float>(v) / 255.0f);
        for (std::uint8_t v : y8) yf.push_back(static_cast<float>(v) / 255.0f);
    }
    std::size_t map_floats() const { return static_cast<std::size_t>(BATCH) * MAPS * HEIGHT * WIDTH; }
};

// Runs the maps call on a guarded buffer and returns a copy, since the buffer ends with this
// function. x and y must point to samples of the given dtype with the batch's dimensions.
std::vector<float> maps_of(const loaded_library& lib, const void* x, const void* y, int dtype, const map_batch& b) {
    auto f = lib.symbol<decltype(iq_cpu_ssimulacra2_maps)>("iq_cpu_ssimulacra2_maps");
    guarded_buffer<float> maps(b.map_floats());
    EXPECT_EQ(IQ_OK, f(x, y, dtype, map_batch::BATCH, map_batch::HEIGHT, map_batch::WIDTH, maps.data()));
    EXPECT_TRUE(maps.intact());
    return std::vector<float>(maps.data(), maps.data() + maps.size());
}

class Ssimulacra2MapsLibrary : public ::testing::TestWithParam<iq_test::cpu_build> {};

// Each map's mean and 4-norm, summed here in double, are the norms the score took at the first
// scale (the maps are the same values rounded to float, summed in another order).
TEST_P(Ssimulacra2MapsLibrary, MeansAndFourNormsAreTheScoresFirstScaleNorms) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    const map_batch b;
    loaded_library lib(GetParam().path);
    auto score = lib.symbol<decltype(iq_cpu_ssimulacra2)>("iq_cpu_ssimulacra2");
    const std::size_t n = static_cast<std::size_t>(map_batch::HEIGHT) * map_batch::WIDTH;
    for (int dtype : {IQ_DTYPE_U8, IQ_DTYPE_F32}) {
        SCOPED_TRACE("dtype " + std::to_string(dtype));
        // One branch is cast to const void* because pointers to bytes and to floats have no common
        // type for the conditional operator.
        const void* x = dtype == IQ_DTYPE_U8 ? static_cast<const void*>(b.x8.data()) : b.xf.data();
        const void* y = dtype == IQ_DTYPE_U8 ? static_cast<const void*>(b.y8.data()) : b.yf.data();
        std::vector<double> scores(map_batch::BATCH), terms(map_batch::BATCH * 108);
        ASSERT_EQ(IQ_OK, score(x, y, dtype, map_batch::BATCH, map_batch::HEIGHT, map_batch::WIDTH, scores.data(),
                               terms.data()));
        const std::vector<float> maps = maps_of(lib, x, y, dtype, b);
        for (int k = 0; k < map_batch::BATCH; ++k) {
            for (int c = 0; c < 3; ++c) {
                for (int m = 0; m < 3; ++m) {
                    SCOPED_TRACE("pair " + std::to_string(k) + " channel " + std::to_string(c) + " map " +
                                 std::to_string(m));
                    // Start of one map plane of n = 12341 floats. Pair 1, channel 2, map 1 is
                    // plane 9 + 7 = 16 and starts at float 197456.
                    const float* p = maps.data() + (static_cast<std::size_t>(k) * MAPS + 3 * c + m) * n;
                    double s1 = 0.0, s4 = 0.0;
                    for (std::size_t i = 0; i < n; ++i) {
                        // The sign has to be checked per sample, as the fourth power would hide
                        // it. A NaN fails here too.
                        ASSERT_GE(p[i], 0.0f) << i;
                        s1 += p[i];
                        s4 += std::pow(static_cast<double>(p[i]), 4.0);
                    }
                    // Terms are laid out as channel, scale, norm, map, with 6 * 2 * 3 = 36 per
                    // channel. The zero selects the first scale, the next digit the mean (0) or
                    // the 4-norm (1). For pair 1, channel 1, map 2 the mean is term 108 + 36 + 2 =
                    // 146 and the 4-norm is term 149.
                    const double mean = terms[k * 108 + ((c * 6 + 0) * 2 + 0) * 3 + m];
                    const double norm4 = terms[k * 108 + ((c * 6 + 0) * 2 + 1) * 3 + m];
                    // The relative part allows for the rounding of the maps to float; the small
                    // absolute part keeps the tolerance above zero when the norm itself is zero.
                    EXPECT_NEAR(mean, s1 / static_cast<double>(n), 1e-6 * mean + 1e-12);
                    // The 4-norm is the fourth root of the mean fourth power, taken as two square
                    // roots. It weighs local errors more: a map half 0 and half 0.2 has mean 0.1
                    // but 4-norm about 0.168.
                    EXPECT_NEAR(norm4, std::sqrt(std::sqrt(s4 / static_cast<double>(n))), 1e-6 * norm4 + 1e-12);
                }
            }
        }
    }
}

TEST_P(Ssimulacra2MapsLibrary, BitIdenticalForEveryPoolSize) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    const map_batch b;
    auto with_pool = [&](int threads) {
        loaded_library lib(GetParam().path);  // a fresh pool of that size
        EXPECT_EQ(threads, lib.symbol<int(int)>("iq_cpu_set_num_threads")(threads));
        return maps_of(lib, b.x8.data(), b.y8.data(), IQ_DTYPE_U8, b);
    };
    const std::vector<float> one = with_pool(1);
    for (int threads : {2, 3, 7, 16}) {
        SCOPED_TRACE("pool " + std::to_string(threads));
        const std::vector<float> m = with_pool(threads);
        // Both vectors hold map_floats() values, so the size of one bounds the comparison for
        // both.
        EXPECT_EQ(0, std::memcmp(one.data(), m.data(), one.size() * sizeof(float)));
    }
}

// The noise of pair 0 lies right of the middle: the maps there hold nearly all of their sum.
TEST_P(Ssimulacra2MapsLibrary, ShowWhereTheDistortionIs) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    const map_batch b;
    loaded_library lib(GetParam().path);
    const std::vector<float> maps = maps_of(lib, b.x8.data(), b.y8.data(), IQ_DTYPE_U8, b);
    double left = 0.0, right = 0.0;
    // Covers 3 * 41 * 301 floats, and the offset of the same length skips channel 0, so only the
    // three maps of channel 1 in pair 0 are summed. Each plane consists of whole rows, so i %
    // WIDTH is still the column.
    for (std::size_t i = 0; i < static_cast<std::size_t>(3) * map_batch::HEIGHT * map_batch::WIDTH; ++i) {
        const int q = static_cast<int>(i % map_batch::WIDTH);
        (q < map_batch::WIDTH / 2 - 20 ? left : right) += maps[3 * map_batch::HEIGHT * map_batch::WIDTH + i];
    }
    EXPECT_GT(right, 0.0);
    // Noise begins at column 151, while the left sum stops at column 129. The columns between
    // count as right because filtering spreads errors sideways; what still reaches the left must
    // stay below a thousandth.
    EXPECT_LT(left, 1e-3 * right);
}

INSTANTIATE_TEST_SUITE_P(Builds, Ssimulacra2MapsLibrary, ::testing::ValuesIn(iq_test::cpu_builds()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ssimulacra2MapsBuilds, IdenticalImagesGiveZeroMapsAndRejectionsWriteNothing) {
    const std::vector<float> img(3 * 8 * 8, 0.5f);
    std::vector<float> other(img.size());
    // A repeating ramp from 0 to 12/13. As 13 does not divide the row length of 8, successive rows
    // start at different values, giving the zero test an image with detail beside the flat one.
    for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<float>(i % 13) / 13.0f;
    for (const iq_test::cpu_build& b : iq_test::runnable_cpu_builds()) {
        SCOPED_TRACE(b.name);
        loaded_library lib(b.path);
        auto f = lib.symbol<decltype(iq_cpu_ssimulacra2_maps)>("iq_cpu_ssimulacra2_maps");
        // The maps flag set to false passes a null output. As with the scores, the rows with two
        // faults require pointers to be checked before the shape and the shape before the dtype.
        const struct {
            const char* name;
            const void *x, *y;
            bool maps;
            int dtype, batch, height, width;
            int expected;
        } cases[] = {
            {"x null", nullptr, img.data(), true, 3, 1, 8, 8, IQ_ERR_ARGUMENT},
            {"y null", img.data(), nullptr, true, 3, 1, 8, 8, IQ_ERR_ARGUMENT},
            {"maps null", img.data(), img.data(), false, 3, 1, 8, 8, IQ_ERR_ARGUMENT},
            {"null before shape", nullptr, img.data(), true, 9, 0, 0, 0, IQ_ERR_ARGUMENT},
            {"batch 0", img.data(), img.data(), true, 3, 0, 8, 8, IQ_ERR_SHAPE},
            {"height 7", img.data(), img.data(), true, 3, 1, 7, 8, IQ_ERR_SHAPE},
            {"width 7", img.data(), img.data(), true, 3, 1, 8, 7, IQ_ERR_SHAPE},
            {"shape before dtype", img.data(), img.data(), true, 9, 1, 8, 7, IQ_ERR_SHAPE},
            {"too large to index", img.data(), img.data(), true, 3, 1 << 30, 1 << 14, 1 << 14, IQ_ERR_SHAPE},
            {"dtype 5", img.data(), img.data(), true, 5, 1, 8, 8, IQ_ERR_DTYPE},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // 9 * 192 / 3 = 576 floats: nine maps of 64 pixels for the one 8 by 8 pair.
            guarded_buffer<float> maps(MAPS * img.size() / 3);
            EXPECT_EQ(c.expected, f(c.x, c.y, c.dtype, c.batch, c.height, c.width, c.maps ? maps.data() : nullptr));
            EXPECT_TRUE(maps.untouched());
        }
        // The cast gives both addresses the same pointer type; a braced list in a range-for cannot
        // be deduced from mixed const and non-const pointers.
        for (const std::vector<float>* image : {&img, const_cast<const std::vector<float>*>(&other)}) {
            guarded_buffer<float> maps(MAPS * img.size() / 3);
            ASSERT_EQ(IQ_OK, f(image->data(), image->data(), IQ_DTYPE_F32, 1, 8, 8, maps.data()));
            EXPECT_TRUE(maps.intact());
            // Zero is required exactly, with no tolerance: the same buffer is passed as both
            // images.
            for (std::size_t i = 0; i < maps.size(); ++i) EXPECT_EQ(0.0f, maps[i]) << i;
        }
    }
}

}  // namespace
