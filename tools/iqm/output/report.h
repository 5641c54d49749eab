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
};

// Table: a label column and one right-aligned column per metric; "-" marks a value left empty.
void write_table(std::ostream& out, const report& r);

// JSON: {"library": ..., "results": [{"reference", "distorted", "width", "height", "channels",
// "bits", "data_range", one member per metric, "per_channel": {metric: [...]}}]}. Values are
// written to full precision; inf and nan as the strings "inf", "-inf", "nan"; empty as null.
// The output is valid UTF-8: in file names, each byte that is not part of a well-formed UTF-8
// sequence is written as U+FFFD.
void write_json(std::ostream& out, const report& r);

// CSV: header "reference,distorted,width,height,channels,<metrics>", full precision, empty
// fields for values left empty.
void write_csv(std::ostream& out, const report& r);

}  // namespace iqm
