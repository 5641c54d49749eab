// SSIM and CS against a double-precision reference with float32 error bounds, plus the engine's
// tiling, order independence, special values and argument checks.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "plane_tile.h"
#include "sample_types.h"
#include "ssim_tile.h"
#include "test_support.h"

namespace {

using iq_test::guarded_buffer;

constexpr double U = 0x1p-24;  // unit roundoff of float

// ---------------------------------------------------------------------------------------------
// Reference: the pipeline evaluated in double, in the order the kernels take it (decode and
// shift, the five products, the horizontal sums in ascending tap order, then the vertical sums,
// the four terms, the quotients), with a running bound on how far a float32 evaluation of the
// same operations may lie from it at each position.
//
// Every float operation rounds once, to within u of its result. The bound of a result carries
// its inputs' bounds through the operation (exactly for sums, products and quotients) and adds
// u times the largest magnitude the result can have. An operation on exact inputs whose result
// is a float does not round (a window of ones, integer samples), nor does a doubling. A fused
// multiply-add rounds once where the pair it replaces rounds twice, so the bound holds with or
// without fusion. Because the bound follows the actual values, the cancellation in
// E[x'^2] - mu'^2 and a contrast denominator near zero cost what they cost at that position and
// nowhere else.
struct tracked {
    double v;  // the value in exact arithmetic
    double e;  // how far a float evaluation may lie from it
};

tracked rounded(double v, double e) {
    if (e == 0 && static_cast<double>(static_cast<float>(v)) == v) return {v, 0.0};
    return {v, e + U * (std::fabs(v) + e)};
}
tracked operator+(tracked a, tracked b) { return rounded(a.v + b.v, a.e + b.e); }
tracked operator-(tracked a, tracked b) { return rounded(a.v - b.v, a.e + b.e); }
tracked operator*(tracked a, tracked b) {
    return rounded(a.v * b.v, std::fabs(a.v) * b.e + std::fabs(b.v) * a.e + a.e * b.e);
}
tracked twice(tracked a) { return {2 * a.v, 2 * a.e}; }

// n / d within `units` u of the quotient of the rounded inputs: 1 for an IEEE division; 8 for a
// reciprocal estimate (relative error at most 2^-11 on any x86) refined by one Newton step, then
// multiplied by n. No bound (infinity) where d's bound reaches zero.
tracked quotient(tracked n, tracked d, double units) {
    const double q = n.v / d.v, margin = std::fabs(d.v) - d.e;
    if (!(margin > 0)) return {q, std::numeric_limits<double>::infinity()};
    const double e = (n.e + std::fabs(q) * d.e) / margin;
    if (units == 1) return rounded(q, e);
    return {q, e + units * U * (std::fabs(q) + e)};
}

enum stat { MX, MY, EXX, EYY, EXY, STATS };
using stats = std::array<tracked, STATS>;

// The window sum of one statistic, first tap first: w[0] v[0], then w[t] v[t] + the sum.
template <class At>
stats window_sum(const std::vector<tracked>& w, At at) {
    stats acc{};
    for (std::size_t t = 0; t < w.size(); ++t) {
        const stats v = at(t);
        for (int q = 0; q < STATS; ++q) acc[q] = t == 0 ? w[0] * v[q] : w[t] * v[q] + acc[q];
    }
    return acc;
}

// Per position the SSIM value of the map (one division of the two products) and its bound; per
// plane the mean SSIM, and the mean CS formed by a refined reciprocal, with their bounds.
struct reference {
    std::vector<double> ssim, ssim_err;
    std::vector<double> mean_ssim, mean_ssim_err, mean_cs, mean_cs_err;
};

reference ssim_reference(const std::vector<double>& xv, const std::vector<double>& yv, int planes, int height,
                         int width, const std::vector<float>& window, float shift, float c1, float c2) {
    const int k = static_cast<int>(window.size());
    const int oh = height - k + 1, ow = width - k + 1;
    const tracked s{shift, 0}, tc1{c1, 0}, tc2{c2, 0};
    std::vector<tracked> w;
    for (const float t : window) w.push_back({t, 0});
    reference ref;
    ref.ssim.resize(static_cast<std::size_t>(planes) * oh * ow);
    ref.ssim_err.resize(ref.ssim.size());
    std::vector<stats> rows(static_cast<std::size_t>(height) * ow);  // horizontal sums of one plane
    for (int p = 0; p < planes; ++p) {
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < ow; ++c) {
                rows[static_cast<std::size_t>(r) * ow + c] = window_sum(w, [&](std::size_t t) {
                    const std::size_t at = (static_cast<std::size_t>(p) * height + r) * width + c + t;
                    const tracked a = tracked{xv[at], 0} - s, b = tracked{yv[at], 0} - s;
                    return stats{a, b, a * a, b * b, a * b};
                });
            }
        }
        // Sums of the values of SSIM and CS, their bounds and magnitudes.
        double sum[2] = {0, 0}, err[2] = {0, 0}, magnitude[2] = {0, 0};
        for (int r = 0; r < oh; ++r) {
            for (int c = 0; c < ow; ++c) {
                const stats m =
                    window_sum(w, [&](std::size_t t) { return rows[static_cast<std::size_t>(r + t) * ow + c]; });
                const tracked sxx = m[EXX] - m[MX] * m[MX], syy = m[EYY] - m[MY] * m[MY];
                const tracked sxy = m[EXY] - m[MX] * m[MY];
                const tracked ux = m[MX] + s, uy = m[MY] + s;
                const tracked lum_num = twice(ux) * uy + tc1, lum_den = ux * ux + uy * uy + tc1;
                const tracked cs_num = twice(sxy) + tc2, cs_den = sxx + syy + tc2;
                const tracked map = quotient(lum_num * cs_num, cs_den * lum_den, 1);
                const tracked value[2] = {map, quotient(cs_num, cs_den, 8)};
                for (int i = 0; i < 2; ++i) {
                    sum[i] += value[i].v;
                    err[i] += value[i].e;
                    magnitude[i] += std::fabs(value[i].v) + value[i].e;
                }
                const std::size_t at = (static_cast<std::size_t>(p) * oh + r) * ow + c;
                ref.ssim[at] = map.v;
                ref.ssim_err[at] = map.e;
            }
        }
        // The library adds the float values in double: n of them add at most n 2^-53 of their
        // magnitudes.
        const double n = static_cast<double>(oh) * ow;
        ref.mean_ssim.push_back(sum[0] / n);
        ref.mean_cs.push_back(sum[1] / n);
        ref.mean_ssim_err.push_back((err[0] + n * 0x1p-53 * magnitude[0]) / n);
        ref.mean_cs_err.push_back((err[1] + n * 0x1p-53 * magnitude[1]) / n);
    }
    return ref;
}

