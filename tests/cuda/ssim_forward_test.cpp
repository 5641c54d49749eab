// GPU SSIM forward (iq_cuda_ssim, iq_cuda_ssim_cs, iq_cuda_ssim_workspace) on the execution
// layer: values against a double-precision reference for every element type and window size,
// exact equalities between element types and runs, and the argument checks.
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

// Shapes per window size: valid regions crossing both tile edges (67 x 35 over 64 x 32 tiles),
// one row of positions (H = WIN) and one column (W = WIN); images of several channels and
// batches of several images among them.
std::vector<ssim_case> cases_for(int win) {
    return {{1, 2, win + 66, win + 34, win}, {2, 2, win, win + 40, win}, {2, 1, win + 21, win, win}};
}

// A pair of related images in 0..255 stored as dtype, with the values the library computes with
// (doubles rounded to float).
struct image_pair {
    typed_images x, y;
    std::vector<double> xv, yv;
};

image_pair make_pair(std::uint64_t seed, const ssim_case& c, int dtype) {
    std::mt19937_64 rng(seed);
    const ssim_shape_ref s = c.shape();
    const std::vector<double> a = random_image(rng, s.planes, c.height, c.width);
    const std::vector<double> b = distort(rng, a, 0.08);
    image_pair p{encode(dtype, a), encode(dtype, b), {}, {}};
    p.xv = p.x.values;
    p.yv = p.y.values;
    if (dtype == IQ_DTYPE_F64) {
        for (double& v : p.xv) v = static_cast<float>(v);
        for (double& v : p.yv) v = static_cast<float>(v);
    }
    return p;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Each test starts and ends on the default simulated machine, device 0, natural thread order.
class GpuSsimForward : public iq_test::SimTest {};

// Tolerances. Samples are 0..255 shifted by 128, so the squares entering the moments are at most
// 2^14 and a float moment carries an absolute error of a few 2^14 * 2^-24 ~ 1e-3 after 2 * WIN
// rounded multiply-adds; C2 = 58.5 bounds the relative effect on CS to about 2e-5 and SSIM in
// [-1, 1] inherits it. Means of such values over many positions in double keep that bound; the
// per-thread float accumulation of MODE_SSIM_CS adds at most about 10 * 2^-24 relative.
constexpr double MAP_TOL = 1e-4;
constexpr double MEAN_TOL = 2e-5;

TEST_F(GpuSsimForward, MatchesDoubleReferenceForEveryTypeWindowAndShape) {
    const std::uint64_t seed = test_seed();
    double worst_map = 0, worst_mean = 0;
    for (int dtype = IQ_DTYPE_U8; dtype <= IQ_DTYPE_F64; ++dtype) {
        for (const int win : WINDOWS) {
            // A symmetric and a rising window: the second catches a window applied mirrored.
            for (const bool asymmetric : {false, true}) {
                const std::vector<float> window = asymmetric ? ramp_window(win) : gaussian_window(win, 1.5);
                const ssim_params q(window, SHIFT, C1, C2);
                for (const ssim_case& c : cases_for(win)) {
                    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << dtype_name(dtype) << ", " << c.name()
                                                      << (asymmetric ? ", rising window" : ", gaussian window"));
                    const image_pair im = make_pair(seed + win, c, dtype);
                    const ssim_result_ref ref = reference_ssim(im.xv, im.yv, c.shape(), q);

                    const ssim_outputs with_map = run_ssim(c, im.x.data(), im.y.data(), dtype, window, SHIFT, C1, C2, true);
                    // The map changes what is written, not what is summed (one element type suffices).
                    if (dtype == IQ_DTYPE_F32) {
                        const ssim_outputs no_map = run_ssim(c, im.x.data(), im.y.data(), dtype, window, SHIFT, C1, C2, false);
                        ASSERT_EQ(no_map.status, IQ_OK);
                        EXPECT_TRUE(same_bits(with_map.per_image, no_map.per_image));
                        EXPECT_EQ(with_map.mean, no_map.mean);
                    }
                    const ssim_cs_outputs cs = run_ssim_cs(c, im.x.data(), im.y.data(), dtype, window, SHIFT, C1, C2);
                    ASSERT_EQ(with_map.status, IQ_OK);
                    ASSERT_EQ(cs.status, IQ_OK);

                    for (std::size_t i = 0; i < ref.ssim_map.size(); ++i) {
                        const double e = std::fabs(with_map.map[i] - ref.ssim_map[i]);
                        worst_map = std::max(worst_map, e);
                        ASSERT_LE(e, MAP_TOL) << "map element " << i;
                    }
                    double total = 0;
                    for (int n = 0; n < c.batch; ++n) {
                        double image = 0;
                        for (int ch = 0; ch < c.channels; ++ch) image += ref.plane_ssim[n * c.channels + ch];
                        total += image;
                        image /= c.channels;
                        worst_mean = std::max(worst_mean, std::fabs(with_map.per_image[n] - image));
                        EXPECT_NEAR(with_map.per_image[n], image, MEAN_TOL) << "image " << n;
                    }
                    EXPECT_NEAR(with_map.mean, total / (c.batch * c.channels), MEAN_TOL);
                    for (int p = 0; p < c.batch * c.channels; ++p) {
                        worst_mean = std::max({worst_mean, std::fabs(cs.ssim[p] - ref.plane_ssim[p]),
                                               std::fabs(cs.cs[p] - ref.plane_cs[p])});
                        EXPECT_NEAR(cs.ssim[p], ref.plane_ssim[p], MEAN_TOL) << "plane " << p;
                        EXPECT_NEAR(cs.cs[p], ref.plane_cs[p], MEAN_TOL) << "plane " << p;
                    }
                }
            }
        }
    }
    RecordProperty("worst_map_error", std::to_string(worst_map));
    RecordProperty("worst_mean_error", std::to_string(worst_mean));
    std::printf("worst map error %.3g, worst mean error %.3g\n", worst_map, worst_mean);
}

