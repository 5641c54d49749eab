// SSIMULACRA2's gradient, one image pair at a time, each stage spread over the pool by rows or
// by fixed column blocks (so every value is formed the same way for any pool size): the linear
// pyramid, then the scales from the coarsest, per channel the forward's blur and norms again,
// the maps' gradient, the blur's adjoint, and per scale the colour transform's adjoint plus the
// coarser scale's gradient taken back through the 2 x 2 average; at the first scale the sRGB
// curve's derivative. The gradient of the first scale is formed in the caller's outputs.
#include "ssimulacra2_backward.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "loop_hints.h"
#include "sample_types.h"
#include "ssimulacra2_blur.h"
#include "ssimulacra2_color.h"
#include "ssimulacra2_decode.h"
#include "ssimulacra2_engine.h"
#include "ssimulacra2_maps.h"
#include "ssimulacra2_plane_blur.h"
#include "ssimulacra2_scratch.h"
#include "thread_pool.h"

namespace iq {
namespace s2 {
namespace {

constexpr int L = ROW_LANES;
constexpr int S = SSIMULACRA2_SCALES;
constexpr std::int64_t MAX_SAMPLES = std::numeric_limits<std::int64_t>::max() / 64;

// The score's mapping: sum * SCALE, then the cubic, then 100 - 10 p^EXPONENT.
constexpr double SUM_SCALE = 0.9562382616834844;
constexpr double CUBIC[3] = {2.326765642916932, -0.020884521182843837, 6.248496625763138e-05};
constexpr double EXPONENT = 0.6276336467831387;

struct level {
    int w, h;
    std::size_t n() const { return static_cast<std::size_t>(w) * static_cast<std::size_t>(h); }
};

// Where one image's scratch lives, in floats from a 64-byte aligned base.
struct plan {
    int scales = 0, threads = 1;
    level levels[S] = {};
    std::size_t lin[S] = {};  // scales >= 1: linear R, G, B of both images, 6 planes
    std::size_t grad[2] = {};  // scales >= 1, odd and even: gradients of both images, 6 planes
    std::size_t work = 0;      // a, b and the five signals, planes of the first scale's size
    std::size_t tasks = 0, task_floats = 0;
    std::size_t total = 0;
    std::size_t sum_chunks = 0;

