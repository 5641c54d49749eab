// SSIMULACRA2's gradient from the loaded libraries: bit-identical for every pool size, the same
// in every build, checks in order with nothing written on a rejection.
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

// Two different pairs of an odd size (more than one column block and row group), float samples.
struct gradient_batch {
    static constexpr int BATCH = 2, HEIGHT = 37, WIDTH = 291;
    std::vector<float> x, y;
    // One weight per image, differing in sign and size, so mixing up the two images would change
    // the gradient.
    double upstream[BATCH] = {1.0, -0.5};
    gradient_batch() {
        std::mt19937_64 rng(iq_test::test_seed());
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        // The cast makes the whole product size_t. It comes to 2 * 3 * 37 * 291 = 64602 samples,
        // three planes per image.
        x.resize(static_cast<std::size_t>(BATCH) * 3 * HEIGHT * WIDTH);
        y.resize(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            // Column and row within a plane. For i = 300 they are 9 and 1; at i = 37 * 291 = 10767
            // both return to 0 as the next plane starts.
            const int q = static_cast<int>(i % WIDTH), r = static_cast<int>((i / WIDTH) % HEIGHT);
            // Tiles of 7 columns by 5 rows at levels 0.5, 0.6 and 0.7, plus noise. Column 9, row 1
            // gives (1 + 0) % 3 = 1, so 0.6.
            x[i] = 0.5f + 0.3f * static_cast<float>(((q / 7 + r / 5) % 3)) / 3.0f + noise(rng);
            // The division is 0 for the first image only, which gets fresh noise. The second is a
            // smooth rescaling of x, so the pairs differ in kind.
            y[i] = i / (x.size() / 2) == 0 ? x[i] + noise(rng) : 0.9f * x[i] + 0.03f;
        }
    }
};

// Loads the library anew for each call, so every pool size starts from a fresh pool. The result
// holds the gradient for x followed by the one for y.
std::vector<float> gradients(const char* path, int pool, const gradient_batch& b) {
    loaded_library lib(path);
    EXPECT_EQ(pool, lib.symbol<int(int)>("iq_cpu_set_num_threads")(pool));
    auto f = lib.symbol<decltype(iq_cpu_ssimulacra2_backward)>("iq_cpu_ssimulacra2_backward");
    std::vector<float> g(2 * b.x.size());
    EXPECT_EQ(IQ_OK, f(b.x.data(), b.y.data(), IQ_DTYPE_F32, gradient_batch::BATCH, gradient_batch::HEIGHT,
                       gradient_batch::WIDTH, b.upstream, g.data(), g.data() + b.x.size()));
    return g;
}

class Ssimulacra2BackwardLibrary : public ::testing::TestWithParam<iq_test::cpu_build> {};

TEST_P(Ssimulacra2BackwardLibrary, BitIdenticalForEveryPoolSize) {
    // Has to come before gradients, which would load and run a build this processor may not
    // support.
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    const gradient_batch b;
    const std::vector<float> one = gradients(GetParam().path, 1, b);
    for (int pool : {2, 3, 7, 16}) {
        SCOPED_TRACE("pool " + std::to_string(pool));
        const std::vector<float> g = gradients(GetParam().path, pool, b);
        // Compares bytes, not values, so even 0.0 against -0.0 counts as a difference.
        EXPECT_EQ(0, std::memcmp(one.data(), g.data(), one.size() * sizeof(float)));
    }
}

// The build's name becomes part of the test name, so names must be unique and limited to
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Builds, Ssimulacra2BackwardLibrary, ::testing::ValuesIn(iq_test::cpu_builds()),
                         [](const auto& info) { return std::string(info.param.name); });

