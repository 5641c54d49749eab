// SSIM gradients from the loaded libraries: bit-identical for every pool size and between calls,
// in every CPU build.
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

// One set of results, each vector as long as x. The map pair comes from a gradient per output
// pixel, scalar_x from one shared scalar, and the cs pair from two values per plane.
struct gradients {
    std::vector<float> map_x, map_y, scalar_x, cs_x, cs_y;
};

// The size test comes first so that memcmp never reads past the shorter vector. Comparing bytes
// also tells 0.0 from -0.0.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Each pool size needs a fresh copy of the library: the pool is sized once, at first use. Every
// gradient is taken twice in a row; the second call must repeat the first.
gradients run_with_pool(const char* path, int pool, const std::vector<float>& x, const std::vector<float>& y,
                        const std::vector<float>& grad_map, const std::vector<float>& plane_grads, int batch,
                        int channels, int height, int width, const std::vector<float>& window) {
    loaded_library lib(path);
    EXPECT_EQ(pool, lib.symbol<int(int)>("iq_cpu_set_num_threads")(pool));
    auto backward = lib.symbol<decltype(iq_cpu_ssim_backward)>("iq_cpu_ssim_backward");
    auto cs_backward = lib.symbol<decltype(iq_cpu_ssim_cs_backward)>("iq_cpu_ssim_cs_backward");
    const int k = static_cast<int>(window.size());
    const double shift = 100.0, c1 = 6.5025, c2 = 58.5225;
    const float scalar = -0.75f;
    gradients g;
    // The outputs must have their full size before the calls, which receive bare pointers and
    // can't grow them.
    for (std::vector<float>* v : {&g.map_x, &g.map_y, &g.scalar_x, &g.cs_x, &g.cs_y}) v->assign(x.size(), 0.0f);
    const float* grad_ssim = plane_grads.data();
    // plane_grads holds all the SSIM values first and then all the CS values: with 3 planes,
    // entries 0 to 2 and 3 to 5.
    const float* grad_cs = plane_grads.data() + batch * channels;
    for (int call = 0; call < 2; ++call) {
        // Keeps the previous results before they are overwritten. The outputs aren't cleared
        // between calls, so a gradient that was added to its buffer instead of stored would show
        // up as a difference in the second call.
        const gradients first = g;
        EXPECT_EQ(IQ_OK, backward(x.data(), y.data(), grad_map.data(), nullptr, window.data(), k, batch, channels,
                                  height, width, shift, c1, c2, g.map_x.data(), g.map_y.data()));
        // The upstream gradient is given either as a map or as a scalar, with null for the other.
        // The null at the end leaves out the gradient for y.
        EXPECT_EQ(IQ_OK, backward(x.data(), y.data(), nullptr, &scalar, window.data(), k, batch, channels, height,
                                  width, shift, c1, c2, g.scalar_x.data(), nullptr));
        EXPECT_EQ(IQ_OK, cs_backward(x.data(), y.data(), grad_ssim, grad_cs, window.data(), k, batch, channels,
                                     height, width, shift, c1, c2, g.cs_x.data(), g.cs_y.data()));
        // In the first round the saved copy holds only the initial zeros, so there is nothing to
        // compare yet.
        if (call == 1) {
            EXPECT_TRUE(same_bits(first.map_x, g.map_x) && same_bits(first.map_y, g.map_y) &&
                        same_bits(first.scalar_x, g.scalar_x) && same_bits(first.cs_x, g.cs_x) &&
                        same_bits(first.cs_y, g.cs_y))
                << "second call differs from the first, pool " << pool;
        }
    }
    return g;
}

class SsimBackwardLibrary : public ::testing::TestWithParam<iq_test::cpu_build> {};

TEST_P(SsimBackwardLibrary, BitIdenticalForPoolSizesOneTwoThree) {
    // Must come before the library is used, as a build may need instructions this processor lacks.
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    const char* path = GetParam().path;
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    // A single generator feeds the images and all upstream gradients. They are drawn before the
    // first run of each window size and then shared, so pool sizes differ in nothing but their
    // threads.
    std::mt19937_64 rng(seed);
    // 3 planes of 3 x 3 pixel tiles, the last band of each direction narrow.
    const int batch = 3, channels = 1, height = 300, width = 530;
    const auto a = iq_test::random_image(rng, batch * channels, height, width);
    const auto b = iq_test::distort(rng, a, 0.05);
    const std::vector<float> x(a.begin(), a.end()), y(b.begin(), b.end());
    for (const int k : {4, 11}) {
        const std::vector<float> window = iq_test::gaussian_window(k, 1.5);
        // One value for each position where the window fits entirely inside the image. For k = 11
        // that is 290 x 520 per plane, or 452,400 values for the 3 planes.
        std::vector<float> grad_map(static_cast<std::size_t>(batch) * channels * (height - k + 1) * (width - k + 1));
        std::vector<float> plane_grads(2 * batch * channels);
        std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
        for (float& v : grad_map) v = uni(rng);
        for (float& v : plane_grads) v = uni(rng);
        SCOPED_TRACE(std::string(path) + ", window " + std::to_string(k));
        // The single-thread run is the reference for both larger pools.
        const gradients one = run_with_pool(path, 1, x, y, grad_map, plane_grads, batch, channels, height, width, window);
        for (const int pool : {2, 3}) {
            SCOPED_TRACE("pool " + std::to_string(pool));
            const gradients g = run_with_pool(path, pool, x, y, grad_map, plane_grads, batch, channels, height, width, window);
            EXPECT_TRUE(same_bits(one.map_x, g.map_x));
            EXPECT_TRUE(same_bits(one.map_y, g.map_y));
            EXPECT_TRUE(same_bits(one.scalar_x, g.scalar_x));
            EXPECT_TRUE(same_bits(one.cs_x, g.cs_x));
            EXPECT_TRUE(same_bits(one.cs_y, g.cs_y));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllBuilds, SsimBackwardLibrary, ::testing::ValuesIn(iq_test::cpu_builds()),
                         [](const ::testing::TestParamInfo<iq_test::cpu_build>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
