// iq_cuda_gmsd on the host execution layer: a double reference, a bit-exact model of the per-tile
// partial sums, the CPU library, 8-bit versus float input, the checks and the launch limits.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "block_sum_model.h"
#include "iq.h"
#include "loaded_library.h"
#include "sim_control.h"
#include "sim_test_support.h"
#include "test_support.h"

namespace {

namespace sim = iq::sim;
using iq_test::guarded_buffer;
using iq_test::typed_images;

struct gmsd_shape {
    int batch, channels, height, width;
};

struct gmsd_sizes {
    int work_height, work_width, out_height, out_width, tiles_x, tiles_y;
    int tiles() const { return tiles_x * tiles_y; }
};
gmsd_sizes sizes_of(const gmsd_shape& s, bool downsample) {
    gmsd_sizes z{};
    z.work_height = downsample ? s.height / 2 : s.height;
    z.work_width = downsample ? s.width / 2 : s.width;
    z.out_height = z.work_height - 2;
    z.out_width = z.work_width - 2;
    z.tiles_x = (z.out_width + 31) / 32;
    z.tiles_y = (z.out_height + 31) / 32;
    return z;
}

// Samples as the library converts them: exact for 8-bit, half and bfloat16, float as is, double
// rounded to float.
std::vector<float> as_floats(const typed_images& t) {
    std::vector<float> f(t.values.size());
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(t.values[i]);
    return f;
}

// ---- double reference ---------------------------------------------------------------------

struct gmsd_result {
    std::vector<double> mean, deviation;
};

// Per image: the 2 x 2 average (in double), Prewitt gradients / 3, magnitudes with e2 under the
// root, GMS, and the population mean and deviation over all channels. c and e2 as floats.
gmsd_result reference_gmsd(const typed_images& xt, const typed_images& yt, const gmsd_shape& s, double c, double e2,
                           bool downsample) {
    const gmsd_sizes z = sizes_of(s, downsample);
    const std::vector<float> xf = as_floats(xt), yf = as_floats(yt);
    const double cf = static_cast<float>(c), e2f = static_cast<float>(e2);
    auto working = [&](const std::vector<float>& v, int plane) {
        std::vector<double> w(static_cast<std::size_t>(z.work_height) * z.work_width);
        const std::size_t base = static_cast<std::size_t>(plane) * s.height * s.width;
        for (int r = 0; r < z.work_height; ++r) {
            for (int q = 0; q < z.work_width; ++q) {
                double value;
                if (downsample) {
                    const std::size_t i = base + static_cast<std::size_t>(2 * r) * s.width + 2 * q;
                    value = (double(v[i]) + v[i + 1] + v[i + s.width] + v[i + s.width + 1]) / 4.0;
                } else {
                    value = v[base + static_cast<std::size_t>(r) * s.width + q];
                }
                w[static_cast<std::size_t>(r) * z.work_width + q] = value;
            }
        }
        return w;
    };
    auto magnitude = [&](const std::vector<double>& w, int i, int j) {
        auto p = [&](int a, int b) { return w[static_cast<std::size_t>(i + a) * z.work_width + j + b]; };
        const double gh = (p(0, 0) - p(0, 2) + p(1, 0) - p(1, 2) + p(2, 0) - p(2, 2)) / 3.0;
        const double gv = (p(0, 0) - p(2, 0) + p(0, 1) - p(2, 1) + p(0, 2) - p(2, 2)) / 3.0;
        return std::sqrt(gh * gh + gv * gv + e2f);
    };
    gmsd_result out{std::vector<double>(s.batch), std::vector<double>(s.batch)};
    for (int b = 0; b < s.batch; ++b) {
        double sum = 0.0, sumsq = 0.0;
        for (int ch = 0; ch < s.channels; ++ch) {
            const std::vector<double> wx = working(xf, b * s.channels + ch), wy = working(yf, b * s.channels + ch);
            for (int i = 0; i < z.out_height; ++i) {
                for (int j = 0; j < z.out_width; ++j) {
                    const double mx = magnitude(wx, i, j), my = magnitude(wy, i, j);
                    const double gms = (2.0 * mx * my + cf) / (mx * mx + my * my + cf);
                    sum += gms;
                    sumsq += gms * gms;
                }
            }
        }
        const double n = double(z.out_height) * z.out_width * s.channels;
        out.mean[b] = sum / n;
        out.deviation[b] = std::sqrt(std::fmax(sumsq / n - out.mean[b] * out.mean[b], 0.0));
    }
    return out;
}

// ---- model of the tile partial sums -------------------------------------------------------

// The device's float arithmetic for one plane's working sample, magnitude and similarity, and its
// order of summation: thread (u, v) of tile (tx, ty) adds rows v, v + 8, v + 16, v + 24 of column
// u; the block reduces thread sums as a warp tree per row of threads, then warps in order.
struct tile_partials {
    std::vector<double> sum, sumsq;
};
tile_partials model_tiles(const typed_images& xt, const typed_images& yt, const gmsd_shape& s, float c, float e2,
                          bool downsample) {
    const gmsd_sizes z = sizes_of(s, downsample);
    const std::vector<float> xf = as_floats(xt), yf = as_floats(yt);
    const float third = 0x1.555556p-2f;
    auto working = [&](const std::vector<float>& v, int plane, int r, int q) {
        const std::size_t base = static_cast<std::size_t>(plane) * s.height * s.width;
        if (!downsample) return v[base + static_cast<std::size_t>(r) * s.width + q];
        const std::size_t i = base + static_cast<std::size_t>(2 * r) * s.width + 2 * q;
        return (((v[i] + v[i + 1]) + v[i + s.width]) + v[i + s.width + 1]) * 0.25f;
    };
    auto magnitude = [&](const std::vector<float>& v, int plane, int i, int j) {
        float q[3][3];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) q[a][b] = working(v, plane, i + a, j + b);
        const float gx = ((q[0][0] - q[0][2]) + (q[1][0] - q[1][2]) + (q[2][0] - q[2][2])) * third;
        const float gy = ((q[0][0] - q[2][0]) + (q[0][1] - q[2][1]) + (q[0][2] - q[2][2])) * third;
        return std::sqrt(std::fma(gx, gx, std::fma(gy, gy, e2)));
    };
    tile_partials out;
    for (int plane = 0; plane < s.batch * s.channels; ++plane) {
        for (int ty = 0; ty < z.tiles_y; ++ty) {
            for (int tx = 0; tx < z.tiles_x; ++tx) {
                std::vector<double> sums(256, 0.0), squares(256, 0.0);
                for (int v = 0; v < 8; ++v) {
                    for (int u = 0; u < 32; ++u) {
                        const int j = tx * 32 + u;
                        if (j >= z.out_width) continue;
                        double& sum = sums[v * 32 + u];
                        double& sumsq = squares[v * 32 + u];
                        for (int k = 0; k < 4; ++k) {
                            const int i = ty * 32 + v + 8 * k;
                            if (i >= z.out_height) break;
                            const float mx = magnitude(xf, plane, i, j), my = magnitude(yf, plane, i, j);
                            const double g = std::fma(2.0f * mx, my, c) / (std::fma(mx, mx, my * my) + c);
                            sum += g;
                            sumsq = std::fma(g, g, sumsq);
                        }
                    }
                }
                out.sum.push_back(iq_test::model_block_sum(sums));
                out.sumsq.push_back(iq_test::model_block_sum(squares));
            }
        }
    }
    return out;
}