// The bound is complete (not first order), so it is used as it is; the reference's own double
// roundings are far below a float's.
bool within(double got, double want, double bound) {
    if (std::isinf(bound)) return true;
    return std::fabs(got - want) <= bound + 1e-12 * std::fabs(want);
}

// ---------------------------------------------------------------------------------------------
// Inputs.

// Sampled Gaussian; random positive weights summing to 1; summing to 0.8 (statistics shrink but
// the variances stay positive); summing to 1.6 ("variances" may turn negative and are used so).
enum class weights { gaussian, asymmetric, light, heavy };

std::vector<float> make_window(int k, weights kind, std::mt19937_64& rng) {
    if (kind == weights::gaussian) return iq_test::gaussian_window(k, 1.5);
    std::uniform_real_distribution<double> u(0.2, 1.0);
    std::vector<double> w(k);
    double sum = 0;
    for (double& v : w) sum += (v = u(rng));
    std::vector<float> out(k);
    const double total = kind == weights::asymmetric ? 1.0 : kind == weights::light ? 0.8 : 1.6;
    const double scale = total / sum;
    for (int i = 0; i < k; ++i) out[i] = static_cast<float>(w[i] * scale);
    return out;
}

// Value range of the test data per element type, and the usual constants for that range.
struct data_range {
    double lo, hi;
};
data_range range_of(int dtype) {
    static const data_range ranges[] = {{0, 255}, {-2, 2}, {0, 1}, {0, 1}, {-1, 1}};
    return ranges[dtype];
}

struct image_pair {
    iq_test::typed_images x, y;
    std::vector<double> xv, yv;  // the values the library computes with
};

image_pair make_pair(std::mt19937_64& rng, int dtype, int planes, int height, int width) {
    const data_range dr = range_of(dtype);
    const auto a = iq_test::random_image(rng, planes, height, width, dr.lo, dr.hi);
    const auto b = iq_test::distort(rng, a, 0.06, dr.lo, dr.hi);
    image_pair ip{iq_test::encode(dtype, a), iq_test::encode(dtype, b), {}, {}};
    ip.xv = ip.x.values;
    ip.yv = ip.y.values;
    if (dtype == IQ_DTYPE_F64) {  // double samples are rounded to float before use
        for (double& v : ip.xv) v = static_cast<float>(v);
        for (double& v : ip.yv) v = static_cast<float>(v);
    }
    return ip;
}

// ---------------------------------------------------------------------------------------------
// Values against the reference: element type x window size x weights x shapes.

struct value_case {
    int dtype;
    int k;
    weights kind;
    int batch, channels;
    int out_height, out_width;
    double shift_fraction;  // shift as a fraction of the data range above its low end
};

std::string case_name(const value_case& c) {
    static const char* kinds[] = {"gauss", "asym", "light", "heavy"};
    return std::string(iq_test::dtype_name(c.dtype)) + "_k" + std::to_string(c.k) + "_" +
           kinds[static_cast<int>(c.kind)] + "_" + std::to_string(c.batch) + "x" + std::to_string(c.channels) +
           "_" + std::to_string(c.out_height) + "x" + std::to_string(c.out_width);
}

void PrintTo(const value_case& c, std::ostream* os) { *os << case_name(c) << " shift " << c.shift_fraction; }

class SsimValues : public ::testing::TestWithParam<value_case> {};

