// SSIMULACRA2's gradient in each CPU build against central differences of the plain double
// version (tests/common/ssimulacra2_reference.h): every norm of every map of every scale and
// channel alone, the whole score, both images, the element types, the documented special cases.
#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "iq.h"
#include "ssimulacra2_backward.h"
#include "ssimulacra2_color.h"
#include "ssimulacra2_engine.h"
#include "ssimulacra2_reference.h"
#include "test_support.h"

namespace {

namespace ref = iq_test::ssimu2;

// A pair where every map has something to say: a smooth scene with texture, its copy noisier
// (ringing) on the left, smoothed (blurring) on the right, flatter and darker towards the bottom,
// shifted block by block.
struct pair_images {
    int w, h;
    std::vector<float> x, y;
    pair_images(int w_, int h_, std::mt19937_64& rng) : w(w_), h(h_), x(3 * static_cast<std::size_t>(w_) * h_), y(x.size()) {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        const std::size_t plane = static_cast<std::size_t>(w) * h;
        // changes over 16 x 16 blocks reach the coarsest scales
        std::vector<double> blocks(static_cast<std::size_t>((w + 15) / 16) * ((h + 15) / 16) * 3);
        for (auto& v : blocks) v = u(rng);
        for (int c = 0; c < 3; ++c) {
            for (int r = 0; r < h; ++r) {
                for (int q = 0; q < w; ++q) {
                    // blue unlike red and green, so that B (blue against yellow) has structure of its own
                    const double v = c < 2 ? 0.5 + 0.25 * std::sin(0.3 * q + 0.2 * r + c) + 0.08 * u(rng)
                                           : 0.5 + 0.3 * std::sin(0.45 * q - 0.25 * r) + 0.1 * u(rng);
                    x[c * plane + static_cast<std::size_t>(r) * w + q] = static_cast<float>(v);
                }
            }
            for (int r = 0; r < h; ++r) {
                for (int q = 0; q < w; ++q) {
                    const std::size_t i = c * plane + static_cast<std::size_t>(r) * w + q;
                    double v = x[i];
                    if (q < w / 2) {
                        v += 0.06 * u(rng);
                    } else {
                        double s = 0;
                        for (int d = -1; d <= 1; ++d) s += x[c * plane + static_cast<std::size_t>(r) * w + std::clamp(q + d, 0, w - 1)];
                        v = s / 3;
                    }
                    // lower contrast towards the bottom, so the coarse scales see structure change too
                    v = 0.5 + (v - 0.5) * (1.0 - 0.4 * r / h);
                    if (r > h * 2 / 3) v -= 0.03;
                    v += 0.05 * blocks[(static_cast<std::size_t>(c) * ((h + 15) / 16) + r / 16) * ((w + 15) / 16) + q / 16];
                    y[i] = static_cast<float>(v);
                }
            }
        }
    }
};

std::vector<double> to_double(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

// The double version's terms and score at x + t dx, y + t dy.
ref::result reference_at(const pair_images& p, const std::vector<double>& dx, const std::vector<double>& dy, double t) {
    std::vector<double> a = to_double(p.x), b = to_double(p.y);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] += t * dx[i];
        b[i] += t * dy[i];
    }
    return ref::compute(a, b, p.w, p.h);
}

double dot(const std::vector<float>& g, const std::vector<double>& d) {
    double s = 0;
    for (std::size_t i = 0; i < g.size(); ++i) s += static_cast<double>(g[i]) * d[i];
    return s;
}

// Small enough that no position's map crosses a kink (a clamp at zero, |v| at zero) within the
// step for these pairs: 1e-5 already does for a few.
constexpr double STEP = 1e-6;
constexpr double TOLERANCE = 1e-3;

// The gradient g of f with respect to image `image` (0 x, 1 y) of p, checked two ways against
// the double version's central differences: along the random direction dir, whose derivative
// want is given (a sum of terms of both signs, so within TOLERANCE of the sum of their sizes),
// and along g itself (within TOLERANCE of the derivative: there every term adds).
template <class F>
void expect_derivatives(const pair_images& p, int image, const std::vector<float>& g, const std::vector<double>& dir,
                        int term, double want, F&& f) {
    double sizes = 0;
    for (std::size_t i = 0; i < g.size(); ++i) sizes += std::fabs(static_cast<double>(g[i]) * dir[i]);
    EXPECT_NEAR(want, dot(g, dir), TOLERANCE * sizes) << "term " << term << " along a random direction";
    const std::vector<double> along(g.begin(), g.end()), none(g.size(), 0.0);
    const std::vector<double>& dx = image == 0 ? along : none;
    const std::vector<double>& dy = image == 0 ? none : along;
    const double want_along = (f(reference_at(p, dx, dy, STEP)) - f(reference_at(p, dx, dy, -STEP))) / (2 * STEP);
    EXPECT_NEAR(want_along, dot(g, along), TOLERANCE * std::fabs(want_along)) << "term " << term << " along the gradient";
}

