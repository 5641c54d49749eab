// SSIMULACRA2's score and gradient on the execution layer give the same bits for every thread
// order and host thread count (in the interleaving build the threads also switch at memory
// accesses): no kernel depends on the order its threads or blocks run in.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "iq.h"
#include "sim_test_support.h"
#include "test_support.h"

namespace {

using iq_test::encode;
using iq_test::random_image;
using iq_test::typed_images;

// Scores an image pair and computes its gradient once to get a baseline, then repeats both under
// four shuffled thread orders and compares every output byte for byte. run_both makes the forward
// and backward calls on one workspace and gathers their outputs in this struct; same_bits compares
// two such vectors. The thread order and host thread count are set outside run_both and stay in
// force for the calls that follow, so the baseline has to be computed before the loop changes
// them.
struct s2_results {
    std::vector<double> scores, terms;
    std::vector<float> gx, gy;
};

s2_results run_both(const typed_images& x, const typed_images& y, int batch, int height, int width) {
    s2_results r;
    std::int64_t doubles = 0, backward_doubles = 0;
    EXPECT_EQ(IQ_OK, iq_cuda_ssimulacra2_workspace(batch, height, width, &doubles));
    EXPECT_EQ(IQ_OK, iq_cuda_ssimulacra2_backward_workspace(batch, height, width, &backward_doubles));
    // Both calls share this buffer, so it takes the larger of the two sizes, while each call is
    // told the size its own query returned.
    std::vector<double> ws(static_cast<std::size_t>(std::max(doubles, backward_doubles)));
    r.scores.assign(static_cast<std::size_t>(batch), 0.0);
    r.terms.assign(static_cast<std::size_t>(batch) * 108, 0.0);
    EXPECT_EQ(IQ_OK, iq_cuda_ssimulacra2(x.data(), y.data(), x.dtype, batch, height, width, ws.data(), doubles,
                                         r.scores.data(), r.terms.data(), -1, nullptr));
    const std::vector<double> grad_scores(static_cast<std::size_t>(batch), 1.0);
    const std::size_t n = 3 * static_cast<std::size_t>(batch) * height * width;
    r.gx.assign(n, 0.0f);
    r.gy.assign(n, 0.0f);
    EXPECT_EQ(IQ_OK, iq_cuda_ssimulacra2_backward(x.data(), y.data(), x.dtype, batch, height, width, grad_scores.data(),
                                                  ws.data(), backward_doubles, r.gx.data(), r.gy.data(), -1, nullptr));
    return r;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    // Sizes are compared first so that memcmp never reads past the shorter vector. Bytes are
    // stricter than ==: 0.0 and -0.0 differ, while a NaN matches a NaN with the same bits.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

class GpuSsimulacra2 : public iq_test::SimTest {};

TEST_F(GpuSsimulacra2, BitIdenticalAcrossRunsAndThreadOrders) {
    std::mt19937_64 rng(iq_test::test_seed());
    // Wider than a block of the column passes (256 threads) and odd at every scale.
    const int batch = 2, height = 19, width = 141;
    std::vector<double> a = random_image(rng, 3 * batch, height, width, 0.0, 1.0);
    std::vector<double> b = a;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.9 * a[i] + 0.05 * std::sin(0.37 * static_cast<double>(i));
    const typed_images x = encode(IQ_DTYPE_F32, a), y = encode(IQ_DTYPE_F32, b);
    const s2_results base = run_both(x, y, batch, height, width);
    // Identical images score 100, so this makes sure the first pair really differs before the
    // comparisons below are relied on.
    ASSERT_LT(base.scores[0], 100.0);
    for (std::uint64_t order_seed = 1; order_seed <= 4; ++order_seed) {
        iq::sim::set_thread_order(iq::sim::order::shuffled, order_seed);
        // Seeds 1 and 3 run on two host threads, seeds 2 and 4 on one.
        iq::sim::set_host_threads(1 + static_cast<int>(order_seed % 2));
        const s2_results again = run_both(x, y, batch, height, width);
        EXPECT_TRUE(same_bits(again.scores, base.scores)) << "order seed " << order_seed;
        EXPECT_TRUE(same_bits(again.terms, base.terms)) << "order seed " << order_seed;
        EXPECT_TRUE(same_bits(again.gx, base.gx) && same_bits(again.gy, base.gy)) << "order seed " << order_seed;
    }
}

}  // namespace