TEST_P(SsimValues, MatchDoubleReferenceWithinFloatBounds) {
    const value_case vc = GetParam();
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " " + case_name(vc));
    std::mt19937_64 rng(seed * 31 + vc.dtype * 1009 + vc.k * 17 + vc.out_width);
    const int planes = vc.batch * vc.channels;
    const int height = vc.out_height + vc.k - 1, width = vc.out_width + vc.k - 1;
    const image_pair ip = make_pair(rng, vc.dtype, planes, height, width);
    const std::vector<float> window = make_window(vc.k, vc.kind, rng);
    const data_range dr = range_of(vc.dtype);
    const double span = dr.hi - dr.lo;
    const double shift = dr.lo + vc.shift_fraction * span;
    const double c1 = (0.01 * span) * (0.01 * span), c2 = (0.03 * span) * (0.03 * span);
    const reference ref = ssim_reference(ip.xv, ip.yv, planes, height, width, window, static_cast<float>(shift),
                                         static_cast<float>(c1), static_cast<float>(c2));

    const std::size_t positions = static_cast<std::size_t>(planes) * vc.out_height * vc.out_width;
    guarded_buffer<float> map(positions);
    guarded_buffer<double> ssim(planes), ssim_no_map(planes), ssim_cs(planes), cs(planes);
    ASSERT_EQ(IQ_OK, iq_cpu_ssim(ip.x.data(), ip.y.data(), vc.dtype, vc.batch, vc.channels, height, width,
                                 window.data(), vc.k, shift, c1, c2, map.data(), ssim.data()));
    ASSERT_EQ(IQ_OK, iq_cpu_ssim(ip.x.data(), ip.y.data(), vc.dtype, vc.batch, vc.channels, height, width,
                                 window.data(), vc.k, shift, c1, c2, nullptr, ssim_no_map.data()));
    ASSERT_EQ(IQ_OK, iq_cpu_ssim_cs(ip.x.data(), ip.y.data(), vc.dtype, vc.batch, vc.channels, height, width,
                                    window.data(), vc.k, shift, c1, c2, ssim_cs.data(), cs.data()));
    ASSERT_TRUE(map.intact() && ssim.intact() && ssim_no_map.intact() && ssim_cs.intact() && cs.intact());

    // Every map element is written (the sentinel is far outside the bounds) with its position's value.
    std::size_t bad = 0, first_bad = 0;
    for (std::size_t i = 0; i < positions; ++i) {
        if (!within(map[i], ref.ssim[i], ref.ssim_err[i])) {
            if (bad++ == 0) first_bad = i;
        }
    }
    EXPECT_EQ(0u, bad) << "first bad map element " << first_bad << ": " << map[first_bad] << " vs "
                       << ref.ssim[first_bad] << " bound " << ref.ssim_err[first_bad];
    // The SSIM mean is the mean of those map values, added in double. The contrast export forms
    // the same four terms per position and differs only in its quotients (two refined reciprocals
    // of at most 8 u each and their product, against the map's 3 u): its SSIM mean lies within
    // 20 u of the map's magnitudes. Its CS mean is held to the reference.
    const std::size_t n = static_cast<std::size_t>(vc.out_height) * vc.out_width;
    std::vector<double> map_mean(planes, 0.0), map_magnitude(planes, 0.0);
    for (std::size_t i = 0; i < positions; ++i) {
        map_mean[i / n] += map[i];
        map_magnitude[i / n] += std::fabs(map[i]);
    }
    for (int p = 0; p < planes; ++p) {
        map_mean[p] /= static_cast<double>(n);
        map_magnitude[p] /= static_cast<double>(n);
        const double summation = 2 * n * 0x1p-53 * map_magnitude[p];
        EXPECT_NEAR(ssim[p], map_mean[p], summation) << "plane " << p;
        EXPECT_NEAR(ssim_cs[p], map_mean[p], 20 * U * map_magnitude[p] + summation) << "plane " << p;
        EXPECT_PRED3(within, cs[p], ref.mean_cs[p], ref.mean_cs_err[p]) << "plane " << p;
        EXPECT_EQ(ssim[p], ssim_no_map[p]) << "plane " << p << ": the map must not change the mean";
    }
}

