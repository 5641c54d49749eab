// iq_cuda_ssimulacra2_backward (simulated library): against iq_cpu_ssimulacra2_backward of all
// three CPU builds the gradients of both images (and of either alone) agree to float rounding
// over sizes from the smallest accepted to six scales with odd sizes, element types and
// distortions; directional derivatives of the scores follow them; identical inputs give zero;
// results are deterministic and independent of the batch; the checks run in their order with
// nothing written on a rejection.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using namespace iq_test;

// The order matters: the test below pairs these entries by index with its runs array, and asks
// entry 0 which instruction sets the processor has.
const char* const CPU_BUILDS[] = {IQ_CPU_LIBRARY, IQ_CPU_AVX2_LIBRARY, IQ_CPU_AVX512_LIBRARY};

struct pair_images {
    typed_images x, y;
};
// Makes a batch of three-plane images and a distorted copy. The distortion is applied on the 0 to
// 255 scale for each type, and only afterwards are the values for non-U8 types divided by 255. The
// amount therefore means the same for each type, and a value of 51 becomes 0.2.
pair_images make_pair(std::mt19937_64& rng, int dtype, int batch, int height, int width, double amount) {
    std::vector<double> a = random_image(rng, 3 * static_cast<std::size_t>(batch), height, width);
    std::vector<double> b = distort(rng, a, amount);
    if (dtype != IQ_DTYPE_U8) {
        for (double& v : a) v /= 255.0;
        for (double& v : b) v /= 255.0;
    }
    return {encode(dtype, a), encode(dtype, b)};
}

// Holds only the two function pointers, not the library, so the loaded_library it was built from
// must stay in scope as long as this object is used.
struct gpu_backward {
    decltype(&iq_cuda_ssimulacra2_backward) run;
    decltype(&iq_cuda_ssimulacra2_backward_workspace) workspace;
    explicit gpu_backward(const loaded_library& lib)
        : run(lib.symbol<decltype(iq_cuda_ssimulacra2_backward)>("iq_cuda_ssimulacra2_backward")),
          workspace(lib.symbol<decltype(iq_cuda_ssimulacra2_backward_workspace)>(
              "iq_cuda_ssimulacra2_backward_workspace")) {}

    // Gradients of a batch on the (simulated) device; want_x / want_y choose the outputs.
    void measure(const pair_images& p, int batch, int height, int width, const std::vector<double>& grad_scores,
                 bool want_x, bool want_y, std::vector<float>& gx, std::vector<float>& gy) const {
        // Returns its results through references because the ASSERT macros of GoogleTest need a
        // void function. A failed ASSERT leaves only this method; the calling test goes on with
        // whatever the vectors hold.
        std::int64_t doubles = 0;
        ASSERT_EQ(IQ_OK, workspace(batch, height, width, &doubles));
        // A new NaN-filled workspace for each call, so no measurement can build on zeros or on
        // results of an earlier one.
        std::vector<double> ws(static_cast<std::size_t>(doubles), std::nan(""));
        const std::size_t n = 3 * static_cast<std::size_t>(batch) * height * width;
        // An unwanted gradient becomes an empty vector and is passed as null. A wanted one starts
        // at -7, so elements left unwritten stand out in the comparisons of the callers.
        gx.assign(want_x ? n : 0, -7.0f);
        gy.assign(want_y ? n : 0, -7.0f);
        ASSERT_EQ(IQ_OK, run(p.x.data(), p.y.data(), p.x.dtype, batch, height, width, grad_scores.data(), ws.data(),
                             doubles, want_x ? gx.data() : nullptr, want_y ? gy.data() : nullptr, -1, nullptr));
    }
};

// Largest magnitude, 0 for an empty vector. A result of 0 proves that each number in the vector is
// zero, so it also serves as the test for a vanishing gradient.
double largest(const std::vector<float>& v) {
    double m = 0;
    for (float f : v) m = std::fmax(m, std::fabs(f));
    return m;
}

