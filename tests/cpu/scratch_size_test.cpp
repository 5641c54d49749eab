// Scratch of a call stays a small part of its inputs however the samples are cut into images:
// a batch of millions of tiny images holds no per-image or per-tile list.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counted_allocations.h"
#include "iq.h"

namespace {

// 2^22 8-bit samples per input.
constexpr std::int64_t SAMPLES = std::int64_t{1} << 22;

// One call under measure. Every entry shares this signature, so a single loop can run them all; an
// entry leaves unnamed the pointers it does not need, such as the second output of a call that
// writes only one.
struct scratch_case {
    std::string name;
    std::function<iq_status(const std::uint8_t*, const std::uint8_t*, double*, double*)> call;
};

TEST(ScratchSize, ManyTinyImagesHoldAFewPercentOfTheirInputs) {
    // Inputs, outputs and gradients are all allocated here, ahead of the first start_peak_measure,
    // so that the measured peak is about what the library call allocates and not about the
    // caller's buffers.
    const std::vector<std::uint8_t> x(SAMPLES, 7), y(SAMPLES, 9);
    // Sized for the largest output: the per-image pixel case has 2^22 images and writes one double
    // for each.
    std::vector<double> a(SAMPLES), b(SAMPLES);
    std::vector<float> grad_x(SAMPLES), grad_y(SAMPLES);
    const std::vector<float> fx(SAMPLES, 7.0f), fy(SAMPLES, 9.0f), grad_ssim(SAMPLES, 0.5f);
    // A one-tap window for the planes with a side of 1 or 2, where three taps would not fit.
    const float one[] = {1.0f};
    const float three[] = {0.25f, 0.5f, 0.25f};
    // 2^22 fits in an int. The shapes below are cut from it so that images x channels x height x
    // width stays 2^22, for example 2^18 x 1 x 4 x 4; a new case must keep that product, or it
    // reads past x and y.
    const int planes = static_cast<int>(SAMPLES);
    // The lambdas capture the locals above by reference, so the table must not outlive this test
    // body.
    const scratch_case cases[] = {
        {"pixel, 2^22 images of one element, batch mean",
         [&](auto* p, auto* q, double* o, double*) { return iq_cpu_pixel_reduce(p, q, IQ_DTYPE_U8, SAMPLES, 1, 0, 0, IQ_NO_DB, 0, o); }},
        {"pixel, 2^22 images of one element, per image",
         [&](auto* p, auto* q, double* o, double*) { return iq_cpu_pixel_reduce(p, q, IQ_DTYPE_U8, SAMPLES, 1, 2, 0.1, 48.0, 1, o); }},
        {"pixel, 2^12 images of 2^10 elements",
         [&](auto* p, auto* q, double* o, double*) { return iq_cpu_pixel_reduce(p, q, IQ_DTYPE_U8, 4096, 1024, 0, 0, IQ_NO_DB, 1, o); }},
        {"ssim, 2^22 planes of 1 x 1",
         [&](auto* p, auto* q, double* o, double*) { return iq_cpu_ssim(p, q, IQ_DTYPE_U8, planes, 1, 1, 1, one, 1, 0, 6.5, 58.5, nullptr, o); }},
        {"ssim_cs, 2^20 images of 4 planes of 1 x 1",
         [&](auto* p, auto* q, double* o, double* o2) { return iq_cpu_ssim_cs(p, q, IQ_DTYPE_U8, planes / 4, 4, 1, 1, one, 1, 0, 6.5, 58.5, o, o2); }},
        {"ssim, 2^18 planes of 4 x 4, window 3",
         [&](auto* p, auto* q, double* o, double*) { return iq_cpu_ssim(p, q, IQ_DTYPE_U8, planes / 16, 1, 4, 4, three, 3, 0, 6.5, 58.5, nullptr, o); }},
        {"ssim, 4 planes of 2^20 x 1 (tiles in rounds)",
         [&](auto* p, auto* q, double* o, double*) { return iq_cpu_ssim(p, q, IQ_DTYPE_U8, 4, 1, planes / 4, 1, one, 1, 0, 6.5, 58.5, nullptr, o); }},
        {"ssim_cs, 1 image of 2^18 channels of 4 x 4",
         [&](auto* p, auto* q, double* o, double* o2) { return iq_cpu_ssim_cs(p, q, IQ_DTYPE_U8, 1, planes / 16, 4, 4, three, 3, 0, 6.5, 58.5, o, o2); }},
        {"gmsd, 2^18 images of 4 x 4",
         [&](auto* p, auto* q, double* o, double* o2) { return iq_cpu_gmsd(p, q, IQ_DTYPE_U8, planes / 16, 1, 4, 4, 170, 0, 0, o, o2); }},
        {"gmsd, 1 image of 2^18 channels of 4 x 4 (tiles in rounds)",
         [&](auto* p, auto* q, double* o, double* o2) { return iq_cpu_gmsd(p, q, IQ_DTYPE_U8, 1, planes / 16, 4, 4, 170, 0, 0, o, o2); }},
        {"ms_ssim, 256 planes of 128 x 128 (the pyramid of a group of planes at a time)",
         [&](auto* p, auto* q, double* o, double*) {
             // Halving 128 four times for the five weights leaves 8, still wider than the
             // three-tap window.
             const double weights[] = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};
             return iq_cpu_ms_ssim(p, q, IQ_DTYPE_U8, 256, 1, 128, 128, three, 3, 127.5, 6.5, 58.5, weights, 5, o);
         }},
        {"ssim gradient, 2^20 planes of 2 x 2 (float inputs, twice the bytes counted below)",
         [&](auto*, auto*, double*, double*) {
             // Reads the float arrays in place of the 8-bit arguments, yet is held to the same
             // limit as the 8-bit cases.
             return iq_cpu_ssim_cs_backward(fx.data(), fy.data(), grad_ssim.data(), grad_ssim.data(), one, 1, planes / 4, 1,
                                            2, 2, 0, 6.5, 58.5, grad_x.data(), grad_y.data());
         }},
    };
    const std::size_t input_bytes = 2 * static_cast<std::size_t>(SAMPLES);
    // An eighth of the inputs, and per thread the tile scratch (below 96 KiB whatever the batch).
    const std::size_t per_thread = std::size_t{96} << 10;
    // The fixed part is 8 MiB / 8 = 1 MiB; with 8 threads the limit is 1 MiB + 768 KiB. A list of
    // one byte per image would take 4 MiB for 2^22 images and fail there.
    const std::size_t allowed = input_bytes / 8 + per_thread * static_cast<std::size_t>(iq_cpu_num_threads());
    for (const scratch_case& c : cases) {
        // Restarted for each case, so that a large peak in one is not charged to the next.
        iq_test::start_peak_measure();
        // The status matters to the bound too: a call that returned early with an error could pass
        // it without doing the work.
        EXPECT_EQ(IQ_OK, c.call(x.data(), y.data(), a.data(), b.data())) << c.name;
        EXPECT_LE(iq_test::peak_bytes(), allowed) << c.name << ": " << iq_test::peak_bytes() << " bytes of scratch for "
                                                  << input_bytes << " bytes of input";
    }
}

