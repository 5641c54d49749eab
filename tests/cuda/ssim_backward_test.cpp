// GPU SSIM backward (iq_cuda_ssim_backward, iq_cuda_ssim_cs_backward) on the execution layer:
// gradients against central finite differences of a double-precision SSIM, for symmetric and
// asymmetric windows of every size, the three kinds of upstream gradient, and the argument checks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sim_test_support.h"
#include "sim_control.h"
#include "ssim_gpu_support.h"
#include "ssim_reference.h"
#include "test_support.h"

namespace {

using namespace iq_test;

// Images over 64 x 32 (so the scatter's image tiles and, for every window, the fused kernel's
// output tiles are crossed), two planes so that per-plane weights differ.
ssim_case crossing_case(int win) { return {1, 2, win + 66, win + 34, win}; }

struct float_pair {
    std::vector<float> x, y;
};

float_pair make_images(std::uint64_t seed, const ssim_case& c, double distortion = 0.08) {
    std::mt19937_64 rng(seed);
    const ssim_shape_ref s = c.shape();
    const std::vector<double> a = random_image(rng, s.planes, c.height, c.width);
    return {to_floats(a), to_floats(distort(rng, a, distortion))};
}

// The upstream gradient of each kind, and its weights per position as the loss sees them.
struct upstream_case {
    upstream g;
    std::vector<double> gs, gc;
};

upstream_case make_upstream(upstream_kind kind, const ssim_case& c, std::uint64_t seed) {
    const ssim_shape_ref s = c.shape();
    const std::size_t n = s.positions(), per_plane = s.out_plane_size();
    upstream_case u{{kind, {}, 0.0f, {}, {}}, std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    switch (kind) {
        case upstream_kind::map:
            u.g.grad_map.resize(n);
            for (std::size_t i = 0; i < n; ++i) u.gs[i] = u.g.grad_map[i] = uni(rng);
            break;
        case upstream_kind::scalar:
            u.g.grad_scalar = 0.8f;
            for (double& v : u.gs) v = 0.8f / static_cast<double>(n);
            break;
        case upstream_kind::planes:
            for (int p = 0; p < s.planes; ++p) {
                u.g.grad_ssim.push_back(uni(rng));
                u.g.grad_cs.push_back(uni(rng));
                for (std::size_t i = 0; i < per_plane; ++i) {
                    u.gs[p * per_plane + i] = u.g.grad_ssim[p] / static_cast<double>(per_plane);
                    u.gc[p * per_plane + i] = u.g.grad_cs[p] / static_cast<double>(per_plane);
                }
            }
            break;
    }
    return u;
}

const char* kind_name(upstream_kind k) {
    return k == upstream_kind::map ? "grad_map" : k == upstream_kind::scalar ? "grad_scalar" : "per-plane";
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Largest |a - b| relative to the largest |b|.
double relative_error(const std::vector<float>& a, const std::vector<double>& b) {
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    return worst / scale;
}

// Each test starts and ends on the default simulated machine, device 0, natural thread order.
class GpuSsimBackward : public iq_test::SimTest {};

// Float error of the gradient. The maps are products of a few correctly rounded terms (~1e-6
// relative); the scatter then adds 2 x' dvar, y' dcov and dmean_x, where dmean_x carries
// -2 mu_x' dvar - mu_y' dcov: terms of size |x'| ~ 128 times the map values cancel down to the
// gradient, which costs up to two decimal digits: ~1e-4 in the worst case, 4e-6 seen. Finite
// differences of the double loss with a step of 1e-2 (samples 0..255) are exact to far below that.
constexpr double GRAD_TOL = 5e-5;
constexpr double FD_STEP = 1e-2;

TEST_F(GpuSsimBackward, GradientsMatchFiniteDifferences) {
    const std::uint64_t seed = test_seed();
    double worst = 0;
    for (const int win : WINDOWS) {
        const ssim_case c = crossing_case(win);
        const float_pair im = make_images(seed + win, c);
        const std::vector<double> xd = to_doubles(im.x), yd = to_doubles(im.y);
        for (const bool asymmetric : {false, true}) {
            const std::vector<float> window = asymmetric ? ramp_window(win) : gaussian_window(win, 1.5);
            const ssim_params q(window, SHIFT, C1, C2);
            for (const upstream_kind kind : {upstream_kind::scalar, upstream_kind::map, upstream_kind::planes}) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name() << ", "
                                                  << (asymmetric ? "ramp" : "gaussian") << " window, " << kind_name(kind));
                const upstream_case u = make_upstream(kind, c, seed + 31 * win);
                const backward_outputs out = run_backward(c, im.x, im.y, u.g, window, SHIFT, C1, C2, true, true);
                ASSERT_EQ(out.status, IQ_OK);
                const std::vector<double> fx = finite_difference_gradient(xd, yd, c.shape(), q, u.gs, u.gc, false, FD_STEP);
                const std::vector<double> fy = finite_difference_gradient(xd, yd, c.shape(), q, u.gs, u.gc, true, FD_STEP);
                const double ex = relative_error(out.grad_x, fx), ey = relative_error(out.grad_y, fy);
                worst = std::max({worst, ex, ey});
                EXPECT_LE(ex, GRAD_TOL) << "grad_x";
                EXPECT_LE(ey, GRAD_TOL) << "grad_y";
            }
        }
    }
    RecordProperty("worst_relative_error", std::to_string(worst));
    std::printf("worst gradient error relative to the largest gradient: %.3g\n", worst);
}

// One row (H = WIN) or one column (W = WIN) of positions, and one position (both): every pixel
// is reached by few positions, corner pixels by one.
TEST_F(GpuSsimBackward, EdgeShapesMatchFiniteDifferences) {
    const std::uint64_t seed = test_seed();
    for (const int win : WINDOWS) {
        for (const ssim_case& c : {ssim_case{1, 2, win, win + 37, win}, ssim_case{2, 1, win + 70, win, win},
                                   ssim_case{1, 1, win, win, win}}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
            const float_pair im = make_images(seed + win, c);
            const std::vector<float> window = ramp_window(win);
            const upstream_case u = make_upstream(upstream_kind::map, c, seed);
            const backward_outputs out = run_backward(c, im.x, im.y, u.g, window, SHIFT, C1, C2, true, true);
            ASSERT_EQ(out.status, IQ_OK);
            const ssim_params q(window, SHIFT, C1, C2);
            const std::vector<double> xd = to_doubles(im.x), yd = to_doubles(im.y);
            EXPECT_LE(relative_error(out.grad_x, finite_difference_gradient(xd, yd, c.shape(), q, u.gs, u.gc, false, FD_STEP)),
                      GRAD_TOL);
            EXPECT_LE(relative_error(out.grad_y, finite_difference_gradient(xd, yd, c.shape(), q, u.gs, u.gc, true, FD_STEP)),
                      GRAD_TOL);
        }
    }
}

// Every SSIM value is at its maximum where x = y, whatever the upstream weights.
TEST_F(GpuSsimBackward, IdenticalInputsGiveZeroGradX) {
    const std::uint64_t seed = test_seed();
    for (const int win : {3, 11}) {
        const ssim_case c = crossing_case(win);
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
        const float_pair im = make_images(seed, c);
        const std::vector<float> window = gaussian_window(win, 1.5);
        const upstream_case u = make_upstream(upstream_kind::map, c, seed + 1);
        const backward_outputs same = run_backward(c, im.x, im.x, u.g, window, SHIFT, C1, C2, true, false);
        const backward_outputs apart = run_backward(c, im.x, im.y, u.g, window, SHIFT, C1, C2, true, false);
        ASSERT_EQ(same.status, IQ_OK);
        double largest = 0, residue = 0;
        for (std::size_t i = 0; i < im.x.size(); ++i) {
            largest = std::max(largest, static_cast<double>(std::fabs(apart.grad_x[i])));
            residue = std::max(residue, static_cast<double>(std::fabs(same.grad_x[i])));
        }
        // What is left is the rounding of terms that cancel exactly (see GRAD_TOL).
        EXPECT_LE(residue, 1e-5 * largest);
    }
}

// The scalar upstream gradient is the per-position map filled with g times the float reciprocal
// of the number of positions in the batch: the two paths give the same bits.
TEST_F(GpuSsimBackward, ScalarPathEqualsFilledGradMap) {
    const std::uint64_t seed = test_seed();
    for (const int win : {5, 9}) {
        const ssim_case c{2, 2, win + 66, win + 34, win};
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
        const float_pair im = make_images(seed + win, c);
        const std::vector<float> window = gaussian_window(win, 1.5);
        const std::size_t n = c.shape().positions();
        upstream scalar{upstream_kind::scalar, {}, 0.8f, {}, {}};
        upstream filled{upstream_kind::map, std::vector<float>(n, 0.8f * (1.0f / static_cast<float>(n))), 0.0f, {}, {}};
        const backward_outputs a = run_backward(c, im.x, im.y, scalar, window, SHIFT, C1, C2, true, true);
        const backward_outputs b = run_backward(c, im.x, im.y, filled, window, SHIFT, C1, C2, true, true);
        ASSERT_EQ(a.status, IQ_OK);
        EXPECT_TRUE(same_bits(a.grad_x, b.grad_x));
        EXPECT_TRUE(same_bits(a.grad_y, b.grad_y));
    }
}

// With grad_map given, grad_scalar is ignored; with grad_cs all 0 only the SSIM means matter.
TEST_F(GpuSsimBackward, GradMapWinsOverGradScalar) {
    const ssim_case c = crossing_case(7);
    const float_pair im = make_images(test_seed(), c);
    const std::vector<float> window = gaussian_window(7, 1.5);
    upstream_case u = make_upstream(upstream_kind::map, c, 5);
    const backward_outputs a = run_backward(c, im.x, im.y, u.g, window, SHIFT, C1, C2, true, true);
    std::vector<float> gx(im.x.size()), gy(im.x.size()), ws(4 * c.shape().positions());
    const float scalar = 123.0f;
    ASSERT_EQ(iq_cuda_ssim_backward(im.x.data(), im.y.data(), u.g.grad_map.data(), &scalar, window.data(), 7, c.batch,
                                    c.channels, c.height, c.width, SHIFT, C1, C2, ws.data(), gx.data(), gy.data(), -1,
                                    nullptr),
              IQ_OK);
    drain_stream();
    EXPECT_TRUE(same_bits(a.grad_x, gx));
    EXPECT_TRUE(same_bits(a.grad_y, gy));
}

// Only what is asked for is written: without grad_y three maps of workspace suffice and grad_y
// is never touched; without grad_x only grad_y is written. Each requested output has the same
// bits as when both are requested.
TEST_F(GpuSsimBackward, OptionalOutputs) {
    const std::uint64_t seed = test_seed();
    for (const int win : {3, 7, 11}) {
        const ssim_case c = crossing_case(win);
        const float_pair im = make_images(seed + win, c);
        const std::vector<float> window = ramp_window(win);
        for (const upstream_kind kind : {upstream_kind::map, upstream_kind::planes}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name() << ", " << kind_name(kind));
            const upstream_case u = make_upstream(kind, c, seed);
            const backward_outputs both = run_backward(c, im.x, im.y, u.g, window, SHIFT, C1, C2, true, true);
            const backward_outputs only_x = run_backward(c, im.x, im.y, u.g, window, SHIFT, C1, C2, true, false);
            const backward_outputs only_y = run_backward(c, im.x, im.y, u.g, window, SHIFT, C1, C2, false, true);
            ASSERT_EQ(both.status, IQ_OK);
            ASSERT_EQ(only_x.status, IQ_OK);
            ASSERT_EQ(only_y.status, IQ_OK);
            EXPECT_TRUE(same_bits(only_x.grad_x, both.grad_x));
            EXPECT_TRUE(same_bits(only_y.grad_y, both.grad_y));
            // Every element of a requested output is overwritten (the sentinel never survives).
            EXPECT_EQ(std::count(both.grad_x.begin(), both.grad_x.end(), guarded_buffer<float>::sentinel()), 0);
            EXPECT_EQ(std::count(both.grad_y.begin(), both.grad_y.end(), guarded_buffer<float>::sentinel()), 0);
        }
    }
}

