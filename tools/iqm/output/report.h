// Results as an aligned table, JSON or CSV.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "comparison.h"
#include "metrics.h"

namespace iqm {

enum class output_format { table, json, csv };

struct report {
    std::vector<metric_id> metrics;
    std::vector<pair_result> rows;
    std::string library;  // build that computed the values, e.g. "iq_cpu_avx2"
    bool summary = false;  // pool each metric over the pairs (folder runs)
};

// Table: a label column and one right-aligned column per metric; "-" marks a value left empty.
// With summary and at least two pairs, then each metric's mean, harmonic mean, worst, worst 5% and
// worst pair over the pairs that have it.
void write_table(std::ostream& out, const report& r);

// JSON: {"library": ..., "results": [{"reference", "distorted", "width", "height", "channels",
// "bits", "data_range", one member per metric, "per_channel": {metric: [...]}}]}, with summary
// also "summary": {metric: {mean, harmonic_mean, min, min_pair, p5, max, max_pair, p95}} (pairs
// count from 0 in the order of "results"). Values are
// written to full precision; inf and nan as the strings "inf", "-inf", "nan"; empty as null.
// The output is valid UTF-8: in file names, each byte that is not part of a well-formed UTF-8
// sequence is written as U+FFFD.
void write_json(std::ostream& out, const report& r);

// CSV: header "reference,distorted,width,height,channels,<metrics>", full precision, empty
// fields for values left empty.
void write_csv(std::ostream& out, const report& r);

}  // namespace iqm
