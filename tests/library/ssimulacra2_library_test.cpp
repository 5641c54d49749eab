// SSIMULACRA2 from the loaded libraries: bit-identical for every pool size, the same in every
// build, terms optional, outputs untouched on a rejection.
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

// Results of one run over the batch: one score and 108 terms per pair, then the scores of a second
// call that asked for no terms, kept apart so the two ways of calling can be compared.
struct outputs {
    std::vector<double> scores, terms, scores_without_terms;
};

// A batch of three different pairs of an odd size: a smooth scene and its noisy, shifted and
// flattened versions.
struct batch_images {
    static constexpr int BATCH = 3, HEIGHT = 67, WIDTH = 203;
    std::vector<std::uint8_t> x, y;
    batch_images() {
        // The noise depends only on the seed, and each test builds one batch and passes it to all
        // its runs, so any difference between runs comes from the library.
        std::mt19937_64 rng(iq_test::test_seed());
        const std::size_t plane = static_cast<std::size_t>(HEIGHT) * WIDTH;
        x.resize(BATCH * 3 * plane);
        y.resize(x.size());
        std::uniform_int_distribution<int> noise(-12, 12);
        for (int n = 0; n < BATCH; ++n) {
            for (int c = 0; c < 3; ++c) {
                for (int r = 0; r < HEIGHT; ++r) {
                    for (int q = 0; q < WIDTH; ++q) {
                        // Samples are planar: pair, channel, row, column. Pair 1, channel 2, row
                        // 0, column 5 is ((1 * 3 + 2) * 67 + 0) * 203 + 5 = 68010.
                        const std::size_t i = ((static_cast<std::size_t>(n) * 3 + c) * HEIGHT + r) * WIDTH + q;
                        // Two ramps, a channel offset and a checker of 9 by 7 cells, wrapped into
                        // a byte. Column 100, row 10, channel 1 gives 125 + 30 + 40 + 0 = 195;
                        // flattening to steps of 16 then makes it 192.
                        const int v = (q * 255 / WIDTH + r * 3 + c * 40 + ((q / 9 + r / 7) % 2) * 50) % 256;
                        x[i] = static_cast<std::uint8_t>(v);
                        const int d = n == 0 ? v + noise(rng) : n == 1 ? v + 6 : (v / 16) * 16;
                        // Noise and shift can leave the byte range, so the value is clamped, not
                        // wrapped: 250 + 12 is stored as 255 and 5 - 12 as 0.
                        y[i] = static_cast<std::uint8_t>(d < 0 ? 0 : d > 255 ? 255 : d);
                    }
                }
            }
        }
    }
};

// Each call opens the library anew and sets the pool before the first scoring call. Checks here
// are EXPECT, because ASSERT cannot be used in a function that returns a value.
outputs run_with_pool(const char* path, int pool, const batch_images& im) {
    loaded_library lib(path);
    EXPECT_EQ(pool, lib.symbol<int(int)>("iq_cpu_set_num_threads")(pool));
    auto f = lib.symbol<decltype(iq_cpu_ssimulacra2)>("iq_cpu_ssimulacra2");
    outputs o;
    o.scores.resize(batch_images::BATCH);
    o.scores_without_terms.resize(batch_images::BATCH);
    o.terms.resize(batch_images::BATCH * 108);
    EXPECT_EQ(IQ_OK, f(im.x.data(), im.y.data(), IQ_DTYPE_U8, batch_images::BATCH, batch_images::HEIGHT,
                       batch_images::WIDTH, o.scores.data(), o.terms.data()));
    EXPECT_EQ(IQ_OK, f(im.x.data(), im.y.data(), IQ_DTYPE_U8, batch_images::BATCH, batch_images::HEIGHT,
                       batch_images::WIDTH, o.scores_without_terms.data(), nullptr));
    return o;
}

// Compares bit patterns, which is stricter than ==: 0.0 and -0.0 differ, while equal NaN patterns
// match. The sizes are compared first so that memcmp stays inside both vectors.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

class Ssimulacra2Library : public ::testing::TestWithParam<iq_test::cpu_build> {};

