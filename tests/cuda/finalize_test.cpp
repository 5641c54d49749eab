// finalize_kernel through launch_finalize: per-image and batch means of per-block partial sums
// against a double reference, decibel outputs, null and switched-off outputs, reproducibility.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "iq.h"
#include "kernels/finalize_kernel.cuh"
#include "launch_finalize.h"
#include "sim_test_support.h"
#include "test_support.h"

namespace {

using iq_test::guarded_buffer;

// Feeds made-up per-block partial sums to launch_finalize and checks the four results it can
// write: one mean and one decibel value per image, and the same pair for the whole batch. Most
// tests go through run_finalize, which fills a fresh finalize_outputs whose guarded buffers can
// later tell whether they were written. Expected means come either from small sums that are exact
// in double or from replayed_block_sum, which repeats the kernel's additions so that results can
// be compared with plain equality. The later tests change simulator state, such as thread order,
// host thread count or a planned launch failure, before they call the launch.
class Finalize : public iq_test::SimTest {};

// The kernel's own order of additions, replayed: 256 strided per-thread sums, a shuffle-down tree
// per warp, then the eight warp sums in order.
double replayed_block_sum(const double* v, int n) {
    double thread[256] = {};
    for (int t = 0; t < 256; ++t) {
        // With n = 257, thread 0 adds v[0] and v[256] and the other threads add one value each.
        // With n = 5, threads 5 to 255 keep 0.0 and add nothing to the total.
        for (int i = t; i < n; i += 256) thread[t] += v[i];
    }
    double total = 0.0;
    for (int w = 0; w < 8; ++w) {
        double lane[32];
        for (int l = 0; l < 32; ++l) lane[l] = thread[32 * w + l];
        for (int offset = 16; offset > 0; offset /= 2) {
            double next[32];
            // A lane with no partner adds itself, which makes its value meaningless, but lane 0
            // never picks it up: at offset 16 it takes lane 16, then lanes 8, 4, 2 and 1, each of
            // which has had a real partner in every earlier step.
            for (int l = 0; l < 32; ++l) next[l] = lane[l] + (l + offset < 32 ? lane[l + offset] : lane[l]);
            for (int l = 0; l < 32; ++l) lane[l] = next[l];
        }
        total += lane[0];
    }
    return total;
}

// The per-image buffers hold batch elements and the batch buffers exactly one, so a write past
// either end lands outside the requested size and can show up in intact().
struct finalize_outputs {
    guarded_buffer<double> per_image, mean, db_per_image, db_mean;
    explicit finalize_outputs(int batch) : per_image(batch), mean(1), db_per_image(batch), db_mean(1) {}
};

iq_status run_finalize(const std::vector<double>& partials, int batch, int slots, double per_image_divisor,
                       double total_divisor, double offset, finalize_outputs& o) {
    return iq::launch_finalize(partials.data(), batch, slots, per_image_divisor, total_divisor, offset,
                               o.per_image.data(), o.mean.data(), o.db_per_image.data(), o.db_mean.data(), nullptr);
}

TEST_F(Finalize, MeansMatchADoubleReferenceAndTheKernelsOrderExactly) {
    struct shape {
        int batch, slots;
    };
    // Slot counts of 255, 256 and 257 sit around the 256-thread stride. The batch mean runs over
    // batch * slots values, so {70, 3} keeps each image tiny while the batch sum covers 210
    // values.
    const shape shapes[] = {{1, 1}, {1, 256}, {3, 255}, {2, 257}, {5, 1000}, {70, 3}, {1, 5000}, {4, 7}};
    std::mt19937_64 rng(iq_test::test_seed());
    for (const shape& s : shapes) {
        for (bool signed_values : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "batch " << s.batch << " slots " << s.slots << " signed "
                                              << signed_values << " seed " << iq_test::test_seed());
            std::uniform_real_distribution<double> u(signed_values ? -1e3 : 0.0, 1e3);
            std::vector<double> partials(static_cast<std::size_t>(s.batch) * s.slots);
            for (double& p : partials) p = u(rng);
            // Scaling by the batch size makes the batch mean the average of the per-image means.
            // For {3, 255} the divisors are 1489 and 4467.
            const double per_image_divisor = 1234.0 + s.slots, total_divisor = per_image_divisor * s.batch;
            const double offset = 48.13080360867910341;
            finalize_outputs o(s.batch);
            ASSERT_EQ(IQ_OK, run_finalize(partials, s.batch, s.slots, per_image_divisor, total_divisor, offset, o));

            auto check = [&](const double* v, int n, double divisor, double got_mean, double got_db) {
                // The magnitude is summed apart from the signed total because positive and
                // negative values can cancel, leaving a small sum whose rounding error still
                // follows the size of its terms.
                long double exact = 0, magnitude = 0;
                for (int i = 0; i < n; ++i) {
                    exact += v[i];
                    magnitude += std::fabs(v[i]);
                }
                // A double sum of n terms is within n * eps * sum|v| of the exact sum.
                const double tolerance = static_cast<double>(n * DBL_EPSILON * magnitude) / divisor;
                EXPECT_NEAR(static_cast<double>(exact) / divisor, got_mean, tolerance);
                EXPECT_EQ(replayed_block_sum(v, n) / divisor, got_mean);
                // Starting from the returned mean rather than the reference keeps summation error
                // out of this check, so the tight tolerance covers only the logarithm and the
                // subtraction.
                const double db = offset - 10.0 * std::log10(got_mean);
                if (got_mean > 0) {
                    EXPECT_NEAR(db, got_db, 1e-12 * std::fmax(1.0, std::fabs(db)));
                } else {
                    // A mean of zero gives positive infinity and a negative mean gives NaN, and
                    // signed input can produce the latter.
                    EXPECT_TRUE(std::isnan(got_db) || got_db == INFINITY);
                }
            };
            for (int b = 0; b < s.batch; ++b) {
                check(&partials[static_cast<std::size_t>(b) * s.slots], s.slots, per_image_divisor, o.per_image[b],
                      o.db_per_image[b]);
            }
            // The batch sum is replayed over all partials as one run, not built from the per-image
            // sums, so its 256-element stride crosses image boundaries.
            check(partials.data(), s.batch * s.slots, total_divisor, o.mean[0], o.db_mean[0]);
            EXPECT_TRUE(o.per_image.intact() && o.mean.intact() && o.db_per_image.intact() && o.db_mean.intact());
        }
    }
}

