// The features of each frame come from the library call of that frame alone; the frame before it
// is completed when it arrives, which is where libvmaf takes motion2 from too.
#include "vmaf_series.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "iq.h"

namespace iqm {

namespace {

// libvmaf's feature names, in IQ_VMAF_ order.
const char* const FEATURE_NAMES[IQ_VMAF_FEATURE_COUNT] = {
    "integer_adm2",       "integer_adm_scale0", "integer_adm_scale1", "integer_adm_scale2",
    "integer_adm_scale3", "integer_motion",     "integer_motion2",    "integer_vif_scale0",
    "integer_vif_scale1", "integer_vif_scale2", "integer_vif_scale3"};

}  // namespace

// Runs the predict call with no features, zero frames and no score output, so that the two limits
// are all it delivers.
void vmaf_model_limits(metric_backend& lib, const std::string& json, double* adm_gain_limit, double* vif_gain_limit) {
    lib.check("iq_cpu_vmaf_predict_json", lib.exports().vmaf_predict_json(json.data(), json.size(), nullptr, 0, nullptr,
                                                                          adm_gain_limit, vif_gain_limit));
}

vmaf_model_choice vmaf_model_of(metric_backend& lib, metric_id m, const metric_settings& s) {
    vmaf_model_choice c;
    // The catalog lists the choices in the library's code order.
    c.code = m == metric_id::vmaf_neg ? IQ_VMAF_MODEL_V061_NEG : s.whole(option_id::vmaf_model);
    // A negative code selects the model text in the settings. Only its address is kept, so s must
    // outlive the returned choice; vmaf_clip holds such choices until its last frame is completed.
    if (c.code < 0) {
        c.json = &s.vmaf_model_json;
        vmaf_model_limits(lib, s.vmaf_model_json, &c.adm_gain_limit, &c.vif_gain_limit);
    } else if (c.code == IQ_VMAF_MODEL_V061_NEG) {
        c.adm_gain_limit = c.vif_gain_limit = 1;  // include/iq.h: the NEG model's features
    }
    return c;
}

void vmaf_scores(metric_backend& lib, const vmaf_model_choice& model, const double* features, int frames,
                 double* scores) {
    const iq_cpu_library& f = lib.exports();
    // json decides between the two calls, not code: vmaf_model_of sets the pointer exactly when
    // the code is negative.
    if (model.json != nullptr) {
        lib.check("iq_cpu_vmaf_predict_json", f.vmaf_predict_json(model.json->data(), model.json->size(), features,
                                                                  frames, scores, nullptr, nullptr));
    } else {
        lib.check("iq_cpu_vmaf_predict", f.vmaf_predict(features, frames, model.code, scores));
    }
}

namespace {

// libvmaf's name of a feature computed with these gain limits: a limit other than the default
// 100 is part of the ADM and VIF names ("integer_adm2_egl_1").
std::string feature_name(int k, double adm, double vif) {
    std::string name = FEATURE_NAMES[k];
    // The ADM features come first and the VIF features last; the motion features between them get
    // 100 and so never a suffix. With both limits at 1, integer_vif_scale0 becomes
    // integer_vif_scale0_egl_1 while integer_motion stays as it is.
    const double limit = k <= IQ_VMAF_ADM_SCALE3 ? adm : k >= IQ_VMAF_VIF_SCALE0 ? vif : 100.0;
    if (limit != 100.0) {
        char text[32];
        std::snprintf(text, sizeof text, "_egl_%g", limit);
        name += text;
    }
    return name;
}

}  // namespace

// Above 8 bits y must hold its samples in f32, as whole numbers that fit 16 bits, because the cast
// drops any fraction. The result points into y or into wide, so it is valid until that storage
// changes, and two planes needed at the same time need two buffers.
const void* vmaf_luma(const plane_data& y, int bits, std::vector<std::uint16_t>& wide) {
    if (bits <= 8) return y.data();
    wide.resize(y.plane_size());
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint16_t>(y.f32[i]);
    return wide.data();
}

metric_value vmaf_of_image(metric_backend& lib, metric_id m, const plane_data& x, const plane_data& y,
                           double data_range, const metric_settings& s) {
    // The size and plane checks look at x alone, so y must have the same shape.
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
        // Finds the smallest depth whose top value reaches the peak: for 1023, 9 bits give 511,
        // too small, and 10 bits give 1023. The search starts at 9 even for a peak of 255, since
        // vmaf_luma would pass float storage on as bytes at 8 bits. It stops at 16.
        bits = 9;
        while (bits < 16 && std::ldexp(1.0, bits) - 1 < data_range) ++bits;
        const double top = std::ldexp(1.0, bits) - 1;
        for (const plane_data* p : {&x, &y}) {
            for (float v : p->f32) {
                // Written as a negated condition so that a NaN, which fails every comparison, is
                // rejected too. The bound is the depth's top value, not the peak: with a peak of
                // 1000, samples up to 1023 pass.
                if (!(v >= 0 && v <= top && v == std::floor(v))) {
                    throw unsuited_image_error(std::string(metric_entry(m).title) +
                                               " needs integer samples from 0 to " + std::to_string(static_cast<int>(top)));
                }
            }
        }
    }
    std::vector<std::uint16_t> wide_x, wide_y;
    const vmaf_model_choice model = vmaf_model_of(lib, m, s);
    double features[IQ_VMAF_FEATURE_COUNT];
    lib.check("iq_cpu_vmaf_features",
              lib.exports().vmaf_features(vmaf_luma(x, bits, wide_x), vmaf_luma(y, bits, wide_y), bits, 1, x.height,
                                          x.width, nullptr, nullptr, model.adm_gain_limit, model.vif_gain_limit,
                                          features));
    metric_value r;
    vmaf_scores(lib, model, features, 1, &r.value);
    r.per_channel = {r.value};
    return r;
}