// ---- fixture ------------------------------------------------------------------------------

struct gmsd_outputs {
    guarded_buffer<double> partial_sum, partial_sumsq, mean, deviation;
    gmsd_outputs(int planes, int tiles, int batch)
        : partial_sum(static_cast<std::size_t>(planes) * tiles),
          partial_sumsq(static_cast<std::size_t>(planes) * tiles),
          mean(batch),
          deviation(batch) {}
    bool intact() const {
        return partial_sum.intact() && partial_sumsq.intact() && mean.intact() && deviation.intact();
    }
    bool untouched() const {
        return partial_sum.untouched() && partial_sumsq.untouched() && mean.untouched() && deviation.untouched();
    }
};

iq_status run_gmsd(const void* x, const void* y, int dtype, const gmsd_shape& s, double c, double e2, bool downsample,
                   int tiles, gmsd_outputs& o, int device = -1) {
    return iq_cuda_gmsd(x, y, dtype, s.batch, s.channels, s.height, s.width, c, e2, downsample ? 1 : 0,
                        o.partial_sum.data(), o.partial_sumsq.data(), tiles, o.mean.data(), o.deviation.data(), device,
                        nullptr);
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct image_pair {
    typed_images x, y;
};
image_pair make_images(int dtype, const gmsd_shape& s, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::size_t planes = static_cast<std::size_t>(s.batch) * s.channels;
    const std::vector<double> a = iq_test::random_image(rng, planes, s.height, s.width);
    const std::vector<double> b = iq_test::distort(rng, a, 0.08);
    return {iq_test::encode(dtype, a), iq_test::encode(dtype, b)};
}

// The usual constants for samples in 0..255.
constexpr double C = 170.0;
constexpr double E2 = 0.0;
// Besides 0, a stabiliser of the order of the squared gradients of the test images, so that a
// kernel that drops it (or adds it twice) is off by far more than the tolerances.
constexpr double E2_VALUES[] = {0.0, 1500.0};

class CudaGmsd : public iq_test::SimTest {
protected:
    static iq_test::loaded_library& cpu() {
        static iq_test::loaded_library lib(IQ_CPU_LIBRARY);
        return lib;
    }
};

// ---- values -------------------------------------------------------------------------------

const gmsd_shape SHAPES[] = {{1, 1, 3, 3},   {1, 1, 34, 34}, {1, 2, 35, 67},
                             {2, 3, 20, 37}, {1, 1, 70, 68}, {2, 1, 7, 9}};

std::string describe(std::uint64_t seed, int dtype, bool downsample, const gmsd_shape& s) {
    return "seed " + std::to_string(seed) + " " + iq_test::dtype_name(dtype) + " downsample " +
           std::to_string(downsample) + " shape " + std::to_string(s.batch) + "x" + std::to_string(s.channels) + "x" +
           std::to_string(s.height) + "x" + std::to_string(s.width);
}

// Every element type with and without downsampling over shapes crossing the 32 x 32 tiles (one
// output, exactly one tile, one row and one column beyond, several planes per image): partials
// bit for bit against the model, means and deviations against the double reference.
TEST_F(CudaGmsd, EveryTypeMatchesReferenceAndModel) {
    for (const double e2 : E2_VALUES) {
        for (int dtype = 0; dtype < 5; ++dtype) {
            for (bool downsample : {false, true}) {
                for (const gmsd_shape& s : SHAPES) {
                    const gmsd_sizes z = sizes_of(s, downsample);
                    if (z.out_height < 1 || z.out_width < 1) continue;
                    const std::uint64_t seed = iq_test::test_seed() + 100 * dtype + s.height * 7 + s.width;
                    SCOPED_TRACE(describe(seed, dtype, downsample, s) + " e2 " + std::to_string(e2));
                    const image_pair in = make_images(dtype, s, seed);
                    int tiles = 0;
                    ASSERT_EQ(IQ_OK, iq_cuda_gmsd_workspace(s.height, s.width, downsample, &tiles));
                    ASSERT_EQ(z.tiles(), tiles);

                    gmsd_outputs o(s.batch * s.channels, tiles, s.batch);
                    ASSERT_EQ(IQ_OK, run_gmsd(in.x.data(), in.y.data(), dtype, s, C, e2, downsample, tiles, o));
                    ASSERT_TRUE(o.intact());

                    const tile_partials model =
                        model_tiles(in.x, in.y, s, static_cast<float>(C), static_cast<float>(e2), downsample);
                    for (std::size_t i = 0; i < model.sum.size(); ++i) {
                        ASSERT_TRUE(same_bits(model.sum[i], o.partial_sum[i])) << "slot " << i;
                        ASSERT_TRUE(same_bits(model.sumsq[i], o.partial_sumsq[i])) << "slot " << i;
                    }

                    // Each GMS value is within a few float roundings of the exact one; the deviation
                    // is compared through the variance, which that error bounds directly.
                    const gmsd_result ref = reference_gmsd(in.x, in.y, s, C, e2, downsample);
                    for (int b = 0; b < s.batch; ++b) {
                        EXPECT_NEAR(ref.mean[b], o.mean[b], 1e-6) << "image " << b;
                        EXPECT_GE(o.deviation[b], 0.0);
                        EXPECT_NEAR(ref.deviation[b] * ref.deviation[b], o.deviation[b] * o.deviation[b], 1e-6)
                            << "image " << b;
                    }
                }
            }
        }
    }
}

// The CPU library computes the same definitions with its own rounding.
TEST_F(CudaGmsd, AgreesWithCpuLibrary) {
    auto cpu_gmsd = cpu().symbol<decltype(iq_cpu_gmsd)>("iq_cpu_gmsd");
    for (const double e2 : E2_VALUES) {
        for (int dtype : {IQ_DTYPE_U8, IQ_DTYPE_F16, IQ_DTYPE_F64}) {
            for (bool downsample : {false, true}) {
                for (const gmsd_shape& s : SHAPES) {
                    const gmsd_sizes z = sizes_of(s, downsample);
                    if (z.out_height < 1 || z.out_width < 1) continue;
                    const std::uint64_t seed = iq_test::test_seed() + 7 * dtype + s.height + s.width;
                    SCOPED_TRACE(describe(seed, dtype, downsample, s) + " e2 " + std::to_string(e2));
                    const image_pair in = make_images(dtype, s, seed);
                    std::vector<double> cpu_mean(s.batch), cpu_dev(s.batch);
                    const iq_status cpu_status = cpu_gmsd(in.x.data(), in.y.data(), dtype, s.batch, s.channels, s.height,
                                                          s.width, C, e2, downsample, cpu_mean.data(), cpu_dev.data());
                    ASSERT_EQ(IQ_OK, cpu_status);
                    gmsd_outputs o(s.batch * s.channels, z.tiles(), s.batch);
                    ASSERT_EQ(IQ_OK, run_gmsd(in.x.data(), in.y.data(), dtype, s, C, e2, downsample, z.tiles(), o));
                    for (int b = 0; b < s.batch; ++b) {
                        EXPECT_NEAR(cpu_mean[b], o.mean[b], 2e-6) << "image " << b;
                        EXPECT_NEAR(cpu_dev[b] * cpu_dev[b], o.deviation[b] * o.deviation[b], 2e-6) << "image " << b;
                    }
                }
            }
        }
    }
}

// A single output per plane: the mean is that GMS value and the deviation exactly 0.
TEST_F(CudaGmsd, SingleOutputHasNoDeviation) {
    const gmsd_shape s{2, 1, 3, 3};
    const image_pair in = make_images(IQ_DTYPE_F32, s, iq_test::test_seed());
    gmsd_outputs o(2, 1, 2);
    ASSERT_EQ(IQ_OK, run_gmsd(in.x.data(), in.y.data(), IQ_DTYPE_F32, s, C, E2, false, 1, o));
    for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(0.0, o.deviation[b]);
        EXPECT_EQ(o.partial_sum[b], o.mean[b]);
    }
}