// Samples in 0..1 with the constants for that range: the offset is what keeps float moments
// accurate there, so this runs with shift 0.5 and a window that sums to 1.
TEST_F(GpuSsimForward, UnitRangeImagesMatchReference) {
    const std::uint64_t seed = test_seed();
    const double c1 = 1e-4, c2 = 9e-4, shift = 0.5;
    for (const int win : WINDOWS) {
        const ssim_case c{1, 2, win + 40, win + 33, win};
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
        std::mt19937_64 rng(seed + 7 * win);
        const std::vector<double> a = random_image(rng, 2, c.height, c.width, 0.0, 1.0);
        const std::vector<double> b = distort(rng, a, 0.05, 0.0, 1.0);
        const typed_images x = encode(IQ_DTYPE_F32, a), y = encode(IQ_DTYPE_F32, b);
        const std::vector<float> window = gaussian_window(win, 1.5);
        const ssim_result_ref ref = reference_ssim(x.values, y.values, c.shape(), ssim_params(window, shift, c1, c2));
        const ssim_cs_outputs cs = run_ssim_cs(c, x.data(), y.data(), IQ_DTYPE_F32, window, shift, c1, c2);
        ASSERT_EQ(cs.status, IQ_OK);
        for (int p = 0; p < 2; ++p) {
            // Moments of samples within 0.5 of the shift carry ~1e-8 absolute error; against
            // C2 = 9e-4 that is ~1e-5 relative.
            EXPECT_NEAR(cs.ssim[p], ref.plane_ssim[p], 1e-4);
            EXPECT_NEAR(cs.cs[p], ref.plane_cs[p], 1e-4);
        }
    }
}