    // max_scales: the scales given room (the maps need the first scale only).
    plan(int width, int height, int pool, int max_scales = S) : threads(pool) {
        scales = std::min(max_scales, scale_count(width, height));
        int w = width, h = height;
        for (int s = 0; s < scales; ++s) {
            levels[s] = {w, h};
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
        auto take = [&](std::size_t floats) {
            const std::size_t at = total;
            total += (floats + 15) / 16 * 16;
            return at;
        };
        for (int s = 1; s < scales; ++s) lin[s] = take(6 * levels[s].n());
        std::size_t odd = 0, even = 0;
        for (int s = 1; s < scales; ++s) (s % 2 ? odd : even) = std::max(s % 2 ? odd : even, 6 * levels[s].n());
        grad[1] = take(odd);
        grad[0] = take(even);
        work = take((2 + BLUR_SIGNALS) * levels[0].n());
        // A column task covers at most ceil(blocks / tasks) blocks.
        const int blocks = (width + COLUMN_BLOCK - 1) / COLUMN_BLOCK;
        const int column_tasks = std::min(threads, blocks);
        const int task_width = std::min(width, (blocks + column_tasks - 1) / column_tasks * COLUMN_BLOCK);
        task_floats = (std::max(plane_blur_scratch_floats(width) + 6 * static_cast<std::size_t>(width),
                                BLUR_SIGNALS * column_run_floats(task_width) +
                                    std::max<std::size_t>(2 * static_cast<std::size_t>(task_width), COLUMN_BLOCK)) +
                       15) / 16 * 16;
        tasks = take(task_floats * static_cast<std::size_t>(threads));
        sum_chunks = static_cast<std::size_t>((width + COLUMN_BLOCK - 1) / COLUMN_BLOCK);
    }
};

inline float sign_of(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

// d/dv of the sRGB decoding (the rational approximation above the threshold, odd in v: the
// derivative is even).
inline float srgb_slope(float v) {
    const float a = std::fabs(v);
    float p = SRGB_P[4], q = SRGB_Q[4], dp = 0.0f, dq = 0.0f;
    for (int i = 3; i >= 0; --i) {
        dp = dp * a + p;
        dq = dq * a + q;
        p = p * a + SRGB_P[i];
        q = q * a + SRGB_Q[i];
    }
    return a > SRGB_THRESHOLD ? (dp * q - p * dq) / (q * q) : SRGB_LOW_SLOPE;
}

// d cbrt(m) / d m where the opsin mix m is positive; zero where the mix is clamped at zero.
inline float cube_root_slope(float m) {
    if (!(m > 0.0f)) return 0.0f;
    const float c = cube_root_add(m, 0.0f);
    return 1.0f / (3.0f * c * c);
}

// One XYB component of a row of linear R, G, B, taking only the cube roots it needs.
template <int C>
void xyb_channel_row(const float* const rgb[3], int w, float* o) {
    const float* r = rgb[0];
    const float* g = rgb[1];
    const float* b = rgb[2];
    IQ_IVDEP
    for (int q = 0; q < w; ++q) {
        const float l = cube_root_add(opsin_mix(M00, M01, M02, r[q], g[q], b[q]), NEG_CBRT_BIAS);
        const float m = cube_root_add(opsin_mix(M10, M11, M12, r[q], g[q], b[q]), NEG_CBRT_BIAS);
        if constexpr (C == 0) {
            o[q] = positive_x(l, m);
        } else if constexpr (C == 1) {
            o[q] = positive_y(l, m);
        } else {
            o[q] = positive_b(l, m, cube_root_add(opsin_mix(M20, M21, M22, r[q], g[q], b[q]), NEG_CBRT_BIAS));
        }
    }
}

// Per-position weights of one channel of one scale: d (weighted norms) / d map value is
// (mean + fourth * (value / n4)^3) / positions for each map.
struct map_weights {
    float mean[3], fourth[3], inv_n4[3];
};

template <class T>
class image_gradient {
public:
    image_gradient(const plan& p, float* base, map_sums* sums, const float* lut, const T* x, const T* y,
                   const double* weights, float* gx, float* gy)
        : p_(p), base_(base), sums_(sums), lut_(lut), weights_(weights) {
        in_[0] = x;
        in_[1] = y;
        out_[0] = gx;
        out_[1] = gy;
        want_[0] = gx != nullptr;
        want_[1] = gy != nullptr;
    }

    void run(double* terms) {
        std::fill(terms, terms + SSIMULACRA2_TERMS, 0.0);
        build_pyramid();
        for (int s = p_.scales - 1; s >= 0; --s) {
            for (int c = 0; c < 3; ++c) channel(s, c, terms);
            colour_adjoint(s);
        }
    }

    // The first scale's gradient (in the outputs) through the sRGB curve, times factor.
    void finish(double factor) {
        const level lv = p_.levels[0];
        const float f = static_cast<float>(factor);
        float slopes[256];  // 8-bit samples: the slope at v / 255, per step of v
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            for (int v = 0; v < 256; ++v) slopes[v] = srgb_slope(static_cast<float>(v) * INV_255) * INV_255;
        }
        each(3 * lv.h, [&](int k, float*) {
            const int c = k / lv.h, r = k % lv.h;
            const std::size_t at = static_cast<std::size_t>(c) * lv.n() + static_cast<std::size_t>(r) * lv.w;
            for (int i = 0; i < 2; ++i) {
                if (!want_[i]) continue;
                const T* v = in_[i] + at;
                float* g = out_[i] + at;
                if constexpr (std::is_same_v<T, std::uint8_t>) {
                    for (int q = 0; q < lv.w; ++q) g[q] = f * (slopes[v[q]] * g[q]);
                } else {
                    IQ_IVDEP
                    for (int q = 0; q < lv.w; ++q) g[q] = f * (srgb_slope(to_float(v[q])) * g[q]);
                }
            }
        });
    }

private:
    template <class F>
    void each(int count, F&& f) {
        // Task t takes a contiguous run of items; an item's values do not depend on the split.
        const int tasks = std::min(p_.threads, count);
        static_cast<void>(parallel_for(tasks, [&](std::int64_t t) {
            float* scratch = base_ + p_.tasks + static_cast<std::size_t>(t) * p_.task_floats;
            const int begin = static_cast<int>(t * count / tasks), end = static_cast<int>((t + 1) * count / tasks);
            for (int k = begin; k < end; ++k) f(k, scratch);
        }));
    }

    float* plane(std::size_t at, int index, int s) {
        return base_ + at + static_cast<std::size_t>(index) * p_.levels[s].n();
    }
    // Gradient plane of image i, channel c, at scale s (the first scale's are the outputs).
    float* grad(int s, int i, int c) {
        if (s == 0) return out_[i] + static_cast<std::size_t>(c) * p_.levels[0].n();
        return plane(p_.grad[s % 2], 3 * i + c, s);
    }

    // Linear R, G, B rows of image i at row r of scale s; the first scale is decoded into tmp.
    void linear_rows(int s, int i, int r, float* tmp, const float* rgb[3]) {
        const level lv = p_.levels[s];
        for (int c = 0; c < 3; ++c) {
            if (s > 0) {
                rgb[c] = plane(p_.lin[s], 3 * i + c, s) + static_cast<std::size_t>(r) * lv.w;
                continue;
            }
            const T* v = in_[i] + static_cast<std::size_t>(c) * lv.n() + static_cast<std::size_t>(r) * lv.w;
            float* o = tmp + static_cast<std::size_t>(c) * lv.w;
            if constexpr (std::is_same_v<T, std::uint8_t>) {
                decode_u8_row(v, lv.w, lut_, o);
            } else {
                for (int q = 0; q < lv.w; ++q) o[q] = to_float(v[q]);
                decode_srgb_row(o, lv.w);
            }
            rgb[c] = o;
        }
    }

    // Scales 1.. of both images, each row the forward's 2 x 2 average of the scale above.
    void build_pyramid() {
        for (int s = 1; s < p_.scales; ++s) {
            const level lv = p_.levels[s], up = p_.levels[s - 1];
            each(lv.h, [&](int r, float* tmp) {
                for (int i = 0; i < 2; ++i) {
                    const float* row0[3];
                    const float* row1[3];
                    linear_rows(s - 1, i, 2 * r, tmp, row0);
                    linear_rows(s - 1, i, std::min(2 * r + 1, up.h - 1), tmp + 3 * static_cast<std::size_t>(up.w), row1);
                    const int pairs = up.w / 2;
                    for (int c = 0; c < 3; ++c) {
                        float* o = plane(p_.lin[s], 3 * i + c, s) + static_cast<std::size_t>(r) * lv.w;
                        const float* a = row0[c];
                        const float* b = row1[c];
                        for (int q = 0; q < pairs; ++q) o[q] = box_average(a[2 * q], a[2 * q + 1], b[2 * q], b[2 * q + 1]);
                        if (lv.w > pairs) o[pairs] = box_average(a[up.w - 1], a[up.w - 1], b[up.w - 1], b[up.w - 1]);
                    }
                }
            });
        }
    }

public:
    // The first scale's error maps, planes [channel][map] of maps (9 planes of the image's size):
    // each position's values as the forward sums them, rounded to float.
    void first_scale_maps(float* maps) {
        const level lv = p_.levels[0];
        const int w = lv.w, h = lv.h;
        const int blocks = (w + COLUMN_BLOCK - 1) / COLUMN_BLOCK;
        const int column_tasks = std::min(p_.threads, blocks);
        float* a = base_ + p_.work;
        float* b = a + lv.n();
        float* sig[BLUR_SIGNALS];
        for (int k = 0; k < BLUR_SIGNALS; ++k) sig[k] = a + static_cast<std::size_t>(2 + k) * lv.n();
        for (int c = 0; c < 3; ++c) {
            channel_row_pass(0, c, a, b, sig);
            float* out[3];
            for (int m = 0; m < 3; ++m) out[m] = maps + static_cast<std::size_t>(3 * c + m) * lv.n();
            each(column_tasks, [&](int t, float* scratch) {
                const int x0 = t * blocks / column_tasks * COLUMN_BLOCK;
                const int count = std::min(w, (t + 1) * blocks / column_tasks * COLUMN_BLOCK) - x0;
                column_run runs[BLUR_SIGNALS];
                for (int j = 0; j < BLUR_SIGNALS; ++j) {
                    runs[j] = start_column_run(sig[j], w, h, x0, count, scratch + static_cast<std::size_t>(j) * column_run_floats(count));
                }
                for (int n = 1 - BLUR_RADIUS; n < h; ++n) {
                    for (column_run& run : runs) column_step(run, n);
                    if (n < 0) continue;
                    const std::size_t at = static_cast<std::size_t>(n) * w + static_cast<std::size_t>(x0);
                    for (int q = 0; q < count; ++q) {
                        const std::size_t i = at + static_cast<std::size_t>(q);
                        const map_values v = map_at(a[i], b[i], sig[0][i], sig[1][i], sig[2][i], sig[3][i], sig[4][i]);
                        out[0][i] = static_cast<float>(v.ssim);
                        out[1][i] = static_cast<float>(v.ringing);
                        out[2][i] = static_cast<float>(v.blurring);
                    }
                }
            });
        }
    }

private:
    // Channel c of scale s: both images' XYB planes into a and b and the row pass of the five
    // signals into sig, group of rows by group of rows.
    void channel_row_pass(int s, int c, float* a, float* b, float* const sig[BLUR_SIGNALS]) {
        const level lv = p_.levels[s];
        const int w = lv.w, h = lv.h;
        auto row = [w](float* q, int r) { return q + static_cast<std::size_t>(r) * w; };
        const int groups = (h + L - 1) / L;
        each(groups, [&](int g, float* scratch) {
            float* tmp = scratch + plane_blur_scratch_floats(p_.levels[0].w);
            for (int r = g * L; r < std::min(h, (g + 1) * L); ++r) {
                for (int i = 0; i < 2; ++i) {
                    const float* rgb[3];
                    linear_rows(s, i, r, tmp, rgb);
                    float* o = row(i == 0 ? a : b, r);
                    if (c == 0) {
                        xyb_channel_row<0>(rgb, w, o);
                    } else if (c == 1) {
                        xyb_channel_row<1>(rgb, w, o);
                    } else {
                        xyb_channel_row<2>(rgb, w, o);
                    }
                }
            }
            blur_signal_rows(a, b, w, h, g * L, sig, scratch);
        });
    }

    void channel(int s, int c, double* terms) {
        const level lv = p_.levels[s];
        const int w = lv.w, h = lv.h;
        const std::size_t n0 = p_.levels[0].n();
        float* a = base_ + p_.work;
        float* b = a + n0;
        float* sig[BLUR_SIGNALS];
        for (int k = 0; k < BLUR_SIGNALS; ++k) sig[k] = a + static_cast<std::size_t>(2 + k) * n0;
        auto row = [w](float* q, int r) { return q + static_cast<std::size_t>(r) * w; };

        const int groups = (h + L - 1) / L;
        const int blocks = (w + COLUMN_BLOCK - 1) / COLUMN_BLOCK;
        channel_row_pass(s, c, a, b, sig);
        // Each block of columns: the column pass of the signals row by row, each finished
        // row's maps summed at once (lanes are columns mod MAP_LANES; blocks added in order).
        // Column tasks: as many runs of whole blocks as the pool has threads (long rows stream
        // well); the results do not depend on the split.
        const int column_tasks = std::min(p_.threads, blocks);
        auto task_columns = [&](int t, int& k0, int& k1, int& x0, int& count) {
            k0 = t * blocks / column_tasks;
            k1 = (t + 1) * blocks / column_tasks;
            x0 = k0 * COLUMN_BLOCK;
            count = std::min(w, k1 * COLUMN_BLOCK) - x0;
        };
        each(column_tasks, [&](int t, float* scratch) {
            int k0, k1, x0, count;
            task_columns(t, k0, k1, x0, count);
            column_run runs[BLUR_SIGNALS];
            for (int j = 0; j < BLUR_SIGNALS; ++j) {
                runs[j] = start_column_run(sig[j], w, h, x0, count, scratch + static_cast<std::size_t>(j) * column_run_floats(count));
            }
            for (int k = k0; k < k1; ++k) sums_[k] = map_sums{};
            for (int n = 1 - BLUR_RADIUS; n < h; ++n) {
                for (column_run& run : runs) column_step(run, n);
                if (n < 0) continue;
                for (int k = k0; k < k1; ++k) {
                    const int xk = k * COLUMN_BLOCK;
                    add_map_row(row(a, n) + xk, row(b, n) + xk, row(sig[0], n) + xk, row(sig[1], n) + xk,
                                row(sig[2], n) + xk, row(sig[3], n) + xk, row(sig[4], n) + xk,
                                std::min(COLUMN_BLOCK, w - xk), sums_[k]);
                }
            }
        });
        map_sums total;
        for (int k = 0; k < blocks; ++k) {
            for (int j = 0; j < 6; ++j) {
                for (int l = 0; l < MAP_LANES; ++l) total.v[j][l] += sums_[k].v[j][l];
            }
        }
        double norms[2][3];
        map_sums_to_norms(total, static_cast<double>(lv.n()), norms);
        map_weights mw{};
        const double per_position = 1.0 / static_cast<double>(lv.n());
        for (int m = 0; m < 3; ++m) {
            for (int k = 0; k < 2; ++k) terms[((c * S + s) * 2 + k) * 3 + m] = norms[k][m];
            mw.mean[m] = static_cast<float>(weights_[((c * S + s) * 2 + 0) * 3 + m] * per_position);
            mw.fourth[m] = static_cast<float>(weights_[((c * S + s) * 2 + 1) * 3 + m] * per_position);
            mw.inv_n4[m] = norms[1][m] > 0.0 ? static_cast<float>(1.0 / norms[1][m]) : 0.0f;
        }

        // The maps' gradient, in place of the signals (d/ds22 = d/ds11 is not stored); the maps' own
        // dependence on a and b goes straight to the channel's gradient planes. Then the column
        // pass's adjoint on the signals the wanted images depend on, row by row from the bottom,
        // each row's gradient formed just before the adjoint reads it.
        float* ga = want_[0] ? grad(s, 0, c) : nullptr;
        float* gb = want_[1] ? grad(s, 1, c) : nullptr;
        int active[BLUR_SIGNALS], count_active = 0;
        for (int k = 0; k < BLUR_SIGNALS; ++k) {
            const bool needed = k == 2 || k == 4 || (k == 0 && want_[0]) || (k == 1 && want_[1]);
            if (needed) active[count_active++] = k;
        }
        each(column_tasks, [&](int t, float* scratch) {
            int k0, k1, x0, count;
            task_columns(t, k0, k1, x0, count);
            column_run runs[BLUR_SIGNALS];
            for (int j = 0; j < count_active; ++j) {
                runs[j] = start_column_run(sig[active[j]], w, h, x0, count,
                                           scratch + static_cast<std::size_t>(j) * column_run_floats(count));
            }
            // an image not asked for writes to spare rows: the loop stores unconditionally
            float* spare = scratch + BLUR_SIGNALS * column_run_floats(count);
            for (int n = h - 1; n >= 1 - BLUR_RADIUS; --n) {
                if (n >= 0) {
                    const int r = n;
                    float* mu1 = row(sig[0], r) + x0;
                    float* mu2 = row(sig[1], r) + x0;
                    float* s11 = row(sig[2], r) + x0;
                    const float* s22 = row(sig[3], r) + x0;
                    float* s12 = row(sig[4], r) + x0;
                    const float* av = row(a, r) + x0;
                    const float* bv = row(b, r) + x0;
                    float* oa = ga != nullptr ? row(ga, r) + x0 : spare;
                    float* ob = gb != nullptr ? row(gb, r) + x0 : spare + count;
                    // locals, not the closure's references: the loop then vectorises
                    const float mean_s = mw.mean[0], mean_r = mw.mean[1], mean_b = mw.mean[2];
                    const float fourth_s = mw.fourth[0], fourth_r = mw.fourth[1], fourth_b = mw.fourth[2];
                    const float inv_s = mw.inv_n4[0], inv_r = mw.inv_n4[1], inv_b = mw.inv_n4[2];
                    IQ_IVDEP
                    for (int q = 0; q < count; ++q) {
                        const float m1 = mu1[q], m2 = mu2[q];
                        const float dm = m1 - m2;
                        const float num_m = 1.0f - dm * dm;
                        const float num_s = 2.0f * (s12[q] - m1 * m2) + SSIM_C2;
                        const float den_s = ((s11[q] - m1 * m1) + (s22[q] - m2 * m2)) + SSIM_C2;
                        const float inv_den = 1.0f / den_s;
                        const float ratio = (num_m * num_s) / den_s;  // as the forward: exactly 1 for equal inputs
                        const float d = 1.0f - ratio;
                        const float rd = d * inv_s;
                        const float gd = d > 0.0f ? mean_s + fourth_s * (rd * rd * rd) : 0.0f;
                        // d map / d ratio = -1
                        const float g_num_m = -gd * num_s * inv_den;
                        const float g_num_s = -gd * num_m * inv_den;
                        const float g_den = gd * ratio * inv_den;
                        float g1 = -2.0f * (dm * g_num_m + m2 * g_num_s + m1 * g_den);
                        float g2 = 2.0f * (dm * g_num_m - m1 * g_num_s - m2 * g_den);
                        const float ea = av[q] - m1, eb = bv[q] - m2;
                        const float u = 1.0f + std::fabs(ea), v = 1.0f + std::fabs(eb);
                        const float inv_u = 1.0f / u;
                        const float e = v / u - 1.0f;  // exactly 0 for equal inputs
                        const float rr = e * inv_r, rb = -e * inv_b;
                        const float ge = e > 0.0f ? mean_r + fourth_r * (rr * rr * rr)
                                                  : (e < 0.0f ? -(mean_b + fourth_b * (rb * rb * rb)) : 0.0f);
                        const float da = -ge * v * inv_u * inv_u * sign_of(ea);
                        const float db = ge * inv_u * sign_of(eb);
                        g1 -= da;
                        g2 -= db;
                        mu1[q] = g1;
                        mu2[q] = g2;
                        s11[q] = g_den;  // d/ds22 is the same: one adjoint blur serves both
                        s12[q] = 2.0f * g_num_s;
                        oa[q] = da;
                        ob[q] = db;
                    }
                }
                for (int j = 0; j < count_active; ++j) column_adjoint_step(runs[j], n);
            }
        });
        const int count = count_active;

        // Each group of rows: the row pass's adjoint, then through the products: d/da = d/dmu1 +
        // 2 a d/ds11 + b d/ds12 and alike for b (d/ds22 = d/ds11).
        each(groups, [&](int g, float* scratch) {
            for (int k = 0; k < count; ++k) blur_rows_adjoint_in_place(sig[active[k]], w, h, g * L, scratch);
            for (int r = g * L; r < std::min(h, (g + 1) * L); ++r) {
                const float* g1 = row(sig[0], r);
                const float* g2 = row(sig[1], r);
                const float* gv = row(sig[2], r);
                const float* g12 = row(sig[4], r);
                const float* av = row(a, r);
                const float* bv = row(b, r);
                if (ga != nullptr) {
                    float* o = row(ga, r);
                    IQ_IVDEP
                    for (int q = 0; q < w; ++q) o[q] += g1[q] + (2.0f * av[q] * gv[q] + bv[q] * g12[q]);
                }
                if (gb != nullptr) {
                    float* o = row(gb, r);
                    IQ_IVDEP
                    for (int q = 0; q < w; ++q) o[q] += g2[q] + (2.0f * bv[q] * gv[q] + av[q] * g12[q]);
                }
            }
        });
    }

    // Scale s's X, Y, B gradients become linear R, G, B gradients in place, and the coarser
    // scale's gradient joins them through the 2 x 2 average (a repeated odd edge sample takes
    // every share it gave).
    void colour_adjoint(int s) {
        const level lv = p_.levels[s];
        const bool coarser = s + 1 < p_.scales;
        const level dn = coarser ? p_.levels[s + 1] : level{0, 0};
        each(lv.h, [&](int r, float* tmp) {
            for (int i = 0; i < 2; ++i) {
                if (!want_[i]) continue;
                const float* rgb[3];
                linear_rows(s, i, r, tmp, rgb);
                float* gx = grad(s, i, 0) + static_cast<std::size_t>(r) * lv.w;
                float* gy = grad(s, i, 1) + static_cast<std::size_t>(r) * lv.w;
                float* gz = grad(s, i, 2) + static_cast<std::size_t>(r) * lv.w;
                IQ_IVDEP
                for (int q = 0; q < lv.w; ++q) {
                    const float R = rgb[0][q], G = rgb[1][q], B = rgb[2][q];
                    const float sl = cube_root_slope(opsin_mix(M00, M01, M02, R, G, B));
                    const float sm = cube_root_slope(opsin_mix(M10, M11, M12, R, G, B));
                    const float ss = cube_root_slope(opsin_mix(M20, M21, M22, R, G, B));
                    const float shared = 0.5f * (gy[q] - gz[q]);
                    const float gl = (7.0f * gx[q] + shared) * sl;
                    const float gm = (-7.0f * gx[q] + shared) * sm;
                    const float gs = gz[q] * ss;
                    gx[q] = M00 * gl + M10 * gm + M20 * gs;
                    gy[q] = M01 * gl + M11 * gm + M21 * gs;
                    gz[q] = M02 * gl + M12 * gm + M22 * gs;
                }
                if (!coarser) continue;
                const float fy = (r == lv.h - 1 && lv.h % 2 == 1) ? 0.5f : 0.25f;
                for (int c = 0; c < 3; ++c) {
                    float* o = grad(s, i, c) + static_cast<std::size_t>(r) * lv.w;
                    const float* from = grad(s + 1, i, c) + static_cast<std::size_t>(r / 2) * dn.w;
                    const int pairs = lv.w / 2;
                    for (int q = 0; q < pairs; ++q) {
                        o[2 * q] += fy * from[q];
                        o[2 * q + 1] += fy * from[q];
                    }
                    if (lv.w > 2 * pairs) o[lv.w - 1] += 2.0f * fy * from[pairs];
                }
            }
        });
    }

    const plan& p_;
    float* base_;
    map_sums* sums_;
    const float* lut_;
    const double* weights_;
    const T* in_[2];
    float* out_[2];
    bool want_[2];
};

// Scratch of one call: the plan's floats (kept between calls, so a stream of calls touches no
// fresh page) and the map-sum chunks.
struct call_scratch {
    cached_scratch storage;
    float* base;
    std::unique_ptr<map_sums[]> sums;
    float lut[256];
    explicit call_scratch(const plan& p) : storage(p.total), base(storage.data()), sums(new map_sums[p.sum_chunks]) {
        for (int v = 0; v < 256; ++v) lut[v] = srgb_to_linear(static_cast<float>(v) * INV_255);
    }
};

iq_status check_shape(int dtype, int batch, int height, int width) {
    if (batch < 1 || height < SSIMULACRA2_MIN_SIZE || width < SSIMULACRA2_MIN_SIZE) return IQ_ERR_SHAPE;
    const std::int64_t image_samples = 3 * static_cast<std::int64_t>(height) * width;
    if (image_samples > MAX_SAMPLES / batch) return IQ_ERR_SHAPE;
    if (!known_dtype(dtype)) return IQ_ERR_DTYPE;
    return IQ_OK;
}

// Runs the gradient of each image of the batch: weights_of(terms) is unused before the norms,
// factor_of(n, terms) scales image n's gradient once its norms are known.
template <class Factor>
iq_status run_batch(const void* x, const void* y, int dtype, int batch, int height, int width, const double* weights,
                    double* terms_out, Factor&& factor_of, float* grad_x, float* grad_y) {
    const plan p(width, height, pool_size());
    call_scratch scratch(p);  // may throw: nothing written yet
    const std::size_t image = 3 * static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        for (int n = 0; n < batch; ++n) {
            const std::size_t at = static_cast<std::size_t>(n) * image;
            image_gradient<T> g(p, scratch.base, scratch.sums.get(), scratch.lut, static_cast<const T*>(x) + at,
                                static_cast<const T*>(y) + at, weights, grad_x != nullptr ? grad_x + at : nullptr,
                                grad_y != nullptr ? grad_y + at : nullptr);
            double terms[SSIMULACRA2_TERMS];
            g.run(terms);
            g.finish(factor_of(n, terms, p.scales));
            if (terms_out != nullptr) std::copy(terms, terms + SSIMULACRA2_TERMS, terms_out);
        }
    });
    return IQ_OK;
}

}  // namespace

void score_weights(int scales, double out[SSIMULACRA2_TERMS]) {
    const double* w = score_weight_table();
    std::fill(out, out + SSIMULACRA2_TERMS, 0.0);
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < scales; ++s) {
            for (int t = 0; t < 6; ++t) out[(c * S + s) * 6 + t] = w[(c * scales + s) * 6 + t];
        }
    }
}

