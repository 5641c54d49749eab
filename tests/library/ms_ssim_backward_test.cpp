// iq_cpu_ms_ssim_backward from the loaded libraries: within float rounding of central differences of
// a plain double MS-SSIM, bit for bit the per-scale composition of iq_cpu_ssim_cs and
// iq_cpu_ssim_cs_backward, the same bits for every pool size, and its checks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu_builds.h"
#include "iq.h"
#include "loaded_library.h"
#include "ssim_reference.h"
#include "test_support.h"

namespace {

using iq_test::loaded_library;

// Entry l weights scale l, finest first. The last entry belongs to the coarsest scale, which
// contributes its SSIM, while the scales before it contribute only their CS. The entries sum to
// 1.0001, so nothing here may assume that they sum to exactly 1.
const std::vector<double> WEIGHTS = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};
constexpr double SHIFT = 0.5, C1 = 1e-4, C2 = 9e-4;

// Planes are stored one after another, each row by row, so sample (p, r, c) sits at (p * height +
// r) * width + c.
struct shape {
    int planes, height, width, win;
    std::size_t samples() const { return static_cast<std::size_t>(planes) * height * width; }
    std::string name() const {
        return std::to_string(planes) + "x" + std::to_string(height) + "x" + std::to_string(width) + " win " +
               std::to_string(win);
    }
};

// 2 x 2 block averages; with to_float each rounded to float as the library's pyramid is.
template <class T>
std::vector<T> downsample(const std::vector<T>& v, int planes, int height, int width, bool to_float) {
    // Integer halving drops the last row or column of an odd size. A width of 27 gives 13 output
    // columns, read from columns 0 to 25, and column 26 is never read.
    const int h2 = height / 2, w2 = width / 2;
    std::vector<T> out(static_cast<std::size_t>(planes) * h2 * w2);
    for (int p = 0; p < planes; ++p) {
        const T* s = v.data() + static_cast<std::size_t>(p) * height * width;
        for (int r = 0; r < h2; ++r) {
            for (int c = 0; c < w2; ++c) {
                const T* a = s + static_cast<std::size_t>(2 * r) * width + 2 * c;
                // Each sample is widened before the additions, so float inputs are summed in
                // double and the average is rounded to float at most once, at the end. Rounding
                // inside the sum could change the last bit, and the bitwise comparison would then
                // fail.
                const double sum = (double{a[0]} + double{a[1]}) + (double{a[width]} + double{a[width + 1]});
                out[(static_cast<std::size_t>(p) * h2 + r) * w2 + c] =
                    to_float ? static_cast<T>(static_cast<float>(sum * 0.25)) : static_cast<T>(sum * 0.25);
            }
        }
    }
    return out;
}

// MS-SSIM of one plane in double throughout (no rounding in the pyramid).
double reference_ms_ssim(std::vector<double> x, std::vector<double> y, int height, int width,
                         const std::vector<float>& window, const std::vector<double>& weights) {
    const iq_test::ssim_params q(window, SHIFT, C1, C2);
    double result = 1.0;
    // Each pass scores the current scale and then replaces x and y by their half-size versions.
    // Both are by-value parameters, so the caller's images survive and can be perturbed again for
    // the next difference.
    for (std::size_t s = 0; s < weights.size(); ++s) {
        const iq_test::ssim_result_ref r =
            iq_test::reference_ssim(x, y, {1, height, width, static_cast<int>(window.size())}, q);
        const bool last = s + 1 == weights.size();
        // The clamp has to come before the power, because pow of a negative base with a fractional
        // exponent is NaN. A term clamped to 0 makes the whole product 0.
        result *= std::pow(std::max(last ? r.plane_ssim[0] : r.plane_cs[0], 0.0), weights[s]);
        x = downsample(x, 1, height, width, false);
        y = downsample(y, 1, height, width, false);
        // The sizes are halved only after both images have been averaged, since both calls need
        // the sizes of the scale they read from.
        height /= 2;
        width /= 2;
    }
    return result;
}