// Integer samples are exact in float, and double samples are rounded to float on loading: both
// must give the float results bit for bit.
TEST_F(GpuSsimForward, U8AndF64EqualTheirFloatValuesBitForBit) {
    const std::uint64_t seed = test_seed();
    for (const int win : {3, 11}) {
        const ssim_case c{1, 2, win + 66, win + 34, win};
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
        const std::vector<float> window = gaussian_window(win, 1.5);
        for (const int dtype : {IQ_DTYPE_U8, IQ_DTYPE_F64}) {
            const image_pair im = make_pair(seed, c, dtype);
            const typed_images xf = encode(IQ_DTYPE_F32, im.xv), yf = encode(IQ_DTYPE_F32, im.yv);
            const ssim_outputs a = run_ssim(c, im.x.data(), im.y.data(), dtype, window, SHIFT, C1, C2, true);
            const ssim_outputs b = run_ssim(c, xf.data(), yf.data(), IQ_DTYPE_F32, window, SHIFT, C1, C2, true);
            EXPECT_TRUE(same_bits(a.map, b.map)) << dtype_name(dtype);
            EXPECT_TRUE(same_bits(a.per_image, b.per_image)) << dtype_name(dtype);
            const ssim_cs_outputs ac = run_ssim_cs(c, im.x.data(), im.y.data(), dtype, window, SHIFT, C1, C2);
            const ssim_cs_outputs bc = run_ssim_cs(c, xf.data(), yf.data(), IQ_DTYPE_F32, window, SHIFT, C1, C2);
            EXPECT_TRUE(same_bits(ac.ssim, bc.ssim) && same_bits(ac.cs, bc.cs)) << dtype_name(dtype);
        }
    }
}

// The SSIM-with-CS mode shares one reciprocal and accumulates in float: its SSIM means may move
// in the last bits against the plain mode, and no further. Per-image means pool the channels.
TEST_F(GpuSsimForward, CsModeSsimAgreesWithPlainModeToRounding) {
    const std::uint64_t seed = test_seed();
    for (const int win : WINDOWS) {
        const ssim_case c{2, 2, win + 66, win + 34, win};
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
        const std::vector<float> window = gaussian_window(win, 1.5);
        const image_pair im = make_pair(seed + 100 + win, c, IQ_DTYPE_F32);
        const ssim_outputs plain = run_ssim(c, im.x.data(), im.y.data(), IQ_DTYPE_F32, window, SHIFT, C1, C2, false);
        const ssim_cs_outputs cs = run_ssim_cs(c, im.x.data(), im.y.data(), IQ_DTYPE_F32, window, SHIFT, C1, C2);
        ASSERT_EQ(plain.status, IQ_OK);
        ASSERT_EQ(cs.status, IQ_OK);
        for (int n = 0; n < c.batch; ++n) {
            double pooled = 0;
            for (int ch = 0; ch < c.channels; ++ch) pooled += cs.ssim[n * c.channels + ch];
            pooled /= c.channels;
            EXPECT_NEAR(plain.per_image[n], pooled, 1e-6 * std::fabs(pooled)) << "image " << n;
        }
    }
}

// Per-block sums in fixed slots, reduced in a fixed order: any thread order inside a block and
// any number of host threads running blocks give the same bits.
TEST_F(GpuSsimForward, BitIdenticalAcrossRunsAndThreadOrders) {
    const std::uint64_t seed = test_seed();
    for (const int win : {3, 11}) {
        const ssim_case c{1, 2, win + 70, win + 40, win};
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.name());
        const std::vector<float> window = gaussian_window(win, 1.5);
        const image_pair im = make_pair(seed + win, c, IQ_DTYPE_F16);
        const ssim_outputs base = run_ssim(c, im.x.data(), im.y.data(), IQ_DTYPE_F16, window, SHIFT, C1, C2, true);
        const ssim_outputs base_no_map = run_ssim(c, im.x.data(), im.y.data(), IQ_DTYPE_F16, window, SHIFT, C1, C2, false);
        const ssim_cs_outputs base_cs = run_ssim_cs(c, im.x.data(), im.y.data(), IQ_DTYPE_F16, window, SHIFT, C1, C2);
        // Eight orders per mode, alternately on one and two host threads. (In the interleaving
        // build the threads also switch at memory accesses.)
        for (std::uint64_t order_seed = 1; order_seed <= 8; ++order_seed) {
            iq::sim::set_thread_order(iq::sim::order::shuffled, order_seed);
            iq::sim::set_host_threads(1 + static_cast<int>(order_seed % 2));
            const ssim_outputs again = run_ssim(c, im.x.data(), im.y.data(), IQ_DTYPE_F16, window, SHIFT, C1, C2, true);
            const ssim_outputs again_no_map =
                run_ssim(c, im.x.data(), im.y.data(), IQ_DTYPE_F16, window, SHIFT, C1, C2, false);
            const ssim_cs_outputs again_cs = run_ssim_cs(c, im.x.data(), im.y.data(), IQ_DTYPE_F16, window, SHIFT, C1, C2);
            EXPECT_TRUE(same_bits(again.map, base.map)) << "order seed " << order_seed;
            EXPECT_TRUE(same_bits(again.per_image, base.per_image)) << "order seed " << order_seed;
            EXPECT_EQ(std::memcmp(&again.mean, &base.mean, sizeof(double)), 0);
            EXPECT_TRUE(same_bits(again_no_map.per_image, base_no_map.per_image)) << "order seed " << order_seed;
            EXPECT_TRUE(same_bits(again_cs.ssim, base_cs.ssim) && same_bits(again_cs.cs, base_cs.cs));
        }
    }
}

