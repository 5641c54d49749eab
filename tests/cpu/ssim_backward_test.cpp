// SSIM gradients (iq_cpu_ssim_backward, iq_cpu_ssim_cs_backward) in each CPU build: against central
// finite differences of a double-precision SSIM for every window size, symmetric and asymmetric,
// the three kinds of upstream gradient, edge shapes and tile-crossing planes; which outputs are
// written; tile independence; the argument checks.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "plane_tile.h"
#include "ssim_grad_tile.h"
#include "ssim_reference.h"
#include "test_support.h"

namespace {

using namespace iq_test;

constexpr double SHIFT = 128.0;
constexpr double C1 = (0.01 * 255) * (0.01 * 255);
constexpr double C2 = (0.03 * 255) * (0.03 * 255);

// Float error of the gradient: the maps are products of a few rounded terms (~1e-6 relative); the
// combination 2 x' F_dvar + y' F_dcov + F_dmean_x cancels terms of size |x'| ~ 128 times the map
// values down to the gradient, which costs up to two decimal digits, most with a one-tap window:
// there CS is 1, dvar = -gS SSIM / C2 is large and everything but the luminance term cancels
// (6.6e-5 seen; 3e-5 for wider windows). Measured against the largest gradient of the case, well
// inside the 1e-3 that training needs. Finite differences of the double loss with a step of 1e-2
// (samples 0..255) are exact to far below that.
constexpr double GRAD_TOL = 2e-4;
constexpr double FD_STEP = 1e-2;

// A window whose weights rise from left to right (sum 1): the gradient through it differs from
// the gradient through its mirror image, so a scatter that mirrors the window is caught.
std::vector<float> ramp_window(int size) {
    std::vector<float> w(size);
    const double total = size * (size + 1) / 2.0;
    for (int i = 0; i < size; ++i) w[i] = static_cast<float>((i + 1) / total);
    return w;
}

struct grad_case {
    int batch, channels, height, width, win;
    ssim_shape_ref shape() const { return {batch * channels, height, width, win}; }
    std::size_t samples() const { return static_cast<std::size_t>(batch) * channels * height * width; }
    std::string name() const {
        return std::to_string(batch) + "x" + std::to_string(channels) + "x" + std::to_string(height) + "x" +
               std::to_string(width) + " win " + std::to_string(win);
    }
};

struct images {
    std::vector<float> x, y;
    std::vector<double> xd, yd;
};

images make_images(std::uint64_t seed, const grad_case& c) {
    std::mt19937_64 rng(seed);
    const std::vector<double> a = random_image(rng, c.batch * c.channels, c.height, c.width);
    const std::vector<double> b = distort(rng, a, 0.08);
    images im{std::vector<float>(a.begin(), a.end()), std::vector<float>(b.begin(), b.end()), {}, {}};
    im.xd.assign(im.x.begin(), im.x.end());
    im.yd.assign(im.y.begin(), im.y.end());
    return im;
}

enum class upstream_kind { map, scalar, planes };

const char* kind_name(upstream_kind k) {
    return k == upstream_kind::map ? "grad_map" : k == upstream_kind::scalar ? "grad_scalar" : "per-plane";
}

// One upstream gradient and its weights per position as the loss sees them.
struct upstream {
    upstream_kind kind;
    std::vector<float> grad_map;
    float grad_scalar = 0.0f;
    std::vector<float> grad_ssim, grad_cs;
    std::vector<double> gs, gc;
};

upstream make_upstream(upstream_kind kind, const grad_case& c, std::uint64_t seed) {
    const ssim_shape_ref s = c.shape();
    const std::size_t n = s.positions(), per_plane = s.out_plane_size();
    upstream u{kind, {}, 0.0f, {}, {}, std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    switch (kind) {
        case upstream_kind::map:
            u.grad_map.resize(n);
            for (std::size_t i = 0; i < n; ++i) u.gs[i] = u.grad_map[i] = uni(rng);
            break;
        case upstream_kind::scalar:
            u.grad_scalar = 0.8f;
            for (double& v : u.gs) v = 0.8 / static_cast<double>(n);
            break;
        case upstream_kind::planes:
            for (int p = 0; p < s.planes; ++p) {
                u.grad_ssim.push_back(uni(rng));
                u.grad_cs.push_back(uni(rng));
                for (std::size_t i = 0; i < per_plane; ++i) {
                    u.gs[p * per_plane + i] = u.grad_ssim[p] / static_cast<double>(per_plane);
                    u.gc[p * per_plane + i] = u.grad_cs[p] / static_cast<double>(per_plane);
                }
            }
            break;
    }
    return u;
}

struct grads {
    iq_status status;
    std::vector<float> x, y;
};

// One export call on guard-banded outputs: canaries survive, an output not asked for (or a
// rejected call) leaves its buffer untouched.
grads run_backward(const grad_case& c, const images& im, const upstream& u, const std::vector<float>& window,
                   bool want_x, bool want_y) {
    guarded_buffer<float> gx(c.samples()), gy(c.samples());
    float* px = want_x ? gx.data() : nullptr;
    float* py = want_y ? gy.data() : nullptr;
    grads out;
    if (u.kind == upstream_kind::planes) {
        out.status = iq_cpu_ssim_cs_backward(im.x.data(), im.y.data(), u.grad_ssim.data(), u.grad_cs.data(),
                                             window.data(), c.win, c.batch, c.channels, c.height, c.width, SHIFT,
                                             C1, C2, px, py);
    } else {
        out.status = iq_cpu_ssim_backward(im.x.data(), im.y.data(),
                                          u.kind == upstream_kind::map ? u.grad_map.data() : nullptr,
                                          &u.grad_scalar, window.data(), c.win, c.batch, c.channels, c.height,
                                          c.width, SHIFT, C1, C2, px, py);
    }
    EXPECT_TRUE(gx.intact() && gy.intact());
    if (!want_x || out.status != IQ_OK) {
        EXPECT_TRUE(gx.untouched());
    }
    if (!want_y || out.status != IQ_OK) {
        EXPECT_TRUE(gy.untouched());
    }
    if (want_x) out.x.assign(gx.data(), gx.data() + gx.size());
    if (want_y) out.y.assign(gy.data(), gy.data() + gy.size());
    return out;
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

// Both gradients of one case against finite differences; returns the worse relative error.
double check_against_finite_differences(const grad_case& c, const images& im, const upstream& u,
                                        const std::vector<float>& window) {
    const grads g = run_backward(c, im, u, window, true, true);
    EXPECT_EQ(g.status, IQ_OK);
    if (g.status != IQ_OK) return 1.0;
    const ssim_params q(window, SHIFT, C1, C2);
    const double ex = relative_error(g.x, finite_difference_gradient(im.xd, im.yd, c.shape(), q, u.gs, u.gc, false, FD_STEP));
    const double ey = relative_error(g.y, finite_difference_gradient(im.xd, im.yd, c.shape(), q, u.gs, u.gc, true, FD_STEP));
    EXPECT_LE(ex, GRAD_TOL) << "grad_x";
    EXPECT_LE(ey, GRAD_TOL) << "grad_y";
    return std::max(ex, ey);
}

// Every window size, symmetric and rising weights, every kind of upstream gradient, on four planes
// (two images of two channels, so per-plane weights differ).
TEST(SsimBackward, GradientsMatchFiniteDifferences) {
    const std::uint64_t seed = test_seed();
    double worst = 0;
    for (int win = 1; win <= 11; ++win) {
        const grad_case c{2, 2, win + 13, win + 19, win};
        const images im = make_images(seed + win, c);
        for (const bool ramp : {false, true}) {
            const std::vector<float> window = ramp ? ramp_window(win) : gaussian_window(win, 1.5);
            for (const upstream_kind kind : {upstream_kind::scalar, upstream_kind::map, upstream_kind::planes}) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name() << ", "
                                                  << (ramp ? "ramp" : "gaussian") << " window, " << kind_name(kind));
                worst = std::max(worst, check_against_finite_differences(c, im, make_upstream(kind, c, seed + 31 * win), window));
            }
        }
    }
    std::printf("worst gradient error relative to the largest gradient: %.3g\n", worst);
}

// One plane larger than a tile in both directions, so that the map rows and columns a tile borrows
// from its neighbours' region are exercised, with an odd and an even window.
TEST(SsimBackward, TileCrossingPlaneMatchesFiniteDifferences) {
    const std::uint64_t seed = test_seed();
    for (const int win : {4, 11}) {
        const grad_case c{1, 1, iq::SSIM_GRAD_TILE_ROWS + win + 5, iq::SSIM_GRAD_TILE_COLS + win + 9, win};
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
        const images im = make_images(seed + win, c);
        check_against_finite_differences(c, im, make_upstream(upstream_kind::map, c, seed), ramp_window(win));
    }
}

// One row of positions (height = window), one column (width = window) and one position (both):
// every pixel is reached by few positions, corner pixels by one.
TEST(SsimBackward, EdgeShapesMatchFiniteDifferences) {
    const std::uint64_t seed = test_seed();
    for (int win = 1; win <= 11; ++win) {
        for (const grad_case& c : {grad_case{1, 2, win, win + 37, win}, grad_case{2, 1, win + 40, win, win},
                                   grad_case{1, 1, win, win, win}}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
            const images im = make_images(seed + win, c);
            for (const upstream_kind kind : {upstream_kind::map, upstream_kind::planes}) {
                check_against_finite_differences(c, im, make_upstream(kind, c, seed), ramp_window(win));
            }
        }
    }
}

// Every SSIM value is at its maximum where x = y, whatever the upstream weights.
TEST(SsimBackward, IdenticalInputsGiveZeroGradX) {
    const std::uint64_t seed = test_seed();
    for (const int win : {3, 11}) {
        const grad_case c{1, 2, win + 30, win + 40, win};
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
        images im = make_images(seed, c);
        const std::vector<float> window = gaussian_window(win, 1.5);
        const upstream u = make_upstream(upstream_kind::map, c, seed + 1);
        const grads apart = run_backward(c, im, u, window, true, false);
        im.y = im.x;
        const grads same = run_backward(c, im, u, window, true, false);
        ASSERT_EQ(same.status, IQ_OK);
        double largest = 0, residue = 0;
        for (std::size_t i = 0; i < im.x.size(); ++i) {
            largest = std::max(largest, static_cast<double>(std::fabs(apart.x[i])));
            residue = std::max(residue, static_cast<double>(std::fabs(same.x[i])));
        }
        EXPECT_LE(residue, 1e-5 * largest);
    }
}

// The scalar upstream gradient is the per-position map filled with g times the float reciprocal
// of the number of positions in the batch: the two paths give the same bits. With both given, the
// map wins.
TEST(SsimBackward, ScalarPathEqualsFilledGradMapAndMapWins) {
    const std::uint64_t seed = test_seed();
    for (const int win : {2, 9}) {
        const grad_case c{2, 2, win + 20, win + 30, win};
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
        const images im = make_images(seed + win, c);
        const std::vector<float> window = ramp_window(win);
        const std::size_t n = c.shape().positions();
        upstream scalar = make_upstream(upstream_kind::scalar, c, 0);
        upstream filled{upstream_kind::map, std::vector<float>(n, 0.8f * (1.0f / static_cast<float>(n))), 123.0f,
                        {}, {}, {}, {}};
        const grads a = run_backward(c, im, scalar, window, true, true);
        const grads b = run_backward(c, im, filled, window, true, true);
        ASSERT_EQ(a.status, IQ_OK);
        EXPECT_TRUE(same_bits(a.x, b.x));
        EXPECT_TRUE(same_bits(a.y, b.y));
    }
}

// Only what is asked for is written, and each requested output has the same bits as when both
// are requested; every element of a requested output is overwritten.
TEST(SsimBackward, OptionalOutputs) {
    const std::uint64_t seed = test_seed();
    for (const int win : {1, 6, 11}) {
        const grad_case c{1, 2, win + 30, win + 270, win};
        const images im = make_images(seed + win, c);
        const std::vector<float> window = ramp_window(win);
        for (const upstream_kind kind : {upstream_kind::map, upstream_kind::scalar, upstream_kind::planes}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name() << ", " << kind_name(kind));
            const upstream u = make_upstream(kind, c, seed);
            const grads both = run_backward(c, im, u, window, true, true);
            const grads only_x = run_backward(c, im, u, window, true, false);
            const grads only_y = run_backward(c, im, u, window, false, true);
            ASSERT_EQ(both.status, IQ_OK);
            ASSERT_EQ(only_x.status, IQ_OK);
            ASSERT_EQ(only_y.status, IQ_OK);
            EXPECT_TRUE(same_bits(only_x.x, both.x));
            EXPECT_TRUE(same_bits(only_y.y, both.y));
            EXPECT_EQ(std::count(both.x.begin(), both.x.end(), guarded_buffer<float>::sentinel()), 0);
            EXPECT_EQ(std::count(both.y.begin(), both.y.end(), guarded_buffer<float>::sentinel()), 0);
        }
    }
}