TEST_F(Finalize, OneImageGivesEqualPerImageAndBatchMeans) {
    const std::vector<double> partials = {0.1, 0.7, 1e-9, 3.25, 11.0};
    finalize_outputs o(1);
    // Both divisors must be 77.0 here: the image and the batch then cover the same five values in
    // the same order, and exact equality is justified.
    ASSERT_EQ(IQ_OK, run_finalize(partials, 1, 5, 77.0, 77.0, 10.0, o));
    EXPECT_EQ(o.per_image[0], o.mean[0]);
    EXPECT_EQ(o.db_per_image[0], o.db_mean[0]);
}

TEST_F(Finalize, NoDbSentinelLeavesDecibelOutputsUntouched) {
    const std::vector<double> partials = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    finalize_outputs o(3);
    // The pairs sum to 3, 7 and 11 and are divided by 2, while the total of 21 is divided by 6.
    // All these results are exact in double.
    ASSERT_EQ(IQ_OK, run_finalize(partials, 3, 2, 2.0, 6.0, IQ_NO_DB, o));
    EXPECT_EQ(1.5, o.per_image[0]);
    EXPECT_EQ(3.5, o.per_image[1]);
    EXPECT_EQ(5.5, o.per_image[2]);
    EXPECT_EQ(3.5, o.mean[0]);
    EXPECT_TRUE(o.db_per_image.untouched());
    EXPECT_TRUE(o.db_mean.untouched());
    // Only the exact sentinel switches decibels off: its neighbours and NaN do not.
    for (double offset : {std::nextafter(IQ_NO_DB, 0.0), std::nextafter(IQ_NO_DB, -INFINITY), std::nan("")}) {
        finalize_outputs on(3);
        ASSERT_EQ(IQ_OK, run_finalize(partials, 3, 2, 2.0, 6.0, offset, on));
        EXPECT_FALSE(on.db_per_image.untouched()) << offset;
        EXPECT_FALSE(on.db_mean.untouched()) << offset;
    }
}

