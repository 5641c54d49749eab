// The metrics iqm reports, their literature defaults, and how each is computed from the library.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "metric_backend.h"
#include "plane_data.h"

namespace iqm {

enum class metric_id { psnr, mse, mae, ssim, ms_ssim, gmsd };

constexpr metric_id ALL_METRICS[] = {metric_id::psnr, metric_id::mse,     metric_id::mae,
                                     metric_id::ssim, metric_id::ms_ssim, metric_id::gmsd};

const char* metric_key(metric_id m);    // "psnr", "ms_ssim": JSON and CSV names
const char* metric_title(metric_id m);  // "PSNR dB", "MS-SSIM": table headings
// Accepts the keys and the spellings "ms-ssim" and "msssim", any case.
bool parse_metric(const std::string& name, metric_id* out);

struct metric_settings {
    double data_range = 0;  // peak value L; 0: the images' own (255, 65535 or the PNM maxval)
    int ssim_window = 11;   // Gaussian window taps
    double ssim_sigma = 1.5;
    double k1 = 0.01;     // C1 = (K1 L)^2
    double k2 = 0.03;     // C2 = (K2 L)^2
    double gmsd_c = NAN;  // NaN: 170 for L = 255, scaled as (170 / 255^2) L^2
    bool gmsd_downsample = true;
    bool keep_ssim_map = false;  // SSIM also returns its map (for --map)
};

// One metric of one image pair: the channel average and each channel's value.
struct metric_value {
    double value = NAN;
    std::vector<double> per_channel;
    // SSIM with keep_ssim_map: the per-position map of the valid region, plane after plane,
    // map_height x map_width each, from the call that gave the means.
    std::vector<float> map;
    int map_height = 0;
    int map_width = 0;
};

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

// GMSD stabilising constant for peak value L.
double gmsd_constant(const metric_settings& s, double data_range);

// Measures one metric. x is the reference, y the distorted image; same shape and type.
// Colour images are measured per channel; value is the channel average, except for PSNR, which
// is formed from the mean MSE over all channels. Throws too_small_error or backend_error.
metric_value measure(metric_backend& lib, metric_id m, const plane_data& x, const plane_data& y,
                     double data_range, const metric_settings& s);

}  // namespace iqm
