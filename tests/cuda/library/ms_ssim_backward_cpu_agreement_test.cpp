// iq_cuda_ms_ssim_backward (simulated library) against iq_cpu_ms_ssim_backward on the same inputs:
// the two agree to the rounding by which their SSIM gradients differ, for either gradient or both,
// every output element is written, repeated calls give the same bits, and the checks run in their
// order with nothing written on a rejection.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using namespace iq_test;

// One weight per scale, passed together with the scale count 5. They sum to 1.0001, not exactly 1.
// The rejection test below passes the same five numbers with a count of 17, so the library has to
// refuse that count before it reads the weights.
const std::vector<double> WEIGHTS = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};

// Divides the largest absolute difference by the largest magnitude in want, so elements near zero
// are not judged against their own size. With want {2, -4} and a worst difference of 2e-5 the
// result is 2e-5 / 4 = 5e-6, which passes a bound of 1e-5. got must be at least as long as want,
// and an all-zero want gives 0 / 0.
double relative_error(const std::vector<float>& got, const std::vector<float>& want) {
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        worst = std::fmax(worst, std::fabs(double{got[i]} - double{want[i]}));
        scale = std::fmax(scale, std::fabs(double{want[i]}));
    }
    return worst / scale;
}

TEST(MsSsimBackwardGpuAgainstCpu, GradientsAgreeForEitherInputOrBoth) {
    loaded_library cpu(IQ_CPU_LIBRARY), gpu(IQ_CUDA_SIM_LIBRARY);
    auto* cpu_bw = cpu.symbol<decltype(iq_cpu_ms_ssim_backward)>("iq_cpu_ms_ssim_backward");
    auto* gpu_bw = gpu.symbol<decltype(iq_cuda_ms_ssim_backward)>("iq_cuda_ms_ssim_backward");
    auto* gpu_workspace = gpu.symbol<decltype(iq_cuda_ms_ssim_backward_workspace)>("iq_cuda_ms_ssim_backward_workspace");
    std::mt19937_64 rng(test_seed());
    for (const int win : {3, 7, 11}) {
        const int batch = 2, channels = 2, planes = batch * channels;
        // Four halvings lead to the fifth scale, and the image there must still hold the window.
        // For win 3, 53 rows go 26, 13, 6, 3 and 67 columns go 33, 16, 8, 4, so the last scale has
        // exactly win rows and odd sizes occur on the way.
        const int height = 16 * win + 5, width = 16 * win + 19;  // rows and columns dropped on the way down
        SCOPED_TRACE(::testing::Message() << "win " << win << ", seed " << test_seed());
        const std::vector<double> a = random_image(rng, planes, height, width);
        const std::vector<double> b = distort(rng, a, 0.08);
        const std::vector<float> x(a.begin(), a.end()), y(b.begin(), b.end());
        const std::vector<float> window = gaussian_window(win, 1.5);
        // One factor per plane, four for batch 2 times channels 2. They all differ, so factors
        // applied to the wrong plane change the gradient.
        const std::vector<double> grad = {1.0, -0.5, 0.75, 2.0};
        const std::size_t n = x.size();
        std::vector<float> want_x(n), want_y(n);
        // 6.5025 is (0.01 * 255) squared and 58.5225 is (0.03 * 255) squared, the usual SSIM
        // constants for images in 0 to 255. Both libraries must get the same numbers, or the
        // comparison below means nothing.
        ASSERT_EQ(IQ_OK, cpu_bw(x.data(), y.data(), batch, channels, height, width, window.data(), win, 128.0, 6.5025,
                                58.5225, WEIGHTS.data(), 5, grad.data(), want_x.data(), want_y.data()));
        std::int64_t doubles = 0;
        ASSERT_EQ(IQ_OK, gpu_workspace(batch, channels, height, width, win, 5, &doubles));
        // Filled with NaN rather than zeros, so the backward pass gets no help from cleared
        // memory.
        std::vector<double> workspace(static_cast<std::size_t>(doubles), std::nan(""));
        guarded_buffer<float> gx(n), gy(n), only_y(n);
        ASSERT_EQ(IQ_OK, gpu_bw(x.data(), y.data(), batch, channels, height, width, window.data(), win, 128.0, 6.5025,
                                58.5225, WEIGHTS.data(), 5, grad.data(), workspace.data(), doubles, gx.data(), gy.data(),
                                -1, nullptr));
        // A null pointer in place of the x gradient asks for the y gradient alone. The workspace
        // still holds what the first call left there, so the byte comparison below also shows that
        // old contents do not change the result.
        ASSERT_EQ(IQ_OK, gpu_bw(x.data(), y.data(), batch, channels, height, width, window.data(), win, 128.0, 6.5025,
                                58.5225, WEIGHTS.data(), 5, grad.data(), workspace.data(), doubles, nullptr,
                                only_y.data(), -1, nullptr));
        ASSERT_TRUE(gx.intact() && gy.intact() && only_y.intact());
        const std::vector<float> got_x(gx.data(), gx.data() + n), got_y(gy.data(), gy.data() + n);
        EXPECT_LE(relative_error(got_x, want_x), 1e-5);
        EXPECT_LE(relative_error(got_y, want_y), 1e-5);
        // Compared bit for bit, without a tolerance: leaving out one gradient must not change the
        // arithmetic of the other.
        EXPECT_EQ(0, std::memcmp(only_y.data(), gy.data(), n * sizeof(float)));
    }
}