// No reductions and one writer per element: any thread order and any number of host threads
// give the same bits.
TEST_F(GpuSsimBackward, BitIdenticalAcrossRunsAndThreadOrders) {
    const std::uint64_t seed = test_seed();
    for (const int win : {5, 11}) {
        const ssim_case c{2, 1, win + 70, win + 40, win};
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
        const float_pair im = make_images(seed + win, c);
        const std::vector<float> window = ramp_window(win);
        // Both gradient modes of the fused kernel: per-pixel upstream, and per-plane SSIM and CS.
        for (const upstream_kind kind : {upstream_kind::map, upstream_kind::planes}) {
            SCOPED_TRACE(kind_name(kind));
            iq::sim::set_thread_order(iq::sim::order::natural);
            const upstream_case u = make_upstream(kind, c, seed);
            const backward_outputs base = run_backward(c, im.x, im.y, u.g, window, SHIFT, C1, C2, true, true);
            // Eight orders per mode, alternately on one and two host threads. (In the
            // interleaving build the threads also switch at memory accesses.)
            for (std::uint64_t order_seed = 1; order_seed <= 8; ++order_seed) {
                iq::sim::set_thread_order(iq::sim::order::shuffled, order_seed);
                iq::sim::set_host_threads(1 + static_cast<int>(order_seed % 2));
                const backward_outputs again = run_backward(c, im.x, im.y, u.g, window, SHIFT, C1, C2, true, true);
                EXPECT_TRUE(same_bits(again.grad_x, base.grad_x)) << "order seed " << order_seed;
                EXPECT_TRUE(same_bits(again.grad_y, base.grad_y)) << "order seed " << order_seed;
            }
        }
    }
}

