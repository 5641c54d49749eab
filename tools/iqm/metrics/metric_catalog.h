// The metrics iqm knows, their options and default sets, as the catalog file describes them; the
// command line, help, reports and charts read them from here.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "metric_catalog_ids.h"

namespace iqm {

// numbers: a list (a Python keyword only; iqm uses its default and has no flag for it).
// choice: one of a list of names (held as its index in choices).
enum class option_type { number, integer, boolean, numbers, choice };

struct option_info {
    option_id id;
    const char* name;   // the Python keyword and the catalog's name, e.g. "win_size"
    const char* flag;   // iqm's option, e.g. "--window"; a boolean's flag sets it to the opposite of its default
    const char* value;  // the placeholder the help shows ("N"); empty for booleans
    option_type type;
    bool has_default;  // false: derived from the data (the help says how)
    double default_value;
    bool has_min;
    double min;
    bool min_inclusive;
    bool has_max;
    double max;  // always inclusive
    const char* help;
    std::vector<double> default_values;  // the default of a list of numbers
    std::vector<const char*> choices;    // the names a choice takes
    bool or_file;                        // a choice that also takes a file name
};

enum class metric_direction { higher, lower };
// Which planes of a clip a metric measures: every plane and their sample-weighted average, or Y
// (every plane with --all-planes), or Y whatever the options (a metric of luma alone).
enum class clip_planes { all, luma, y };

struct metric_info {
    metric_id id;
    const char* key;   // JSON and CSV name, e.g. "ms_ssim"
    const char* name;  // the spelling -m lists, e.g. "ms-ssim"
    std::vector<const char*> aliases;
    const char* title;  // e.g. "PSNR"
    const char* unit;   // e.g. "dB"; empty when none
    metric_direction better;
    int digits;    // decimals the table shows
    int min_side;  // smallest side (pixels) with the default options
    clip_planes planes;
    bool gradients;  // iq.torch differentiates it
    std::vector<option_id> options;
};

// In catalog order.
const std::vector<metric_info>& metric_catalog();
const std::vector<option_info>& option_catalog();
// Named default sets: "images", "clips", "datasets".
const std::vector<std::pair<std::string, std::vector<metric_id>>>& default_metric_sets();

const metric_info& metric_entry(metric_id m);
const option_info& option_entry(option_id o);
const std::vector<metric_id>& default_metrics(const std::string& set);

const char* metric_key(metric_id m);
bool higher_is_better(metric_id m);
// Table heading: the title and the unit, "PSNR dB"; with a plane, "PSNR Y dB".
std::string metric_heading(metric_id m, const std::string& plane = "");
// The key, the name or an alias, any case, '-' and '_' ignored.
bool parse_metric(const std::string& text, metric_id* out);
// Every metric as -m spells it, comma-separated.
std::string metric_names();
// "PSNR, SSIM and MS-SSIM": the titles of the catalog's metrics with the given direction, or of
// those that measure the given planes of a clip.
std::string titles_with_direction(metric_direction d);
std::string titles_measuring(clip_planes p);

// The help lines of every metric option, "      --window N         ..." one or more per option.
std::string option_help_lines();
// --list-metrics: a table for people, or JSON with every field of the catalog.
void write_metric_list(std::ostream& out, bool json);

}  // namespace iqm
