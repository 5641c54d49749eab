// The features of each frame come from the library call of that frame alone; the frame before it
// is completed when it arrives, which is where libvmaf takes motion2 from too.
#include "vmaf_series.h"

#include <algorithm>
#include <cmath>

#include "iq.h"

namespace iqm {

namespace {

// libvmaf's feature names, in IQ_VMAF_ order.
const char* const FEATURE_NAMES[IQ_VMAF_FEATURE_COUNT] = {
    "integer_adm2",       "integer_adm_scale0", "integer_adm_scale1", "integer_adm_scale2",
    "integer_adm_scale3", "integer_motion",     "integer_motion2",    "integer_vif_scale0",
    "integer_vif_scale1", "integer_vif_scale2", "integer_vif_scale3"};

bool is_motion(int k) { return k == IQ_VMAF_MOTION || k == IQ_VMAF_MOTION2; }

}  // namespace

int vmaf_model_code(metric_id m, const metric_settings& s) {
    if (m == metric_id::vmaf_neg) return IQ_VMAF_MODEL_V061_NEG;
    // The catalog lists the choices in the library's code order.
    return s.whole(option_id::vmaf_model);
}

double vmaf_gain_limit(int model) { return model == IQ_VMAF_MODEL_V061_NEG ? 1.0 : 100.0; }

const void* vmaf_luma(const plane_data& y, int bits, std::vector<std::uint16_t>& wide) {
    if (bits <= 8) return y.data();
    wide.resize(y.plane_size());
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint16_t>(y.f32[i]);
    return wide.data();
}

metric_value vmaf_of_image(metric_backend& lib, metric_id m, const plane_data& x, const plane_data& y,
                           double data_range, const metric_settings& s) {
    const int side = metric_entry(m).min_side;
    if (x.width < side || x.height < side) {
        throw too_small_error(std::to_string(x.width) + "x" + std::to_string(x.height) + " is too small for " +
                              metric_heading(m) + ": needs at least " + std::to_string(side) + "x" +
                              std::to_string(side));
    }
    if (x.planes != 1) {
        throw unsuited_image_error(std::string(metric_entry(m).title) +
                                   " measures the luma of video: give gray images or Y4M/YUV clips");
    }
    int bits = 8;
    if (x.dtype != IQ_DTYPE_U8) {
        bits = 9;
        while (bits < 16 && std::ldexp(1.0, bits) - 1 < data_range) ++bits;
        const double top = std::ldexp(1.0, bits) - 1;
        for (const plane_data* p : {&x, &y}) {
            for (float v : p->f32) {
                if (!(v >= 0 && v <= top && v == std::floor(v))) {
                    throw unsuited_image_error(std::string(metric_entry(m).title) +
                                               " needs integer samples from 0 to " + std::to_string(static_cast<int>(top)));
                }
            }
        }
    }
    std::vector<std::uint16_t> wide_x, wide_y;
    const int model = vmaf_model_code(m, s);
    double features[IQ_VMAF_FEATURE_COUNT];
    lib.vmaf_features(vmaf_luma(x, bits, wide_x), vmaf_luma(y, bits, wide_y), bits, 1, x.height, x.width, nullptr,
                      nullptr, vmaf_gain_limit(model), features);
    metric_value r;
    lib.vmaf_predict(features, 1, model, &r.value);
    r.per_channel = {r.value};
    return r;
}

vmaf_clip::vmaf_clip(metric_backend& lib, int bits, int height, int width)
    : lib_(lib), bits_(bits), height_(height), width_(width) {}

void vmaf_clip::add(metric_id m, const metric_settings& s, std::vector<frame_series>& series) {
    const int model = vmaf_model_code(m, s);
    const double limit = vmaf_gain_limit(model);
    for (const score& sc : scores_) {
        if (sc.model == model) return;  // the same scores under another name
    }
    std::size_t set = 0;
    while (set < sets_.size() && sets_[set].gain_limit != limit) ++set;
    scores_.push_back({model, set, series.size()});
    series.push_back({metric_key(m), metric_heading(m), true, {}, metric_entry(m).digits, {}});
    series.back().harmonic_plus_one = true;
    if (set < sets_.size()) return;
    bool motion_shown = false;
    for (const feature_set& f : sets_) motion_shown = motion_shown || f.motion_shown;
    sets_.push_back({limit, series.size(), !motion_shown});
    const std::string suffix = limit == 100.0 ? "" : "_egl_1";
    for (int k = 0; k < IQ_VMAF_FEATURE_COUNT; ++k) {
        if (is_motion(k) && motion_shown) continue;
        const std::string name = FEATURE_NAMES[k] + (is_motion(k) ? std::string() : suffix);
        series.push_back({name, name, true, {}, 6, {}});
    }
}

std::vector<double> vmaf_clip::measure(const void* reference, const void* distorted, const void* previous) const {
    std::vector<double> out(sets_.size() * IQ_VMAF_FEATURE_COUNT);
    for (std::size_t i = 0; i < sets_.size(); ++i) {
        lib_.vmaf_features(reference, distorted, bits_, 1, height_, width_, previous, nullptr, sets_[i].gain_limit,
                           out.data() + i * IQ_VMAF_FEATURE_COUNT);
    }
    return out;
}

void vmaf_clip::complete(std::vector<double>& frame, std::vector<frame_series>& series) {
    const std::size_t f = static_cast<std::size_t>(frames_ - 1);
    for (const score& sc : scores_) {
        double v = NAN;
        lib_.vmaf_predict(frame.data() + sc.set * IQ_VMAF_FEATURE_COUNT, 1, sc.model, &v);
        series[sc.series].values[f] = v;
    }
    for (std::size_t i = 0; i < sets_.size(); ++i) {
        std::size_t at = sets_[i].first_series;
        for (int k = 0; k < IQ_VMAF_FEATURE_COUNT; ++k) {
            if (is_motion(k) && !sets_[i].motion_shown) continue;
            series[at++].values[f] = frame[i * IQ_VMAF_FEATURE_COUNT + static_cast<std::size_t>(k)];
        }
    }
}

void vmaf_clip::append(std::vector<double> features, std::vector<frame_series>& series) {
    if (frames_ > 0) {
        // The frame before this one: motion2 is the smaller of its motion and this frame's,
        // except for the clip's first frame, which has none.
        if (frames_ > 1) {
            for (std::size_t i = 0; i < sets_.size(); ++i) {
                double* p = pending_.data() + i * IQ_VMAF_FEATURE_COUNT;
                p[IQ_VMAF_MOTION2] = std::min(p[IQ_VMAF_MOTION], features[i * IQ_VMAF_FEATURE_COUNT + IQ_VMAF_MOTION]);
            }
        }
        complete(pending_, series);
    }
    pending_ = std::move(features);
    ++frames_;
    for (const score& sc : scores_) series[sc.series].values.push_back(NAN);
    for (const feature_set& s : sets_) {
        const int count = s.motion_shown ? IQ_VMAF_FEATURE_COUNT : IQ_VMAF_FEATURE_COUNT - 2;
        for (int k = 0; k < count; ++k) series[s.first_series + static_cast<std::size_t>(k)].values.push_back(NAN);
    }
}

void vmaf_clip::finish(std::vector<frame_series>& series) {
    // The last frame keeps the motion2 the library gave it with no frame after it.
    if (frames_ > 0 && !pending_.empty()) complete(pending_, series);
    pending_.clear();
}

}  // namespace iqm