struct pair_of_images {
    std::vector<float> x, y;
};

// Both images come from the same generator in sequence, so the order of the draws, and of the
// calls to this function, decides which images a given seed yields. They are made in double and
// narrowed to float, the type passed to the library.
pair_of_images make_pair(std::mt19937_64& rng, const shape& s, double noise) {
    const auto a = iq_test::random_image(rng, s.planes, s.height, s.width, 0.0, 1.0);
    const auto b = iq_test::distort(rng, a, noise, 0.0, 1.0);
    return {std::vector<float>(a.begin(), a.end()), std::vector<float>(b.begin(), b.end())};
}

// The composition a host would write: the float pyramid, iq_cpu_ssim_cs at every scale, the
// derivative of the weighted product in double, iq_cpu_ssim_cs_backward at every scale from the
// coarsest, each coarser gradient spread as a quarter over the 2 x 2 block it averaged.
void composed_backward(const loaded_library& lib, const pair_of_images& im, const shape& s,
                       const std::vector<float>& window, const std::vector<double>& weights,
                       const std::vector<double>& grad, std::vector<float>& gx, std::vector<float>& gy) {
    auto ssim_cs = lib.symbol<decltype(iq_cpu_ssim_cs)>("iq_cpu_ssim_cs");
    auto cs_backward = lib.symbol<decltype(iq_cpu_ssim_cs_backward)>("iq_cpu_ssim_cs_backward");
    const int scales = static_cast<int>(weights.size()), n = s.planes, k = s.win;
    // The braces create a list with one element, the full-size image, so px[l] and py[l] are the
    // images of scale l.
    std::vector<std::vector<float>> px{im.x}, py{im.y};
    for (int l = 1; l < scales; ++l) {
        // Shifting by l - 1 equals halving with truncation l - 1 times, so these are the sizes of
        // the level being read: 97 rows become 48, 24, 12 and 6.
        px.push_back(downsample(px.back(), n, s.height >> (l - 1), s.width >> (l - 1), true));
        py.push_back(downsample(py.back(), n, s.height >> (l - 1), s.width >> (l - 1), true));
    }
    std::vector<std::vector<double>> ss(scales, std::vector<double>(n)), cs = ss;
    for (int l = 0; l < scales; ++l) {
        // A failed ASSERT_EQ leaves only this function, not the test. gx and gy are assigned at
        // the very end, so after an early return the caller still holds its empty vectors, and the
        // size check in same_bits reports the mismatch.
        ASSERT_EQ(IQ_OK, ssim_cs(px[l].data(), py[l].data(), IQ_DTYPE_F32, n, 1, s.height >> l, s.width >> l,
                                 window.data(), k, SHIFT, C1, C2, ss[l].data(), cs[l].data()));
    }
    // These are the derivatives of the weighted score by each scale's SSIM and CS. At any scale
    // only one of the two is filled, up_s at the coarsest and up_c elsewhere, and the other stays
    // 0.
    std::vector<std::vector<float>> up_s(scales, std::vector<float>(n, 0.0f)), up_c = up_s;
    for (int p = 0; p < n; ++p) {
        std::vector<double> term(scales), factor(scales);
        for (int l = 0; l < scales; ++l) {
            term[l] = std::max(l == scales - 1 ? ss[l][p] : cs[l][p], 0.0);
            factor[l] = std::pow(term[l], weights[l]);
        }
        for (int l = 0; l < scales; ++l) {
            double d = 0.0;
            // A clamped term gets derivative 0, which also avoids raising 0 to the negative power
            // weights[l] - 1. The remaining scales of that plane get 0 too, because their product
            // of other factors contains this zero, so one clamped scale silences the whole plane.
            if (term[l] > 0.0) {
                // The other factors are multiplied up afresh instead of dividing the full product
                // by factor[l], which would round differently and could divide by 0.
                double others = 1.0;
                for (int m = 0; m < scales; ++m) {
                    if (m != l) others *= factor[m];
                }
                // This is the product rule for one term. With weights 0.5 and 0.5 and terms 0.25
                // and 0.64, the factors are 0.5 and 0.8, and the first derivative is 0.5 * 2 * 0.8
                // = 0.8 times grad[p]. The grouping of the multiplications fixes the rounding that
                // the bitwise comparison sees.
                d = grad[p] * (weights[l] * std::pow(term[l], weights[l] - 1.0) * others);
            }
            (l == scales - 1 ? up_s : up_c)[l][p] = static_cast<float>(d);
        }
    }
    std::vector<float> coarse_x, coarse_y;
    // The walk goes from coarse to fine because a scale can pass its gradient down only once it
    // already includes everything from the scales below it.
    for (int l = scales - 1; l >= 0; --l) {
        const int h = s.height >> l, w = s.width >> l;
        std::vector<float> lx(px[l].size()), ly(py[l].size());
        ASSERT_EQ(IQ_OK, cs_backward(px[l].data(), py[l].data(), up_s[l].data(), up_c[l].data(), window.data(), k, n,
                                     1, h, w, SHIFT, C1, C2, lx.data(), ly.data()));
        // Both vectors are empty at the coarsest scale, which has nothing below it to add.
        if (!coarse_x.empty()) {
            const int h2 = h / 2, w2 = w / 2;
            for (int p = 0; p < n; ++p) {
                for (int r = 0; r < h2; ++r) {
                    for (int c = 0; c < w2; ++c) {
                        const std::size_t from = (static_cast<std::size_t>(p) * h2 + r) * w2 + c;
                        // Every sample of a block enters the average with weight 1/4, so a coarse
                        // gradient of 0.8 adds 0.2 to each of the four. A row or column dropped by
                        // the halving receives nothing here and keeps only its own scale's
                        // gradient.
                        const float qx = coarse_x[from] * 0.25f, qy = coarse_y[from] * 0.25f;
                        for (int i = 0; i < 2; ++i) {
                            for (int j = 0; j < 2; ++j) {
                                // For p = 0 in a 5 x 7 plane, the coarse sample r = 1, c = 2 is at
                                // index 5, and its block position i = 1, j = 0 is at 3 * 7 + 4 =
                                // 25.
                                const std::size_t to = (static_cast<std::size_t>(p) * h + 2 * r + i) * w + 2 * c + j;
                                lx[to] += qx;
                                ly[to] += qy;
                            }
                        }
                    }
                }
            }
        }
        // The swap hands the completed gradient of this scale to the next finer one. After scale 0
        // the coarse vectors therefore hold the full-size result.
        coarse_x.swap(lx);
        coarse_y.swap(ly);
    }
    gx = coarse_x;
    gy = coarse_y;
}