// Identical images give exactly 1 at every map position and in every mean of both operations:
// B1 is A1 where the means are equal, and positions whose two quotients are of equal terms add 1
// in the shared-reciprocal mode, as a division would give.
TEST_F(GpuSsimForward, IdenticalImagesGiveExactlyOne) {
    std::mt19937_64 rng(test_seed());
    for (const int win : WINDOWS) {
        for (const ssim_case c : {ssim_case{1, 2, win + 33, win + 50, win}, ssim_case{2, 1, win, win + 70, win},
                                  ssim_case{1, 3, win + 64, win + 1, win}}) {
            for (int dtype = 0; dtype <= IQ_DTYPE_F64; ++dtype) {
                SCOPED_TRACE(::testing::Message() << c.name() << ", " << dtype_name(dtype));
                const double hi = dtype == IQ_DTYPE_U8 ? 255.0 : 1.0, span2 = hi * hi;
                const typed_images x = encode(dtype, random_image(rng, c.shape().planes, c.height, c.width, 0.0, hi));
                const std::vector<float> window = gaussian_window(win, 1.5);
                const double shift = dtype == IQ_DTYPE_U8 ? SHIFT : 0.5;
                const ssim_outputs s =
                    run_ssim(c, x.data(), x.data(), dtype, window, shift, 1e-4 * span2, 9e-4 * span2, true);
                const ssim_cs_outputs cs =
                    run_ssim_cs(c, x.data(), x.data(), dtype, window, shift, 1e-4 * span2, 9e-4 * span2);
                ASSERT_EQ(s.status, IQ_OK);
                ASSERT_EQ(cs.status, IQ_OK);
                std::size_t off = 0;
                for (const float v : s.map) off += v != 1.0f;
                EXPECT_EQ(off, 0u) << "map positions not exactly 1";
                for (const double v : s.per_image) EXPECT_EQ(v, 1.0);
                EXPECT_EQ(s.mean, 1.0);
                for (std::size_t p = 0; p < cs.ssim.size(); ++p) {
                    EXPECT_EQ(cs.ssim[p], 1.0) << "plane " << p;
                    EXPECT_EQ(cs.cs[p], 1.0) << "plane " << p;
                }
            }
        }
    }
}

TEST_F(GpuSsimForward, WorkspaceQuery) {
    struct row {
        int height, width, win;
        iq_status status;
        int blocks;
    };
    const row rows[] = {
        {11, 11, 11, IQ_OK, 1},   {100, 100, 7, IQ_OK, 6},  {10, 10, 11, IQ_ERR_SHAPE, 0},
        {50, 50, 2, IQ_ERR_WINDOW, 0}, {50, 50, 12, IQ_ERR_WINDOW, 0}, {50, 50, 4, IQ_OK, 2},
        {64 + 2, 32 + 2, 3, IQ_OK, 1}, {64 + 3, 32 + 3, 3, IQ_OK, 4}, {0, 50, 3, IQ_ERR_SHAPE, 0},
        {65536, 65536, 3, IQ_ERR_SHAPE, 0},  // one plane beyond 32-bit element indices
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.height << "x" << r.width << " win " << r.win);
        int blocks = -7;
        EXPECT_EQ(iq_cuda_ssim_workspace(r.height, r.width, r.win, &blocks), r.status);
        EXPECT_EQ(blocks, r.status == IQ_OK ? r.blocks : -7);
    }
    EXPECT_EQ(iq_cuda_ssim_workspace(11, 11, 11, nullptr), IQ_ERR_ARGUMENT);
    EXPECT_EQ(iq_cuda_ssim_workspace(10, 10, 13, nullptr), IQ_ERR_ARGUMENT);
}

