// The SSIM gradients of the CPU library against those of the GPU library (simulated) on the same
// inputs: two float32 pipelines with different operation orders agree per element; and the two
// refuse the same bad arguments with the same status.
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using namespace iq_test;

using cpu_backward_fn = decltype(iq_cpu_ssim_backward);
using cpu_cs_backward_fn = decltype(iq_cpu_ssim_cs_backward);
using gpu_backward_fn = decltype(iq_cuda_ssim_backward);
using gpu_cs_backward_fn = decltype(iq_cuda_ssim_cs_backward);

// The constants are the usual SSIM ones for a range of 255: (0.01 * 255)^2 = 6.5025 and (0.03 *
// 255)^2 = 58.5225. The shift lies at the middle of that range.
constexpr double SHIFT = 128.0, C1 = 6.5025, C2 = 58.5225;

struct both_libraries {
    // The libraries must stay the first members. Members are initialised in declaration order, and
    // the pointers below are looked up through these two objects.
    loaded_library cpu{IQ_CPU_LIBRARY}, gpu{IQ_CUDA_SIM_LIBRARY};
    cpu_backward_fn* cpu_backward = cpu.symbol<cpu_backward_fn>("iq_cpu_ssim_backward");
    cpu_cs_backward_fn* cpu_cs_backward = cpu.symbol<cpu_cs_backward_fn>("iq_cpu_ssim_cs_backward");
    gpu_backward_fn* gpu_backward = gpu.symbol<gpu_backward_fn>("iq_cuda_ssim_backward");
    gpu_cs_backward_fn* gpu_cs_backward = gpu.symbol<gpu_cs_backward_fn>("iq_cuda_ssim_cs_backward");
};

// A window whose weights rise from left to right: both backends must use the exact adjoint.
std::vector<float> ramp_window(int size) {
    std::vector<float> w(size);
    // The sum of 1..size, so the weights add up to 1. For size 3 the total is 6 and the weights
    // are 1/6, 1/3 and 1/2. Being lopsided, they expose a backward pass that applies the window
    // unmirrored, which a symmetric Gaussian would hide.
    const double total = size * (size + 1) / 2.0;
    for (int i = 0; i < size; ++i) w[i] = static_cast<float>((i + 1) / total);
    return w;
}