vmaf_clip::vmaf_clip(metric_backend& lib, int bits, int height, int width)
    : lib_(lib), bits_(bits), height_(height), width_(width) {}

void vmaf_clip::add(metric_id m, const metric_settings& s, std::vector<frame_series>& series) {
    const vmaf_model_choice model = vmaf_model_of(lib_, m, s);
    std::size_t set = 0;
    // Metrics with equal limits share one feature set, so measure computes it once. When none
    // matches, set ends at sets_.size(), the index the new set gets at the end of this method.
    while (set < sets_.size() &&
           (sets_[set].adm_gain_limit != model.adm_gain_limit || sets_[set].vif_gain_limit != model.vif_gain_limit))
        ++set;
    // Series are remembered by index, since push_back may move the elements. series.size() is read
    // before the push and so names the series added next; callers must keep passing the same
    // vector with its order unchanged.
    scores_.push_back({model, set, series.size()});
    series.push_back({metric_key(m), metric_heading(m), true, {}, metric_entry(m).digits, {}});
    series.back().harmonic_plus_one = true;
    if (set < sets_.size()) return;
    // Each feature once: a name already shown is the same computation.
    feature_set f{model.adm_gain_limit, model.vif_gain_limit, {}};
    for (int k = 0; k < IQ_VMAF_FEATURE_COUNT; ++k) {
        const std::string name = feature_name(k, f.adm_gain_limit, f.vif_gain_limit);
        bool shown = false;
        // With limits of 100 in the first set and 1 in the second, the second adds 9 series: its
        // two motion names are there already. The set is still measured in full, as its scores
        // need all 11 features.
        for (const frame_series& e : series) shown = shown || e.key == name;
        if (shown) continue;
        f.shown.emplace_back(k, series.size());
        series.push_back({name, name, true, {}, 6, {}});
    }
    sets_.push_back(std::move(f));
}

std::vector<double> vmaf_clip::measure(const void* reference, const void* distorted, const void* previous) const {
    // Feature k of set i lies at i * IQ_VMAF_FEATURE_COUNT + k, the layout append and complete
    // rely on. The size follows sets_, so all metrics must be added before the first frame is
    // measured.
    std::vector<double> out(sets_.size() * IQ_VMAF_FEATURE_COUNT);
    for (std::size_t i = 0; i < sets_.size(); ++i) {
        lib_.check("iq_cpu_vmaf_features",
                   lib_.exports().vmaf_features(reference, distorted, bits_, 1, height_, width_, previous, nullptr,
                                                sets_[i].adm_gain_limit, sets_[i].vif_gain_limit,
                                                out.data() + i * IQ_VMAF_FEATURE_COUNT));
    }
    return out;
}

void vmaf_clip::complete(std::vector<double>& frame, std::vector<frame_series>& series) {
    // Both callers complete the newest frame counted so far: append calls this before it raises
    // frames_, finish after the last append.
    const std::size_t f = static_cast<std::size_t>(frames_ - 1);
    for (const score& sc : scores_) {
        double v = NAN;
        vmaf_scores(lib_, sc.model, frame.data() + sc.set * IQ_VMAF_FEATURE_COUNT, 1, &v);
        series[sc.series].values[f] = v;
    }
    for (std::size_t i = 0; i < sets_.size(); ++i) {
        for (const auto& shown : sets_[i].shown)
            series[shown.second].values[f] = frame[i * IQ_VMAF_FEATURE_COUNT + static_cast<std::size_t>(shown.first)];
    }
}

void vmaf_clip::append(std::vector<double> features, std::vector<frame_series>& series) {
    if (frames_ > 0) {
        // The frame before this one: motion2 is the smaller of its motion and this frame's,
        // except for the clip's first frame, which has none.
        if (frames_ > 1) {
            // For motions 0, 3, 2, 5, frame 1 gets min(3, 2) = 2 once frame 2 arrives, and frame 2
            // gets min(2, 5) = 2. This has to precede complete, because the scores are predicted
            // from motion2.
            for (std::size_t i = 0; i < sets_.size(); ++i) {
                double* p = pending_.data() + i * IQ_VMAF_FEATURE_COUNT;
                p[IQ_VMAF_MOTION2] = std::min(p[IQ_VMAF_MOTION], features[i * IQ_VMAF_FEATURE_COUNT + IQ_VMAF_MOTION]);
            }
        }
        complete(pending_, series);
    }
    pending_ = std::move(features);
    ++frames_;
    // Reserves this frame's place in each series, so that complete can write by frame number. The
    // values read NaN until the next append or finish fills them in.
    for (const score& sc : scores_) series[sc.series].values.push_back(NAN);
    for (const feature_set& s : sets_) {
        for (const auto& shown : s.shown) series[shown.second].values.push_back(NAN);
    }
}

void vmaf_clip::finish(std::vector<frame_series>& series) {
    // The last frame keeps the motion2 the library gave it with no frame after it.
    if (frames_ > 0 && !pending_.empty()) complete(pending_, series);
    // An empty pending_ makes a second finish do nothing.
    pending_.clear();
}

}  // namespace iqm