// With every optional output null the call still runs and fills only the partial sums.
TEST_F(GpuSsimForward, OptionalOutputsMayAllBeNull) {
    const ssim_case c{2, 1, 30, 40, 5};
    std::mt19937_64 rng(test_seed());
    const typed_images x = encode(IQ_DTYPE_F32, random_image(rng, 2, c.height, c.width));
    const std::vector<float> window = gaussian_window(5, 1.5);
    const int blocks = blocks_for(c);
    guarded_buffer<double> partials(2 * blocks);
    ASSERT_EQ(iq_cuda_ssim(x.data(), x.data(), IQ_DTYPE_F32, c.batch, c.channels, c.height, c.width, window.data(), 5,
                           SHIFT, C1, C2, nullptr, partials.data(), blocks, nullptr, nullptr, -1, nullptr),
              IQ_OK);
    drain_stream();
    ASSERT_TRUE(partials.intact());
    // Identical images: SSIM is 1 at every position, so the slots add up to the position count.
    double sum = 0;
    for (int i = 0; i < 2 * blocks; ++i) sum += partials[i];
    EXPECT_NEAR(sum, 2.0 * (c.height - 4) * (c.width - 4), 1e-3);
}

// Arguments of one iq_cuda_ssim / iq_cuda_ssim_cs call that a check-order case can spoil.
struct forward_args {
    const void* x;
    const void* y;
    int dtype, batch, channels, height, width;
    const float* window;
    int win;
    int blocks;
    bool null_partials = false, null_second_partials = false, null_out_ssim = false, null_out_cs = false;
    int device = 1;
};

struct check_case {
    const char* what;
    std::function<void(forward_args&)> spoil;
    iq_status expected;
    bool selects_device;  // reaches device selection before its rejection
};