double score_slope(const double* terms, int scales) {
    const double* w = score_weight_table();
    double sum = 0.0;
    int i = 0;
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < scales; ++s) {
            for (int t = 0; t < 6; ++t) sum += w[i++] * std::fabs(terms[(c * S + s) * 6 + t]);
        }
    }
    const double v = sum * SUM_SCALE;
    const double cubic = CUBIC[0] * v + CUBIC[1] * v * v + CUBIC[2] * v * v * v;
    if (cubic <= 0.0) return 0.0;  // the score is held at 100
    if (!(cubic > 0.0)) return cubic;  // NaN goes on
    const double slope = CUBIC[0] + 2.0 * CUBIC[1] * v + 3.0 * CUBIC[2] * v * v;
    return -10.0 * EXPONENT * std::pow(cubic, EXPONENT - 1.0) * slope * SUM_SCALE;
}

iq_status ssimulacra2_terms_backward(const void* x, const void* y, int dtype, int height, int width,
                                     const double* term_weights, double* terms, float* grad_x, float* grad_y) {
    const iq_status shape = check_shape(dtype, 1, height, width);
    if (shape != IQ_OK) return shape;
    try {
        return run_batch(x, y, dtype, 1, height, width, term_weights, terms,
                         [](int, const double*, int) { return 1.0; }, grad_x, grad_y);
    } catch (const std::bad_alloc&) {
        return IQ_ERR_INTERNAL;
    }
}

}  // namespace s2

