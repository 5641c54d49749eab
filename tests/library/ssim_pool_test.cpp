// SSIM and CS from the loaded libraries: bit-identical for every pool size, in every build.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu_builds.h"
#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using iq_test::loaded_library;

// Runs the SSIM entry points of a loaded CPU library on one random image pair and checks that the
// thread count never changes a bit of the results. The test takes one library build as its
// parameter; for each sample type it records the outputs of a one-thread run, then repeats the
// same inputs with larger pools and compares raw bytes. Each run loads the library anew, sets the
// pool size and only then computes, returning its results in plain vectors that outlive the
// library.
struct ssim_outputs {
    std::vector<float> map;
    std::vector<double> ssim, ssim_no_map, ssim_cs, cs;
};

// Compares representations, not values: 0.0 and -0.0 differ here although == calls them equal, and
// a NaN matches an identical NaN. Both buffers must hold at least the given number of bytes.
bool same_bits(const void* a, const void* b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// Each pool size needs a fresh copy of the library: the pool is sized once, at first use.
ssim_outputs run_with_pool(const char* path, int pool, const iq_test::typed_images& x,
                           const iq_test::typed_images& y, int batch, int channels, int height, int width,
                           const std::vector<float>& window) {
    loaded_library lib(path);
    // Must come before the first metric call, since the pool keeps the size it has then.
    EXPECT_EQ(pool, lib.symbol<int(int)>("iq_cpu_set_num_threads")(pool));
    auto ssim = lib.symbol<decltype(iq_cpu_ssim)>("iq_cpu_ssim");
    auto ssim_cs = lib.symbol<decltype(iq_cpu_ssim_cs)>("iq_cpu_ssim_cs");
    const int k = static_cast<int>(window.size());
    const int planes = batch * channels;
    ssim_outputs o;
    // One value per valid window position, so height and width must be at least k: 10 planes of
    // 140 x 530 with 11 taps give 10 * 130 * 520 = 676000 floats.
    o.map.resize(static_cast<std::size_t>(planes) * (height - k + 1) * (width - k + 1));
    o.ssim.resize(planes);
    o.ssim_no_map.resize(planes);
    o.ssim_cs.resize(planes);
    o.cs.resize(planes);
    // The usual SSIM constants for a peak of 255: (0.01 * 255)^2 = 6.5025 and (0.03 * 255)^2 =
    // 58.5225.
    const double shift = 100.0, c1 = 6.5025, c2 = 58.5225;
    EXPECT_EQ(IQ_OK, ssim(x.data(), y.data(), x.dtype, batch, channels, height, width, window.data(), k, shift, c1,
                          c2, o.map.data(), o.ssim.data()));
    // A null map asks for the means alone; they go to their own vector so that the test can
    // compare them with the means computed alongside a map.
    EXPECT_EQ(IQ_OK, ssim(x.data(), y.data(), x.dtype, batch, channels, height, width, window.data(), k, shift, c1,
                          c2, nullptr, o.ssim_no_map.data()));
    EXPECT_EQ(IQ_OK, ssim_cs(x.data(), y.data(), x.dtype, batch, channels, height, width, window.data(), k, shift,
                             c1, c2, o.ssim_cs.data(), o.cs.data()));
    return o;
}

class SsimLibrary : public ::testing::TestWithParam<iq_test::cpu_build> {};

TEST_P(SsimLibrary, BitIdenticalForPoolSizesOneTwoThreeSeven) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // 10 planes of 3 x 3 tiles (the last band of each direction narrow): 90 tiles.
    const int batch = 5, channels = 2, height = 140, width = 530;
    {
        const char* path = GetParam().path;
        // The generator runs on between iterations, so the two sample types get different images.
        for (int dtype : {IQ_DTYPE_U8, IQ_DTYPE_F32}) {
            SCOPED_TRACE(std::string(path) + " " + iq_test::dtype_name(dtype));
            const auto a = iq_test::random_image(rng, batch * channels, height, width);
            const auto x = iq_test::encode(dtype, a);
            const auto y = iq_test::encode(dtype, iq_test::distort(rng, a, 0.05));
            const std::vector<float> window = iq_test::gaussian_window(11, 1.5);
            const ssim_outputs first = run_with_pool(path, 1, x, y, batch, channels, height, width, window);
            for (int pool : {2, 3, 7}) {
                SCOPED_TRACE("pool " + std::to_string(pool));
                const ssim_outputs o = run_with_pool(path, pool, x, y, batch, channels, height, width, window);
                EXPECT_TRUE(same_bits(first.map.data(), o.map.data(), o.map.size() * sizeof(float)));
                const std::size_t bytes = o.ssim.size() * sizeof(double);
                EXPECT_TRUE(same_bits(first.ssim.data(), o.ssim.data(), bytes));
                // Crosses two conditions at once: a larger pool without a map against one thread
                // with a map.
                EXPECT_TRUE(same_bits(first.ssim.data(), o.ssim_no_map.data(), bytes));
                EXPECT_TRUE(same_bits(first.ssim_cs.data(), o.ssim_cs.data(), bytes));
                EXPECT_TRUE(same_bits(first.cs.data(), o.cs.data(), bytes));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllBuilds, SsimLibrary, ::testing::ValuesIn(iq_test::cpu_builds()),
                         [](const ::testing::TestParamInfo<iq_test::cpu_build>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