// Every rejection writes nothing, launches nothing, and hands the caller's device back.
TEST_F(GpuSsimForward, RejectionsFollowTheCheckOrder) {
    std::vector<unsigned char> img(4 * 40 * 50 * 8, 0);
    const std::vector<float> window = gaussian_window(11, 1.5);
    int good_blocks = 0;
    ASSERT_EQ(iq_cuda_ssim_workspace(40, 50, 7, &good_blocks), IQ_OK);
    int even_blocks = 0;
    ASSERT_EQ(iq_cuda_ssim_workspace(40, 50, 6, &even_blocks), IQ_OK);
    const forward_args base{img.data(), img.data(), IQ_DTYPE_F32, 2, 2, 40, 50, window.data(), 7, good_blocks};
    const std::vector<check_case> cases = {
        {"x null", [](forward_args& a) { a.x = nullptr; }, IQ_ERR_ARGUMENT, false},
        {"y null", [](forward_args& a) { a.y = nullptr; }, IQ_ERR_ARGUMENT, false},
        {"window null", [](forward_args& a) { a.window = nullptr; }, IQ_ERR_ARGUMENT, false},
        {"partials null", [](forward_args& a) { a.null_partials = true; }, IQ_ERR_ARGUMENT, false},
        {"null before bad shape", [](forward_args& a) { a.x = nullptr; a.batch = 0; }, IQ_ERR_ARGUMENT, false},
        {"batch 0", [](forward_args& a) { a.batch = 0; }, IQ_ERR_SHAPE, false},
        {"channels negative", [](forward_args& a) { a.channels = -1; }, IQ_ERR_SHAPE, false},
        {"height 0", [](forward_args& a) { a.height = 0; }, IQ_ERR_SHAPE, false},
        {"width 0", [](forward_args& a) { a.width = 0; }, IQ_ERR_SHAPE, false},
        {"2^31 elements", [](forward_args& a) { a.batch = 1 << 14; a.channels = 1 << 7; a.height = 1 << 5; a.width = 1 << 5; },
         IQ_ERR_SHAPE, false},
        {"2^31 elements before window", [](forward_args& a) { a.batch = 1 << 20; a.channels = 1 << 11; a.win = 13; },
         IQ_ERR_SHAPE, false},
        {"window 2", [](forward_args& a) { a.win = 2; }, IQ_ERR_WINDOW, false},
        {"window 12", [](forward_args& a) { a.win = 12; }, IQ_ERR_WINDOW, false},
        {"window larger than image", [](forward_args& a) { a.height = 10; a.win = 11; }, IQ_ERR_SHAPE, false},
        {"bad shape before window", [](forward_args& a) { a.width = 0; a.win = 2; }, IQ_ERR_SHAPE, false},
        {"wrong blocks", [](forward_args& a) { a.blocks += 1; }, IQ_ERR_ARGUMENT, true},
        {"even window, wrong blocks", [&](forward_args& a) { a.win = 6; a.blocks = even_blocks + 1; },
         IQ_ERR_ARGUMENT, true},
        {"even window, dtype 7", [&](forward_args& a) { a.win = 6; a.blocks = even_blocks; a.dtype = 7; },
         IQ_ERR_DTYPE, true},
        {"even window", [&](forward_args& a) { a.win = 6; a.blocks = even_blocks; }, IQ_ERR_WINDOW, true},
        {"dtype -1", [](forward_args& a) { a.dtype = -1; }, IQ_ERR_DTYPE, true},
        {"dtype 5, wrong blocks", [](forward_args& a) { a.dtype = 5; a.blocks = 1; }, IQ_ERR_ARGUMENT, true},
    };
    for (const bool with_cs : {false, true}) {
        std::vector<check_case> all = cases;
        if (with_cs) {
            all.push_back({"cs partials null", [](forward_args& a) { a.null_second_partials = true; }, IQ_ERR_ARGUMENT, false});
            all.push_back({"out_ssim null", [](forward_args& a) { a.null_out_ssim = true; }, IQ_ERR_ARGUMENT, false});
            all.push_back({"out_cs null before shape", [](forward_args& a) { a.null_out_cs = true; a.batch = 0; },
                           IQ_ERR_ARGUMENT, false});
        }
        for (const check_case& k : all) {
            SCOPED_TRACE(::testing::Message() << (with_cs ? "iq_cuda_ssim_cs: " : "iq_cuda_ssim: ") << k.what);
            forward_args a = base;
            k.spoil(a);
            guarded_buffer<double> partials(64), second(64), out1(8), out2(8);
            guarded_buffer<float> map(4 * 40 * 50);
            ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
            iq::sim::reset_call_counts();
            iq_status st;
            if (with_cs) {
                st = iq_cuda_ssim_cs(a.x, a.y, a.dtype, a.batch, a.channels, a.height, a.width, a.window, a.win, SHIFT,
                                     C1, C2, a.null_partials ? nullptr : partials.data(),
                                     a.null_second_partials ? nullptr : second.data(), a.blocks,
                                     a.null_out_ssim ? nullptr : out1.data(), a.null_out_cs ? nullptr : out2.data(),
                                     a.device, nullptr);
            } else {
                st = iq_cuda_ssim(a.x, a.y, a.dtype, a.batch, a.channels, a.height, a.width, a.window, a.win, SHIFT, C1,
                                  C2, map.data(), a.null_partials ? nullptr : partials.data(), a.blocks, out1.data(),
                                  out2.data(), a.device, nullptr);
            }
            drain_stream();
            EXPECT_EQ(st, k.expected);
            EXPECT_TRUE(partials.untouched() && second.untouched() && out1.untouched() && out2.untouched() &&
                        map.untouched());
            EXPECT_EQ(iq::sim::call_count(iq::sim::call::launch), 0);
            // Rejected before selection: no device call; after: switched and switched back.
            EXPECT_EQ(iq::sim::call_count(iq::sim::call::set_device), k.selects_device ? 2 : 0);
            int current = -1;
            ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
            EXPECT_EQ(current, 0);
        }
    }
}