// 8-bit samples enter as 0..255: an 8-bit image and the same values as floats give the same bits;
// double samples that differ below float precision give the result of their float rounding.
TEST_F(CudaGmsd, EightBitEqualsFloatAndDoubleRoundsToFloat) {
    const gmsd_shape s{2, 2, 37, 41};
    for (bool downsample : {false, true}) {
        SCOPED_TRACE("downsample " + std::to_string(downsample));
        const image_pair u8 = make_images(IQ_DTYPE_U8, s, iq_test::test_seed() + downsample);
        const typed_images fx = iq_test::encode(IQ_DTYPE_F32, u8.x.values),
                           fy = iq_test::encode(IQ_DTYPE_F32, u8.y.values);
        std::vector<double> nudged_x(u8.x.values), nudged_y(u8.y.values);
        for (std::size_t i = 0; i < nudged_x.size(); ++i) {
            // Relative nudges of 2^-27, below half a float ulp (2^-24) of any value.
            nudged_x[i] += (i % 3 == 0 ? 1 : -1) * nudged_x[i] * 0x1p-27;
            nudged_y[i] += (i % 5 == 0 ? -1 : 1) * nudged_y[i] * 0x1p-27;
        }
        const typed_images dx = iq_test::encode(IQ_DTYPE_F64, nudged_x), dy = iq_test::encode(IQ_DTYPE_F64, nudged_y);
        int tiles = 0;
        ASSERT_EQ(IQ_OK, iq_cuda_gmsd_workspace(s.height, s.width, downsample, &tiles));
        gmsd_outputs a(4, tiles, 2), b(4, tiles, 2), d(4, tiles, 2);
        ASSERT_EQ(IQ_OK, run_gmsd(u8.x.data(), u8.y.data(), IQ_DTYPE_U8, s, C, E2, downsample, tiles, a));
        ASSERT_EQ(IQ_OK, run_gmsd(fx.data(), fy.data(), IQ_DTYPE_F32, s, C, E2, downsample, tiles, b));
        ASSERT_EQ(IQ_OK, run_gmsd(dx.data(), dy.data(), IQ_DTYPE_F64, s, C, E2, downsample, tiles, d));
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(same_bits(a.mean[i], b.mean[i]) && same_bits(a.deviation[i], b.deviation[i])) << i;
            EXPECT_TRUE(same_bits(a.mean[i], d.mean[i]) && same_bits(a.deviation[i], d.deviation[i])) << i;
        }
        EXPECT_GT(a.deviation[0], 0.01);  // the images do differ
    }
}

