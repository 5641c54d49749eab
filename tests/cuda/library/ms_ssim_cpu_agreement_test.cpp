// iq_cuda_ms_ssim (simulated library) against iq_cpu_ms_ssim on the same inputs: the two agree to
// the rounding by which their SSIM with CS differ, identical inputs give exactly 1, and the checks
// run in their order with nothing written on a rejection.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using namespace iq_test;

// One weight per scale. They act on the per-scale values, so for identical inputs, where each of
// those is 1, the weighted product is 1 whatever the weights are.
const std::vector<double> WEIGHTS = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};

// Runs both libraries on the same encoded images for each element type and window, then runs the
// GPU export again with x as both inputs. The first result is held to a tolerance, the second must
// be exact.
TEST(MsSsimGpuAgainstCpu, PlaneValuesAgreeAndIdenticalInputsGiveOne) {
    loaded_library cpu(IQ_CPU_LIBRARY), gpu(IQ_CUDA_SIM_LIBRARY);
    auto* cpu_ms = cpu.symbol<decltype(iq_cpu_ms_ssim)>("iq_cpu_ms_ssim");
    auto* gpu_ms = gpu.symbol<decltype(iq_cuda_ms_ssim)>("iq_cuda_ms_ssim");
    auto* gpu_workspace = gpu.symbol<decltype(iq_cuda_ms_ssim_workspace)>("iq_cuda_ms_ssim_workspace");
    std::mt19937_64 rng(test_seed());
    // CPU and GPU SSIM-with-CS plane means differ by up to about 1e-7; the weighted product of
    // five of them by no more.
    constexpr double TOLERANCE = 2e-7;
    double worst = 0;
    // Counting from U8 to F64 relies on the dtype constants being consecutive integers; a new type
    // between them is picked up by the loop, one outside is not.
    for (int dtype = IQ_DTYPE_U8; dtype <= IQ_DTYPE_F64; ++dtype) {
        for (const int win : {3, 7, 11}) {
            const int batch = 2, channels = 2, planes = batch * channels;
            // The fifth scale just holds the window. For win 11, 181 rows go 90, 45, 22, 11 and
            // 195 columns go 97, 48, 24, 12.
            const int height = 16 * win + 5, width = 16 * win + 19;
            SCOPED_TRACE(::testing::Message() << dtype_name(dtype) << ", win " << win);
            const std::vector<double> a = random_image(rng, planes, height, width);
            // The distortion is applied to the double values before encoding, so x and y are each
            // rounded to the element type once and y does not inherit the rounding of x.
            const typed_images x = encode(dtype, a), y = encode(dtype, distort(rng, a, 0.08));
            const std::vector<float> window = gaussian_window(win, 1.5);
            // The outputs start at -7, far from the expected values, so a plane that is never
            // written fails the comparisons below.
            std::vector<double> want(planes), got(planes, -7.0), same(planes, -7.0);
            ASSERT_EQ(IQ_OK, cpu_ms(x.data(), y.data(), dtype, batch, channels, height, width, window.data(), win, 128.0,
                                    6.5025, 58.5225, WEIGHTS.data(), 5, want.data()));
            std::int64_t doubles = 0;
            // The size query takes no element type, so one answer must be enough for whichever
            // dtype follows. The count is in doubles, not bytes.
            ASSERT_EQ(IQ_OK, gpu_workspace(batch, channels, height, width, win, 5, &doubles));
            std::vector<double> workspace(static_cast<std::size_t>(doubles));
            ASSERT_EQ(IQ_OK, gpu_ms(x.data(), y.data(), dtype, batch, channels, height, width, window.data(), win, 128.0,
                                    6.5025, 58.5225, WEIGHTS.data(), 5, workspace.data(), doubles, got.data(), -1,
                                    nullptr));
            // Same workspace as the call before, not cleared in between, so leftovers of the first
            // pair must not reach this result.
            ASSERT_EQ(IQ_OK, gpu_ms(x.data(), x.data(), dtype, batch, channels, height, width, window.data(), win, 128.0,
                                    6.5025, 58.5225, WEIGHTS.data(), 5, workspace.data(), doubles, same.data(), -1,
                                    nullptr));
            for (int p = 0; p < planes; ++p) {
                EXPECT_NEAR(want[p], got[p], TOLERANCE) << "plane " << p;
                worst = std::fmax(worst, std::fabs(want[p] - got[p]));
                // Exact equality is intended: a result of 1 minus one rounding step would already
                // fail.
                EXPECT_EQ(1.0, same[p]) << "plane " << p;
            }
        }
    }
    // Printed even when the test passes, to show how much of the 2e-7 tolerance is used.
    std::printf("worst CPU/GPU MS-SSIM difference %.3g\n", worst);
}