// The builds form every step alike (no contraction, the fused steps spelled out), so they agree
// far inside float rounding.
TEST(Ssimulacra2BackwardBuilds, Agree) {
    const gradient_batch b;
    const std::vector<float> base = gradients(IQ_CPU_LIBRARY, 2, b);
    double largest = 0;
    // The tolerance follows the largest gradient: at 0.02 it is 2e-7 for every sample. Tiny
    // entries are not held to their own relative error.
    for (float v : base) largest = std::max(largest, static_cast<double>(std::fabs(v)));
    for (const iq_test::cpu_build& build : iq_test::runnable_cpu_builds()) {
        SCOPED_TRACE(build.name);
        const std::vector<float> g = gradients(build.path, 2, b);
        for (std::size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(base[i], g[i], 1e-5 * largest) << i;
    }
}

TEST(Ssimulacra2BackwardBuilds, RejectionsWriteNothing) {
    // One 8x8 image of three planes, the smallest size accepted, since the rows with a side of 7
    // are refused.
    const std::vector<float> img(3 * 8 * 8, 0.5f);
    const double up = 1.0;
    for (const iq_test::cpu_build& b : iq_test::runnable_cpu_builds()) {
        SCOPED_TRACE(b.name);
        loaded_library lib(b.path);
        auto f = lib.symbol<decltype(iq_cpu_ssimulacra2_backward)>("iq_cpu_ssimulacra2_backward");
        // gx and gy say whether that output is passed or null. Rows with several faults fix the
        // order: null arguments, then shape, then element type.
        const struct {
            const char* name;
            const void *x, *y;
            const double* up;
            int dtype, batch, height, width;
            bool gx, gy;
            int expected;
        } cases[] = {
            {"x null", nullptr, img.data(), &up, 3, 1, 8, 8, true, true, IQ_ERR_ARGUMENT},
            {"y null", img.data(), nullptr, &up, 3, 1, 8, 8, true, true, IQ_ERR_ARGUMENT},
            {"upstream null", img.data(), img.data(), nullptr, 3, 1, 8, 8, true, true, IQ_ERR_ARGUMENT},
            {"no gradient wanted", img.data(), img.data(), &up, 3, 1, 8, 8, false, false, IQ_ERR_ARGUMENT},
            {"null before shape", nullptr, img.data(), &up, 9, 0, 0, 0, true, true, IQ_ERR_ARGUMENT},
            {"batch 0", img.data(), img.data(), &up, 3, 0, 8, 8, true, true, IQ_ERR_SHAPE},
            {"height 7", img.data(), img.data(), &up, 3, 1, 7, 8, true, false, IQ_ERR_SHAPE},
            {"width 7", img.data(), img.data(), &up, 3, 1, 8, 7, false, true, IQ_ERR_SHAPE},
            {"shape before dtype", img.data(), img.data(), &up, 9, 1, 8, 7, true, true, IQ_ERR_SHAPE},
            {"too large to index", img.data(), img.data(), &up, 3, 1 << 30, 1 << 14, 1 << 14, true, true, IQ_ERR_SHAPE},
            {"dtype 5", img.data(), img.data(), &up, 5, 1, 8, 8, true, true, IQ_ERR_DTYPE},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            guarded_buffer<float> gx(img.size()), gy(img.size());
            EXPECT_EQ(c.expected, f(c.x, c.y, c.dtype, c.batch, c.height, c.width, c.up, c.gx ? gx.data() : nullptr,
                                    c.gy ? gy.data() : nullptr));
            // Both buffers are checked even when the row passed null for one of them.
            EXPECT_TRUE(gx.untouched());
            EXPECT_TRUE(gy.untouched());
        }
        // An accepted call on the same library shows that the rejections left it usable. Outputs
        // are now written, so only the guards around them must hold.
        guarded_buffer<float> gx(img.size()), gy(img.size());
        ASSERT_EQ(IQ_OK, f(img.data(), img.data(), IQ_DTYPE_F32, 1, 8, 8, &up, gx.data(), gy.data()));
        EXPECT_TRUE(gx.intact() && gy.intact());
        // Identical images must give a gradient of exactly zero, with no tolerance.
        for (std::size_t i = 0; i < img.size(); ++i) EXPECT_EQ(0.0f, gx[i]) << i;
    }
}

}  // namespace