// Identical images: every GMS is 1 within float rounding. With c = e2 = 0 two flat images give
// 0 / 0 at every position, and NaN reaches both outputs of that image only.
TEST_F(CudaGmsd, IdenticalAndDegenerateImages) {
    const gmsd_shape s{2, 1, 12, 40};
    const image_pair in = make_images(IQ_DTYPE_F32, s, iq_test::test_seed());
    gmsd_outputs same(2, 2, 2);
    ASSERT_EQ(IQ_OK, run_gmsd(in.x.data(), in.x.data(), IQ_DTYPE_F32, s, C, E2, false, 2, same));
    for (int b = 0; b < 2; ++b) {
        EXPECT_NEAR(1.0, same.mean[b], 1e-6);
        EXPECT_NEAR(0.0, same.deviation[b], 1e-6);
    }

    std::vector<float> flat(2 * 12 * 40, 9.0f), other(flat);
    for (std::size_t i = 12 * 40; i < other.size(); ++i) other[i] = static_cast<float>(i % 7);  // image 1 varies
    gmsd_outputs nan_out(2, 2, 2);
    ASSERT_EQ(IQ_OK, run_gmsd(flat.data(), other.data(), IQ_DTYPE_F32, s, 0.0, 0.0, false, 2, nan_out));
    EXPECT_TRUE(std::isnan(nan_out.mean[0]) && std::isnan(nan_out.deviation[0]));
    EXPECT_FALSE(std::isnan(nan_out.mean[1]) || std::isnan(nan_out.deviation[1]));
}

