// GMSD gives the same bits for every pool size: private copies of each built library are loaded
// one after another, each with its own pool of 1, 2 or 3 threads, and run on the same batches.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_builds.h"
#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using iq_test::loaded_library;

struct pool_case {
    int dtype, batch, channels, height, width, downsample;
};

// Loads a copy of the library per pool size and runs every case through it, keeping the raw
// outputs in results[threads - 1]. The comparison comes only after all three pools have run, with
// the 1-thread results as the reference. An ASSERT that fails returns from this function only.
void expect_same_for_pool_sizes(const char* library, const std::string& build) {
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE(::testing::Message() << build << ", seed " << seed);
    // Many tiles per plane, ragged last bands, several images of several channels.
    const pool_case cases[] = {
        {IQ_DTYPE_U8, 2, 3, 140, 600, 0},
        {IQ_DTYPE_F32, 3, 2, 140, 600, 0},
        {IQ_DTYPE_F16, 2, 3, 270, 1100, 1},
        {IQ_DTYPE_F64, 1, 2, 131, 517, 0},
    };
    std::vector<std::vector<double>> results[3];
    for (int threads = 1; threads <= 3; ++threads) {
        loaded_library copy(library);  // its own pool, sized by the first request
        const auto set_threads = copy.symbol<int(int)>("iq_cpu_set_num_threads");
        const auto gmsd = copy.symbol<decltype(iq_cpu_gmsd)>("iq_cpu_gmsd");
        // The call returns the size the pool really has. Stopping on a smaller one matters,
        // because two equal pools would agree without testing anything.
        ASSERT_EQ(set_threads(threads), threads);
        for (const pool_case& k : cases) {
            // A new generator for each case gives every pool size the same images, whatever ran
            // before. The two cases of height 140 start from the same seed.
            std::mt19937_64 rng(seed + static_cast<std::uint64_t>(k.height));
            const std::size_t planes = static_cast<std::size_t>(k.batch) * k.channels;
            const std::vector<double> a = iq_test::random_image(rng, planes, k.height, k.width);
            const iq_test::typed_images x = iq_test::encode(k.dtype, a);
            const iq_test::typed_images y = iq_test::encode(k.dtype, iq_test::distort(rng, a, 0.05));
            // Two doubles per image: the first k.batch entries take one output and the rest the
            // other. With a batch of 2 the second output starts at out[2].
            std::vector<double> out(2 * static_cast<std::size_t>(k.batch));
            ASSERT_EQ(gmsd(x.data(), y.data(), k.dtype, k.batch, k.channels, k.height, k.width, 170.0, 1.0,
                           k.downsample, out.data(), out.data() + k.batch),
                      IQ_OK);
            results[threads - 1].push_back(out);
        }
    }
    for (std::size_t i = 0; i < results[0].size(); ++i) {
        for (int t = 1; t < 3; ++t) {
            // The lengths must match before memcmp, which reads results[0][i].size() doubles from
            // both sides.
            ASSERT_EQ(results[t][i].size(), results[0][i].size());
            // Comparing bytes is stricter than ==, which would accept 0.0 against -0.0.
            EXPECT_EQ(std::memcmp(results[t][i].data(), results[0][i].data(), results[0][i].size() * sizeof(double)),
                      0)
                << "case " << i << ": pool of " << t + 1 << " threads differs from 1 thread";
        }
    }
}

class GmsdPoolTest : public ::testing::TestWithParam<iq_test::cpu_build> {};

TEST_P(GmsdPoolTest, SameBitsForPoolSizes1To3) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    expect_same_for_pool_sizes(GetParam().path, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(AllBuilds, GmsdPoolTest, ::testing::ValuesIn(iq_test::cpu_builds()),
                         [](const ::testing::TestParamInfo<iq_test::cpu_build>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