// The largest absolute error is divided by the largest reference magnitude, not by each element's
// own, so gradients near 0 cannot inflate the result. b must contain a nonzero value, and a must
// be at least as long as b.
double relative_error(const std::vector<float>& a, const std::vector<double>& b) {
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    return worst / scale;
}

// The size test comes first so that memcmp never reads past the shorter vector. Comparing bytes
// also tells +0 from -0, which == would not.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class MsSsimBackwardLibrary : public ::testing::TestWithParam<iq_test::cpu_build> {};

// Central differences of sum_p grad[p] * MS-SSIM_p in double, at every pixel (three scales) or
// every fifth (five), of both inputs; odd sizes, so rows and columns are dropped on the way down.
TEST_P(MsSsimBackwardLibrary, MatchesCentralDifferencesOfADoubleReference) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    loaded_library lib(GetParam().path);
    auto backward = lib.symbol<decltype(iq_cpu_ms_ssim_backward)>("iq_cpu_ms_ssim_backward");
    std::mt19937_64 rng(iq_test::test_seed());
    struct fd_case {
        shape s;
        std::vector<double> weights;
        int stride;
    };
    // Both shapes still hold the window at their coarsest scale: 29 x 27 shrinks to 7 x 6 over
    // three scales, and 53 x 50 shrinks to 3 x 3 over five, exactly the window size.
    const fd_case cases[] = {{{2, 29, 27, 3}, {0.3, 0.45, 0.25}, 1}, {{2, 53, 50, 3}, WEIGHTS, 5}};
    // The planes get weights of different size and sign, so mixing up planes or losing a sign
    // shows up in the comparison.
    const std::vector<double> grad = {0.75, -1.5};
    // The step is usable only because the reference runs in double. Its truncation error shrinks
    // with the square of the step, while float scores would lose most of such a small difference
    // to rounding.
    constexpr double STEP = 1e-5;
    for (const fd_case& c : cases) {
        SCOPED_TRACE(GetParam().name + std::string(" ") + c.s.name() + ", seed " + std::to_string(iq_test::test_seed()));
        const std::vector<float> window = iq_test::gaussian_window(c.s.win, 1.5);
        const pair_of_images im = make_pair(rng, c.s, 0.08);
        iq_test::guarded_buffer<float> gx(c.s.samples()), gy(c.s.samples());
        ASSERT_EQ(IQ_OK, backward(im.x.data(), im.y.data(), c.s.planes, 1, c.s.height, c.s.width, window.data(),
                                  c.s.win, SHIFT, C1, C2, c.weights.data(), static_cast<int>(c.weights.size()),
                                  grad.data(), gx.data(), gy.data()));
        EXPECT_TRUE(gx.intact() && gy.intact());
        const std::size_t plane = static_cast<std::size_t>(c.s.height) * c.s.width;
        std::vector<float> got_x, got_y;
        std::vector<double> want_x, want_y;
        // A plane's pixels affect only that plane's score, so the reference is evaluated on one
        // plane at a time and its slope is multiplied by grad[p].
        for (int p = 0; p < c.s.planes; ++p) {
            std::vector<double> xd(im.x.begin() + p * plane, im.x.begin() + (p + 1) * plane);
            std::vector<double> yd(im.y.begin() + p * plane, im.y.begin() + (p + 1) * plane);
            // Each visited pixel costs four reference evaluations, two for each input. The stride
            // of 5 cuts the larger case from 2650 pixels a plane to 530.
            for (std::size_t i = 0; i < plane; i += static_cast<std::size_t>(c.stride)) {
                for (const bool wrt_y : {false, true}) {
                    std::vector<double>& v = wrt_y ? yd : xd;
                    const double keep = v[i];
                    v[i] = keep + STEP;
                    const double up = reference_ms_ssim(xd, yd, c.s.height, c.s.width, window, c.weights);
                    v[i] = keep - STEP;
                    const double down = reference_ms_ssim(xd, yd, c.s.height, c.s.width, window, c.weights);
                    // The saved value is put back instead of undoing the step by arithmetic, which
                    // could leave a rounding residue in every later evaluation.
                    v[i] = keep;
                    (wrt_y ? want_y : want_x).push_back(grad[p] * (up - down) / (2 * STEP));
                    (wrt_y ? got_y : got_x).push_back((wrt_y ? gy : gx)[p * plane + i]);
                }
            }
        }
        EXPECT_LE(relative_error(got_x, want_x), 2e-4);
        EXPECT_LE(relative_error(got_y, want_y), 2e-4);
    }
}

