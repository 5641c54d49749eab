// The writing stage of every run: the items (the pairs of a folder or file run, the frames of a
// clip) and their columns as an aligned table, JSON or CSV, through the same writers.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pair_measure.h"
#include "frame_stats.h"
#include "metrics.h"
#include "video_format.h"

namespace iqm {

enum class output_format { table, json, csv };

// A run over image pairs: one item per pair, one column per metric.
struct report {
    std::vector<metric_id> metrics;
    std::vector<pair_result> rows;
    std::string library;  // build that computed the values, e.g. "iq_cpu_avx2"
    bool summary = false;  // pool each metric over the pairs (folder runs)
};

// A run over the frames of one clip pair: one item per frame, one column per series.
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

// A pair run's columns: one series per metric, every metric of the report (one with no value at
// all too), each holding the pairs that have a value (their row index in items).
std::vector<frame_series> report_columns(const report& r);

// Table: a label column ("image") and one right-aligned column per metric; "-" marks a value left
// empty. With summary and at least two pairs, then each metric's mean, harmonic mean, worst,
// worst 5% and worst pair over the pairs that have it.
// JSON: {"library": ..., "results": [{"reference", "distorted", "width", "height", "channels",
// "bits", "data_range", one member per metric, "per_channel": {metric: [...]}}]}, with summary
// also "summary": {metric: {mean, harmonic_mean, min, min_pair, p5, max, max_pair, p95}} (pairs
// count from 0 in the order of "results"). The output is valid UTF-8: in file names, each byte
// that is not part of a well-formed UTF-8 sequence is written as U+FFFD.
// CSV: header "reference,distorted,width,height,channels,<metrics>", empty fields for values left
// empty.
void write_report(std::ostream& out, const report& r, output_format format);

// Table: header lines, with per_frame one row per frame, then per series: mean, harmonic mean,
// worst value, worst 5% and the frame of the worst value; then the sequence PSNR.
// JSON: {"library", "reference", "distorted", "width", "height", "chroma", "bits", "data_range",
// "frames", "summary": {key: {mean, harmonic_mean, min, min_frame, p5, max, max_frame, p95}},
// "sequence": {key: dB}, "per_frame": {key: [one value per frame]}}.
// CSV: "frame,<keys>" and one row per frame (frames count from 0).
void write_report(std::ostream& out, const video_report& r, output_format format, bool per_frame);

// In both, numbers for machines (JSON, CSV) keep every bit; inf and nan are the JSON strings
// "inf", "-inf", "nan", an empty value null. The table rounds to each metric's catalog digits.

}  // namespace iqm