// Arguments of one backward call that a check-order case can spoil.
struct backward_args {
    const float* x;
    const float* y;
    const float* first;   // grad_map or grad_ssim
    const float* second;  // grad_scalar or grad_cs
    const float* window;
    int win, batch, channels, height, width;
    float* workspace;
    float* grad_x;
    float* grad_y;
    int device = 1;
};

struct backward_check {
    const char* what;
    std::function<void(backward_args&)> spoil;
    iq_status expected;
    bool selects_device;
};

TEST_F(GpuSsimBackward, RejectionsFollowTheCheckOrder) {
    std::vector<float> img(2 * 40 * 50, 1.0f), upstream_values(2 * 40 * 50, 1.0f);
    const std::vector<float> window = gaussian_window(11, 1.5);
    const std::vector<backward_check> common = {
        {"x null", [](backward_args& a) { a.x = nullptr; }, IQ_ERR_ARGUMENT, false},
        {"y null", [](backward_args& a) { a.y = nullptr; }, IQ_ERR_ARGUMENT, false},
        {"window null", [](backward_args& a) { a.window = nullptr; }, IQ_ERR_ARGUMENT, false},
        {"workspace null", [](backward_args& a) { a.workspace = nullptr; }, IQ_ERR_ARGUMENT, false},
        {"both outputs null", [](backward_args& a) { a.grad_x = a.grad_y = nullptr; }, IQ_ERR_ARGUMENT, false},
        {"null before bad shape", [](backward_args& a) { a.x = nullptr; a.height = 0; }, IQ_ERR_ARGUMENT, false},
        {"batch 0", [](backward_args& a) { a.batch = 0; }, IQ_ERR_SHAPE, false},
        {"channels negative", [](backward_args& a) { a.channels = -3; }, IQ_ERR_SHAPE, false},
        {"height 0", [](backward_args& a) { a.height = 0; }, IQ_ERR_SHAPE, false},
        {"width 0", [](backward_args& a) { a.width = 0; }, IQ_ERR_SHAPE, false},
        {"2^31 elements", [](backward_args& a) { a.batch = 1 << 10; a.channels = 1 << 10; a.height = 1 << 5; a.width = 1 << 6; },
         IQ_ERR_SHAPE, false},
        {"window 1", [](backward_args& a) { a.win = 1; }, IQ_ERR_WINDOW, false},
        {"window 13", [](backward_args& a) { a.win = 13; }, IQ_ERR_WINDOW, false},
        {"window wider than image", [](backward_args& a) { a.width = 8; a.win = 9; }, IQ_ERR_SHAPE, false},
        {"even window", [](backward_args& a) { a.win = 8; }, IQ_ERR_WINDOW, true},
        // Just below 2^31 elements the shape passes and the even window is refused after selection.
        {"2^31 - 2^15 elements, even window", [](backward_args& a) { a.batch = 1; a.channels = 1; a.height = 1 << 15;
                                                                      a.width = 65535; a.win = 10; },
         IQ_ERR_WINDOW, true},
    };
    for (const bool cs : {false, true}) {
        std::vector<backward_check> all = common;
        if (cs) {
            all.push_back({"grad_ssim null", [](backward_args& a) { a.first = nullptr; }, IQ_ERR_ARGUMENT, false});
            all.push_back({"grad_cs null", [](backward_args& a) { a.second = nullptr; }, IQ_ERR_ARGUMENT, false});
        } else {
            all.push_back({"grad_map and grad_scalar null", [](backward_args& a) { a.first = a.second = nullptr; },
                           IQ_ERR_ARGUMENT, false});
        }
        for (const backward_check& k : all) {
            SCOPED_TRACE(::testing::Message() << (cs ? "iq_cuda_ssim_cs_backward: " : "iq_cuda_ssim_backward: ") << k.what);
            guarded_buffer<float> workspace(4 * 2 * 40 * 50), gx(img.size()), gy(img.size());
            backward_args a{img.data(), img.data(), upstream_values.data(), upstream_values.data(), window.data(), 7,
                            1, 2, 40, 50, workspace.data(), gx.data(), gy.data()};
            k.spoil(a);
            ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
            iq::sim::reset_call_counts();
            const iq_status st =
                cs ? iq_cuda_ssim_cs_backward(a.x, a.y, a.first, a.second, a.window, a.win, a.batch, a.channels, a.height,
                                              a.width, SHIFT, C1, C2, a.workspace, a.grad_x, a.grad_y, a.device, nullptr)
                   : iq_cuda_ssim_backward(a.x, a.y, a.first, a.second, a.window, a.win, a.batch, a.channels, a.height,
                                           a.width, SHIFT, C1, C2, a.workspace, a.grad_x, a.grad_y, a.device, nullptr);
            drain_stream();
            EXPECT_EQ(st, k.expected);
            EXPECT_TRUE(workspace.untouched() && gx.untouched() && gy.untouched());
            EXPECT_EQ(iq::sim::call_count(iq::sim::call::launch), 0);
            EXPECT_EQ(iq::sim::call_count(iq::sim::call::set_device), k.selects_device ? 2 : 0);
            int current = -1;
            ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
            EXPECT_EQ(current, 0);
        }
    }
}

// A refused gradient-mode launch is reported and the scatter is not launched.
TEST_F(GpuSsimBackward, ReportsLaunchFailures) {
    const ssim_case c{1, 1, 20, 20, 3};
    const float_pair im = make_images(test_seed(), c);
    const std::vector<float> window = gaussian_window(3, 1.0);
    const float g = 1.0f;
    std::vector<float> ws(3 * 18 * 18);
    guarded_buffer<float> gx(im.x.size());
    iq::sim::reset_call_counts();
    iq::sim::fail_next(iq::sim::call::launch, cudaErrorLaunchOutOfResources);
    EXPECT_EQ(iq_cuda_ssim_backward(im.x.data(), im.y.data(), nullptr, &g, window.data(), 3, 1, 1, 20, 20, SHIFT, C1, C2,
                                    ws.data(), gx.data(), nullptr, -1, nullptr),
              -static_cast<int>(cudaErrorLaunchOutOfResources));
    EXPECT_EQ(iq::sim::call_count(iq::sim::call::launch), 1);
    EXPECT_TRUE(gx.untouched());
}

}  // namespace
