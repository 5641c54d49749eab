// One reference/distorted pair measured with the chosen metrics, after checking they match.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image.h"
#include "metric_backend.h"
#include "metrics.h"

namespace iqm {

// A failure that belongs to an input file; what() is the full one-line message, file name first.
class input_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct compare_options {
    std::vector<metric_id> metrics;
    bool metrics_chosen = false;  // named with --metrics: too small an image is then an error
    bool luma = false;
    metric_settings settings;
};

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

}  // namespace iqm