// Samples 0..255 (shift 128), upstream values in -1..1 per position or per plane: gradients of
// up to ~1e-2 per sample, so 1e-5 per element is float rounding of both pipelines, not a
// difference of definition.
TEST(SsimBackwardGpuAgainstCpu, GradientsAgreePerElement) {
    both_libraries lib;
    const std::uint64_t seed = test_seed();
    const int batch = 2, channels = 2, planes = batch * channels;
    double worst = 0, largest = 0;
    for (const int win : {3, 7, 11}) {
        // The margins keep the map at 71 by 41 for every window: with win 3 the image is 73 by 43.
        // Height and width differ, so swapped axes cannot cancel out.
        const int height = win + 70, width = win + 40, oh = height - win + 1, ow = width - win + 1;
        // Each window size gets its own generator, so its inputs depend on the printed seed and
        // win alone, not on the sizes run before it. The draws below share this generator, so
        // reordering them changes the data.
        std::mt19937_64 rng(seed + win);
        const std::vector<double> a = random_image(rng, planes, height, width);
        const std::vector<double> b = distort(rng, a, 0.08);
        const std::vector<float> x(a.begin(), a.end()), y(b.begin(), b.end());
        std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
        // plane_grads holds two runs of one value per plane: the SSIM gradients at 0..3 and the CS
        // gradients at 4..7, which is why the calls pass data() + planes for the second.
        std::vector<float> grad_map(static_cast<std::size_t>(planes) * oh * ow), plane_grads(2 * planes);
        for (float& v : grad_map) v = uni(rng);
        for (float& v : plane_grads) v = uni(rng);
        const float scalar = -0.8f;
        const std::size_t n = x.size();
        // Four floats per map position, taken by the GPU calls only. The buffer is not cleared
        // between cases, so a result must not depend on what an earlier case left in it.
        std::vector<float> workspace(4 * grad_map.size());
        for (const bool ramp : {false, true}) {
            const std::vector<float> window = ramp ? ramp_window(win) : gaussian_window(win, 1.5);
            for (const int kind : {0, 1, 2}) {  // grad_map, grad_scalar, per-plane SSIM and CS
                SCOPED_TRACE(::testing::Message() << "seed " << seed << ", win " << win << (ramp ? " ramp" : " gaussian")
                                                  << ", upstream " << kind);
                std::vector<float> cx(n), cy(n), gx(n), gy(n);
                if (kind == 2) {
                    // A failed status ends the test here, because the comparison below needs the
                    // output of both libraries.
                    ASSERT_EQ(lib.cpu_cs_backward(x.data(), y.data(), plane_grads.data(), plane_grads.data() + planes,
                                                  window.data(), win, batch, channels, height, width, SHIFT, C1, C2,
                                                  cx.data(), cy.data()),
                              IQ_OK);
                    ASSERT_EQ(lib.gpu_cs_backward(x.data(), y.data(), plane_grads.data(), plane_grads.data() + planes,
                                                  window.data(), win, batch, channels, height, width, SHIFT, C1, C2,
                                                  workspace.data(), gx.data(), gy.data(), -1, nullptr),
                              IQ_OK);
                } else {
                    // The scalar is passed in both kinds. For kind 0 the map is there as well, so
                    // agreement also needs both libraries to settle the pair in the same way; for
                    // kind 1 the null map leaves the scalar as the only upstream value.
                    const float* map = kind == 0 ? grad_map.data() : nullptr;
                    ASSERT_EQ(lib.cpu_backward(x.data(), y.data(), map, &scalar, window.data(), win, batch, channels,
                                               height, width, SHIFT, C1, C2, cx.data(), cy.data()),
                              IQ_OK);
                    ASSERT_EQ(lib.gpu_backward(x.data(), y.data(), map, &scalar, window.data(), win, batch, channels,
                                               height, width, SHIFT, C1, C2, workspace.data(), gx.data(), gy.data(), -1,
                                               nullptr),
                              IQ_OK);
                }
                double case_worst = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    case_worst = std::fmax(case_worst, std::fmax(std::fabs(cx[i] - gx[i]), std::fabs(cy[i] - gy[i])));
                    // Taken from the GPU side only. It does not enter a check; it gives the scale
                    // against which the printed worst difference can be read.
                    largest = std::fmax(largest, std::fmax(std::fabs(gx[i]), std::fabs(gy[i])));
                }
                // This does not stop the test, so the remaining windows and kinds still run and
                // the summary at the end covers them.
                EXPECT_LE(case_worst, 1e-5);
                worst = std::fmax(worst, case_worst);
            }
        }
    }
    std::printf("CPU against GPU gradients: worst difference %.3g, largest gradient %.3g\n", worst, largest);
}

// Arguments of one backward call that a check-order case can spoil.
struct backward_args {
    const float* x;
    const float* y;
    // The two upstream pointers change meaning with the function called: ssim_backward needs at
    // least one of them, ssim_cs_backward needs both.
    const float* first;   // grad_map or grad_ssim
    const float* second;  // grad_scalar or grad_cs
    const float* window;
    int win, batch, channels, height, width;
    float* grad_x;
    float* grad_y;
};

// A bad-argument case with the GPU's status and the CPU's: the same wherever the CPU has the same
// rule. The CPU takes every window size 1..11 and indexes in 64 bits, so the GPU's refusals of
// windows 1 and 8 and of 2^31 samples are accepted there (the CPU side of the last is not run:
// it would compute on 8 GiB of samples).
struct backward_check {
    const char* what;
    // Edits a fresh set of valid arguments. A case may spoil several at once to show which check
    // comes first.
    std::function<void(backward_args&)> spoil;
    iq_status gpu, cpu;
    // The default lets the rows leave this out; the 2^31-sample row is the one that sets it to
    // false.
    bool run_on_cpu = true;
};