std::vector<value_case> value_cases() {
    std::vector<value_case> cases;
    for (int dtype = 0; dtype < 5; ++dtype) {
        for (int k = 1; k <= iq::SSIM_MAX_WINDOW; ++k) {
            const weights kind = static_cast<weights>((k + dtype) % 4);
            const double shift_fraction = (k % 2 == 0) ? 0.5 : 0.0;
            // Two row bands and two column bands, the second of each one wide.
            cases.push_back({dtype, k, kind, 1, 1, 65, 257, shift_fraction});
            // Several images and channels; the plane is exactly one window tall.
            cases.push_back({dtype, k, kind, 2, 3, 1, 300, 0.5 - shift_fraction});
            // Small planes: a tile narrower than the CS column groups and an odd one.
            cases.push_back({dtype, k, kind, 3, 1, 5, k % 4 + 1, shift_fraction});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllTypesAndWindows, SsimValues, ::testing::ValuesIn(value_cases()),
                         [](const ::testing::TestParamInfo<value_case>& info) { return case_name(info.param); });

// ---------------------------------------------------------------------------------------------
// The horizontal row pass alone: decoding, the shift, the five products and the tap order, for
// every element type and window size, against the same sums in double. Each output is a float
// sum of k products of float-rounded values: within (k + 3) u of the sum of absolute terms.
template <class T>
void expect_row_pass_matches(const iq_test::typed_images& x, const iq_test::typed_images& y,
                             const std::vector<double>& xv, const std::vector<double>& yv, int cols,
                             const std::vector<float>& window, float shift) {
    const int k = static_cast<int>(window.size());
    const int row_stride = iq::ssim_row_buf_stride(cols, k), slot_stride = iq::ssim_slot_stride(cols);
    std::vector<float> row_buf(5 * static_cast<std::size_t>(row_stride), NAN);
    std::vector<float> slot(5 * static_cast<std::size_t>(slot_stride), NAN);
    iq::ssim_row_pass(reinterpret_cast<const T*>(x.data()), reinterpret_cast<const T*>(y.data()), row_buf.data(),
                      slot.data(), cols, window.data(), k, shift);
    int bad = 0;
    for (int q = 0; q < 5; ++q) {
        for (int j = 0; j < cols; ++j) {
            double want = 0, magnitude = 0;
            for (int t = 0; t < k; ++t) {
                const double a = xv[j + t] - shift, b = yv[j + t] - shift;
                const double v = q == 0 ? a : q == 1 ? b : q == 2 ? a * a : q == 3 ? b * b : a * b;
                want += static_cast<double>(window[t]) * v;
                magnitude += std::fabs(static_cast<double>(window[t]) * v);
            }
            const float got = slot[static_cast<std::size_t>(q) * slot_stride + j];
            if (!(std::fabs(got - want) <= (k + 3) * U * magnitude)) ++bad;
        }
    }
    EXPECT_EQ(0, bad);
}

TEST(SsimRowPass, MatchesDoubleSumsForEveryTypeAndWindow) {
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed + 11);
    for (int dtype = 0; dtype < 5; ++dtype) {
        for (int k = 1; k <= iq::SSIM_MAX_WINDOW; ++k) {
            SCOPED_TRACE(std::string(iq_test::dtype_name(dtype)) + " k " + std::to_string(k));
            const int cols = 37;
            const image_pair ip = make_pair(rng, dtype, 1, 1, cols + k - 1);
            const std::vector<float> window = make_window(k, weights::asymmetric, rng);
            const data_range dr = range_of(dtype);
            const float shift = static_cast<float>(dr.lo + 0.3 * (dr.hi - dr.lo));
            switch (dtype) {
                case IQ_DTYPE_U8: expect_row_pass_matches<std::uint8_t>(ip.x, ip.y, ip.xv, ip.yv, cols, window, shift); break;
                case IQ_DTYPE_F16: expect_row_pass_matches<iq::half_t>(ip.x, ip.y, ip.xv, ip.yv, cols, window, shift); break;
                case IQ_DTYPE_BF16: expect_row_pass_matches<iq::bf16_t>(ip.x, ip.y, ip.xv, ip.yv, cols, window, shift); break;
                case IQ_DTYPE_F32: expect_row_pass_matches<float>(ip.x, ip.y, ip.xv, ip.yv, cols, window, shift); break;
                default: expect_row_pass_matches<double>(ip.x, ip.y, ip.xv, ip.yv, cols, window, shift); break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Engine properties.

// Every tile kernel run serially, in reverse tile order, on scratch full of NaN (it needs no
// initialisation), folded as the engine folds, gives the export's results bit for bit: the
// results depend neither on the order nor on which thread runs a tile. Every mean is a true
// division by the count.
template <class T>
void expect_export_equals_serial_kernels(const image_pair& ip, int dtype, int batch, int channels, int height,
                                         int width, const std::vector<float>& window) {
    const int planes = batch * channels;
    const int k = static_cast<int>(window.size());
    const int oh = height - k + 1, ow = width - k + 1;
    const float shift = 0.25f, c1 = 0.5f, c2 = 2.0f;
    const iq::ssim_call call{height, width, oh, ow, window.data(), k, shift, c1, c2};
    const std::vector<iq::plane_tile> tiles = iq::make_plane_tiles(planes, oh, ow);
    const T* xs = reinterpret_cast<const T*>(ip.x.data());
    const T* ys = reinterpret_cast<const T*>(ip.y.data());
    std::vector<double> s_only(tiles.size()), s_cs(tiles.size()), c_cs(tiles.size());
    std::vector<float> kernel_map(static_cast<std::size_t>(planes) * oh * ow, -1.0f);
    std::vector<float> scratch(iq::ssim_tile_scratch_floats(iq::SSIM_TILE_COLS, k));
    for (std::size_t t = tiles.size(); t-- > 0;) {
        std::fill(scratch.begin(), scratch.end(), std::numeric_limits<float>::quiet_NaN());
        iq::ssim_tile_ssim(xs, ys, call, tiles[t], scratch.data(), kernel_map.data(), &s_only[t]);
        std::fill(scratch.begin(), scratch.end(), std::numeric_limits<float>::quiet_NaN());
        iq::ssim_tile_ssim_cs(xs, ys, call, tiles[t], scratch.data(), &s_cs[t], &c_cs[t]);
    }
    auto fold = [&](const std::vector<double>& sums) {
        std::vector<double> out(planes, 0.0);
        for (std::size_t t = 0; t < tiles.size(); ++t) out[tiles[t].plane] += sums[t];
        const double count = static_cast<double>(ow) * oh;
        for (int p = 0; p < planes; ++p) out[p] = out[p] / count;
        return out;
    };

    guarded_buffer<float> map(kernel_map.size());
    guarded_buffer<double> ssim(planes), ssim2(planes), cs(planes);
    ASSERT_EQ(IQ_OK, iq_cpu_ssim(ip.x.data(), ip.y.data(), dtype, batch, channels, height, width, window.data(), k,
                                 shift, c1, c2, map.data(), ssim.data()));
    ASSERT_EQ(IQ_OK, iq_cpu_ssim_cs(ip.x.data(), ip.y.data(), dtype, batch, channels, height, width, window.data(),
                                    k, shift, c1, c2, ssim2.data(), cs.data()));
    ASSERT_TRUE(map.intact());
    EXPECT_EQ(0, std::memcmp(map.data(), kernel_map.data(), kernel_map.size() * sizeof(float)));
    const auto want_s = fold(s_only), want_s2 = fold(s_cs), want_c = fold(c_cs);
    for (int p = 0; p < planes; ++p) {
        EXPECT_EQ(want_s[p], ssim[p]) << "plane " << p;
        EXPECT_EQ(want_s2[p], ssim2[p]) << "plane " << p;
        EXPECT_EQ(want_c[p], cs[p]) << "plane " << p;
    }
}

TEST(SsimEngine, ExportEqualsTileKernelsInAnyOrder) {
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    struct shape {
        int batch, channels, height, width, k;
    } shapes[] = {{3, 3, 71, 270, 7}, {1, 3, 70, 300, 4}, {2, 4, 11, 11, 11}};
    for (const shape& s : shapes) {
        const std::vector<float> window = make_window(s.k, weights::asymmetric, rng);
        const image_pair u8 = make_pair(rng, IQ_DTYPE_U8, s.batch * s.channels, s.height, s.width);
        expect_export_equals_serial_kernels<std::uint8_t>(u8, IQ_DTYPE_U8, s.batch, s.channels, s.height, s.width,
                                                          window);
        const image_pair f16 = make_pair(rng, IQ_DTYPE_F16, s.batch * s.channels, s.height, s.width);
        expect_export_equals_serial_kernels<iq::half_t>(f16, IQ_DTYPE_F16, s.batch, s.channels, s.height,
                                                        s.width, window);
    }
}

// The engine works tiles one below the other as runs: one tall tile whose ring runs on from tile
// to tile. Every tile's sums and its part of the map must be those of the tile alone, bit for bit,
// for runs of every length from every band, in both column bands (two strips each, and a narrow
// one), the last tile of the plane short.
template <class T>
void expect_runs_equal_tiles(const image_pair& ip, int height, int width, const std::vector<float>& window) {
    const int k = static_cast<int>(window.size());
    const int oh = height - k + 1, ow = width - k + 1;
    const iq::ssim_call call{height, width, oh, ow, window.data(), k, 0.25f, 0.5f, 2.0f};
    const std::vector<iq::plane_tile> tiles = iq::make_plane_tiles(1, oh, ow);
    const int columns = (ow + iq::SSIM_TILE_COLS - 1) / iq::SSIM_TILE_COLS;
    const int bands = static_cast<int>(tiles.size()) / columns;
    ASSERT_GE(bands, iq::SSIM_MAX_RUN + 1);
    ASSERT_LT(tiles.back().rows, iq::SSIM_TILE_ROWS);
    const T* xs = reinterpret_cast<const T*>(ip.x.data());
    const T* ys = reinterpret_cast<const T*>(ip.y.data());
    const std::size_t n = tiles.size(), positions = static_cast<std::size_t>(oh) * ow;
    std::vector<float> scratch(iq::ssim_tile_scratch_floats(iq::SSIM_TILE_COLS, k));
    std::vector<double> alone(n), alone_s(n), alone_c(n);
    std::vector<float> alone_map(positions, -1.0f);
    for (std::size_t t = 0; t < n; ++t) {
        iq::ssim_tile_ssim(xs, ys, call, tiles[t], scratch.data(), alone_map.data(), &alone[t]);
        iq::ssim_tile_ssim_cs(xs, ys, call, tiles[t], scratch.data(), &alone_s[t], &alone_c[t]);
    }
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (int c = 0; c < columns; ++c) {
        for (int b = 0; b < bands; ++b) {
            for (int len = 2; len <= std::min(iq::SSIM_MAX_RUN, bands - b); ++len) {
                SCOPED_TRACE("column " + std::to_string(c) + " band " + std::to_string(b) + " run " + std::to_string(len));
                const std::size_t first = static_cast<std::size_t>(b) * columns + c;
                std::vector<double> run(n), run_s(n), run_c(n);
                std::vector<float> run_map(positions, -1.0f);
                std::fill(scratch.begin(), scratch.end(), std::numeric_limits<float>::quiet_NaN());
                iq::ssim_tile_run_ssim(xs, ys, call, &tiles[first], len, columns, scratch.data(), run_map.data(), &run[first]);
                iq::ssim_tile_run_ssim_cs(xs, ys, call, &tiles[first], len, columns, scratch.data(), &run_s[first],
                                          &run_c[first]);
                for (int r = 0; r < len; ++r) {
                    const std::size_t t = first + static_cast<std::size_t>(r) * columns;
                    EXPECT_TRUE(same(alone[t], run[t])) << "tile " << t << ": " << run[t] << " against " << alone[t];
                    EXPECT_TRUE(same(alone_s[t], run_s[t]) && same(alone_c[t], run_c[t])) << "tile " << t;
                    for (int row = tiles[t].row0; row < tiles[t].row0 + tiles[t].rows; ++row) {
                        const std::size_t at = static_cast<std::size_t>(row) * ow + tiles[t].col0;
                        EXPECT_EQ(0, std::memcmp(&alone_map[at], &run_map[at], tiles[t].cols * sizeof(float)))
                            << "map row " << row << " of tile " << t;
                    }
                }
            }
        }
    }
}

TEST(SsimEngine, TileRunsEqualTheirTiles) {
    std::mt19937_64 rng(iq_test::test_seed());
    const int height = 290, width = 310;  // with 11 taps: 5 bands (the last 24 rows), columns 256 + 44
    const std::vector<float> window = make_window(11, weights::asymmetric, rng);
    expect_runs_equal_tiles<std::uint8_t>(make_pair(rng, IQ_DTYPE_U8, 1, height, width), height, width, window);
    expect_runs_equal_tiles<float>(make_pair(rng, IQ_DTYPE_F32, 1, height, width), height, width, window);
    const std::vector<float> window7 = make_window(7, weights::asymmetric, rng);
    expect_runs_equal_tiles<iq::half_t>(make_pair(rng, IQ_DTYPE_F16, 1, height, width), height, width, window7);
}

// The SSIM mean is the map added up in one fixed order: each row of a tile in ascending columns
// from 0.0, the rows of a tile in order, the tiles of a plane in list order, then one division.
// Shapes with several tiles and strips, full and partial groups of rows, in every build.
TEST(SsimEngine, MeanAddsTheMapRowByRowInColumnOrder) {
    std::mt19937_64 rng(iq_test::test_seed());
    struct shape {
        int dtype, planes, height, width, k;
    } shapes[] = {{IQ_DTYPE_U8, 2, 150, 310, 11}, {IQ_DTYPE_F32, 2, 70, 300, 1}, {IQ_DTYPE_U8, 1, 13, 140, 7}};
    for (const shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.height) + "x" + std::to_string(s.width) + " k " + std::to_string(s.k));
        std::vector<float> window = make_window(s.k, weights::asymmetric, rng);
        image_pair ip = make_pair(rng, s.dtype, s.planes, s.height, s.width);
        if (s.k == 1) {
            // With one unit tap and y = 1, a position scores 2x / (x^2 + 1): along a row 0.8, t,
            // -0.8, t', ... with t, t' near 2^-40 and all their bits. A small value added while
            // the sum is near 0.8 is rounded, one added after the -0.8 is kept whole, so adding
            // the columns in any other order changes the row's sum.
            window = {1.0f};
            std::uniform_real_distribution<float> u(1.0f, 2.0f);
            for (std::size_t i = 0; i < ip.x.bytes.size() / 4; ++i) {
                const float xv = i % 2 ? std::ldexp(u(rng), -41) : i % 4 ? -0.5f : 0.5f, yv = 1.0f;
                std::memcpy(&ip.x.bytes[4 * i], &xv, 4);
                std::memcpy(&ip.y.bytes[4 * i], &yv, 4);
            }
        }
        const int oh = s.height - s.k + 1, ow = s.width - s.k + 1;
        std::vector<float> map(static_cast<std::size_t>(s.planes) * oh * ow);
        std::vector<double> ssim(s.planes);
        ASSERT_EQ(IQ_OK, iq_cpu_ssim(ip.x.data(), ip.y.data(), s.dtype, s.planes, 1, s.height, s.width,
                                     window.data(), s.k, 0.0, 1e-30, 1e-30, map.data(), ssim.data()));
        std::vector<double> want(s.planes, 0.0);
        for (const iq::plane_tile& t : iq::make_plane_tiles(s.planes, oh, ow)) {
            double tile = 0.0;
            for (int r = t.row0; r < t.row0 + t.rows; ++r) {
                double row = 0.0;
                for (int c = t.col0; c < t.col0 + t.cols; ++c)
                    row += static_cast<double>(map[(static_cast<std::size_t>(t.plane) * oh + r) * ow + c]);
                tile += row;
            }
            want[t.plane] += tile;
        }
        for (int p = 0; p < s.planes; ++p) EXPECT_EQ(want[p] / (static_cast<double>(oh) * ow), ssim[p]) << "plane " << p;
    }
}

// A position's value depends only on the samples under its window. Cropping both images on the
// left moves every position to another column of its strip or into another strip, and the strips
// differ in how they are filtered (a full one, a narrower one padded out to it, a narrow one), yet
// each value in the map stays the same to the bit.
TEST(SsimEngine, MapValueDoesNotDependOnItsColumn) {
    std::mt19937_64 rng(iq_test::test_seed());
    const int height = 80, out_width = 400;
    for (int dtype : {IQ_DTYPE_U8, IQ_DTYPE_F32, IQ_DTYPE_F16}) {
        for (int k : {11, 4}) {
            SCOPED_TRACE(std::string(iq_test::dtype_name(dtype)) + " k " + std::to_string(k));
            const int width = out_width + k - 1, oh = height - k + 1, size = iq_test::dtype_size(dtype);
            const std::vector<float> window = make_window(k, weights::asymmetric, rng);
            const image_pair ip = make_pair(rng, dtype, 1, height, width);
            auto map_of = [&](int crop) {  // columns crop .. width - 1 of both images
                const int w = width - crop;
                std::vector<unsigned char> x(static_cast<std::size_t>(height) * w * size), y(x.size());
                for (int r = 0; r < height; ++r) {
                    const std::size_t from = (static_cast<std::size_t>(r) * width + crop) * size;
                    std::memcpy(&x[static_cast<std::size_t>(r) * w * size], &ip.x.bytes[from], static_cast<std::size_t>(w) * size);
                    std::memcpy(&y[static_cast<std::size_t>(r) * w * size], &ip.y.bytes[from], static_cast<std::size_t>(w) * size);
                }
                std::vector<float> map(static_cast<std::size_t>(oh) * (w - k + 1));
                double mean = 0;
                EXPECT_EQ(IQ_OK, iq_cpu_ssim(x.data(), y.data(), dtype, 1, 1, height, w, window.data(), k, 0.0, 1e-4,
                                             9e-4, map.data(), &mean));
                return map;
            };
            const std::vector<float> full = map_of(0);
            // Output widths 376 (the third strip 120 wide), 300 (44) and 263 (7).
            for (int crop : {24, 100, 137}) {
                const std::vector<float> part = map_of(crop);
                const int ow = out_width - crop;
                int differ = 0;
                for (int r = 0; r < oh; ++r) {
                    for (int c = 0; c < ow; ++c) {
                        const float a = part[static_cast<std::size_t>(r) * ow + c];
                        const float b = full[static_cast<std::size_t>(r) * out_width + c + crop];
                        differ += std::memcmp(&a, &b, sizeof a) != 0;
                    }
                }
                EXPECT_EQ(0, differ) << "crop " << crop;
            }
        }
    }
}

TEST(SsimEngine, TileListCutsSixtyFiveByTwoHundredFiftySeven) {
    const std::vector<iq::plane_tile> tiles = iq::make_plane_tiles(2, 65, 257);
    const iq::plane_tile want[] = {{0, 0, 64, 0, 256}, {0, 0, 64, 256, 1}, {0, 64, 1, 0, 256}, {0, 64, 1, 256, 1}};
    ASSERT_EQ(8u, tiles.size());
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const iq::plane_tile& w = want[t % 4];
        EXPECT_EQ(static_cast<int>(t / 4), tiles[t].plane);
        EXPECT_TRUE(tiles[t].row0 == w.row0 && tiles[t].rows == w.rows && tiles[t].col0 == w.col0 &&
                    tiles[t].cols == w.cols)
            << "tile " << t;
    }
}

// Identical inputs give exactly 1 at every position of the map and in every mean, of both
// operations, in every build: the luminance denominator is its numerator where the means are
// equal (the fused builds would round the two apart), and a quotient of equal terms through the
// reciprocal estimate is 1 as the division's is. Sizes cross tiles and strips, leave whole groups
// and leftover columns of the CS path, and include windows as large as the plane; planes of 49
// positions would give a mean one unit below 1 if it were formed as n * (1 / n).
TEST(SsimEngine, IdenticalInputsGiveExactlyOne) {
    std::mt19937_64 rng(iq_test::test_seed());
    struct shape {
        int height, width;
    };
    for (const int k : {1, 2, 3, 7, 11}) {
        const std::vector<float> window = iq_test::gaussian_window(k, 1.5);
        for (const shape sh : {shape{k + 6, k + 6}, shape{40, 270}, shape{k, 131}, shape{70, k + 2}}) {
            for (int dtype = 0; dtype < 5; ++dtype) {
                const int oh = sh.height - k + 1, ow = sh.width - k + 1;
                SCOPED_TRACE(std::string(iq_test::dtype_name(dtype)) + " window " + std::to_string(k) + " valid region " +
                             std::to_string(oh) + "x" + std::to_string(ow));
                const data_range dr = range_of(dtype);
                const int planes = 9;
                const auto v = iq_test::encode(dtype, iq_test::random_image(rng, planes, sh.height, sh.width, dr.lo, dr.hi));
                const double span = dr.hi - dr.lo, c1 = 1e-4 * span * span, c2 = 9e-4 * span * span;
                const double shift = dtype == IQ_DTYPE_U8 ? 127.5 : 0.0;
                const std::size_t positions = static_cast<std::size_t>(planes) * oh * ow;
                guarded_buffer<float> map(positions);
                guarded_buffer<double> ssim(planes), s2(planes), cs(planes), no_map(planes);
                ASSERT_EQ(IQ_OK, iq_cpu_ssim(v.data(), v.data(), dtype, 3, 3, sh.height, sh.width, window.data(), k,
                                             shift, c1, c2, map.data(), ssim.data()));
                ASSERT_EQ(IQ_OK, iq_cpu_ssim(v.data(), v.data(), dtype, 3, 3, sh.height, sh.width, window.data(), k,
                                             shift, c1, c2, nullptr, no_map.data()));
                ASSERT_EQ(IQ_OK, iq_cpu_ssim_cs(v.data(), v.data(), dtype, 3, 3, sh.height, sh.width, window.data(), k,
                                                shift, c1, c2, s2.data(), cs.data()));
                std::size_t off = 0;
                for (std::size_t i = 0; i < positions; ++i) off += map[i] != 1.0f;
                EXPECT_EQ(off, 0u) << "positions not exactly 1";
                for (int p = 0; p < planes; ++p) {
                    EXPECT_EQ(1.0, ssim[p]) << "plane " << p;
                    EXPECT_EQ(1.0, no_map[p]) << "plane " << p;
                    EXPECT_EQ(1.0, s2[p]) << "plane " << p;
                    EXPECT_EQ(1.0, cs[p]) << "plane " << p;
                }
            }
        }
    }
}

// With weights that sum to one, the shift only moves the samples before their squares are
// formed: the results of different shifts agree within float rounding (and the reference does
// not change at all).
TEST(SsimEngine, ShiftInvarianceWithNormalisedWeights) {
    const std::uint64_t seed = iq_test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed + 5);
    const int planes = 2, height = 80, width = 90, k = 9;
    const std::vector<float> window = make_window(k, weights::asymmetric, rng);
    const image_pair ip = make_pair(rng, IQ_DTYPE_U8, planes, height, width);
    const double c1 = 6.5025, c2 = 58.5225;
    std::vector<double> first_ssim, first_cs;
    double first_err = 0;
    for (double shift : {0.0, 127.5, 255.0, -64.0}) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        const reference ref = ssim_reference(ip.xv, ip.yv, planes, height, width, window, static_cast<float>(shift),
                                             static_cast<float>(c1), static_cast<float>(c2));
        double ssim[planes], s2[planes], cs[planes];
        ASSERT_EQ(IQ_OK, iq_cpu_ssim(ip.x.data(), ip.y.data(), IQ_DTYPE_U8, 1, planes, height, width, window.data(),
                                     k, shift, c1, c2, nullptr, ssim));
        ASSERT_EQ(IQ_OK, iq_cpu_ssim_cs(ip.x.data(), ip.y.data(), IQ_DTYPE_U8, 1, planes, height, width,
                                        window.data(), k, shift, c1, c2, s2, cs));
        if (first_ssim.empty()) {
            first_ssim.assign(ssim, ssim + planes);
            first_cs.assign(cs, cs + planes);
            first_err = ref.mean_ssim_err[0] + ref.mean_ssim_err[1];
        }
        for (int p = 0; p < planes; ++p) {
            EXPECT_PRED3(within, ssim[p], ref.mean_ssim[p], ref.mean_ssim_err[p]);
            EXPECT_PRED3(within, cs[p], ref.mean_cs[p], ref.mean_cs_err[p]);
            const double both = first_err + ref.mean_ssim_err[0] + ref.mean_ssim_err[1];
            EXPECT_NEAR(ssim[p], first_ssim[p], 2 * both);
            EXPECT_NEAR(cs[p], first_cs[p], 2 * both);
            EXPECT_LT(std::fabs(ssim[p] - first_ssim[p]), 1e-5);
        }
    }
}