TEST_P(Ssimulacra2Library, BitIdenticalForEveryPoolSize) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    const batch_images im;
    const outputs one = run_with_pool(GetParam().path, 1, im);
    EXPECT_TRUE(same_bits(one.scores, one.scores_without_terms));
    // The three images differ, and each image's score is its own.
    EXPECT_NE(one.scores[0], one.scores[1]);
    EXPECT_NE(one.scores[1], one.scores[2]);
    // Pools smaller than, equal to and larger than the batch of 3; none of these sizes divides the
    // 67 rows evenly.
    for (int pool : {2, 3, 5, 16}) {
        SCOPED_TRACE("pool " + std::to_string(pool));
        const outputs o = run_with_pool(GetParam().path, pool, im);
        EXPECT_TRUE(same_bits(one.scores, o.scores));
        EXPECT_TRUE(same_bits(one.terms, o.terms));
        // Compared with the one-thread scores that were taken with terms, so leaving the terms out
        // may not change a bit at this pool size either.
        EXPECT_TRUE(same_bits(one.scores, o.scores_without_terms));
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Ssimulacra2Library, ::testing::ValuesIn(iq_test::cpu_builds()),
                         [](const auto& info) { return std::string(info.param.name); });

// The builds round alike (every fused step is spelled out), so their scores are the same bits.
TEST(Ssimulacra2Builds, AgreeBitForBit) {
    const batch_images im;
    const outputs base = run_with_pool(IQ_CPU_LIBRARY, 2, im);
    for (const iq_test::cpu_build& b : iq_test::runnable_cpu_builds()) {
        SCOPED_TRACE(b.name);
        const outputs o = run_with_pool(b.path, 2, im);
        EXPECT_TRUE(same_bits(base.scores, o.scores));
        EXPECT_TRUE(same_bits(base.terms, o.terms));
    }
}

// Checks in order, nothing written on a rejection; identical pairs score exactly 100.
TEST(Ssimulacra2Builds, RejectionsWriteNothing) {
    const std::vector<float> img(3 * 8 * 8, 0.5f);
    for (const iq_test::cpu_build& b : iq_test::runnable_cpu_builds()) {
        SCOPED_TRACE(b.name);
        loaded_library lib(b.path);
        auto f = lib.symbol<decltype(iq_cpu_ssimulacra2)>("iq_cpu_ssimulacra2");
        // One row per rejected call; scores == false passes a null score pointer. Rows with
        // several faults fix the order: a null x wins over zero sizes and dtype 9, and width 7
        // wins over dtype 9. The sizes in "too large to index" multiply to 2^58 pixels, far beyond
        // the 64 per channel in img, so that call must return before it reads samples.
        const struct {
            const char* name;
            const void *x, *y;
            int dtype, batch, height, width;
            bool scores;
            int expected;
        } cases[] = {
            {"x null", nullptr, img.data(), 3, 1, 8, 8, true, IQ_ERR_ARGUMENT},
            {"y null", img.data(), nullptr, 3, 1, 8, 8, true, IQ_ERR_ARGUMENT},
            {"scores null", img.data(), img.data(), 3, 1, 8, 8, false, IQ_ERR_ARGUMENT},
            {"null before shape", nullptr, img.data(), 9, 0, 0, 0, true, IQ_ERR_ARGUMENT},
            {"batch 0", img.data(), img.data(), 3, 0, 8, 8, true, IQ_ERR_SHAPE},
            {"height 7", img.data(), img.data(), 3, 1, 7, 8, true, IQ_ERR_SHAPE},
            {"width 7", img.data(), img.data(), 3, 1, 8, 7, true, IQ_ERR_SHAPE},
            {"negative width", img.data(), img.data(), 3, 1, 8, -8, true, IQ_ERR_SHAPE},
            {"shape before dtype", img.data(), img.data(), 9, 1, 8, 7, true, IQ_ERR_SHAPE},
            {"too large to index", img.data(), img.data(), 3, 1 << 30, 1 << 14, 1 << 14, true, IQ_ERR_SHAPE},
            {"dtype 5", img.data(), img.data(), 5, 1, 8, 8, true, IQ_ERR_DTYPE},
            {"dtype -1", img.data(), img.data(), -1, 1, 8, 8, true, IQ_ERR_DTYPE},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // New buffers for each case, so a stray write is reported under the case that made it.
            guarded_buffer<double> scores(1), terms(108);
            EXPECT_EQ(c.expected, f(c.x, c.y, c.dtype, c.batch, c.height, c.width, c.scores ? scores.data() : nullptr,
                                    terms.data()));
            EXPECT_TRUE(scores.untouched());
            EXPECT_TRUE(terms.untouched());
        }
        guarded_buffer<double> scores(1), terms(108);
        // 8 by 8 is accepted where 7 in either direction was refused. ASSERT, because the lines
        // below read what this call wrote.
        ASSERT_EQ(IQ_OK, f(img.data(), img.data(), IQ_DTYPE_F32, 1, 8, 8, scores.data(), terms.data()));
        EXPECT_TRUE(scores.intact() && terms.intact());
        EXPECT_EQ(100.0, scores[0]);
        for (int t = 0; t < 108; ++t) EXPECT_EQ(0.0, terms[t]) << t;
    }
}

}  // namespace