// The one call is the per-scale composition to the bit, for either gradient alone or both, and
// a plane whose CS falls below 0 at some scale gets exactly 0 everywhere.
TEST_P(MsSsimBackwardLibrary, EqualsThePerScaleCompositionBitForBit) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    loaded_library lib(GetParam().path);
    auto backward = lib.symbol<decltype(iq_cpu_ms_ssim_backward)>("iq_cpu_ms_ssim_backward");
    std::mt19937_64 rng(iq_test::test_seed() + 1);
    // The first two shapes shrink until a side equals the window at the fifth scale: 81 columns
    // become 5 and 176 rows become 11.
    for (const shape s : {shape{3, 97, 81, 5}, shape{2, 176, 181, 11}, shape{5, 64, 67, 3}}) {
        SCOPED_TRACE(GetParam().name + std::string(" ") + s.name());
        const std::vector<float> window = iq_test::gaussian_window(s.win, 1.5);
        pair_of_images im = make_pair(rng, s, 0.1);
        // Plane 1 of y: the inverse of x's plane 1, so its CS is negative at every scale.
        const std::size_t plane = static_cast<std::size_t>(s.height) * s.width;
        for (std::size_t i = plane; i < 2 * plane; ++i) im.y[i] = 1.0f - im.x[i];
        std::vector<double> grad(s.planes);
        // The weights run 0.5, 0.125, -0.25 and so on, exact in binary and never 0 for these plane
        // counts. The zeros expected in plane 1 therefore come from its clamped terms, not from
        // its weight of 0.125.
        for (int p = 0; p < s.planes; ++p) grad[p] = 0.5 - 0.375 * p;
        std::vector<float> want_x, want_y;
        composed_backward(lib, im, s, window, WEIGHTS, grad, want_x, want_y);
        // The -7 fill makes a sample the library fails to write differ from the composed gradient.
        std::vector<float> gx(s.samples(), -7.0f), gy(s.samples(), -7.0f);
        ASSERT_EQ(IQ_OK, backward(im.x.data(), im.y.data(), s.planes, 1, s.height, s.width, window.data(), s.win,
                                  SHIFT, C1, C2, WEIGHTS.data(), 5, grad.data(), gx.data(), gy.data()));
        EXPECT_TRUE(same_bits(want_x, gx));
        EXPECT_TRUE(same_bits(want_y, gy));
        EXPECT_TRUE(std::all_of(gx.begin() + plane, gx.begin() + 2 * plane, [](float v) { return v == 0.0f; }));
        // Plane 0 must have some nonzero gradient, otherwise an all-zero result would satisfy the
        // check on plane 1.
        EXPECT_TRUE(std::any_of(gx.begin(), gx.begin() + plane, [](float v) { return v != 0.0f; }));
        // One gradient alone, the planes as channels of one image: the same bits, the other untouched.
        iq_test::guarded_buffer<float> only(s.samples());
        ASSERT_EQ(IQ_OK, backward(im.x.data(), im.y.data(), 1, s.planes, s.height, s.width, window.data(), s.win,
                                  SHIFT, C1, C2, WEIGHTS.data(), 5, grad.data(), nullptr, only.data()));
        EXPECT_TRUE(only.intact());
        EXPECT_EQ(0, std::memcmp(only.data(), want_y.data(), want_y.size() * sizeof(float)));
    }
}

