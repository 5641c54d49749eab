// How each metric of the catalog is computed from the library, with the settings of a run.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "metric_backend.h"
#include "metric_catalog.h"
#include "plane_data.h"

namespace iqm {

// The options of every metric, by catalog option: the catalog's defaults unless the command line
// set them, NaN where a default follows from the data (the peak value, a metric's constant).
struct metric_settings {
    metric_settings();
    double operator[](option_id o) const { return value[static_cast<std::size_t>(o)]; }
    double& operator[](option_id o) { return value[static_cast<std::size_t>(o)]; }
    int whole(option_id o) const { return static_cast<int>(value[static_cast<std::size_t>(o)]); }
    bool enabled(option_id o) const { return value[static_cast<std::size_t>(o)] != 0; }
    int ssim_window() const { return whole(option_id::win_size); }

    double value[OPTION_COUNT];
    bool keep_ssim_map = false;  // SSIM also returns its map (for --map)
    bool keep_ssimulacra2_map = false;  // SSIMULACRA2 also returns its error maps (for --map)
    // --vmaf-model FILE (vmaf_model then -1): the file's name and its text, which the library parses.
    std::string vmaf_model_file;
    std::string vmaf_model_json;
};

// One metric of one image pair: the channel average and each channel's value.
struct metric_value {
    double value = NAN;
    std::vector<double> per_channel;
    // SSIM with keep_ssim_map: the per-position map of the valid region, plane after plane,
    // map_height x map_width each, from the call that gave the means. SSIMULACRA2 with
    // keep_ssimulacra2_map: per channel X, Y, B the sum of the first scale's SSIM, ringing and
    // blurring error maps at full resolution (0 where nothing is lost), of the planes scored.
    std::vector<float> map;
    int map_height = 0;
    int map_width = 0;
};

// Settings with which a metric has no meaningful result; the message names the option as the
// command line spells it.
class setting_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws setting_error when the settings leave metric m no meaningful result whatever the images:
// the library takes the metrics' constants (SSIM's C1 and C2, for one) in float32, so a peak (or
// constant) that makes one of them overflow there is refused rather than measured as NaN. Without
// --data-range the peak follows from the data, 65535 at most.
void check_settings(metric_id m, const metric_settings& s);

// The image is smaller than the metric's window or operator needs; the message says by how much.
class too_small_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Normalised sampled Gaussian: exp(-d^2 / (2 sigma^2)) about the centre, divided by the sum in
// double, then rounded to float.
std::vector<float> gaussian_window(int taps, double sigma);

// The SSIM arguments for peak value L: the Gaussian window, C1 = (K1 L)^2, C2 = (K2 L)^2, and
// the offset L / 2, which keeps squares small in float without changing the result.
ssim_params ssim_arguments(const metric_settings& s, double data_range);

// The smallest side of a plane the metric accepts with these settings, and what it is called in
// the message that says so ("MS-SSIM (five scales, window of 11 taps)").
int min_side(metric_id m, const metric_settings& s);
std::string size_need(metric_id m, const metric_settings& s);

// SSIMULACRA2's input: 3 planes of sR'G'B' (gray planes repeated), 8-bit samples of peak 255 as
// they are, others as float v * (1.0f / data_range), the scaling the library documents for 16-bit
// (data_range: --data-range, else the file's peak, 255, 65535 or the PNM maxval).
// The library's pixel reduction: the mean per-element error of each plane (per_plane: out[planes])
// or of all planes together (out[0]); psnr_offset is IQ_NO_DB for plain means.
void pixel_reduce(metric_backend& lib, const plane_data& x, const plane_data& y, int op, double psnr_offset,
                  bool per_plane, double* out);

// The library's SSIMULACRA2 of one pair of 3-plane sR'G'B' images (8-bit as 0..255, float as 0..1).
double ssimulacra2_of(metric_backend& lib, const plane_data& x, const plane_data& y);

plane_data srgb_planes(const plane_data& p, double data_range);
// SSIMULACRA2 of one pair of gray or RGB planes (the same shape), x the original; planes with
// alpha are blended over gray as the reference tool does (see ssimulacra2_score in metrics.cpp).
// With maps not null, also the error maps of the planes whose score is returned (the background
// of the lower score), into maps->map (see metric_value).
double ssimulacra2_score(metric_backend& lib, const plane_data& x, const plane_data& y, double data_range,
                         metric_value* maps = nullptr);

// Measures one metric. x is the reference, y the distorted image; same shape and type.
// Colour images are measured per channel; value is the channel average, except for PSNR, which
// is formed from the mean MSE over all channels. Throws too_small_error or backend_error.
metric_value measure(metric_backend& lib, metric_id m, const plane_data& x, const plane_data& y,
                     double data_range, const metric_settings& s);

}  // namespace iqm
