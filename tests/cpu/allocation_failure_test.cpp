// Exhausted memory inside the library: the test executable's global allocation function
// (counted_allocations.cpp) can be told to fail the n-th allocation from now on. Every allocation a
// call makes is failed in turn; each must give IQ_ERR_INTERNAL and leave every output untouched.
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "counted_allocations.h"
#include "iq.h"
#include "test_support.h"

namespace {

struct failing_allocations {
    explicit failing_allocations(long n) { iq_test::fail_allocation_after(n); }
    ~failing_allocations() { iq_test::fail_allocation_after(-1); }
};

}  // namespace

namespace {

using iq_test::guarded_buffer;

// Calls op with fresh guarded outputs while failing its n-th allocation, for n = 0, 1, ... until
// a call succeeds; returns how many allocations were failed.
template <class Op>
int fail_each_allocation(std::size_t samples, Op op) {
    for (long n = 0; n < 100; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        guarded_buffer<float> gx(samples), gy(samples);
        iq_status st;
        {
            failing_allocations arm(n);
            st = op(gx.data(), gy.data());
        }
        if (st == IQ_OK) return static_cast<int>(n);
        EXPECT_EQ(st, IQ_ERR_INTERNAL);
        EXPECT_TRUE(gx.untouched() && gy.untouched());
    }
    ADD_FAILURE() << "the call never succeeded";
    return -1;
}

TEST(AllocationFailure, SsimGradientsReportExhaustedMemoryAndWriteNothing) {
    iq_cpu_num_threads();  // the pool exists before the first counted allocation
    const int batch = 1, channels = 2, height = 150, width = 300, win = 7;
    std::mt19937_64 rng(iq_test::test_seed());
    const auto a = iq_test::random_image(rng, batch * channels, height, width);
    const auto b = iq_test::distort(rng, a, 0.05);
    const std::vector<float> x(a.begin(), a.end()), y(b.begin(), b.end());
    const std::vector<float> window = iq_test::gaussian_window(win, 1.5);
    const std::vector<float> grad_map(static_cast<std::size_t>(batch) * channels * (height - win + 1) * (width - win + 1), 0.5f);
    const std::vector<float> plane_grads = {0.25f, -0.5f};
    const int failed = fail_each_allocation(x.size(), [&](float* gx, float* gy) {
        return iq_cpu_ssim_backward(x.data(), y.data(), grad_map.data(), nullptr, window.data(), win, batch, channels,
                                    height, width, 0.0, 6.5, 58.5, gx, gy);
    });
    EXPECT_GT(failed, 0);  // the call allocates, and each of its allocations was failed once
    EXPECT_GT(fail_each_allocation(x.size(), [&](float* gx, float* gy) {
        return iq_cpu_ssim_cs_backward(x.data(), y.data(), plane_grads.data(), plane_grads.data(), window.data(), win,
                                       batch, channels, height, width, 0.0, 6.5, 58.5, gx, gy);
    }), 0);
}

// Every allocation of a SSIMULACRA2 call failed in turn: exhausted memory, nothing written.
TEST(AllocationFailure, Ssimulacra2ReportsExhaustedMemoryAndWritesNothing) {
    iq_cpu_num_threads();
    const int batch = 2, height = 40, width = 53;
    std::vector<float> x(static_cast<std::size_t>(batch) * 3 * height * width), y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(i % 97) / 97.0f;
        y[i] = static_cast<float>(i % 89) / 89.0f;
    }
    long n = 0;
    for (; n < 100; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        guarded_buffer<double> scores(batch), terms(batch * 108);
        iq_status st;
        {
            failing_allocations arm(n);
            st = iq_cpu_ssimulacra2(x.data(), y.data(), IQ_DTYPE_F32, batch, height, width, scores.data(), terms.data());
        }
        if (st == IQ_OK) break;
        EXPECT_EQ(st, IQ_ERR_INTERNAL);
        EXPECT_TRUE(scores.untouched() && terms.untouched());
    }
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 100);
}

// The SSIMULACRA2 gradient's allocations failed in turn: exhausted memory, neither gradient written.
TEST(AllocationFailure, Ssimulacra2GradientReportsExhaustedMemoryAndWritesNothing) {
    iq_cpu_num_threads();
    const int batch = 2, height = 40, width = 53;
    std::vector<float> x(static_cast<std::size_t>(batch) * 3 * height * width), y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(i % 97) / 97.0f;
        y[i] = static_cast<float>(i % 89) / 89.0f;
    }
    const double upstream[2] = {1.0, -1.0};
    EXPECT_GT(fail_each_allocation(x.size(), [&](float* gx, float* gy) {
        return iq_cpu_ssimulacra2_backward(x.data(), y.data(), IQ_DTYPE_F32, batch, height, width, upstream, gx, gy);
    }), 0);
}

// MS-SSIM allocates its pyramid and the SSIM engine its scratch at every scale: each of those
// allocations failed in turn gives IQ_ERR_INTERNAL with the output untouched.
TEST(AllocationFailure, MsSsimReportsExhaustedMemoryAndWritesNothing) {
    iq_cpu_num_threads();
    std::mt19937_64 rng(iq_test::test_seed());
    const int planes = 3, height = 100, width = 120;
    const auto a = iq_test::random_image(rng, planes, height, width);
    const std::vector<float> x(a.begin(), a.end()), y = [&] {
        const auto b = iq_test::distort(rng, a, 0.05);
        return std::vector<float>(b.begin(), b.end());
    }();
    const std::vector<float> window = iq_test::gaussian_window(5, 1.5);
    const double weights[] = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};
    int failed = -1;
    for (long n = 0; n < 200; ++n) {
        guarded_buffer<double> out(planes);
        iq_status st;
        {
            failing_allocations arm(n);
            st = iq_cpu_ms_ssim(x.data(), y.data(), IQ_DTYPE_F32, 1, planes, height, width, window.data(), 5, 0.0, 6.5,
                                58.5, weights, 5, out.data());
        }
        if (st == IQ_OK) {
            failed = static_cast<int>(n);
            break;
        }
        EXPECT_EQ(st, IQ_ERR_INTERNAL) << "allocation " << n;
        EXPECT_TRUE(out.untouched()) << "allocation " << n;
    }
    EXPECT_GT(failed, 5);  // the pyramid and every scale's scratch were each failed once
}

// The MS-SSIM gradient allocates its terms, the group's pyramid and gradients and the tile scratch,
// and the forward pass inside it allocates at every scale: each failed in turn, nothing written.
TEST(AllocationFailure, MsSsimGradientReportsExhaustedMemoryAndWritesNothing) {
    iq_cpu_num_threads();
    std::mt19937_64 rng(iq_test::test_seed());
    const int planes = 3, height = 100, width = 120;
    const auto a = iq_test::random_image(rng, planes, height, width);
    const auto b = iq_test::distort(rng, a, 0.05);
    const std::vector<float> x(a.begin(), a.end()), y(b.begin(), b.end());
    const std::vector<float> window = iq_test::gaussian_window(5, 1.5);
    const double weights[] = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};
    const double grad[] = {1.0, -0.5, 0.25};
    const int failed = fail_each_allocation(x.size(), [&](float* gx, float* gy) {
        return iq_cpu_ms_ssim_backward(x.data(), y.data(), 1, planes, height, width, window.data(), 5, 0.0, 6.5, 58.5,
                                       weights, 5, grad, gx, gy);
    });
    EXPECT_GT(failed, 10);  // its own buffers and every scale's forward scratch were each failed once
}

}  // namespace
