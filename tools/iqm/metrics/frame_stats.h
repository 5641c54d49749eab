// Pooling of per-frame values into the figures a clip is judged by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace iqm {

// One measured quantity over the items of a run, e.g. "psnr_y": one value per frame of a clip.
struct frame_series {
    std::string key;    // JSON and CSV name: "psnr_y", "ssim_avg"
    std::string title;  // table name: "PSNR Y dB"
    bool higher_is_better = true;
    std::vector<double> values;
    int digits = 5;  // decimals the table shows
    // The item (pair of a folder run) each value belongs to when not every item has one; empty:
    // value i is item i (frame i of a clip).
    std::vector<std::int64_t> items;
    // The harmonic mean as VMAF pools its scores: 1 / mean(1 / (v + 1)) - 1.
    bool harmonic_plus_one = false;
};

struct pooled_series {
    double mean = 0;
    // n / sum(1 / v): 0 when a value is 0 and none is negative, NaN when a value is negative
    // (undefined there), +inf values count as 1/inf = 0.
    double harmonic_mean = 0;
    double min = 0, max = 0;
    std::int64_t min_frame = -1, max_frame = -1;  // first frame holding the extreme
    // Percentiles by linear interpolation between the sorted values at position p (n - 1).
    double p5 = 0, p95 = 0;
    // The low side for quality (higher is better), the high side for errors.
    double worst(bool higher_is_better) const { return higher_is_better ? min : max; }
    std::int64_t worst_frame(bool higher_is_better) const { return higher_is_better ? min_frame : max_frame; }
    double worst_5(bool higher_is_better) const { return higher_is_better ? p5 : p95; }
};

// Summary of a non-empty series. NaN values make every figure NaN.
pooled_series pool_series(const std::vector<double>& values);

// 1 / mean(1 / (v + 1)) - 1, the sum in order as libvmaf forms it (NaN when a value is NaN).
double harmonic_mean_plus_one(const std::vector<double>& values);

// The value at fraction p (0..1) of the sorted values, interpolated linearly.
double percentile(std::vector<double> values, double p);

}  // namespace iqm