// Each pool size needs a fresh copy of the library (the pool is sized once, at first use); every
// call is made twice, and the second must repeat the first.
std::vector<float> gradients_with_pool(const char* path, int pool, const pair_of_images& im, const shape& s,
                                       const std::vector<float>& window, const std::vector<double>& grad) {
    loaded_library lib(path);
    // The thread count has to be set before the first gradient call, which fixes the pool size for
    // this copy of the library.
    EXPECT_EQ(pool, lib.symbol<int(int)>("iq_cpu_set_num_threads")(pool));
    auto backward = lib.symbol<decltype(iq_cpu_ms_ssim_backward)>("iq_cpu_ms_ssim_backward");
    // One vector holds the gradient of x in its first half and that of y in its second, so a
    // single comparison covers both.
    std::vector<float> both(2 * s.samples()), again(both.size());
    for (std::vector<float>* out : {&both, &again}) {
        EXPECT_EQ(IQ_OK, backward(im.x.data(), im.y.data(), s.planes, 1, s.height, s.width, window.data(), s.win,
                                  SHIFT, C1, C2, WEIGHTS.data(), 5, grad.data(), out->data(),
                                  out->data() + s.samples()));
    }
    EXPECT_TRUE(same_bits(both, again)) << "second call differs from the first, pool " << pool;
    return both;
}

