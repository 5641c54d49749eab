// Each metric as a library call with literature defaults; size checks come first so that a small
// image gets a message in the metric's own terms rather than a shape status.
#include "metrics.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <utility>

#include "iq.h"
#include "ms_ssim.h"
#include "peak_scaling.h"
#include "vmaf_series.h"

namespace iqm {

// Turns a metric id, two sets of planes and the option values into scores by calling functions the
// backend exports. Settings start from the catalog, with NaN marking a value to be derived later,
// which the code detects with isnan. measure is the dispatcher: window and operator metrics go
// through require_side first, then their constants are derived from the peak, then the library
// fills the per-channel results that are averaged. check_settings needs no image, so it can refuse
// constants that overflow float32 before any are measured. SSIMULACRA2 takes its own path,
// converting to three planes and blending alpha before scoring.
metric_settings::metric_settings() {
    for (const option_info& o : option_catalog()) (*this)[o.id] = o.has_default ? o.default_value : NAN;
}

// The centre is (taps - 1) / 2, so an odd count has a sample at the peak and an even one straddles
// it. With 3 taps and sigma 1 the raw weights 0.607, 1, 0.607 sum to 2.213 and become 0.274,
// 0.452, 0.274. Sigma must not be zero, since the centre tap would then be 0 / 0.
std::vector<float> gaussian_window(int taps, double sigma) {
    std::vector<double> w(static_cast<std::size_t>(taps));
    double sum = 0;
    for (int i = 0; i < taps; ++i) {
        const double d = i - (taps - 1) / 2.0;
        w[static_cast<std::size_t>(i)] = std::exp(-d * d / (2 * sigma * sigma));
        sum += w[static_cast<std::size_t>(i)];
    }
    std::vector<float> out(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) out[i] = static_cast<float>(w[i] / sum);
    return out;
}

ssim_params ssim_arguments(const metric_settings& s, double data_range) {
    ssim_params p;
    p.window = gaussian_window(s.ssim_window(), s[option_id::sigma]);
    p.shift = data_range / 2;
    const double k1 = s[option_id::K1], k2 = s[option_id::K2];
    p.c1 = (k1 * data_range) * (k1 * data_range);
    p.c2 = (k2 * data_range) * (k2 * data_range);
    return p;
}

namespace {

// GMSD's stabilising constant for peak value L.
double gmsd_constant(const metric_settings& s, double data_range) {
    // A constant set by the user is taken as it stands and does not follow the peak; only the NaN
    // default is derived.
    if (!std::isnan(s[option_id::c])) return s[option_id::c];
    // Written so that L = 255 gives 170 exactly (and L = 65535, 170 * 257^2).
    const double ratio = data_range / 255.0;
    return 170.0 * ratio * ratio;
}

}  // namespace

int min_side(metric_id m, const metric_settings& s) {
    switch (m) {
        case metric_id::psnr:
        case metric_id::mse:
        case metric_id::mae: return 1;
        case metric_id::ssim: return s.ssim_window();
        case metric_id::ms_ssim: return ms_ssim_min_side(s.ssim_window());
        // Halving a side of 6 leaves the same 3 samples that are needed without downsampling.
        case metric_id::gmsd: return s.enabled(option_id::downsample) ? 6 : 3;
        case metric_id::vmaf:
        case metric_id::vmaf_neg: return metric_entry(m).min_side;
        case metric_id::ssimulacra2: return 8;
    }
    // The switch has no default; this covers a value outside the enumerators.
    return 1;
}

// The text names the settings that min_side used for the same metric, so the two switches have to
// change together.
std::string size_need(metric_id m, const metric_settings& s) {
    const std::string taps = std::to_string(s.ssim_window());
    switch (m) {
        case metric_id::ssim: return "SSIM (window of " + taps + " taps)";
        case metric_id::ms_ssim: return "MS-SSIM (five scales, window of " + taps + " taps)";
        case metric_id::gmsd: return std::string("GMSD") + (s.enabled(option_id::downsample) ? " with 2x2 downsampling" : "");
        default: return metric_entry(m).title;
    }
}

namespace {

std::string beyond_float(double v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3g, beyond float32 (%.3g)", v, static_cast<double>(FLT_MAX));
    return buf;
}

}  // namespace

void check_settings(metric_id m, const metric_settings& s) {
    // A NaN range compares false here, so a peak still to be derived counts as not given.
    const bool given = s[option_id::data_range] > 0;
    // Without a given range the largest peak the data can have stands in, so passing here covers
    // smaller peaks too.
    const double L = given ? s[option_id::data_range] : 65535.0;
    char text[64];
    std::snprintf(text, sizeof text, "%g", L);
    switch (m) {
        case metric_id::psnr:
        case metric_id::mse:
        case metric_id::mae:
        case metric_id::vmaf:
        case metric_id::vmaf_neg: return;
        case metric_id::ssimulacra2: return;
        case metric_id::ssim:
        case metric_id::ms_ssim:
            for (const auto& k : {std::make_pair("K1", option_id::K1), std::make_pair("K2", option_id::K2)}) {
                // Computed in double, so a value too large for float32 is still finite and can be
                // compared and printed.
                const double v = (s[k.second] * L) * (s[k.second] * L);
                if (v > FLT_MAX) {
                    // The blame goes to the option the user can change: the range when it was
                    // given, otherwise K1's or K2's own flag. k.first + 1 skips the letter K, so
                    // "K1" yields the "1" of "C1".
                    throw setting_error(std::string(given ? "--data-range" : option_entry(k.second).flag) + ": " +
                                        (given ? std::string(text) : std::string(k.first) + " with a peak of " + text) +
                                        " makes SSIM's C" + (k.first + 1) + " = (" + k.first + " L)^2 = " +
                                        beyond_float(v));
                }
            }
            return;
        case metric_id::gmsd:
            if (!std::isnan(s[option_id::c])) {
                if (s[option_id::c] > FLT_MAX) {
                    char given_c[64];
                    std::snprintf(given_c, sizeof given_c, "%g", s[option_id::c]);
                    throw setting_error("--gmsd-c: " + std::string(given_c) + " is beyond float32 (3.4e+38)");
                }
            } else if (given && gmsd_constant(s, L) > FLT_MAX) {
                throw setting_error("--data-range: " + std::string(text) + " makes GMSD's c = 170 (L/255)^2 = " +
                                    beyond_float(gmsd_constant(s, L)) + " (or set --gmsd-c)");
            }
            return;
    }
}

namespace {

std::string size_text(const plane_data& x) {
    return std::to_string(x.width) + "x" + std::to_string(x.height);
}

// Only x is checked, which relies on y having the same shape. It has to run before any size is
// derived from the window, as the SSIM map's is.
void require_side(const plane_data& x, metric_id m, const metric_settings& s) {
    const int side = min_side(m, s);
    if (x.width < side || x.height < side) {
        const std::string what = size_need(m, s);
        throw too_small_error(size_text(x) + " is too small for " + what + ": needs at least " +
                              std::to_string(side) + "x" + std::to_string(side));
    }
}

// An empty list gives 0 / 0, which is NaN.
double channel_mean(const std::vector<double>& v) {
    double s = 0;
    for (double d : v) s += d;
    return s / static_cast<double>(v.size());
}

metric_value pixel_metric(metric_backend& lib, const plane_data& x, const plane_data& y, int op,
                          double db_offset) {
    metric_value r;
    r.per_channel.resize(static_cast<std::size_t>(x.planes));
    pixel_reduce(lib, x, y, op, db_offset, true, r.per_channel.data());
    // Over all planes at once: the mean error of every sample, so PSNR comes from the mean MSE.
    pixel_reduce(lib, x, y, op, db_offset, false, &r.value);
    return r;
}

}  // namespace

void pixel_reduce(metric_backend& lib, const plane_data& x, const plane_data& y, int op, double psnr_offset,
                  bool per_plane, double* out) {
    lib.check("iq_cpu_pixel_reduce",
              lib.exports().pixel_reduce(x.data(), y.data(), x.dtype, x.planes, static_cast<std::int64_t>(x.plane_size()),
                                         op, 0.0, psnr_offset, per_plane ? 1 : 0, out));
}

double ssimulacra2_of(metric_backend& lib, const plane_data& x, const plane_data& y) {
    const iq_cpu_library& f = lib.exports();
    // The entry point is optional in a loaded library, so it is tested before the call and its
    // absence becomes a backend_error.
    if (f.ssimulacra2 == nullptr) throw backend_error(lib.name() + " (" + f.path + ") has no iq_cpu_ssimulacra2");
    double score = NAN;
    lib.check("iq_cpu_ssimulacra2", f.ssimulacra2(x.data(), y.data(), x.dtype, 1, x.height, x.width, &score, nullptr));
    return score;
}

namespace {

// The first scale's three error maps of each channel, summed per position (in the order SSIM,
// ringing, blurring) into r.map.
void ssimulacra2_maps_of(metric_backend& lib, const plane_data& x, const plane_data& y, metric_value& r) {
    const iq_cpu_library& f = lib.exports();
    if (f.ssimulacra2_maps == nullptr) throw backend_error(lib.name() + " (" + f.path + ") has no iq_cpu_ssimulacra2_maps");
    const std::size_t n = static_cast<std::size_t>(x.height) * static_cast<std::size_t>(x.width);
    // Nine maps of n floats: three channels, each with three error maps stored one after another.
    // Channel 1, for example, occupies offsets 3n up to 6n.
    std::vector<float> maps(9 * n);
    lib.check("iq_cpu_ssimulacra2_maps", f.ssimulacra2_maps(x.data(), y.data(), x.dtype, 1, x.height, x.width, maps.data()));
    r.map.resize(3 * n);
    for (std::size_t c = 0; c < 3; ++c) {
        const float* m = maps.data() + 3 * c * n;
        float* o = r.map.data() + c * n;
        // The brackets fix the order of the float additions, and with it the rounding.
        for (std::size_t i = 0; i < n; ++i) o[i] = (m[i] + m[n + i]) + m[2 * n + i];
    }
    r.map_height = x.height;
    r.map_width = x.width;
}

}  // namespace

plane_data srgb_planes(const plane_data& p, double data_range) {
    if (p.planes != 1 && p.planes != 3) {
        throw std::invalid_argument("SSIMULACRA2 measures gray or RGB planes, not " + std::to_string(p.planes));
    }
    const std::size_t n = p.plane_size();
    // Alpha is not carried into the result; ssimulacra2_score reads it from its own arguments
    // instead.
    plane_data out;
    out.planes = 3;
    out.height = p.height;
    out.width = p.width;
    // Gray planes are measured as R' = G' = B'.
    if (p.dtype == IQ_DTYPE_U8 && data_range == 255) {
        out.dtype = IQ_DTYPE_U8;
        const std::uint8_t* src = static_cast<const std::uint8_t*>(p.data());
        out.u8.resize(3 * n);
        for (int c = 0; c < 3; ++c)
            std::copy(src + (p.planes == 3 ? c : 0) * n, src + (p.planes == 3 ? c + 1 : 1) * n, out.u8.begin() + c * n);
        return out;
    }
    // The float reciprocal, the product rounded to float: how 16-bit PNGs are read for this metric.
    const float scale = 1.0f / static_cast<float>(data_range);
    out.dtype = IQ_DTYPE_F32;
    out.f32.resize(3 * n);
    for (int c = 0; c < 3; ++c) {
        const std::size_t from = static_cast<std::size_t>(p.planes == 3 ? c : 0) * n;
        for (std::size_t i = 0; i < n; ++i) {
            // Any type other than U8 is read from f32.
            const float v = p.dtype == IQ_DTYPE_U8 ? static_cast<float>(static_cast<const std::uint8_t*>(p.data())[from + i])
                                                   : p.f32[from + i];
            out.f32[static_cast<std::size_t>(c) * n + i] = v * scale;
        }
    }
    return out;
}

namespace {

// 8-bit planes as the float samples the library makes of them (v times the float 1/255).
plane_data as_float(const plane_data& p) {
    plane_data out = p;
    if (out.dtype == IQ_DTYPE_U8) {
        out.dtype = IQ_DTYPE_F32;
        // The fixed 255 is right because srgb_planes leaves samples as U8 only when the peak is
        // 255.
        const float scale = 1.0f / 255.0f;
        out.f32.resize(out.u8.size());
        for (std::size_t i = 0; i < out.u8.size(); ++i) out.f32[i] = static_cast<float>(out.u8[i]) * scale;
        out.u8.clear();
    }
    return out;
}

// R' G' B' over a gray background: a v + (1 - a) bg in float, as the reference tool blends.
plane_data over_background(const plane_data& p, const std::vector<float>& alpha, float bg) {
    plane_data out = as_float(p);
    // An opaque image is still converted to float, so both images of a pair reach the library in
    // one type.
    if (alpha.empty()) return out;
    const std::size_t n = out.plane_size();
    // One alpha plane of n values serves all three colour planes. With a = 0.25, v = 0.8 and bg =
    // 0.1 the result is 0.2 + 0.075 = 0.275.
    for (int c = 0; c < 3; ++c) {
        float* v = out.f32.data() + static_cast<std::size_t>(c) * n;
        for (std::size_t i = 0; i < n; ++i) {
            const float a = alpha[i];
            const float shown = a * v[i];
            const float under = (1.0f - a) * bg;
            v[i] = shown + under;  // two roundings, then the sum: no fused multiply-add
        }
    }
    return out;
}

}  // namespace

double ssimulacra2_score(metric_backend& lib, const plane_data& x, const plane_data& y, double data_range,
                         metric_value* maps) {
    const plane_data a = srgb_planes(x, data_range), b = srgb_planes(y, data_range);
    auto on = [&](float bg, auto&& f) {
        // With no alpha on either side the planes go in as they are, so 8-bit pairs stay 8-bit and
        // the background has no effect.
        if (x.alpha.empty() && y.alpha.empty()) return f(a, b);
        // Both as float, the opaque one unblended.
        return f(over_background(a, x.alpha, bg), over_background(b, y.alpha, bg));
    };
    auto score_on = [&](float bg) {
        return on(bg, [&](const plane_data& p, const plane_data& q) { return ssimulacra2_of(lib, p, q); });
    };
    // As the reference tool: an original with alpha is scored over dark and bright backgrounds
    // and the lower score kept; otherwise a distorted image's alpha is blended over mid-gray.
    float bg = 0.5f;
    double score = NAN;
    if (x.alpha.empty()) {
        score = score_on(bg);
    } else {
        const double dark = score_on(0.1f), bright = score_on(0.9f);
        score = std::fmin(dark, bright);
        // Keeps the background that produced the lower score, so the maps below describe the same
        // blended planes. Scores of 71 on dark and 64 on bright keep 64 and 0.9; a tie keeps the
        // dark one.
        bg = bright < dark ? 0.9f : 0.1f;
    }
    if (maps != nullptr) {
        on(bg, [&](const plane_data& p, const plane_data& q) {
            ssimulacra2_maps_of(lib, p, q, *maps);
            return 0.0;
        });
    }
    return score;
}

metric_value measure(metric_backend& lib, metric_id m, const plane_data& x, const plane_data& y,
                     double data_range, const metric_settings& s) {
    const std::size_t planes = static_cast<std::size_t>(x.planes);
    switch (m) {
        case metric_id::psnr: return pixel_metric(lib, x, y, IQ_PIXEL_SQUARED, 20.0 * std::log10(data_range));
        case metric_id::mse: return pixel_metric(lib, x, y, IQ_PIXEL_SQUARED, IQ_NO_DB);
        case metric_id::mae: return pixel_metric(lib, x, y, IQ_PIXEL_ABSOLUTE, IQ_NO_DB);
        case metric_id::ssim: {
            require_side(x, m, s);
            metric_value r;
            r.per_channel.resize(planes);
            if (s.keep_ssim_map) {
                // Only positions where the whole window fits are mapped: a width of 1920 with 11
                // taps gives 1910.
                r.map_height = x.height - s.ssim_window() + 1;
                r.map_width = x.width - s.ssim_window() + 1;
                r.map.resize(planes * static_cast<std::size_t>(r.map_height) * static_cast<std::size_t>(r.map_width));
            }
            // The references below point into this object, so it must live until the call returns.
            // Planes and constants are both taken from it, never mixed with x, y or the unadjusted
            // arguments.
            const ssim_inputs in(x, y, ssim_arguments(s, data_range), data_range);
            const plane_data &a = in.x(), &b = in.y();
            const ssim_params& p = in.params();
            lib.check("iq_cpu_ssim", lib.exports().ssim(a.data(), b.data(), a.dtype, a.planes, 1, a.height, a.width,
                                                        p.window.data(), static_cast<int>(p.window.size()), p.shift,
                                                        p.c1, p.c2, r.map.empty() ? nullptr : r.map.data(),
                                                        r.per_channel.data()));
            r.value = channel_mean(r.per_channel);
            return r;
        }
        case metric_id::ms_ssim: {
            require_side(x, m, s);
            metric_value r;
            const ssim_inputs in(x, y, ssim_arguments(s, data_range), data_range);
            r.per_channel = ms_ssim(lib, in.x(), in.y(), in.params());
            r.value = channel_mean(r.per_channel);
            return r;
        }
        case metric_id::gmsd: {
            require_side(x, m, s);
            metric_value r;
            // The library's mean similarities need a buffer but are not reported; the score is
            // what lands in per_channel.
            std::vector<double> gms_mean(planes);
            r.per_channel.resize(planes);
            const double c = gmsd_constant(s, data_range);
            const auto call = [&](const plane_data& a, const plane_data& b, double a_c) {
                lib.check("iq_cpu_gmsd", lib.exports().gmsd(a.data(), b.data(), a.dtype, a.planes, 1, a.height, a.width,
                                                            a_c, 0.0, s.enabled(option_id::downsample) ? 1 : 0,
                                                            gms_mean.data(), r.per_channel.data()));
            };
            int e = 0;
            // A c derived from a peak far from the samples is scaled with them (peak_scaling.h).
            if (std::isnan(s[option_id::c]) && peak_exponent(data_range, x, y, &e)) {
                // The constant goes with the square of the peak, hence twice the exponent: e = 3
                // divides it by 2^6 = 64.
                call(scaled_planes(x, e), scaled_planes(y, e), std::ldexp(c, -2 * e));
            } else {
                call(x, y, c);
            }
            r.value = channel_mean(r.per_channel);
            return r;
        }
        case metric_id::vmaf:
        case metric_id::vmaf_neg: return vmaf_of_image(lib, m, x, y, data_range, s);
        case metric_id::ssimulacra2: {
            require_side(x, m, s);
            metric_value r;
            // Passing r as the map target is compatible with assigning its value, since the map
            // code writes only the map and its two sizes. per_channel stays empty for this metric.
            r.value = ssimulacra2_score(lib, x, y, data_range, s.keep_ssimulacra2_map ? &r : nullptr);
            return r;
        }
    }
    return {};
}

}  // namespace iqm
