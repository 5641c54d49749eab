// Matching checks in the user's terms, then the metrics in the order they were asked for.
#include "comparison.h"

#include "plane_data.h"

namespace iqm {

namespace {

std::string dims(const image& img) { return std::to_string(img.width) + "x" + std::to_string(img.height); }

std::string depth(const image& img) {
    return std::to_string(img.bits) + "-bit" +
           (img.max_value != (1 << img.bits) - 1 ? " (maxval " + std::to_string(img.max_value) + ")" : "");
}

void check_match(const image& ref, const std::string& ref_name, const image& dist,
                 const std::string& dist_name, bool luma) {
    if (ref.width != dist.width || ref.height != dist.height) {
        throw input_error(dist_name + ": size mismatch: " + dims(dist) + ", the reference " + ref_name +
                          " is " + dims(ref));
    }
    // With luma both sides count as one channel, so a gray image can be compared with an RGB one.
    const int rc = luma ? 1 : ref.channels, dc = luma ? 1 : dist.channels;
    if (rc != dc) {
        throw input_error(dist_name + ": channel mismatch: " + std::to_string(dist.channels) +
                          (dist.channels == 1 ? " channel" : " channels") + ", the reference " + ref_name +
                          " has " + std::to_string(ref.channels) + " (--luma compares the luma of both)");
    }
    // max_value has to match as well as bits, because compare_pair measures both images with a
    // single data range.
    if (ref.bits != dist.bits || ref.max_value != dist.max_value) {
        throw input_error(dist_name + ": sample depth mismatch: " + depth(dist) + ", the reference " +
                          ref_name + " is " + depth(ref));
    }
}

}  // namespace

pair_result compare_pair(metric_backend& lib, const image& ref, const std::string& ref_name,
                         const image& dist, const std::string& dist_name, const compare_options& opt,
                         std::vector<std::string>* notes) {
    check_match(ref, ref_name, dist, dist_name, opt.luma);
    const plane_data x = to_planes(ref, opt.luma);
    const plane_data y = to_planes(dist, opt.luma);

    pair_result r;
    r.reference = ref_name;
    r.distorted = dist_name;
    r.label = dist_name;
    r.width = ref.width;
    r.height = ref.height;
    // Taken from the converted planes, so it is 1 with luma even for an RGB file.
    r.channels = x.planes;
    r.bits = ref.bits;
    // A setting of 0 or less means the reference's max_value, such as 255, which check_match has
    // already found equal to the distorted image's.
    r.data_range = opt.settings[option_id::data_range] > 0 ? opt.settings[option_id::data_range] : ref.max_value;
    for (metric_id m : opt.metrics) {
        try {
            // Each pass adds exactly one entry or throws, so values[i] belongs to opt.metrics[i].
            r.values.emplace_back(measure(lib, m, x, y, r.data_range, opt.settings));
        } catch (const too_small_error& e) {
            // Only too_small_error is handled here; a backend_error leaves the function and ends
            // the pair.
            if (opt.metrics_chosen) throw input_error(ref_name + ": " + e.what());
            // notes may be null; the value is left empty all the same.
            if (notes) notes->push_back(ref_name + ": " + e.what() + "; " + metric_heading(m) + " left empty");
            r.values.emplace_back(std::nullopt);
        }
    }
    return r;
}

}  // namespace iqm