// A half +infinity turns every position whose window covers it into NaN (infinity minus
// infinity in the variance), and its plane's means; other positions and planes stay finite.
TEST(SsimEngine, HalfInfinityGivesNaNWhereTheWindowCoversIt) {
    const int height = 20, width = 300, k = 5, oh = 16, ow = 296;
    std::vector<std::uint16_t> x(2 * height * width), y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = iq_test::float_to_half_bits(static_cast<float>(i % 17) * 0.125f);
        y[i] = iq_test::float_to_half_bits(static_cast<float>(i % 13) * 0.125f);
    }
    const int inf_row = 7, inf_col = 258;  // in the second column band
    x[static_cast<std::size_t>(inf_row) * width + inf_col] = 0x7C00;
    const std::vector<float> window = iq_test::gaussian_window(k, 1.0);
    guarded_buffer<float> map(2 * oh * ow);
    double ssim[2], s2[2], cs[2];
    ASSERT_EQ(IQ_OK, iq_cpu_ssim(x.data(), y.data(), IQ_DTYPE_F16, 2, 1, height, width, window.data(), k, 0.0, 0.01,
                                 0.03, map.data(), ssim));
    ASSERT_EQ(IQ_OK, iq_cpu_ssim_cs(x.data(), y.data(), IQ_DTYPE_F16, 2, 1, height, width, window.data(), k, 0.0,
                                    0.01, 0.03, s2, cs));
    int wrong = 0;
    for (int p = 0; p < 2; ++p) {
        for (int r = 0; r < oh; ++r) {
            for (int c = 0; c < ow; ++c) {
                const bool covered = p == 0 && r <= inf_row && inf_row < r + k && c <= inf_col && inf_col < c + k;
                const float v = map[(static_cast<std::size_t>(p) * oh + r) * ow + c];
                if (covered != std::isnan(v) || (!covered && !std::isfinite(v))) ++wrong;
            }
        }
    }
    EXPECT_EQ(0, wrong);
    EXPECT_TRUE(std::isnan(ssim[0]) && std::isnan(s2[0]) && std::isnan(cs[0]));
    EXPECT_TRUE(std::isfinite(ssim[1]) && std::isfinite(s2[1]) && std::isfinite(cs[1]));
}

