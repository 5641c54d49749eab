// The measuring stage of every run: one item, a pair of images of a folder or file run or a pair
// of frames of a clip, measured with the chosen metrics after checking that the two match. Image
// pairs give one value per metric over all their channels; frame pairs a value per plane, appended
// to per-frame series.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <optional>

#include "frame_stats.h"
#include "image.h"
#include "input_error.h"
#include "metric_backend.h"
#include "metrics.h"
#include "video_format.h"
#include "video_reader.h"
#include "vmaf_series.h"
#include "ycbcr_to_rgb.h"

namespace iqm {

struct compare_options {
    std::vector<metric_id> metrics;
    bool metrics_chosen = false;  // named with --metrics: too small an input is then an error
    bool luma = false;
    metric_settings settings;
};

// The peak the metrics take: --data-range when given, else the inputs' own (their maxval).
inline double run_data_range(const compare_options& opt, double inputs_peak) {
    return opt.settings[option_id::data_range] > 0 ? opt.settings[option_id::data_range] : inputs_peak;
}

// An image pair.
struct pair_result {
    std::string label;      // what the table shows for the pair
    std::string reference;  // file names as given (or generated names in the demo)
    std::string distorted;
    int width = 0;
    int height = 0;
    int channels = 0;  // measured planes: 1 with --luma
    int bits = 8;
    double data_range = 0;
    std::vector<std::optional<metric_value>> values;  // one per metric; empty when too small
};

// Checks size, channels and sample width, converts to planes and measures. Too small an image
// for a metric leaves that value empty and adds a note, unless the metric was chosen explicitly,
// which makes it an input_error. Throws input_error for every mismatch and backend_error when
// the library refuses a call.
pair_result compare_pair(metric_backend& lib, const image& ref, const std::string& ref_name,
                         const image& dist, const std::string& dist_name, const compare_options& opt,
                         std::vector<std::string>* notes);

// A clip's frame pairs.
class video_measurer {
public:
    // Decides the series: the metrics of every plane (clip_planes all in the catalog) for each
    // plane (keys <metric>_y, _u, _v) and their average weighted by plane sample counts (_avg; PSNR
    // from the weighted MSE); the others of Y, or of every plane with all_planes. A plane too small for a metric is left out
    // with a note; luma too small for a metric named with --metrics is an input_error naming
    // ref_name.
    video_measurer(metric_backend& lib, const video_format& format, const compare_options& opt,
                   bool all_planes, const std::string& ref_name, std::vector<std::string>* notes);

    // The values of one frame pair: one per series, in series order, and the MSE of every plane.
    // Safe to call from several threads at once.
    struct frame_values {
        std::vector<double> series;
        std::vector<double> mse;
        std::vector<double> vmaf;  // vmaf_clip::measure's features
    };
    // previous_luma: the reference frame before this one, as vmaf_luma lays it out (null for the
    // clip's first frame); VMAF's motion needs it.
    frame_values measure(const video_frame& reference, const video_frame& distorted,
                         const void* previous_luma = nullptr) const;
    // Appends the next frame's values to every series; frames are appended in clip order.
    void append(const frame_values& v);
    // Measures one frame pair and appends it.
    void add_frame(const video_frame& reference, const video_frame& distorted) {
        append(measure(reference, distorted));
    }

    // Completes what waits for a later frame (VMAF's last frame); call once, after the last append.
    void finish();
    // Whether VMAF is measured: each frame then needs the reference frame before it.
    bool needs_previous_luma() const { return !vmaf_.empty(); }

    const std::vector<frame_series>& series() const { return series_; }
    // PSNR from the MSE over every frame, per plane and weighted ("psnr_y", ... "psnr_avg");
    // empty when PSNR is not measured or no frame was.
    std::vector<std::pair<std::string, double>> sequence_psnr() const;
    double data_range() const { return data_range_; }

private:
    struct task {
        metric_id metric;
        std::vector<int> planes;   // planes measured, Y first
        std::size_t first_series;  // one series per plane, then _avg when more than one plane
    };

    void add_series(metric_id m, const std::vector<int>& planes);
    double weighted(const std::vector<int>& planes, const std::vector<double>& per_plane) const;

    metric_backend& lib_;
    video_format format_;
    metric_settings settings_;
    double data_range_;
    std::vector<task> tasks_;
    std::vector<frame_series> series_;
    std::vector<std::size_t> plain_series_;  // the series measure() gives, in its order (VMAF's come from vmaf_)
    vmaf_clip vmaf_;
    ycbcr_coding coding_;  // SSIMULACRA2's R'G'B' of the frames
    bool need_mse_ = false;
    std::vector<double> mse_sum_;       // summed over frames in clip order, per plane
    std::vector<double> plane_weight_;  // plane samples / frame samples
    long long frames_ = 0;
};

}  // namespace iqm
