// The GPU SSIM exports (simulated library) against the CPU library on the same inputs: two float32
// pipelines with different operation orders must agree to float rounding, per position and per
// plane, for every element type.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using namespace iq_test;

using cpu_ssim_fn = decltype(iq_cpu_ssim);
using cpu_ssim_cs_fn = decltype(iq_cpu_ssim_cs);
using gpu_ssim_fn = decltype(iq_cuda_ssim);
using gpu_ssim_cs_fn = decltype(iq_cuda_ssim_cs);
using gpu_workspace_fn = decltype(iq_cuda_ssim_workspace);

// Compares in two steps. The SSIM-with-CS exports are checked per plane, then the plain SSIM
// exports per map position and per image. Sizes, window and constants are the same in both steps,
// so a failure in only one of them points at what that export does differently.
TEST(SsimGpuAgainstCpu, PlaneMeansAndMapsAgree) {
    loaded_library cpu(IQ_CPU_LIBRARY), gpu(IQ_CUDA_SIM_LIBRARY);
    auto* cpu_ssim = cpu.symbol<cpu_ssim_fn>("iq_cpu_ssim");
    auto* cpu_ssim_cs = cpu.symbol<cpu_ssim_cs_fn>("iq_cpu_ssim_cs");
    auto* gpu_ssim = gpu.symbol<gpu_ssim_fn>("iq_cuda_ssim");
    auto* gpu_ssim_cs = gpu.symbol<gpu_ssim_cs_fn>("iq_cuda_ssim_cs");
    auto* gpu_workspace = gpu.symbol<gpu_workspace_fn>("iq_cuda_ssim_workspace");

    const std::uint64_t seed = test_seed();
    // The constants belong to a value range of 255: 6.5025 is 2.55 squared and 58.5225 is 7.65
    // squared.
    const double shift = 128.0, c1 = 6.5025, c2 = 58.5225;
    const int batch = 2, channels = 2, planes = batch * channels;
    // Plane and image means of the two agree to a few times what they differ by (worst 9.4e-8
    // over IQ_TEST_SEED 1..20 and the default): a mean over a wrong count, or with a position lost
    // or counted twice, differs by more.
    constexpr double MEAN_TOLERANCE = 2.5e-7;
    double worst_mean = 0, worst_map = 0, worst_image = 0;
    for (int dtype = IQ_DTYPE_U8; dtype <= IQ_DTYPE_F64; ++dtype) {
        for (const int win : {3, 7, 11}) {
            // Sizes grow with the window so that the map does not: height - win + 1 is 67 and
            // width - win + 1 is 35 for each window, for example 69 - 3 + 1 = 67. Each plane mean
            // is therefore taken over 2345 positions.
            const int height = win + 66, width = win + 34;
            const int oh = height - win + 1, ow = width - win + 1;
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << dtype_name(dtype) << ", win " << win);
            // Seeded again from the window size alone, so for a given window each element type
            // encodes the same source images, and differences between types come from the
            // encoding.
            std::mt19937_64 rng(seed + win);
            const std::vector<double> a = random_image(rng, planes, height, width);
            const typed_images x = encode(dtype, a), y = encode(dtype, distort(rng, a, 0.08));
            const std::vector<float> window = gaussian_window(win, 1.5);

            std::vector<double> cpu_s(planes), cpu_c(planes), gpu_s(planes), gpu_c(planes);
            const iq_status cs_status = cpu_ssim_cs(x.data(), y.data(), dtype, batch, channels, height, width,
                                                    window.data(), win, shift, c1, c2, cpu_s.data(), cpu_c.data());
            ASSERT_EQ(cs_status, IQ_OK);
            int blocks = 0;
            ASSERT_EQ(gpu_workspace(height, width, win, &blocks), IQ_OK);
            // Each plane needs its own run of blocks entries in both scratch arrays, hence planes
            // * blocks. The query depends only on the image and window size, so it knows nothing
            // of the number of planes.
            std::vector<double> p1(planes * blocks), p2(planes * blocks);
            ASSERT_EQ(gpu_ssim_cs(x.data(), y.data(), dtype, batch, channels, height, width, window.data(), win, shift,
                                  c1, c2, p1.data(), p2.data(), blocks, gpu_s.data(), gpu_c.data(), -1, nullptr),
                      IQ_OK);
                        for (int p = 0; p < planes; ++p) {
                // The worst value is collected before the expectations and covers both SSIM and
                // CS, so the summary printed at the end also includes planes that fail.
                worst_mean = std::fmax(worst_mean, std::fmax(std::fabs(gpu_s[p] - cpu_s[p]), std::fabs(gpu_c[p] - cpu_c[p])));
                EXPECT_NEAR(gpu_s[p], cpu_s[p], MEAN_TOLERANCE) << "plane " << p;
                EXPECT_NEAR(gpu_c[p], cpu_c[p], MEAN_TOLERANCE) << "plane " << p;
            }

            // The cast comes first so that the product is formed in size_t rather than int. Here
            // it is 4 * 67 * 35 = 9380 positions.
            std::vector<float> cpu_map(static_cast<std::size_t>(planes) * oh * ow), gpu_map(cpu_map.size());
            std::vector<double> per_plane(planes), per_image(batch), mean(1);
            ASSERT_EQ(cpu_ssim(x.data(), y.data(), dtype, batch, channels, height, width, window.data(), win, shift, c1,
                               c2, cpu_map.data(), per_plane.data()),
                      IQ_OK);
            // p1 serves as scratch again with the contents of the previous call. This export
            // reports means per image, whereas the CPU one reports them per plane.
            ASSERT_EQ(gpu_ssim(x.data(), y.data(), dtype, batch, channels, height, width, window.data(), win, shift, c1,
                               c2, gpu_map.data(), p1.data(), blocks, per_image.data(), mean.data(), -1, nullptr),
                      IQ_OK);
            double worst = 0;
            for (std::size_t i = 0; i < cpu_map.size(); ++i) worst = std::fmax(worst, std::fabs(cpu_map[i] - gpu_map[i]));
            // The bound for one position is 800 times wider than the one for means, because
            // rounding errors of single positions largely average out over a plane.
            EXPECT_LE(worst, 2e-4);
            worst_map = std::fmax(worst_map, worst);
            for (int n = 0; n < batch; ++n) {
                // Brings the CPU plane means to the GPU's per-image form. The factor 2 and the
                // divisor are the channel count written out, so they must change with channels.
                // Image 1 averages planes 2 and 3.
                const double cpu_image = (per_plane[2 * n] + per_plane[2 * n + 1]) / 2;
                worst_image = std::fmax(worst_image, std::fabs(per_image[n] - cpu_image));
                EXPECT_NEAR(per_image[n], cpu_image, MEAN_TOLERANCE) << "image " << n;
            }
        }
    }
    std::printf("GPU against CPU: worst map difference %.3g, worst plane-mean difference %.3g, worst image-mean "
                "difference %.3g\n", worst_map, worst_mean, worst_image);
}

}  // namespace
