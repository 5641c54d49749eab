// The results of one clip pair: a summary table for people, every frame in JSON and CSV.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "frame_stats.h"
#include "video_format.h"

namespace iqm {

struct video_report {
    std::string library;      // build that computed the values, e.g. "iq_cpu_avx2"
    std::string library_run;  // build and threads, for the table: "iq_cpu_avx2, 2 threads"
    std::string reference;
    std::string distorted;
    video_format format;
    double data_range = 0;
    std::int64_t frames = 0;
    std::vector<frame_series> series;
    std::vector<std::pair<std::string, double>> sequence_psnr;  // "psnr_y" -> dB from all frames' MSE
};

// Header lines, optionally one row per frame, then per series: mean, harmonic mean, worst value,
// worst 5% and the frame of the worst value; then the sequence PSNR.
void write_video_table(std::ostream& out, const video_report& r, bool per_frame);

// {"library", "reference", "distorted", "width", "height", "chroma", "bits", "data_range", "frames",
//  "summary": {key: {mean, harmonic_mean, min, min_frame, p5, max, max_frame, p95}},
//  "sequence": {key: dB}, "per_frame": {key: [one value per frame]}}, full precision.
void write_video_json(std::ostream& out, const video_report& r);

// "frame,<keys>" and one row per frame (frames count from 0), full precision.
void write_video_csv(std::ostream& out, const video_report& r);

}  // namespace iqm