// A good call on another device runs there and returns the caller to its own device; a refused
// launch comes back as the negated runtime error, and the finalize kernel is then not launched.
TEST_F(GpuSsimForward, RunsOnTheRequestedDeviceAndReportsLaunchFailures) {
    const ssim_case c{1, 2, 30, 40, 5};
    std::mt19937_64 rng(test_seed());
    const typed_images x = encode(IQ_DTYPE_F32, random_image(rng, 2, c.height, c.width));
    const std::vector<float> window = gaussian_window(5, 1.5);
    const int blocks = blocks_for(c);
    std::vector<double> partials(2 * blocks), cs_partials(2 * blocks), out(2), out_cs(2);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(iq_cuda_ssim_cs(x.data(), x.data(), IQ_DTYPE_F32, 1, 2, 30, 40, window.data(), 5, SHIFT, C1, C2,
                              partials.data(), cs_partials.data(), blocks, out.data(), out_cs.data(), 1, nullptr),
              IQ_OK);
    EXPECT_EQ(iq::sim::last_launch_device(), 1);
    int current = -1;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 0);

    iq::sim::reset_call_counts();
    iq::sim::fail_next(iq::sim::call::launch, cudaErrorLaunchOutOfResources);
    guarded_buffer<double> per_image(1), mean(1);
    EXPECT_EQ(iq_cuda_ssim(x.data(), x.data(), IQ_DTYPE_F32, 1, 2, 30, 40, window.data(), 5, SHIFT, C1, C2, nullptr,
                           partials.data(), blocks, per_image.data(), mean.data(), 1, nullptr),
              -static_cast<int>(cudaErrorLaunchOutOfResources));
    EXPECT_EQ(iq::sim::call_count(iq::sim::call::launch), 1);
    EXPECT_TRUE(per_image.untouched() && mean.untouched());
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 0);
}

// Planes are the grid's third dimension: batch * channels above 65535 is refused by the launch
// with the negated runtime code (-9) in every SSIM operation, forward and backward, and nothing
// is written.
TEST_F(GpuSsimForward, MorePlanesThanTheGridHoldsAreRefusedByTheLaunch) {
    const int planes = 65536, side = 5;
    const std::vector<float> x(static_cast<std::size_t>(planes) * side * side, 0.25f);
    const std::vector<float> window = gaussian_window(5, 1.5);
    int blocks = 0;
    ASSERT_EQ(IQ_OK, iq_cuda_ssim_workspace(side, side, 5, &blocks));
    const int refused = -static_cast<int>(cudaErrorInvalidConfiguration);
    std::vector<double> partials(static_cast<std::size_t>(planes) * blocks), cs_partials(partials.size());
    guarded_buffer<double> per_image(planes), mean(1), ssim(planes), cs(planes);
    EXPECT_EQ(refused, iq_cuda_ssim(x.data(), x.data(), IQ_DTYPE_F32, planes, 1, side, side, window.data(), 5, SHIFT,
                                    C1, C2, nullptr, partials.data(), blocks, per_image.data(), mean.data(), 0,
                                    nullptr));
    EXPECT_EQ(refused, iq_cuda_ssim_cs(x.data(), x.data(), IQ_DTYPE_F32, 1, planes, side, side, window.data(), 5,
                                       SHIFT, C1, C2, partials.data(), cs_partials.data(), blocks, ssim.data(),
                                       cs.data(), 0, nullptr));
    EXPECT_TRUE(per_image.untouched() && mean.untouched() && ssim.untouched() && cs.untouched());
    std::vector<float> workspace(4 * static_cast<std::size_t>(planes)), grad(x.size(), 7.0f);
    const float one = 1.0f;
    const std::vector<float> grads(planes, 1.0f);
    EXPECT_EQ(refused, iq_cuda_ssim_backward(x.data(), x.data(), nullptr, &one, window.data(), 5, planes, 1, side,
                                             side, SHIFT, C1, C2, workspace.data(), grad.data(), nullptr, 0, nullptr));
    EXPECT_EQ(refused, iq_cuda_ssim_cs_backward(x.data(), x.data(), grads.data(), grads.data(), window.data(), 5, 1,
                                                planes, side, side, SHIFT, C1, C2, workspace.data(), grad.data(),
                                                nullptr, 0, nullptr));
    EXPECT_TRUE(std::all_of(grad.begin(), grad.end(), [](float v) { return v == 7.0f; }));
    EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

}  // namespace