// Every one of the 108 norms alone (one weight at a time through the engine's term hook), each
// image alone: the directional derivative along a random direction against the double version's
// central difference.
TEST(Ssimulacra2Backward, EveryNormOfEveryMapFollowsCentralDifferences) {
    std::mt19937_64 rng(iq_test::test_seed());
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int sizes[][2] = {{8, 8}, {23, 17}, {64, 64}};
    for (const auto& sz : sizes) {
        const pair_images p(sz[0], sz[1], rng);
        SCOPED_TRACE(std::to_string(p.w) + "x" + std::to_string(p.h));
        const int scales = iq::s2::scale_count(p.w, p.h);
        std::vector<double> dir(p.x.size()), none(p.x.size(), 0.0);
        for (auto& v : dir) v = u(rng);
        for (int image = 0; image < 2; ++image) {
            SCOPED_TRACE(image == 0 ? "d/dx" : "d/dy");
            const std::vector<double>& dx = image == 0 ? dir : none;
            const std::vector<double>& dy = image == 0 ? none : dir;
            const auto plus = reference_at(p, dx, dy, STEP).terms(), minus = reference_at(p, dx, dy, -STEP).terms();
            const auto at = reference_at(p, dx, dy, 0.0).terms();
            for (int c = 0; c < 3; ++c) {
                for (int s = 0; s < scales; ++s) {
                    for (int k = 0; k < 6; ++k) {
                        const int t = (c * iq::SSIMULACRA2_SCALES + s) * 6 + k;
                        SCOPED_TRACE("channel " + std::to_string(c) + " scale " + std::to_string(s) + " norm " +
                                     std::to_string(k / 3) + " map " + std::to_string(k % 3));
                        std::array<double, 108> weights{};
                        weights[t] = 1.0;
                        std::vector<float> g(p.x.size(), -7.0f);
                        double terms[108];
                        ASSERT_EQ(IQ_OK, iq::s2::ssimulacra2_terms_backward(p.x.data(), p.y.data(), IQ_DTYPE_F32, p.h, p.w,
                                                                            weights.data(), terms, image == 0 ? g.data() : nullptr,
                                                                            image == 0 ? nullptr : g.data()));
                        ASSERT_NEAR(at[t], terms[t], 3e-3 * at[t] + 2e-6);  // float maps, as the forward's
                        ASSERT_GT(at[t], 1e-7);  // every map of this pair is alive
                        const double want = (plus[t] - minus[t]) / (2 * STEP);
                        expect_derivatives(p, image, g, dir, t, want, [t](const ref::result& r) { return r.terms()[t]; });
                    }
                }
            }
        }
    }
}