TEST(MsSsimGpuAgainstCpu, ChecksInTheirOrderWriteNothing) {
    loaded_library gpu(IQ_CUDA_SIM_LIBRARY);
    auto* gpu_ms = gpu.symbol<decltype(iq_cuda_ms_ssim)>("iq_cuda_ms_ssim");
    auto* gpu_workspace = gpu.symbol<decltype(iq_cuda_ms_ssim_workspace)>("iq_cuda_ms_ssim_workspace");
    std::mt19937_64 rng(test_seed());
    // 112 rows shrink to 56, 28, 14 and 7, just enough for a window of 7 at the fifth scale. The
    // 111 rows in the table end at 6 and must be refused.
    const int height = 112, width = 120;
    const typed_images x = encode(IQ_DTYPE_U8, random_image(rng, 2, height, width));
    const std::vector<float> w = gaussian_window(7, 1.5);
    std::int64_t doubles = 0;
    ASSERT_EQ(IQ_OK, gpu_workspace(2, 1, height, width, 7, 5, &doubles));
    std::vector<double> workspace(static_cast<std::size_t>(doubles));
    // Each row names the status that must win. With window 13 the fifth scale would be too small
    // as well, yet the window error is expected, so that check has to come before the one on scale
    // sizes. Only seven window weights are supplied there, so the rejection must also precede any
    // read of all 13.
    struct check {
        const char* what;
        iq_status want;
        const void* x;
        int dtype, batch, height, win, scales;
        std::int64_t doubles;
    } checks[] = {
        {"x null", IQ_ERR_ARGUMENT, nullptr, 0, 2, height, 7, 5, doubles},
        {"batch 0", IQ_ERR_SHAPE, x.data(), 0, 0, height, 7, 5, doubles},
        {"window 13", IQ_ERR_WINDOW, x.data(), 0, 2, height, 13, 5, doubles},
        {"no scales", IQ_ERR_ARGUMENT, x.data(), 0, 2, height, 7, 0, doubles},
        {"111 rows: 6 at the fifth scale", IQ_ERR_SHAPE, x.data(), 0, 2, 111, 7, 5, doubles},
        {"workspace one short", IQ_ERR_ARGUMENT, x.data(), 0, 2, height, 7, 5, doubles - 1},
        {"dtype 9", IQ_ERR_DTYPE, x.data(), 9, 2, height, 7, 5, doubles},
        {"even window", IQ_ERR_WINDOW, x.data(), 0, 2, height, 6, 5, doubles},
    };
    for (const check& c : checks) {
        // Refilled for each row with -7, a value no row is expected to produce, so one rejected
        // call cannot hide or cause a failure in the next.
        std::vector<double> out(2, -7.0);
        EXPECT_EQ(c.want, gpu_ms(c.x, x.data(), c.dtype, c.batch, 1, c.height, width, w.data(), c.win, 128.0, 6.5025,
                                 58.5225, WEIGHTS.data(), c.scales, workspace.data(), c.doubles, out.data(), -1, nullptr))
            << c.what;
        EXPECT_TRUE(out[0] == -7.0 && out[1] == -7.0) << c.what;
    }
    // The size query has nowhere to store its answer here and must report that as an argument
    // error.
    EXPECT_EQ(IQ_ERR_ARGUMENT, gpu_workspace(2, 1, height, width, 7, 5, nullptr));
}

}  // namespace