TEST(Ssimulacra2BackwardGpu, GradientsAgreeWithEveryCpuBuild) {
    loaded_library gpu_lib(IQ_CUDA_SIM_LIBRARY);
    const gpu_backward gpu(gpu_lib);
    std::vector<std::unique_ptr<loaded_library>> cpus;
    for (const char* path : CPU_BUILDS) cpus.emplace_back(new loaded_library(path));
    // The baseline build answers for the processor, so no function of an AVX build is called
    // before it is known that it can run.
    const bool runs[] = {true, cpus[0]->symbol<int()>("iq_cpu_has_avx2")() != 0,
                         cpus[0]->symbol<int()>("iq_cpu_has_avx512")() != 0};
    ASSERT_TRUE(runs[1]) << "this processor cannot run the AVX2 build";
    std::mt19937_64 rng(test_seed());
    // Each shape carries its own element type and distortion instead of running all combinations,
    // which keeps the test short while each of the five types occurs at least once.
    struct shape {
        int batch, height, width, dtype;
        double amount;
    } shapes[] = {
        {1, 8, 8, IQ_DTYPE_U8, 0.05},      {2, 9, 13, IQ_DTYPE_F32, 0.02},   {1, 17, 31, IQ_DTYPE_F16, 0.1},
        {1, 33, 24, IQ_DTYPE_BF16, 0.2},   {1, 40, 57, IQ_DTYPE_F64, 0.004}, {1, 115, 121, IQ_DTYPE_U8, 0.03},
    };
    double worst = 0;
    for (const shape& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.batch << " x " << s.height << " x " << s.width << " "
                                          << dtype_name(s.dtype) << " amount " << s.amount);
        const pair_images p = make_pair(rng, s.dtype, s.batch, s.height, s.width, s.amount);
        std::vector<double> grad_scores(static_cast<std::size_t>(s.batch));
        // Different factors within a batch: image 0 gets 1.0 and image 1 gets 0.25, so a factor
        // applied to the wrong image changes the gradients.
        for (int n = 0; n < s.batch; ++n) grad_scores[n] = 1.0 - 0.75 * n;
        std::vector<float> gx, gy, only_x, only_y, unused;
        gpu.measure(p, s.batch, s.height, s.width, grad_scores, true, true, gx, gy);
        // Runs again with one output left out. The results must match the joint run bit for bit,
        // so skipping one gradient may not change how the other is computed.
        gpu.measure(p, s.batch, s.height, s.width, grad_scores, true, false, only_x, unused);
        gpu.measure(p, s.batch, s.height, s.width, grad_scores, false, true, unused, only_y);
        EXPECT_EQ(0, std::memcmp(gx.data(), only_x.data(), gx.size() * sizeof(float))) << "grad_x alone";
        EXPECT_EQ(0, std::memcmp(gy.data(), only_y.data(), gy.size() * sizeof(float))) << "grad_y alone";
        // Two gradients of zeros would agree with each other, so the comparison below counts only
        // if there is something to compare.
        ASSERT_GT(largest(gx), 0.0);
        for (std::size_t b = 0; b < cpus.size(); ++b) {
            if (!runs[b]) continue;  // only the AVX-512 build may be unrunnable here
            SCOPED_TRACE(CPU_BUILDS[b]);
            auto* cpu = cpus[b]->symbol<decltype(iq_cpu_ssimulacra2_backward)>("iq_cpu_ssimulacra2_backward");
            std::vector<float> wx(gx.size()), wy(gy.size());
            ASSERT_EQ(IQ_OK, cpu(p.x.data(), p.y.data(), s.dtype, s.batch, s.height, s.width, grad_scores.data(),
                                 wx.data(), wy.data()));
            // Float rounding of gradients formed alike, the norms' double sums in another order.
            const double tolerance = 1e-5 * std::fmax(largest(wx), largest(wy));
            // One absolute tolerance serves both gradients, taken from the larger of their two
            // peaks: a peak of 0.2 allows 2e-6 at each element, however small that element is.
            for (std::size_t i = 0; i < wx.size(); ++i) {
                EXPECT_NEAR(wx[i], gx[i], tolerance) << "grad_x " << i;
                EXPECT_NEAR(wy[i], gy[i], tolerance) << "grad_y " << i;
                worst = std::fmax(worst, std::fmax(std::fabs(wx[i] - gx[i]), std::fabs(wy[i] - gy[i])));
                // Stops at the first mismatch, since the largest shape has 3 * 115 * 121 = 41745
                // elements per gradient. HasFailure covers the whole test so far, so a failed byte
                // comparison above also ends it here, after one element.
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
    std::printf("worst CPU/GPU SSIMULACRA2 gradient difference %.3g\n", worst);
}

// Checks the gradients against the score function itself, not against another gradient. The images
// are moved a small step along the gradient and back, and the change of the weighted score is
// compared with the change the gradient predicts.
TEST(Ssimulacra2BackwardGpu, DirectionalDerivativesFollowTheScores) {
    loaded_library gpu_lib(IQ_CUDA_SIM_LIBRARY);
    const gpu_backward gpu(gpu_lib);
    auto* score = gpu_lib.symbol<decltype(iq_cuda_ssimulacra2)>("iq_cuda_ssimulacra2");
    auto* score_workspace = gpu_lib.symbol<decltype(iq_cuda_ssimulacra2_workspace)>("iq_cuda_ssimulacra2_workspace");
    std::mt19937_64 rng(test_seed());
    const int batch = 2, height = 27, width = 34;
    const std::size_t n = 3 * static_cast<std::size_t>(batch) * height * width;
    // Used both as grad_scores and as the weights of the score sum, which makes the sum the very
    // function being differentiated. The opposite signs keep the two images distinguishable.
    const std::vector<double> weights = {1.0, -0.5};
    // Only the two wide types are used: steps of at most 3e-3 have to survive the encoding, and
    // coarser types would round part of them away.
    for (const int dtype : {IQ_DTYPE_F32, IQ_DTYPE_F64}) {
        SCOPED_TRACE(dtype_name(dtype));
        // Smooth images, so that few positions sit near the kinks of |a - mu| and of the clamps.
        std::vector<double> a = random_image(rng, 3 * batch, height, width, 0.1, 0.9, 0.02);
        std::vector<double> b = a;
        // A mild contrast change plus a small wave, so b differs from a smoothly. For a = 0.5 the
        // result lies between 0.47 and 0.51. The wave restarts every 97 elements, which does not
        // line up with the row width of 34.
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.9 * a[i] + 0.04 + 0.02 * std::sin(0.7 * static_cast<double>(i % 97));
        // sum_n weights[n] * score_n of the pair (a, b).
        auto weighted = [&](const std::vector<double>& u, const std::vector<double>& v) {
            const typed_images x = encode(dtype, u), y = encode(dtype, v);
            std::int64_t doubles = 0;
            // EXPECT rather than ASSERT, because this lambda returns a value and a fatal assertion
            // can only be used where the function returns void.
            EXPECT_EQ(IQ_OK, score_workspace(batch, height, width, &doubles));
            std::vector<double> ws(static_cast<std::size_t>(doubles)), scores(batch);
            EXPECT_EQ(IQ_OK, score(x.data(), y.data(), dtype, batch, height, width, ws.data(), doubles, scores.data(),
                                   nullptr, -1, nullptr));
            return weights[0] * scores[0] + weights[1] * scores[1];
        };
        std::vector<float> gx, gy;
        // The gradients are taken once at the unmoved pair, the midpoint of both differences
        // below.
        gpu.measure({encode(dtype, a), encode(dtype, b)}, batch, height, width, weights, true, true, gx, gy);
        for (int which = 0; which < 2; ++which) {
            SCOPED_TRACE(which == 0 ? "grad_x" : "grad_y");
            const std::vector<float>& g = which == 0 ? gx : gy;
            // Along the gradient itself (a random direction's shares cancel below what the float
            // scores resolve); central differences over a step of 3e-3 (smaller steps meet the float rounding of the score's terms).
            const double top = largest(g);
            ASSERT_GT(top, 0.0);
            constexpr double STEP = 3e-3;
            // Both pairs start as (a, b), and only the image selected by which is moved, so each
            // pass isolates the gradient of one input.
            std::vector<double> plus[2] = {a, b}, minus[2] = {a, b};
            double along = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // Scaled to the range -1 to 1: the element with the largest gradient moves by the
                // full 3e-3, one with half that gradient by 1.5e-3. The scaling relies on top
                // being greater than zero, asserted above.
                const double d = g[i] / top;
                plus[which][i] += STEP * d;
                minus[which][i] -= STEP * d;
                // The predicted derivative is the dot product of gradient and direction, the sum
                // of g * g / top. No term is negative, so nothing cancels.
                along += g[i] * d;
            }
            // The two score sums lie 2 * STEP = 6e-3 apart along the direction. Taking them on
            // both sides of the midpoint cancels the second-order term of the score.
            const double want = (weighted(plus[0], plus[1]) - weighted(minus[0], minus[1])) / (2 * STEP);
            // The tolerance is 3 percent of the measured derivative, which leaves room for the
            // finite step and for float rounding: a derivative of 0.5 may be off by 0.015.
            EXPECT_NEAR(want, along, 3e-2 * std::fabs(want));
            std::printf("%s %s: derivative %.6g, along the gradient %.6g\n", dtype_name(dtype), which == 0 ? "x" : "y", want, along);
        }
    }
}

TEST(Ssimulacra2BackwardGpu, IdenticalInputsGiveZeroAndResultsAreDeterministic) {
    loaded_library gpu_lib(IQ_CUDA_SIM_LIBRARY);
    const gpu_backward gpu(gpu_lib);
    std::mt19937_64 rng(test_seed());
    const int batch = 3, height = 21, width = 18;
    const pair_images p = make_pair(rng, IQ_DTYPE_F32, batch, height, width, 0.05);
    const std::vector<double> ones(batch, 1.0);
    std::vector<float> gx, gy;
    gpu.measure({p.x, p.x}, batch, height, width, ones, true, true, gx, gy);
    // Exactly zero is required. The buffers start at -7, so an element that was never written
    // would give 7 here.
    EXPECT_EQ(0.0, largest(gx));
    EXPECT_EQ(0.0, largest(gy));

    std::vector<float> ax, ay;
    gpu.measure(p, batch, height, width, ones, true, true, gx, gy);
    // Each call gets its own workspace and output vectors, so equal bytes show that the result
    // depends on the inputs alone.
    gpu.measure(p, batch, height, width, ones, true, true, ax, ay);
    EXPECT_EQ(0, std::memcmp(gx.data(), ax.data(), gx.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(gy.data(), ay.data(), gy.size() * sizeof(float)));
    // Counted in elements: 3 * 21 * 18 = 1134 floats per image. The offsets into the byte vectors
    // below multiply by 4, the size of an F32 element, and must change with the dtype chosen
    // above.
    const std::size_t image = 3 * static_cast<std::size_t>(height) * width;
    for (int n = 0; n < batch; ++n) {
        // Copies the pair to keep its dtype, then replaces the bytes by those of image n. Image 1
        // takes bytes 4536 up to 9072.
        pair_images one = p;
        one.x.bytes.assign(p.x.bytes.begin() + n * image * 4, p.x.bytes.begin() + (n + 1) * image * 4);
        one.y.bytes.assign(p.y.bytes.begin() + n * image * 4, p.y.bytes.begin() + (n + 1) * image * 4);
        gpu.measure(one, 1, height, width, {1.0}, true, true, ax, ay);
        // The image measured alone must match its slice of the batch bit for bit. This works
        // because each image has the score factor 1.0 in both runs.
        EXPECT_EQ(0, std::memcmp(gx.data() + n * image, ax.data(), image * sizeof(float))) << "image " << n;
        EXPECT_EQ(0, std::memcmp(gy.data() + n * image, ay.data(), image * sizeof(float))) << "image " << n;
    }
}

TEST(Ssimulacra2BackwardGpu, ChecksInTheirOrderWriteNothing) {
    loaded_library gpu_lib(IQ_CUDA_SIM_LIBRARY);
    const gpu_backward gpu(gpu_lib);
    std::mt19937_64 rng(test_seed());
    const int height = 12, width = 10;
    const pair_images p = make_pair(rng, IQ_DTYPE_U8, 1, height, width, 0.05);
    std::int64_t doubles = 0;
    ASSERT_EQ(IQ_OK, gpu.workspace(1, height, width, &doubles));
    // The workspace is guarded too, so the test can tell that a rejected call did not even use its
    // scratch memory.
    guarded_buffer<double> ws(static_cast<std::size_t>(doubles));
    const double one = 1.0;
    // Several rows carry more than one error, and the expected status shows which check comes
    // first. The row without outputs also has batch 0 and dtype 9, yet must report the argument
    // error; batch 0 must win over dtype 9; and the short workspace must win over dtype 9 as well.
    // The oversized row describes 3 * 3000 * 8192 * 8192, about 6e11 values, with only a small
    // image behind it, so it has to be refused before any pixel is read.
    struct check {
        const char* what;
        iq_status want;
        const void* x;
        const double* grad_scores;
        bool gx, gy;
        int dtype, batch, height, width;
        std::int64_t doubles;
    } checks[] = {
        {"x null", IQ_ERR_ARGUMENT, nullptr, &one, true, true, 0, 1, height, width, doubles},
        {"grad_scores null", IQ_ERR_ARGUMENT, p.x.data(), nullptr, true, true, 0, 1, height, width, doubles},
        {"no gradient wanted", IQ_ERR_ARGUMENT, p.x.data(), &one, false, false, 9, 0, height, width, doubles},
        {"batch 0", IQ_ERR_SHAPE, p.x.data(), &one, true, false, 9, 0, height, width, doubles},
        {"7 rows", IQ_ERR_SHAPE, p.x.data(), &one, false, true, 9, 1, 7, width, doubles},
        {"too large to index", IQ_ERR_SHAPE, p.x.data(), &one, true, true, 9, 3000, 8192, 8192, doubles},
        {"workspace one short", IQ_ERR_ARGUMENT, p.x.data(), &one, true, true, 9, 1, height, width, doubles - 1},
        {"dtype 5", IQ_ERR_DTYPE, p.x.data(), &one, true, true, 5, 1, height, width, doubles},
    };
    for (const check& c : checks) {
        // 3 * 12 * 10 = 360 elements, new for each row. Both buffers are checked even where the
        // row passes null for one of them.
        guarded_buffer<float> gx(3 * height * width), gy(3 * height * width);
        EXPECT_EQ(c.want, gpu.run(c.x, p.y.data(), c.dtype, c.batch, c.height, c.width, c.grad_scores, ws.data(),
                                  c.doubles, c.gx ? gx.data() : nullptr, c.gy ? gy.data() : nullptr, -1, nullptr))
            << c.what;
        EXPECT_TRUE(gx.untouched() && gy.untouched() && ws.untouched()) << c.what;
    }
    // Starts at a value that is no valid size, so the last check can tell that a refused query
    // leaves its output as it was.
    std::int64_t unchanged = -3;
    EXPECT_EQ(IQ_ERR_ARGUMENT, gpu.workspace(1, height, width, nullptr));
    EXPECT_EQ(IQ_ERR_SHAPE, gpu.workspace(1, 7, 8, &unchanged));
    EXPECT_EQ(-3, unchanged);
}

}  // namespace