// The whole score through the export's engine, the upstream factor applied, both gradients at
// once, for odd and even sizes and both float element types; and single samples at the corners
// and the odd last row and column, where the pyramid and the blur meet the image's edges.
TEST(Ssimulacra2Backward, ScoreGradientFollowsCentralDifferences) {
    std::mt19937_64 rng(iq_test::test_seed() + 1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int sizes[][2] = {{8, 8}, {9, 13}, {17, 40}, {64, 64}};
    for (const auto& sz : sizes) {
        const pair_images p(sz[0], sz[1], rng);
        SCOPED_TRACE(std::to_string(p.w) + "x" + std::to_string(p.h));
        std::vector<double> dir(p.x.size()), none(p.x.size(), 0.0);
        for (auto& v : dir) v = u(rng);
        auto score = [](const ref::result& r) { return r.score; };
        for (int dtype : {IQ_DTYPE_F32, IQ_DTYPE_F64}) {
            SCOPED_TRACE(iq_test::dtype_name(dtype));
            const iq_test::typed_images a = iq_test::encode(dtype, to_double(p.x)), b = iq_test::encode(dtype, to_double(p.y));
            const double upstream = -0.75;
            std::vector<float> g[2] = {std::vector<float>(p.x.size(), -7.0f), std::vector<float>(p.x.size(), -7.0f)};
            ASSERT_EQ(IQ_OK, iq::ssimulacra2_backward_engine(a.data(), b.data(), dtype, 1, p.h, p.w, &upstream, g[0].data(),
                                                             g[1].data()));
            for (int image = 0; image < 2; ++image) {
                SCOPED_TRACE(image == 0 ? "d/dx" : "d/dy");
                for (auto& v : g[image]) v = static_cast<float>(v / upstream);
                const std::vector<double>& dx = image == 0 ? dir : none;
                const std::vector<double>& dy = image == 0 ? none : dir;
                const double want = (reference_at(p, dx, dy, STEP).score - reference_at(p, dx, dy, -STEP).score) / (2 * STEP);
                expect_derivatives(p, image, g[image], dir, -1, want, score);
                const std::size_t plane = static_cast<std::size_t>(p.w) * p.h;
                double largest = 0;
                for (float v : g[image]) largest = std::max(largest, std::fabs(static_cast<double>(v)));
                for (std::size_t at : {std::size_t{0}, static_cast<std::size_t>(p.w - 1), plane - p.w, plane - 1,
                                       plane + static_cast<std::size_t>(p.h / 2) * p.w + p.w - 1, 3 * plane - 1}) {
                    std::vector<double> one(p.x.size(), 0.0);
                    one[at] = 1.0;
                    const double d = (score(reference_at(p, image == 0 ? one : none, image == 0 ? none : one, STEP)) -
                                      score(reference_at(p, image == 0 ? one : none, image == 0 ? none : one, -STEP))) /
                                     (2 * STEP);
                    // one sample's derivative carries the float maps' rounding of its few positions,
                    // beside samples whose derivatives are thousands of times larger
                    EXPECT_NEAR(d, g[image][at], 2 * TOLERANCE * std::fabs(d) + 1e-5 * largest) << "sample " << at;
                }
            }
        }
    }
}

// 8-bit samples v are the float samples v * (float)(1/255): their gradient is the float one per
// step of 1/255. A batch gives each image its own gradient and upstream factor.
TEST(Ssimulacra2Backward, ElementTypesAndBatchAgree) {
    std::mt19937_64 rng(iq_test::test_seed() + 2);
    const int w = 21, h = 19;
    const std::size_t n = 3 * static_cast<std::size_t>(w) * h;
    std::uniform_int_distribution<int> px(0, 255), dv(-20, 20);
    std::vector<double> va(2 * n), vb(2 * n), fa(2 * n), fb(2 * n);
    for (std::size_t i = 0; i < 2 * n; ++i) {
        va[i] = px(rng);
        vb[i] = std::clamp(va[i] + dv(rng), 0.0, 255.0);
        fa[i] = static_cast<float>(va[i]) * iq::s2::INV_255;
        fb[i] = static_cast<float>(vb[i]) * iq::s2::INV_255;
    }
    const iq_test::typed_images a8 = iq_test::encode(IQ_DTYPE_U8, va), b8 = iq_test::encode(IQ_DTYPE_U8, vb);
    const iq_test::typed_images af = iq_test::encode(IQ_DTYPE_F32, fa), bf = iq_test::encode(IQ_DTYPE_F32, fb);
    const double upstream[2] = {1.0, -2.5};
    std::vector<float> gx8(2 * n), gy8(2 * n), gxf(2 * n), gyf(2 * n);
    ASSERT_EQ(IQ_OK, iq::ssimulacra2_backward_engine(a8.data(), b8.data(), IQ_DTYPE_U8, 2, h, w, upstream, gx8.data(), gy8.data()));
    ASSERT_EQ(IQ_OK, iq::ssimulacra2_backward_engine(af.data(), bf.data(), IQ_DTYPE_F32, 2, h, w, upstream, gxf.data(), gyf.data()));
    for (std::size_t i = 0; i < 2 * n; ++i) {
        ASSERT_NEAR(gxf[i] * iq::s2::INV_255, gx8[i], 1e-6 * std::fabs(gx8[i])) << i;
        ASSERT_NEAR(gyf[i] * iq::s2::INV_255, gy8[i], 1e-6 * std::fabs(gy8[i])) << i;
    }
    // Each image of the batch alone, its factor applied.
    for (int k = 0; k < 2; ++k) {
        std::vector<float> one_x(n), one_y(n);
        ASSERT_EQ(IQ_OK, iq::ssimulacra2_backward_engine(static_cast<const float*>(static_cast<const void*>(af.data())) + k * n,
                                                         static_cast<const float*>(static_cast<const void*>(bf.data())) + k * n,
                                                         IQ_DTYPE_F32, 1, h, w, &upstream[k], one_x.data(), one_y.data()));
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(one_x[i], gxf[k * n + i]) << i;
            ASSERT_EQ(one_y[i], gyf[k * n + i]) << i;
        }
    }
    // One gradient asked for gives the same values as both.
    std::vector<float> only_y(2 * n, -7.0f);
    ASSERT_EQ(IQ_OK, iq::ssimulacra2_backward_engine(af.data(), bf.data(), IQ_DTYPE_F32, 2, h, w, upstream, nullptr, only_y.data()));
    EXPECT_EQ(gyf, only_y);
}

