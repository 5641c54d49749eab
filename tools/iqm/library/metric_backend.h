// What the metrics need from a library build, whichever library answers: per-plane results of the
// library's operations on host planes.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "plane_data.h"

namespace iqm {

// A library that cannot be used: not found, of another interface revision, or missing an
// export. Ends the run before any image is read.
class library_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A library call that returned a failure status; the message names the operation and status.
class backend_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ssim_params {
    std::vector<float> window;  // separable weights, applied along rows and columns
    double shift = 0;           // sample offset, only for float accuracy
    double c1 = 0;
    double c2 = 0;
};

class metric_backend {
public:
    virtual ~metric_backend() = default;
    // Library build in use, e.g. "iq_cpu_avx2".
    virtual std::string name() const = 0;
    // One line for people: build, file, thread count, processor support.
    virtual std::string description() const = 0;
    // Build and thread count only, e.g. "iq_cpu_avx2, 2 threads".
    virtual std::string summary() const = 0;
    // For a library opened for calls in parallel: how many of the caller's threads make calls at
    // once, which the description and summary report.
    virtual void set_caller_threads(int threads) = 0;

    // Mean per-element error of each plane (per_plane: out[planes]) or of all planes together
    // (out[0]); psnr_offset is IQ_NO_DB for plain means.
    virtual void pixel_reduce(const plane_data& x, const plane_data& y, int op, double psnr_offset,
                              bool per_plane, double* out) = 0;
    // Mean SSIM of each plane: out[planes]; with map, also every position of the valid region,
    // map[planes][height - taps + 1][width - taps + 1], from the same call.
    virtual void ssim(const plane_data& x, const plane_data& y, const ssim_params& p, double* out,
                      float* map = nullptr) = 0;
    // Mean SSIM and CS of each plane: ssim[planes], cs[planes].
    virtual void ssim_cs(const plane_data& x, const plane_data& y, const ssim_params& p, double* ssim,
                         double* cs) = 0;
    // MS-SSIM of each plane: out[planes], over weights.size() scales (the library's pyramid).
    virtual void ms_ssim(const plane_data& x, const plane_data& y, const ssim_params& p,
                         const std::vector<double>& weights, double* out) = 0;
    // GMSD of each plane on its own: gms_mean[planes], gmsd[planes].
    virtual void gmsd(const plane_data& x, const plane_data& y, double c, double e2, bool downsample,
                      double* gms_mean, double* gmsd) = 0;
    // VMAF's 11 features (IQ_VMAF_ order) of each of `frames` consecutive luma frames of
    // height x width samples (uint8_t at 8 bits, uint16_t above), with the reference frames around
    // them (null at the clip's ends), and the scores of a built-in model from them.
    virtual void vmaf_features(const void* ref, const void* dis, int bit_depth, int frames, int height, int width,
                               const void* prev_ref, const void* next_ref, double adm_gain_limit,
                               double vif_gain_limit, double* features) = 0;
    virtual void vmaf_predict(const double* features, int frames, int model, double* scores) = 0;
    // The same with a model given as the text of a libvmaf JSON model file; vmaf_model_limits
    // gives the gain limits its features need (and fails on a model the library cannot use).
    virtual void vmaf_predict_json(const std::string& json, const double* features, int frames,
                                   double* scores) = 0;
    virtual void vmaf_model_limits(const std::string& json, double* adm_gain_limit, double* vif_gain_limit) = 0;
    // SSIMULACRA2 of one pair of 3-plane sR'G'B' images (8-bit as 0..255, float as 0..1): *score.
    virtual void ssimulacra2(const plane_data& x, const plane_data& y, double* score) = 0;
};

}  // namespace iqm