// A one-tap window of weight 1 has no variance: CS is C2 / C2 and SSIM is the luminance term of
// the two samples themselves.
TEST(SsimEngine, OneTapWindowIsTheLuminanceTerm) {
    const std::uint8_t x[6] = {0, 10, 200, 255, 7, 128};
    const std::uint8_t y[6] = {0, 20, 100, 255, 9, 0};
    const float one = 1.0f;
    const float c1 = 6.5025f, c2 = 58.5225f;
    float map[6];
    double ssim, s2, cs;
    ASSERT_EQ(IQ_OK, iq_cpu_ssim(x, y, IQ_DTYPE_U8, 1, 1, 2, 3, &one, 1, 127.5, c1, c2, map, &ssim));
    ASSERT_EQ(IQ_OK, iq_cpu_ssim_cs(x, y, IQ_DTYPE_U8, 1, 1, 2, 3, &one, 1, 127.5, c1, c2, &s2, &cs));
    double mean = 0;
    for (int i = 0; i < 6; ++i) {
        const double l = (2.0 * x[i] * y[i] + c1) / (1.0 * x[i] * x[i] + 1.0 * y[i] * y[i] + c1);
        EXPECT_NEAR(map[i], l, 4 * U * l) << i;
        mean += l / 6;
    }
    EXPECT_NEAR(ssim, mean, 4 * U);
    EXPECT_NEAR(s2, mean, 16 * U);
    EXPECT_NEAR(cs, 1.0, 8 * U);
}