iq_status ssimulacra2_backward_engine(const void* x, const void* y, int dtype, int batch, int height, int width,
                                      const double* grad_scores, float* grad_x, float* grad_y) {
    using namespace s2;
    const iq_status shape = check_shape(dtype, batch, height, width);
    if (shape != IQ_OK) return shape;
    static_cast<void>(pool_size());
    double weights[SSIMULACRA2_TERMS];
    score_weights(scale_count(width, height), weights);
    return run_batch(x, y, dtype, batch, height, width, weights, nullptr,
                     [&](int n, const double* terms, int scales) { return score_slope(terms, scales) * grad_scores[n]; },
                     grad_x, grad_y);
}

iq_status ssimulacra2_maps_engine(const void* x, const void* y, int dtype, int batch, int height, int width,
                                  float* maps) {
    using namespace s2;
    const iq_status shape = check_shape(dtype, batch, height, width);
    if (shape != IQ_OK) return shape;
    const plan p(width, height, pool_size(), 1);
    call_scratch scratch(p);  // may throw: nothing written yet
    const std::size_t n = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        for (int k = 0; k < batch; ++k) {
            const std::size_t at = static_cast<std::size_t>(k) * 3 * n;
            image_gradient<T> g(p, scratch.base, scratch.sums.get(), scratch.lut, static_cast<const T*>(x) + at,
                                static_cast<const T*>(y) + at, nullptr, nullptr, nullptr);
            g.first_scale_maps(maps + static_cast<std::size_t>(k) * 9 * n);
        }
    });
    return IQ_OK;
}

}  // namespace iq