TEST(MsSsimBackwardGpuAgainstCpu, ChecksInTheirOrderWriteNothing) {
    loaded_library gpu(IQ_CUDA_SIM_LIBRARY);
    auto* gpu_bw = gpu.symbol<decltype(iq_cuda_ms_ssim_backward)>("iq_cuda_ms_ssim_backward");
    auto* gpu_workspace = gpu.symbol<decltype(iq_cuda_ms_ssim_backward_workspace)>("iq_cuda_ms_ssim_backward_workspace");
    // 112 is 16 * 7, the smallest height whose fifth scale still holds a window of 7: 112, 56, 28,
    // 14, 7. One row fewer gives 111, 55, 27, 13, 6, which the table uses as its shape error.
    const int height = 112, width = 120;
    const std::vector<float> x(2 * height * width, 0.5f), w = gaussian_window(7, 1.5), w4 = gaussian_window(4, 1.5);
    const double grad[] = {1.0, 1.0};
    std::int64_t doubles = 0, doubles4 = 0;
    ASSERT_EQ(IQ_OK, gpu_workspace(2, 1, height, width, 7, 5, &doubles));
    ASSERT_EQ(IQ_OK, gpu_workspace(2, 1, height, width, 4, 5, &doubles4));
    EXPECT_EQ(IQ_ERR_ARGUMENT, gpu_workspace(2, 1, height, width, 7, 5, nullptr));
    // Large enough for both window sizes, because the last row of the table passes doubles4 as its
    // workspace size with a window of 4.
    std::vector<double> workspace(static_cast<std::size_t>(std::max(doubles, doubles4)));
    // Most rows break one argument of a valid call. The row with window 13 would also be too large
    // for the 7 rows of the fifth scale, so its window error shows that the window range is
    // checked before the scale sizes. The window of 4 comes with a workspace of sufficient size,
    // so only its evenness is left to reject.
    struct check {
        const char* what;
        iq_status want;
        const float* x;
        const double* grad;
        const float* window;
        int batch, height, win, scales;
        std::int64_t doubles;
    } checks[] = {
        {"x null", IQ_ERR_ARGUMENT, nullptr, grad, w.data(), 2, height, 7, 5, doubles},
        {"grad null", IQ_ERR_ARGUMENT, x.data(), nullptr, w.data(), 2, height, 7, 5, doubles},
        {"batch 0", IQ_ERR_SHAPE, x.data(), grad, w.data(), 0, height, 7, 5, doubles},
        {"window 13", IQ_ERR_WINDOW, x.data(), grad, w.data(), 2, height, 13, 5, doubles},
        {"17 scales", IQ_ERR_ARGUMENT, x.data(), grad, w.data(), 2, height, 7, 17, doubles},
        {"111 rows: 6 at the fifth scale", IQ_ERR_SHAPE, x.data(), grad, w.data(), 2, 111, 7, 5, doubles},
        {"workspace one short", IQ_ERR_ARGUMENT, x.data(), grad, w.data(), 2, height, 7, 5, doubles - 1},
        {"even window after the workspace", IQ_ERR_WINDOW, x.data(), grad, w4.data(), 2, height, 4, 5, doubles4},
    };
    for (const check& c : checks) {
        // New buffers for each row, so a stray write is reported under the row that caused it.
        guarded_buffer<float> gx(x.size()), gy(x.size());
        // The constants are those for a value range of 1, 0.01 squared and 0.03 squared, to match
        // the constant 0.5 images.
        EXPECT_EQ(c.want, gpu_bw(c.x, x.data(), c.batch, 1, c.height, width, c.window, c.win, 0.0, 1e-4, 9e-4,
                                 WEIGHTS.data(), c.scales, c.grad, workspace.data(), c.doubles, gx.data(), gy.data(), -1,
                                 nullptr))
            << c.what;
        EXPECT_TRUE(gx.untouched() && gy.untouched()) << c.what;
    }
}

}  // namespace