TEST_F(Finalize, NullOutputsAreSkippedOneByOne) {
    const std::vector<double> partials = {2.0, 4.0, 8.0, 16.0};
    // Each bit of the mask enables one output, so all 16 combinations run, including mask 0, where
    // every output is null and the call must still succeed.
    for (int mask = 0; mask < 16; ++mask) {
        SCOPED_TRACE(mask);
        finalize_outputs o(2);
        ASSERT_EQ(IQ_OK, iq::launch_finalize(partials.data(), 2, 2, 2.0, 4.0, 40.0,
                                             mask & 1 ? o.per_image.data() : nullptr, mask & 2 ? o.mean.data() : nullptr,
                                             mask & 4 ? o.db_per_image.data() : nullptr,
                                             mask & 8 ? o.db_mean.data() : nullptr, nullptr));
        EXPECT_EQ(!(mask & 1), o.per_image.untouched());
        EXPECT_EQ(!(mask & 2), o.mean.untouched());
        EXPECT_EQ(!(mask & 4), o.db_per_image.untouched());
        EXPECT_EQ(!(mask & 8), o.db_mean.untouched());
        if (mask & 1) {
            EXPECT_EQ(12.0, o.per_image[1]);
        }
        // With mask 8 the batch mean itself has no output, yet its decibel value must still come
        // from 30 / 4 = 7.5.
        if (mask & 8) {
            EXPECT_DOUBLE_EQ(40.0 - 10.0 * std::log10(7.5), o.db_mean[0]);
        }
    }
}

TEST_F(Finalize, ZeroMeanIsInfiniteDecibelsAndNegativeMeanIsNaN) {
    const std::vector<double> zeros(10, 0.0);
    finalize_outputs o(2);
    ASSERT_EQ(IQ_OK, run_finalize(zeros, 2, 5, 5.0, 10.0, 48.13, o));
    EXPECT_EQ(0.0, o.per_image[0]);
    EXPECT_EQ(INFINITY, o.db_per_image[0]);
    EXPECT_EQ(INFINITY, o.db_per_image[1]);
    EXPECT_EQ(INFINITY, o.db_mean[0]);
    const std::vector<double> negative = {-1.0, -2.0};
    finalize_outputs n(1);
    ASSERT_EQ(IQ_OK, run_finalize(negative, 1, 2, 1.0, 1.0, 48.13, n));
    EXPECT_TRUE(std::isnan(n.db_per_image[0]));
}

TEST_F(Finalize, SameBitsInEveryThreadOrderAndHostThreadCount) {
    std::mt19937_64 rng(iq_test::test_seed());
    std::normal_distribution<double> g(0.0, 1e6);
    // As 611 = 2 * 256 + 99, threads 0 to 98 add three values and the rest add two, so both the
    // per-thread sums and the tree are exercised.
    const int batch = 9, slots = 611;
    std::vector<double> partials(batch * slots);
    for (double& p : partials) p = g(rng);
    finalize_outputs first(batch);
    ASSERT_EQ(IQ_OK, run_finalize(partials, batch, slots, 3.0, 27.0, 1.0, first));
    for (int variant = 1; variant <= 4; ++variant) {
        iq::sim::set_thread_order(iq::sim::order::shuffled, static_cast<std::uint64_t>(variant));
        iq::sim::set_host_threads(variant);
        finalize_outputs again(batch);
        ASSERT_EQ(IQ_OK, run_finalize(partials, batch, slots, 3.0, 27.0, 1.0, again));
        for (int b = 0; b < batch; ++b) {
            // Bits are compared because normally distributed input can give a negative mean, whose
            // decibel value is NaN, and NaN would fail an ordinary equality check even when both
            // runs agree.
            EXPECT_EQ(0, std::memcmp(&first.per_image[b], &again.per_image[b], sizeof(double))) << b;
            EXPECT_EQ(0, std::memcmp(&first.db_per_image[b], &again.db_per_image[b], sizeof(double))) << b;
        }
        EXPECT_EQ(0, std::memcmp(&first.mean[0], &again.mean[0], sizeof(double)));
    }
}

TEST_F(Finalize, LaunchesBatchPlusOneBlocksAndReportsARefusal) {
    const std::vector<double> partials = {1.0, 2.0};
    finalize_outputs o(2);
    iq::sim::fail_next(iq::sim::call::launch, cudaErrorLaunchOutOfResources);
    // A refused launch comes back as the negated runtime code.
    EXPECT_EQ(-static_cast<int>(cudaErrorLaunchOutOfResources), run_finalize(partials, 2, 1, 1.0, 2.0, 0.0, o));
    EXPECT_TRUE(o.per_image.untouched() && o.mean.untouched());
    // The failure must not stay pending in the runtime, where a later call to cudaGetLastError
    // would report it.
    EXPECT_EQ(cudaSuccess, cudaGetLastError());
    // The 256 threads match the eight warps of 32 lanes that replayed_block_sum assumes.
    EXPECT_EQ(256u, iq::sim::describe_kernel(reinterpret_cast<const void*>(&iq::finalize_kernel)).max_threads);
    EXPECT_EQ(32 * sizeof(double),
              iq::sim::describe_kernel(reinterpret_cast<const void*>(&iq::finalize_kernel)).static_shared_bytes);
}

}  // namespace
