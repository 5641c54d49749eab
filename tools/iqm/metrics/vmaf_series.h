// VMAF of a clip frame by frame: the library's features of each frame (motion from the previous
// reference frame the caller holds), the score once the next frame's motion is known.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frame_stats.h"
#include "metric_backend.h"
#include "metric_catalog.h"
#include "metrics.h"
#include "plane_data.h"

namespace iqm {

// The model of a VMAF metric with these settings: a built-in one (an IQ_VMAF_MODEL_ code) or the
// text of a model file (code -1), with the enhancement-gain limits its features need.
struct vmaf_model_choice {
    int code = 0;
    const std::string* json = nullptr;  // the settings' model text when code is -1
    double adm_gain_limit = 100;
    double vif_gain_limit = 100;
};
// Asks the library for a model file's gain limits: throws backend_error when it cannot use it.
vmaf_model_choice vmaf_model_of(metric_backend& lib, metric_id m, const metric_settings& s);

// The gain limits the features of a model given as the text of a libvmaf JSON model need; throws
// backend_error for a model the library cannot use.
void vmaf_model_limits(metric_backend& lib, const std::string& json, double* adm_gain_limit, double* vif_gain_limit);
// The scores of `frames` frames' features with that model.
void vmaf_scores(metric_backend& lib, const vmaf_model_choice& model, const double* features, int frames,
                 double* scores);

// The Y plane in the library's VMAF sample layout: 8-bit samples as they are held, deeper ones
// (held as float with their own values) as uint16_t in `wide`, which is reused between calls.
const void* vmaf_luma(const plane_data& y, int bits, std::vector<std::uint16_t>& wide);

// An image VMAF cannot measure (VMAF takes the integer luma of video).
class unsuited_image_error : public too_small_error {
public:
    using too_small_error::too_small_error;
};

// VMAF of an image pair as a one-frame clip (motion 0, as for a clip's first frame): gray images
// of integer samples, 8-bit as bytes, deeper at the bit depth their peak needs. Throws
// too_small_error, unsuited_image_error (colour) or backend_error.
metric_value vmaf_of_image(metric_backend& lib, metric_id m, const plane_data& x, const plane_data& y,
                           double data_range, const metric_settings& s);

// The VMAF metrics of a run (vmaf, vmaf_neg) and their series: each metric's score, then each
// distinct feature set once (libvmaf's names; features with enhancement-gain limit 1 carry its
// suffix _egl_1, and the motion features, which have no gain option, come once).
class vmaf_clip {
public:
    vmaf_clip(metric_backend& lib, int bits, int height, int width);

    // Adds the series of metric m (with its settings) to `series`.
    void add(metric_id m, const metric_settings& s, std::vector<frame_series>& series);
    bool empty() const { return scores_.empty(); }

    // Every feature set of one frame pair (luma planes in vmaf_luma's layout); previous is the
    // reference frame before it, null for the clip's first frame. Safe from several threads.
    std::vector<double> measure(const void* reference, const void* distorted, const void* previous) const;
    // Takes the next frame's features in clip order and completes the frame before it in the
    // series (its motion2 needs this frame's motion).
    void append(std::vector<double> features, std::vector<frame_series>& series);
    // Completes the clip's last frame.
    void finish(std::vector<frame_series>& series);

private:
    struct feature_set {
        double adm_gain_limit, vif_gain_limit;
        std::vector<std::pair<int, std::size_t>> shown;  // (IQ_VMAF_ feature, its series)
    };
    struct score {
        vmaf_model_choice model;
        std::size_t set;     // the feature set it predicts from
        std::size_t series;  // its series
    };
    void complete(std::vector<double>& frame, std::vector<frame_series>& series);

    metric_backend& lib_;
    int bits_, height_, width_;
    std::vector<feature_set> sets_;
    std::vector<score> scores_;
    std::vector<double> pending_;  // the features of the last frame appended, not yet completed
    std::int64_t frames_ = 0;
};

}  // namespace iqm