// The MS-SSIM gradient's scratch is that of a group of planes (at most 2^20 samples, about 5 bytes
// each), not of the batch: 2^22 float samples per input in 256 planes of 128 x 128.
TEST(ScratchSize, MsSsimGradientHoldsAGroupNotTheBatch) {
    const std::vector<float> x(SAMPLES, 7.0f), y(SAMPLES, 9.0f);
    std::vector<float> grad_x(SAMPLES), grad_y(SAMPLES);
    const float three[] = {0.25f, 0.5f, 0.25f};
    const double weights[] = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};
    const std::vector<double> grad(256, 1.0);
    // The result is dropped on purpose. Asking once before the measure starts keeps anything the
    // first request may allocate out of the peak.
    iq_cpu_num_threads();
    iq_test::start_peak_measure();
    EXPECT_EQ(IQ_OK, iq_cpu_ms_ssim_backward(x.data(), y.data(), 256, 1, 128, 128, three, 3, 127.5, 6.5, 58.5, weights,
                                             5, grad.data(), grad_x.data(), grad_y.data()));
    // Float samples here, so 2 x 4 x 2^22 bytes = 32 MiB.
    const std::size_t input_bytes = 2 * sizeof(float) * static_cast<std::size_t>(SAMPLES);
    const std::size_t per_thread = std::size_t{96} << 10;
    // The fixed part is 4 MiB. Even one float kept per sample of the whole batch would need 16
    // MiB.
    EXPECT_LE(iq_test::peak_bytes(), input_bytes / 8 + per_thread * static_cast<std::size_t>(iq_cpu_num_threads()))
        << iq_test::peak_bytes() << " bytes of scratch for " << input_bytes << " bytes of input";
}

}  // namespace