TEST(SsimBackwardGpuAgainstCpu, SameRejectionsWithTheSameStatus) {
    both_libraries lib;
    // One image of 2 planes, 40 by 50. The upstream values need the full image size: the base
    // window 7 has a map of only 2 * 34 * 44 = 2992 positions, but the CPU accepts window 1, whose
    // map has all 4000.
    std::vector<float> img(2 * 40 * 50, 1.0f), other(2 * 40 * 50, 3.0f), upstream_values(2 * 40 * 50, 1.0f);
    // Eleven weights cover every window size that is accepted, while the base call uses the first
    // 7. Their sum does not matter, since this test looks at statuses and at whether outputs were
    // written, not at gradient values.
    const std::vector<float> window = gaussian_window(11, 1.5);
    // Rows with two faults fix the order: width 0 with window 13 must give the shape status. A
    // window of legal size that exceeds the image is also a shape error, not a window error. The
    // size rows target overflow: 2^16 * 2^16 planes would wrap to 0 in 32 bits, and 2^10 * 2^10 *
    // 2^5 * 2^6 is 2^31 samples.
    const std::vector<backward_check> common = {
        {"x null", [](backward_args& a) { a.x = nullptr; }, IQ_ERR_ARGUMENT, IQ_ERR_ARGUMENT},
        {"y null", [](backward_args& a) { a.y = nullptr; }, IQ_ERR_ARGUMENT, IQ_ERR_ARGUMENT},
        {"window null", [](backward_args& a) { a.window = nullptr; }, IQ_ERR_ARGUMENT, IQ_ERR_ARGUMENT},
        {"both outputs null", [](backward_args& a) { a.grad_x = a.grad_y = nullptr; }, IQ_ERR_ARGUMENT, IQ_ERR_ARGUMENT},
        {"null before bad shape", [](backward_args& a) { a.x = nullptr; a.height = 0; }, IQ_ERR_ARGUMENT, IQ_ERR_ARGUMENT},
        {"batch 0", [](backward_args& a) { a.batch = 0; }, IQ_ERR_SHAPE, IQ_ERR_SHAPE},
        {"channels negative", [](backward_args& a) { a.channels = -3; }, IQ_ERR_SHAPE, IQ_ERR_SHAPE},
        {"height 0", [](backward_args& a) { a.height = 0; }, IQ_ERR_SHAPE, IQ_ERR_SHAPE},
        {"width 0", [](backward_args& a) { a.width = 0; }, IQ_ERR_SHAPE, IQ_ERR_SHAPE},
        {"shape before window", [](backward_args& a) { a.width = 0; a.win = 13; }, IQ_ERR_SHAPE, IQ_ERR_SHAPE},
        {"2^32 planes", [](backward_args& a) { a.batch = 1 << 16; a.channels = 1 << 16; }, IQ_ERR_SHAPE, IQ_ERR_SHAPE},
        {"sizes past 64-bit offsets", [](backward_args& a) { a.channels = INT_MAX; a.height = INT_MAX; a.width = INT_MAX; },
         IQ_ERR_SHAPE, IQ_ERR_SHAPE},
        {"2^31 samples", [](backward_args& a) { a.batch = 1 << 10; a.channels = 1 << 10; a.height = 1 << 5; a.width = 1 << 6; },
         IQ_ERR_SHAPE, IQ_OK, false},
        {"window 0", [](backward_args& a) { a.win = 0; }, IQ_ERR_WINDOW, IQ_ERR_WINDOW},
        {"window -2", [](backward_args& a) { a.win = -2; }, IQ_ERR_WINDOW, IQ_ERR_WINDOW},
        {"window 12", [](backward_args& a) { a.win = 12; }, IQ_ERR_WINDOW, IQ_ERR_WINDOW},
        {"window 13", [](backward_args& a) { a.win = 13; }, IQ_ERR_WINDOW, IQ_ERR_WINDOW},
        {"window wider than image", [](backward_args& a) { a.width = 8; a.win = 9; }, IQ_ERR_SHAPE, IQ_ERR_SHAPE},
        {"window taller than image", [](backward_args& a) { a.height = 6; a.win = 7; }, IQ_ERR_SHAPE, IQ_ERR_SHAPE},
        {"window 1", [](backward_args& a) { a.win = 1; }, IQ_ERR_WINDOW, IQ_OK},
        {"even window", [](backward_args& a) { a.win = 8; }, IQ_ERR_WINDOW, IQ_OK},
    };
    for (const bool cs : {false, true}) {
        // Copied for each function, so the rows added below for one do not carry over to the
        // other.
        std::vector<backward_check> all = common;
        if (cs) {
            all.push_back({"grad_ssim null", [](backward_args& a) { a.first = nullptr; }, IQ_ERR_ARGUMENT, IQ_ERR_ARGUMENT});
            all.push_back({"grad_cs null", [](backward_args& a) { a.second = nullptr; }, IQ_ERR_ARGUMENT, IQ_ERR_ARGUMENT});
        } else {
            // One null upstream pointer is legal for this function, so only the loss of both is a
            // rejection.
            all.push_back({"grad_map and grad_scalar null", [](backward_args& a) { a.first = a.second = nullptr; },
                           IQ_ERR_ARGUMENT, IQ_ERR_ARGUMENT});
        }
        for (const backward_check& k : all) {
            SCOPED_TRACE(::testing::Message() << (cs ? "ssim_cs_backward: " : "ssim_backward: ") << k.what);
            for (const bool gpu : {true, false}) {
                if (!gpu && !k.run_on_cpu) continue;
                // New buffers for every call, so the checks below speak about this call alone and
                // not about an earlier accepted one.
                guarded_buffer<float> workspace(4 * img.size()), gx(img.size()), gy(img.size());
                // The base call is valid on both sides: window 7, batch 1, 2 channels, 40 by 50.
                // It is rebuilt each time because spoil changes it in place, and any refusal then
                // comes from the spoiled fields.
                backward_args a{img.data(), other.data(), upstream_values.data(), upstream_values.data(), window.data(), 7,
                                1, 2, 40, 50, gx.data(), gy.data()};
                k.spoil(a);
                iq_status st;
                if (gpu) {
                    st = cs ? lib.gpu_cs_backward(a.x, a.y, a.first, a.second, a.window, a.win, a.batch, a.channels,
                                                  a.height, a.width, SHIFT, C1, C2, workspace.data(), a.grad_x, a.grad_y,
                                                  -1, nullptr)
                            : lib.gpu_backward(a.x, a.y, a.first, a.second, a.window, a.win, a.batch, a.channels, a.height,
                                               a.width, SHIFT, C1, C2, workspace.data(), a.grad_x, a.grad_y, -1, nullptr);
                } else {
                    st = cs ? lib.cpu_cs_backward(a.x, a.y, a.first, a.second, a.window, a.win, a.batch, a.channels,
                                                  a.height, a.width, SHIFT, C1, C2, a.grad_x, a.grad_y)
                            : lib.cpu_backward(a.x, a.y, a.first, a.second, a.window, a.win, a.batch, a.channels,
                                               a.height, a.width, SHIFT, C1, C2, a.grad_x, a.grad_y);
                }
                EXPECT_EQ(st, gpu ? k.gpu : k.cpu) << (gpu ? "GPU" : "CPU");
                // The branch follows the status that came back, not the expected one, so the
                // outputs are judged by what the library reported even when the status itself is
                // wrong. Where the case nulled the output pointers, gx and gy still exist and are
                // simply never handed over.
                if (st != IQ_OK) {
                    EXPECT_TRUE(gx.untouched() && gy.untouched()) << (gpu ? "GPU" : "CPU");
                } else {
                    EXPECT_FALSE(gx.untouched()) << "accepted, so grad_x is written";
                }
            }
        }
    }
}

}  // namespace