// A pixel's gradient does not depend on the tile that computes it: the whole plane as one tile
// gives the bits of the engine's tiles, and so does any other cut (here tiles of 7 x 13 pixels).
TEST(SsimBackward, AnyTilingGivesTheSameBits) {
    const std::uint64_t seed = test_seed();
    for (const int win : {3, 8, 11}) {
        const grad_case c{1, 2, iq::SSIM_GRAD_TILE_ROWS + 40, iq::SSIM_GRAD_TILE_COLS + 50, win};
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
        const images im = make_images(seed + win, c);
        const std::vector<float> window = ramp_window(win);
        for (const upstream_kind kind : {upstream_kind::map, upstream_kind::planes}) {
            const upstream u = make_upstream(kind, c, seed);
            const grads engine = run_backward(c, im, u, window, true, true);
            ASSERT_EQ(engine.status, IQ_OK);
            const int planes = c.batch * c.channels, oh = c.height - win + 1, ow = c.width - win + 1;
            const float positions = static_cast<float>(static_cast<double>(oh) * ow);
            const bool per_plane = kind == upstream_kind::planes;
            for (const auto& cut : {std::pair<int, int>{c.height, c.width}, std::pair<int, int>{7, 13}}) {
                std::vector<float> gx(c.samples(), -1.0f), gy(c.samples(), -1.0f);
                const iq::ssim_grad_call call{c.height, c.width, oh, ow, window.data(), win,
                                              static_cast<float>(SHIFT), static_cast<float>(C1), static_cast<float>(C2),
                                              per_plane ? iq::ssim_upstream::planes : iq::ssim_upstream::map,
                                              u.grad_map.data(), nullptr, u.grad_ssim.data(), u.grad_cs.data(),
                                              per_plane ? 1.0f / positions : 0.0f, gx.data(), gy.data()};
                std::vector<float> scratch(iq::ssim_grad_scratch_floats(cut.second, win));
                for (const iq::plane_tile& t : iq::make_plane_tiles(planes, c.height, c.width, cut.first, cut.second)) {
                    iq::ssim_grad_tile(im.x.data(), im.y.data(), call, t, scratch.data());
                }
                EXPECT_TRUE(same_bits(gx, engine.x)) << "tiles of " << cut.first << " x " << cut.second;
                EXPECT_TRUE(same_bits(gy, engine.y)) << "tiles of " << cut.first << " x " << cut.second;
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
    float* grad_x;
    float* grad_y;
};

struct backward_check {
    const char* what;
    std::function<void(backward_args&)> spoil;
    iq_status expected;
};

// The rejections of the GPU backward, in its order without the device step, with the CPU's own
// window range (1..11, even sizes too) and 64-bit size limit. Every rejected call writes nothing.
TEST(SsimBackward, RejectionsFollowTheCheckOrder) {
    std::vector<float> img(2 * 40 * 50, 1.0f), upstream_values(2 * 40 * 50, 1.0f);
    const std::vector<float> window = gaussian_window(11, 1.5);
    const std::vector<backward_check> common = {
        {"x null", [](backward_args& a) { a.x = nullptr; }, IQ_ERR_ARGUMENT},
        {"y null", [](backward_args& a) { a.y = nullptr; }, IQ_ERR_ARGUMENT},
        {"window null", [](backward_args& a) { a.window = nullptr; }, IQ_ERR_ARGUMENT},
        {"both outputs null", [](backward_args& a) { a.grad_x = a.grad_y = nullptr; }, IQ_ERR_ARGUMENT},
        {"null before bad shape", [](backward_args& a) { a.x = nullptr; a.height = 0; }, IQ_ERR_ARGUMENT},
        {"null before bad window", [](backward_args& a) { a.window = nullptr; a.win = 0; }, IQ_ERR_ARGUMENT},
        {"batch 0", [](backward_args& a) { a.batch = 0; }, IQ_ERR_SHAPE},
        {"channels negative", [](backward_args& a) { a.channels = -3; }, IQ_ERR_SHAPE},
        {"height 0", [](backward_args& a) { a.height = 0; }, IQ_ERR_SHAPE},
        {"width 0", [](backward_args& a) { a.width = 0; }, IQ_ERR_SHAPE},
        {"bad shape before bad window", [](backward_args& a) { a.height = 0; a.win = 13; }, IQ_ERR_SHAPE},
        {"2^32 planes", [](backward_args& a) { a.batch = 1 << 16; a.channels = 1 << 16; }, IQ_ERR_SHAPE},
        {"samples past 64-bit byte offsets", [](backward_args& a) { a.channels = INT_MAX; a.height = INT_MAX;
                                                                    a.width = INT_MAX; }, IQ_ERR_SHAPE},
        {"window 0", [](backward_args& a) { a.win = 0; }, IQ_ERR_WINDOW},
        {"window -1", [](backward_args& a) { a.win = -1; }, IQ_ERR_WINDOW},
        {"window 12", [](backward_args& a) { a.win = 12; }, IQ_ERR_WINDOW},
        {"window 13 on a small image", [](backward_args& a) { a.win = 13; a.width = 8; }, IQ_ERR_WINDOW},
        {"window wider than image", [](backward_args& a) { a.width = 8; a.win = 9; }, IQ_ERR_SHAPE},
        {"window taller than image", [](backward_args& a) { a.height = 10; a.win = 11; }, IQ_ERR_SHAPE},
    };
    for (const bool cs : {false, true}) {
        std::vector<backward_check> all = common;
        if (cs) {
            all.push_back({"grad_ssim null", [](backward_args& a) { a.first = nullptr; }, IQ_ERR_ARGUMENT});
            all.push_back({"grad_cs null", [](backward_args& a) { a.second = nullptr; }, IQ_ERR_ARGUMENT});
        } else {
            all.push_back({"grad_map and grad_scalar null", [](backward_args& a) { a.first = a.second = nullptr; },
                           IQ_ERR_ARGUMENT});
        }
        for (const backward_check& k : all) {
            SCOPED_TRACE(::testing::Message() << (cs ? "iq_cpu_ssim_cs_backward: " : "iq_cpu_ssim_backward: ") << k.what);
            guarded_buffer<float> gx(img.size()), gy(img.size());
            backward_args a{img.data(), img.data(), upstream_values.data(), upstream_values.data(), window.data(), 7,
                            1, 2, 40, 50, gx.data(), gy.data()};
            k.spoil(a);
            const iq_status st =
                cs ? iq_cpu_ssim_cs_backward(a.x, a.y, a.first, a.second, a.window, a.win, a.batch, a.channels, a.height,
                                             a.width, SHIFT, C1, C2, a.grad_x, a.grad_y)
                   : iq_cpu_ssim_backward(a.x, a.y, a.first, a.second, a.window, a.win, a.batch, a.channels, a.height,
                                          a.width, SHIFT, C1, C2, a.grad_x, a.grad_y);
            EXPECT_EQ(st, k.expected);
            EXPECT_TRUE(gx.untouched() && gy.untouched());
        }
    }
}

// What the GPU refuses and the CPU accepts: window sizes 1 and 2 and even sizes, and grad_scalar
// null beside a grad_map. Each writes the whole requested output.
TEST(SsimBackward, AcceptsEveryWindowSizeFromOneToEleven) {
    std::vector<float> img(2 * 40 * 50, 1.0f), other(2 * 40 * 50, 2.0f), upstream_values(2 * 40 * 50, 1.0f);
    for (int win = 1; win <= 11; ++win) {
        SCOPED_TRACE("window " + std::to_string(win));
        const std::vector<float> window = gaussian_window(win, 1.5);
        guarded_buffer<float> gx(img.size());
        EXPECT_EQ(iq_cpu_ssim_backward(img.data(), other.data(), upstream_values.data(), nullptr, window.data(), win,
                                       1, 2, 40, 50, SHIFT, C1, C2, gx.data(), nullptr),
                  IQ_OK);
        EXPECT_TRUE(gx.intact());
        for (std::size_t i = 0; i < img.size(); ++i) ASSERT_NE(gx[i], guarded_buffer<float>::sentinel()) << i;
    }
}

}  // namespace