// Downsampling drops an odd last row and column: changing them changes nothing. A height of 5
// halves to 2 rows, too few for one neighbourhood.
TEST_F(CudaGmsd, DownsamplingDropsOddRowAndColumn) {
    const gmsd_shape s{1, 1, 7, 9};
    const image_pair in = make_images(IQ_DTYPE_F32, s, iq_test::test_seed());
    std::vector<float> x(s.height * s.width), y(x.size());
    std::memcpy(x.data(), in.x.bytes.data(), x.size() * 4);
    std::memcpy(y.data(), in.y.bytes.data(), y.size() * 4);
    gmsd_outputs first(1, 1, 1), second(1, 1, 1);
    ASSERT_EQ(IQ_OK, run_gmsd(x.data(), y.data(), IQ_DTYPE_F32, s, C, E2, true, 1, first));
    for (int c = 0; c < s.width; ++c) x[6 * s.width + c] = 1000.0f;
    for (int r = 0; r < s.height; ++r) y[r * s.width + 8] = -1000.0f;
    ASSERT_EQ(IQ_OK, run_gmsd(x.data(), y.data(), IQ_DTYPE_F32, s, C, E2, true, 1, second));
    EXPECT_TRUE(same_bits(first.mean[0], second.mean[0]));
    EXPECT_TRUE(same_bits(first.deviation[0], second.deviation[0]));

    gmsd_outputs rejected(1, 1, 1);
    EXPECT_EQ(IQ_ERR_SHAPE, run_gmsd(x.data(), y.data(), IQ_DTYPE_F32, {1, 1, 5, 9}, C, E2, true, 1, rejected));
    EXPECT_TRUE(rejected.untouched());
}