// ---------------------------------------------------------------------------------------------
// Argument checks: the first failing check decides, and nothing is written.

TEST(SsimEngine, CheckOrderLeavesOutputsUntouched) {
    const float v[64] = {};
    const float w[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    constexpr int BIG = std::numeric_limits<int>::max();
    struct row {
        const char* what;
        const void* x;
        const float* window;
        int dtype, batch, channels, height, width, window_size;
        iq_status expected;
    } rows[] = {
        {"null x", nullptr, w, 9, 0, 1, 4, 4, 12, IQ_ERR_ARGUMENT},
        {"null window", v, nullptr, 9, 0, 1, 4, 4, 12, IQ_ERR_ARGUMENT},
        {"batch 0 before window", v, w, 9, 0, 1, 8, 8, 12, IQ_ERR_SHAPE},
        {"height 0 before window", v, w, 9, 1, 1, 0, 8, 12, IQ_ERR_SHAPE},
        {"negative width", v, w, 3, 1, 1, 8, -8, 3, IQ_ERR_SHAPE},
        {"plane count beyond 32 bits", v, w, 9, BIG, 2, 8, 8, 3, IQ_ERR_SHAPE},
        {"samples beyond 64-bit offsets", v, w, 9, 1 << 15, 1 << 15, 1 << 16, 1 << 16, 3, IQ_ERR_SHAPE},
        {"window 12 before plane count", v, w, 9, BIG, 2, 8, 8, 12, IQ_ERR_WINDOW},
        {"window 12 before dtype", v, w, 7, 1, 1, 8, 8, 12, IQ_ERR_WINDOW},
        {"window 0", v, w, 3, 1, 1, 8, 8, 0, IQ_ERR_WINDOW},
        {"window taller than plane", v, w, 7, 1, 1, 4, 8, 5, IQ_ERR_SHAPE},
        {"window wider than plane", v, w, 3, 1, 1, 8, 4, 5, IQ_ERR_SHAPE},
        {"dtype 7", v, w, 7, 1, 1, 8, 8, 5, IQ_ERR_DTYPE},
        {"dtype -1", v, w, -1, 1, 1, 8, 8, 5, IQ_ERR_DTYPE},
        {"dtype 5", v, w, 5, 1, 1, 8, 8, 8, IQ_ERR_DTYPE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        guarded_buffer<float> map(64);
        guarded_buffer<double> ssim(4), s2(4), cs(4);
        EXPECT_EQ(r.expected, iq_cpu_ssim(r.x, v, r.dtype, r.batch, r.channels, r.height, r.width, r.window,
                                          r.window_size, 0.0, 1.0, 1.0, map.data(), ssim.data()));
        EXPECT_EQ(r.expected, iq_cpu_ssim_cs(r.x, v, r.dtype, r.batch, r.channels, r.height, r.width, r.window,
                                             r.window_size, 0.0, 1.0, 1.0, s2.data(), cs.data()));
        EXPECT_TRUE(map.untouched() && ssim.untouched() && s2.untouched() && cs.untouched());
    }
    guarded_buffer<double> out(1);
    EXPECT_EQ(IQ_ERR_ARGUMENT, iq_cpu_ssim(v, v, 3, 1, 1, 8, 8, w, 3, 0.0, 1.0, 1.0, nullptr, nullptr));
    EXPECT_EQ(IQ_ERR_ARGUMENT, iq_cpu_ssim_cs(v, v, 3, 1, 1, 8, 8, w, 3, 0.0, 1.0, 1.0, out.data(), nullptr));
    EXPECT_EQ(IQ_ERR_ARGUMENT, iq_cpu_ssim_cs(v, v, 3, 1, 1, 8, 8, w, 3, 0.0, 1.0, 1.0, nullptr, out.data()));
    EXPECT_TRUE(out.untouched());
    // An even window on a 10 x 10 plane leaves a 7 x 7 valid region.
    guarded_buffer<float> map(49);
    std::vector<float> plane(100);
    for (int i = 0; i < 100; ++i) plane[i] = static_cast<float>(i % 7);
    EXPECT_EQ(IQ_OK, iq_cpu_ssim(plane.data(), plane.data(), 3, 1, 1, 10, 10, w, 4, 0.0, 1.0, 1.0, map.data(),
                                 out.data()));
    EXPECT_TRUE(map.intact());
    for (int i = 0; i < 49; ++i) EXPECT_TRUE(std::isfinite(map[i])) << i;
}

}  // namespace