// Several tiles per plane at the first two scales, more planes than one group of the coarse scales.
TEST_P(MsSsimBackwardLibrary, BitIdenticalForEveryPoolSize) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    std::mt19937_64 rng(iq_test::test_seed() + 2);
    const shape s{6, 300, 530, 11};
    const std::vector<float> window = iq_test::gaussian_window(s.win, 1.5);
    const pair_of_images im = make_pair(rng, s, 0.05);
    const std::vector<double> grad = {1.0, -0.5, 0.25, 2.0, -1.0, 0.125};
    // The result with one thread is the baseline for every larger pool.
    const std::vector<float> one = gradients_with_pool(GetParam().path, 1, im, s, window, grad);
    for (const int pool : {2, 3, 8}) {
        EXPECT_TRUE(same_bits(one, gradients_with_pool(GetParam().path, pool, im, s, window, grad))) << "pool " << pool;
    }
}

// Checks in their order; a rejected call writes nothing.
TEST_P(MsSsimBackwardLibrary, ChecksInOrderAndWritesNothingWhenRejected) {
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    loaded_library lib(GetParam().path);
    auto backward = lib.symbol<decltype(iq_cpu_ms_ssim_backward)>("iq_cpu_ms_ssim_backward");
    const std::vector<float> x(2 * 112 * 120, 0.25f), w = iq_test::gaussian_window(7, 1.5);
    const double grad[] = {1.0, 1.0};
    // Each row departs from a valid call only in what its label names. Rows with two faults pin
    // the order, since batch 0 with window 12 must report the shape and window 12 with no scales
    // must report the window. 112 rows shrink to 7 at the fifth scale and just hold the window of
    // 7, while 111 shrink to 6.
    struct check {
        const char* what;
        iq_status want;
        const float* x;
        const double* grad;
        bool no_outputs;
        int batch, height, width, win, scales;
        const double* weights;
    } checks[] = {
        {"x null", IQ_ERR_ARGUMENT, nullptr, grad, false, 2, 112, 120, 7, 5, WEIGHTS.data()},
        {"grad null", IQ_ERR_ARGUMENT, x.data(), nullptr, false, 2, 112, 120, 7, 5, WEIGHTS.data()},
        {"weights null", IQ_ERR_ARGUMENT, x.data(), grad, false, 2, 112, 120, 7, 5, nullptr},
        {"no output before the shape", IQ_ERR_ARGUMENT, x.data(), grad, true, 0, 112, 120, 7, 5, WEIGHTS.data()},
        {"batch 0 before the window", IQ_ERR_SHAPE, x.data(), grad, false, 0, 112, 120, 12, 5, WEIGHTS.data()},
        {"window 12 before the scales", IQ_ERR_WINDOW, x.data(), grad, false, 2, 112, 120, 12, 0, WEIGHTS.data()},
        {"no scales", IQ_ERR_ARGUMENT, x.data(), grad, false, 2, 112, 120, 7, 0, WEIGHTS.data()},
        {"17 scales", IQ_ERR_ARGUMENT, x.data(), grad, false, 2, 112, 120, 7, 17, WEIGHTS.data()},
        {"111 rows: 6 at the fifth scale", IQ_ERR_SHAPE, x.data(), grad, false, 2, 111, 120, 7, 5, WEIGHTS.data()},
    };
    for (const check& c : checks) {
        // Fresh buffers for each row keep a stray write in one call from being blamed on another.
        iq_test::guarded_buffer<float> gx(x.size()), gy(x.size());
        EXPECT_EQ(c.want, backward(c.x, x.data(), c.batch, 1, c.height, c.width, w.data(), c.win, SHIFT, C1, C2,
                                   c.weights, c.scales, c.grad, c.no_outputs ? nullptr : gx.data(),
                                   c.no_outputs ? nullptr : gy.data()))
            << c.what;
        EXPECT_TRUE(gx.untouched() && gy.untouched()) << c.what;
    }
}

// The build's name becomes the test name's suffix, so names must be unique and made of characters
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(CpuBuilds, MsSsimBackwardLibrary, ::testing::ValuesIn(iq_test::cpu_builds()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