// ---- checks -------------------------------------------------------------------------------

// Checks in order; everything before device selection makes no runtime call, the tile count and
// the element type come after it; no output is touched.
TEST_F(CudaGmsd, CheckOrderWritesNothing) {
    const float v[64] = {};
    struct row {
        bool x, y, sum, sumsq, mean, dev;
        int dtype;
        gmsd_shape shape;
        bool downsample;
        int tiles;
        iq_status expected;
        bool selects_device;
    } rows[] = {
        {false, true, true, true, true, true, 9, {0, 1, 3, 3}, false, 0, IQ_ERR_ARGUMENT, false},
        {true, false, true, true, true, true, 9, {0, 1, 3, 3}, false, 0, IQ_ERR_ARGUMENT, false},
        {true, true, false, true, true, true, 9, {0, 1, 3, 3}, false, 0, IQ_ERR_ARGUMENT, false},
        {true, true, true, false, true, true, 9, {0, 1, 3, 3}, false, 0, IQ_ERR_ARGUMENT, false},
        {true, true, true, true, false, true, 9, {0, 1, 3, 3}, false, 0, IQ_ERR_ARGUMENT, false},
        {true, true, true, true, true, false, 9, {0, 1, 3, 3}, false, 0, IQ_ERR_ARGUMENT, false},
        {true, true, true, true, true, true, 9, {0, 1, 3, 3}, false, 0, IQ_ERR_SHAPE, false},  // sizes before tiles,
                                                                                               // type
        {true, true, true, true, true, true, 9, {1, -1, 3, 3}, false, 0, IQ_ERR_SHAPE, false},
        {true, true, true, true, true, true, 9, {1, 1, 0, 3}, false, 0, IQ_ERR_SHAPE, false},
        {true, true, true, true, true, true, 9, {1, 1, 3, 0}, false, 0, IQ_ERR_SHAPE, false},
        {true, true, true, true, true, true, 9, {1, 1, 2, 9}, false, 0, IQ_ERR_SHAPE, false},  // no 3 x 3 fits
        {true, true, true, true, true, true, 9, {1, 1, 9, 5}, true, 0, IQ_ERR_SHAPE, false},
        {true, true, true, true, true, true, 9, {2, 1, 1 << 15, 1 << 15}, false, 0, IQ_ERR_SHAPE, false},  // 2^31
        {true, true, true, true, true, true, 9, {1 << 11, 1 << 10, 32, 32}, false, 0, IQ_ERR_SHAPE, false},
        {true, true, true, true, true, true, 9, {1, 1, 3, 3}, false, 2, IQ_ERR_ARGUMENT, true},  // tiles before type
        {true, true, true, true, true, true, 3, {1, 1, 3, 3}, false, 0, IQ_ERR_ARGUMENT, true},
        {true, true, true, true, true, true, 3, {1, 1, 67, 34}, false, 2, IQ_ERR_ARGUMENT, true},  // 3 tiles
        {true, true, true, true, true, true, 5, {1, 1, 3, 3}, false, 1, IQ_ERR_DTYPE, true},
        {true, true, true, true, true, true, -1, {1, 1, 8, 8}, true, 1, IQ_ERR_DTYPE, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("expected " + std::to_string(r.expected) + " dtype " + std::to_string(r.dtype) + " shape " +
                     std::to_string(r.shape.batch) + "x" + std::to_string(r.shape.channels) + "x" +
                     std::to_string(r.shape.height) + "x" + std::to_string(r.shape.width) + " tiles " +
                     std::to_string(r.tiles));
        gmsd_outputs o(1, 4, 1);
        sim::reset_call_counts();
        const iq_status s =
            iq_cuda_gmsd(r.x ? v : nullptr, r.y ? v : nullptr, r.dtype, r.shape.batch, r.shape.channels, r.shape.height,
                         r.shape.width, C, E2, r.downsample, r.sum ? o.partial_sum.data() : nullptr,
                         r.sumsq ? o.partial_sumsq.data() : nullptr, r.tiles, r.mean ? o.mean.data() : nullptr,
                         r.dev ? o.deviation.data() : nullptr, -1, nullptr);
        EXPECT_EQ(r.expected, s);
        EXPECT_TRUE(o.untouched());
        EXPECT_EQ(0, sim::call_count(sim::call::launch));
        EXPECT_EQ(r.selects_device ? 1 : 0, sim::call_count(sim::call::get_device));
    }
}

// A tile count off by one either way, or an unknown element type, is rejected after the switch to
// the requested device, and the caller's device is current again afterwards.
TEST_F(CudaGmsd, RejectionsAfterSelectionRestoreDevice) {
    const gmsd_shape s{1, 1, 66, 34};  // 64 x 32 outputs: 2 tiles
    const std::vector<float> v(66 * 34, 1.0f);
    struct attempt {
        int dtype, tiles;
        iq_status expected;
    } attempts[] = {{IQ_DTYPE_F32, 1, IQ_ERR_ARGUMENT}, {IQ_DTYPE_F32, 3, IQ_ERR_ARGUMENT}, {9, 2, IQ_ERR_DTYPE}};
    for (const attempt& a : attempts) {
        ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
        sim::reset_call_counts();
        gmsd_outputs o(1, 3, 1);
        EXPECT_EQ(a.expected, run_gmsd(v.data(), v.data(), a.dtype, s, C, E2, false, a.tiles, o, 1));
        int current = -1;
        ASSERT_EQ(cudaSuccess, cudaGetDevice(&current));
        EXPECT_EQ(0, current) << "tiles " << a.tiles;
        EXPECT_EQ(2, sim::call_count(sim::call::set_device));  // there and back
        EXPECT_TRUE(o.untouched());
    }
}

// The grid's third dimension is batch x channels: 65536 planes are refused by the launch checks
// with the negated runtime code, and the finalize is not launched.
TEST_F(CudaGmsd, PlanesAboveGridLimitAreRefusedByTheLaunch) {
    const gmsd_shape s{16384, 4, 3, 3};
    const std::vector<unsigned char> x(65536 * 9, 3), y(65536 * 9, 4);
    gmsd_outputs o(65536, 1, 16384);
    sim::reset_call_counts();
    EXPECT_EQ(-static_cast<int>(cudaErrorInvalidConfiguration),
              run_gmsd(x.data(), y.data(), IQ_DTYPE_U8, s, C, E2, false, 1, o));
    EXPECT_TRUE(o.untouched());
    EXPECT_EQ(1, sim::call_count(sim::call::launch));
    EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

// ---- reproducibility ----------------------------------------------------------------------

// The same call gives the same bits whatever order the layer runs a block's threads in and however
// many host threads share the grid.
TEST_F(CudaGmsd, BitIdenticalAcrossRunsAndThreadOrders) {
    const gmsd_shape s{2, 2, 45, 70};
    const std::pair<int, bool> variants[] = {{IQ_DTYPE_U8, false}, {IQ_DTYPE_F16, true}};
    for (const auto& [dtype, downsample] : variants) {
        const image_pair in = make_images(dtype, s, iq_test::test_seed() + dtype);
        int tiles = 0;
        ASSERT_EQ(IQ_OK, iq_cuda_gmsd_workspace(s.height, s.width, downsample, &tiles));
        gmsd_outputs first(4, tiles, 2);
        ASSERT_EQ(IQ_OK, run_gmsd(in.x.data(), in.y.data(), dtype, s, C, 1.0, downsample, tiles, first));
        for (std::uint64_t seed : {5u, 6u}) {
            for (int host_threads : {1, 2}) {
                sim::set_thread_order(sim::order::shuffled, seed);
                sim::set_host_threads(host_threads);
                gmsd_outputs again(4, tiles, 2);
                ASSERT_EQ(IQ_OK, run_gmsd(in.x.data(), in.y.data(), dtype, s, C, 1.0, downsample, tiles, again));
                for (int i = 0; i < 4 * tiles; ++i) {
                    EXPECT_TRUE(same_bits(first.partial_sum[i], again.partial_sum[i]));
                    EXPECT_TRUE(same_bits(first.partial_sumsq[i], again.partial_sumsq[i]));
                }
                for (int b = 0; b < 2; ++b) {
                    EXPECT_TRUE(same_bits(first.mean[b], again.mean[b]));
                    EXPECT_TRUE(same_bits(first.deviation[b], again.deviation[b]));
                }
            }
        }
    }
}

}  // namespace