// Identical images: every map is zero and the score is held at 100, so the gradient is all zero
// (not NaN), as is the gradient of any single norm of those all-zero maps.
TEST(Ssimulacra2Backward, IdenticalImagesGiveZeroGradients) {
    std::mt19937_64 rng(iq_test::test_seed() + 3);
    const pair_images p(19, 12, rng);
    const double upstream = 1.0;
    std::vector<float> gx(p.x.size(), -7.0f), gy(p.x.size(), -7.0f);
    ASSERT_EQ(IQ_OK, iq::ssimulacra2_backward_engine(p.x.data(), p.x.data(), IQ_DTYPE_F32, 1, p.h, p.w, &upstream, gx.data(), gy.data()));
    for (std::size_t i = 0; i < gx.size(); ++i) {
        ASSERT_EQ(0.0f, gx[i]) << i;
        ASSERT_EQ(0.0f, gy[i]) << i;
    }
    for (int t : {0, 1, 2, 3, 4, 5}) {
        std::array<double, 108> weights{};
        weights[t] = 1.0;
        double terms[108];
        ASSERT_EQ(IQ_OK, iq::s2::ssimulacra2_terms_backward(p.x.data(), p.x.data(), IQ_DTYPE_F32, p.h, p.w, weights.data(),
                                                            terms, gx.data(), gy.data()));
        EXPECT_EQ(0.0, terms[t]);
        for (std::size_t i = 0; i < gx.size(); ++i) {
            ASSERT_EQ(0.0f, gx[i]) << t << " " << i;
            ASSERT_EQ(0.0f, gy[i]) << t << " " << i;
        }
    }
}

// The slope of the score's mapping against a central difference of the forward's mapping, and
// zero where the mapping holds the score at 100.
TEST(Ssimulacra2Backward, ScoreSlopeIsTheMappingsDerivative) {
    std::mt19937_64 rng(iq_test::test_seed() + 4);
    std::uniform_real_distribution<double> u(0.0, 0.02);
    for (int scales : {2, 4, 6}) {
        for (int trial = 0; trial < 20; ++trial) {
            double terms[108] = {};
            for (int c = 0; c < 3; ++c) {
                for (int s = 0; s < scales; ++s) {
                    for (int k = 0; k < 6; ++k) terms[(c * 6 + s) * 6 + k] = u(rng) * (trial + 1);
                }
            }
            double weights[108];
            iq::s2::score_weights(scales, weights);
            double t2[108];
            const double h = 1e-9;
            for (int i = 0; i < 108; ++i) t2[i] = terms[i] + h * weights[i];
            // moving each term by h * weight moves the weighted sum by h * sum(weight^2)
            double w2 = 0;
            for (double v : weights) w2 += v * v;
            double t3[108];
            for (int i = 0; i < 108; ++i) t3[i] = terms[i] - h * weights[i];
            const double want = (iq::s2::score_from_terms(t2, scales) - iq::s2::score_from_terms(t3, scales)) / (2 * h * w2);
            EXPECT_NEAR(want, iq::s2::score_slope(terms, scales), 1e-6 * std::fabs(want)) << scales << " " << trial;
        }
    }
    double zero[108] = {};
    EXPECT_EQ(0.0, iq::s2::score_slope(zero, 6));
}

}  // namespace
