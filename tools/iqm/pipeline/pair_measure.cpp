// Matching checks in the user's terms, then the metrics in the order they were asked for: on all
// channels of an image pair at once, on one plane at a time of a frame pair (chroma planes have
// their own size).
#include "pair_measure.h"

#include <cmath>

#include "iq.h"
#include "ms_ssim.h"
#include "plane_data.h"
#include "ycbcr_to_rgb.h"

namespace iqm {

namespace {

// Measures image pairs in one call and clip frame pairs through a planned set of tasks.
// compare_pair checks that the two images match, converts them to planes and gives one entry per
// metric. For clips, the video_measurer constructor decides tasks and series once, measure()
// computes a frame pair without touching shared state, and append() adds the result to the series
// in clip order. finish() then completes VMAF, and sequence_psnr() reads the MSE sums that
// append() gathered. The order of tasks_, plain_series_ and the values from measure() must stay in
// step, since they are matched by position only.
const char* const PLANE_KEYS[] = {"y", "u", "v"};
const char* const PLANE_TITLES[] = {"Y", "U", "V"};

// An input too small for a metric: an error when the metric was named with --metrics, else a
// note (message + what becomes of the metric) and the metric goes without a value.
void too_small(const compare_options& opt, const std::string& message, const std::string& outcome,
               std::vector<std::string>* notes) {
    // Throwing comes first, so a metric the user named never degrades to a note. notes may be
    // null, in which case the metric is dropped silently.
    if (opt.metrics_chosen) throw input_error(message);
    if (notes) notes->push_back(message + outcome);
}

std::string dims(const image& img) { return std::to_string(img.width) + "x" + std::to_string(img.height); }

std::string depth(const image& img) {
    // The maximum is shown only when it is not the full range of the bit depth: 10 bits with 1023
    // reads "10-bit", with 1000 "10-bit (maxval 1000)".
    return std::to_string(img.bits) + "-bit" +
           (img.max_value != (1 << img.bits) - 1 ? " (maxval " + std::to_string(img.max_value) + ")" : "");
}

void check_match(const image& ref, const std::string& ref_name, const image& dist,
                 const std::string& dist_name, bool luma) {
    if (ref.width != dist.width || ref.height != dist.height) {
        throw input_error(dist_name + ": size mismatch: " + dims(dist) + ", the reference " + ref_name +
                          " is " + dims(ref));
    }
    // With luma both sides count as one channel, so a gray image can be compared with a colour
    // one.
    const int rc = luma ? 1 : ref.channels, dc = luma ? 1 : dist.channels;
    if (rc != dc) {
        throw input_error(dist_name + ": channel mismatch: " + std::to_string(dist.channels) +
                          (dist.channels == 1 ? " channel" : " channels") + ", the reference " + ref_name +
                          " has " + std::to_string(ref.channels) + " (--luma compares the luma of both)");
    }
    // Both are compared because equal bit depths can still carry different maxvals, and the data
    // range is later taken from the reference alone.
    if (ref.bits != dist.bits || ref.max_value != dist.max_value) {
        throw input_error(dist_name + ": sample depth mismatch: " + depth(dist) + ", the reference " +
                          ref_name + " is " + depth(ref));
    }
}

}  // namespace

pair_result compare_pair(metric_backend& lib, const image& ref, const std::string& ref_name,
                         const image& dist, const std::string& dist_name, const compare_options& opt,
                         std::vector<std::string>* notes) {
    // Must come before anything else: the result's size, depth and range are read from the
    // reference only and stand for both images.
    check_match(ref, ref_name, dist, dist_name, opt.luma);
    const plane_data x = to_planes(ref, opt.luma);
    const plane_data y = to_planes(dist, opt.luma);

    pair_result r;
    r.reference = ref_name;
    r.distorted = dist_name;
    r.label = dist_name;
    r.width = ref.width;
    r.height = ref.height;
    r.channels = x.planes;
    r.bits = ref.bits;
    r.data_range = run_data_range(opt, ref.max_value);
    // Every pass adds exactly one entry, a value or an empty one, so values[i] belongs to
    // opt.metrics[i]. When too_small throws, the input_error leaves the function and no partial
    // result is returned.
    for (metric_id m : opt.metrics) {
        try {
            r.values.emplace_back(measure(lib, m, x, y, r.data_range, opt.settings));
        } catch (const too_small_error& e) {
            too_small(opt, ref_name + ": " + e.what(), "; " + metric_heading(m) + " left empty", notes);
            r.values.emplace_back(std::nullopt);
        }
    }
    return r;
}

video_measurer::video_measurer(metric_backend& lib, const video_format& format, const compare_options& opt,
                               bool all_planes, const std::string& ref_name, std::vector<std::string>* notes)
    : lib_(lib),
      format_(format),
      settings_(opt.settings),
      data_range_(run_data_range(opt, format.peak())),
      vmaf_(lib, format.bits, format.height, format.width) {
    // Only the scalar scores of a frame are used, so the maps are turned off in this copy of the
    // settings; the caller's options stay as they were.
    settings_.keep_ssim_map = false;
    settings_.keep_ssimulacra2_map = false;
    const int planes = format.planes();
    double frame_samples = 0;
    for (int p = 0; p < planes; ++p) frame_samples += static_cast<double>(format.plane_samples(p));
    // Shares of the frame's samples, summing to 1. With chroma planes a quarter of luma's size the
    // weights are 4/6, 1/6 and 1/6.
    for (int p = 0; p < planes; ++p)
        plane_weight_.push_back(static_cast<double>(format.plane_samples(p)) / frame_samples);
    mse_sum_.assign(static_cast<std::size_t>(planes), 0.0);

    for (metric_id m : opt.metrics) {
        std::vector<int> chosen;
        if (m == metric_id::ssimulacra2) {
            if (format.width < 8 || format.height < 8) {
                too_small(opt,
                          ref_name + ": " + std::to_string(format.width) + "x" + std::to_string(format.height) +
                              " is too small: SSIMULACRA2 needs at least 8x8",
                          "; left out", notes);
                continue;
            }
            // Set only when this metric is planned, and read only by its branch in measure().
            coding_ = clip_coding(format);
            // One series: the frame's R'G'B' score.
            tasks_.push_back({m, {0}, series_.size()});
            // Taken before the push, so it is the index the new series is about to get.
            plain_series_.push_back(series_.size());
            series_.push_back({metric_key(m), metric_heading(m), true, {}, metric_entry(m).digits, {}});
            continue;
        }
        if (metric_entry(m).planes == clip_planes::all) {
            for (int p = 0; p < planes; ++p) chosen.push_back(p);
            // PSNR and MSE share one squared-error pass per plane, run once per frame whichever of
            // them is asked for.
            if (m == metric_id::psnr || m == metric_id::mse) need_mse_ = true;
        } else {
            const int side = min_side(m, settings_);
            const std::string needs = metric_heading(m) + " needs planes of at least " +
                                      std::to_string(side) + "x" + std::to_string(side);
            // Tests the luma size; a metric that fails here gets neither a task nor a series.
            if (format.width < side || format.height < side) {
                too_small(opt,
                          ref_name + ": " + std::to_string(format.width) + "x" + std::to_string(format.height) +
                              " is too small: " + needs,
                          "; left out", notes);
                continue;
            }
            if (metric_entry(m).planes == clip_planes::y) {
                // VMAF's series go straight into series_, with no task and no entry in
                // plain_series_. That is why a position in measure()'s output is not an index into
                // series_.
                vmaf_.add(m, settings_, series_);
                continue;
            }
            chosen.push_back(0);
            if (all_planes && planes > 1) {
                // Plane 1 stands for both chroma planes. Chroma that is too small gives a note
                // even for a metric named by the user, because Y is still measured.
                if (format.plane_width(1) < side || format.plane_height(1) < side) {
                    if (notes)
                        notes->push_back(ref_name + ": chroma planes of " +
                                         std::to_string(format.plane_width(1)) + "x" +
                                         std::to_string(format.plane_height(1)) + " are too small: " + needs +
                                         "; measured on Y only");
                } else {
                    chosen.push_back(1);
                    chosen.push_back(2);
                }
            }
        }
        add_series(m, chosen);
    }
}

// Adds one task and its series: planes {0, 1, 2} give _y, _u, _v and then _avg, the order in which
// measure() emits their values.
void video_measurer::add_series(metric_id m, const std::vector<int>& planes) {
    tasks_.push_back({m, planes, series_.size()});
    const bool up = higher_is_better(m);
    const int digits = metric_entry(m).digits;
    for (int p : planes) {
        plain_series_.push_back(series_.size());
        series_.push_back({std::string(metric_key(m)) + "_" + PLANE_KEYS[p], metric_heading(m, PLANE_TITLES[p]), up,
                           {}, digits, {}});
    }
    if (planes.size() > 1) plain_series_.push_back(series_.size());
    if (planes.size() > 1)
        series_.push_back({std::string(metric_key(m)) + "_avg", metric_heading(m, "avg"), up, {}, digits, {}});
}

// Divides by the weights of the planes passed in, so a subset averages correctly too. planes must
// not be empty, and per_plane[i] belongs to planes[i]. Values 3, 6, 6 with weights 4/6, 1/6, 1/6
// give 2 + 1 + 1 = 4.
double video_measurer::weighted(const std::vector<int>& planes, const std::vector<double>& per_plane) const {
    double sum = 0, weight = 0;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        const double w = plane_weight_[static_cast<std::size_t>(planes[i])];
        sum += per_plane[i] * w;
        weight += w;
    }
    return sum / weight;
}

video_measurer::frame_values video_measurer::measure(const video_frame& reference, const video_frame& distorted,
                                                     const void* previous_luma) const {
    auto plane = [](const video_frame& f, int p) -> const plane_data& {
        return f.planes[static_cast<std::size_t>(p)];
    };
    // The peak term of PSNR = 20 log10(peak) - 10 log10(MSE), about 48.13 dB for a peak of 255.
    const double db = 20.0 * std::log10(data_range_);
    frame_values out;
    out.mse.assign(static_cast<std::size_t>(format_.planes()), 0.0);
    if (need_mse_) {
        for (int p = 0; p < format_.planes(); ++p) {
            pixel_reduce(lib_, plane(reference, p), plane(distorted, p), IQ_PIXEL_SQUARED, IQ_NO_DB, false,
                              &out.mse[static_cast<std::size_t>(p)]);
        }
    }
    out.series.reserve(series_.size());
    std::vector<double> values;
    for (const task& t : tasks_) {
        values.clear();
        if (t.metric == metric_id::ssimulacra2) {
            // Kept per thread: a 1080p frame's R'G'B' is 25 MB a picture.
            thread_local plane_data x, y;
            // This metric reads all planes of the frame at once, so it bypasses the plane loop and
            // yields a single value.
            ycbcr_to_rgb(reference.planes, format_, coding_, x);
            ycbcr_to_rgb(distorted.planes, format_, coding_, y);
            out.series.push_back(ssimulacra2_of(lib_, x, y));
            continue;
        }
        for (int p : t.planes) {
            const plane_data& x = plane(reference, p);
            const plane_data& y = plane(distorted, p);
            double v = 0;
            if (t.metric == metric_id::psnr || t.metric == metric_id::mse) {
                v = out.mse[static_cast<std::size_t>(p)];  // one MSE per plane serves both
            } else if (t.metric == metric_id::mae) {
                pixel_reduce(lib_, x, y, IQ_PIXEL_ABSOLUTE, IQ_NO_DB, false, &v);
            } else {
                v = iqm::measure(lib_, t.metric, x, y, data_range_, settings_).value;
            }
            values.push_back(v);
        }
        // PSNR of the average is the PSNR of the weighted MSE, as the common tools report it.
        if (values.size() > 1) values.push_back(weighted(t.planes, values));
        // Decibels are taken after averaging. MSEs of 3, 6, 6 weighted to 4 give 42.11 dB at peak
        // 255, where averaging the three PSNRs would give 42.36. An MSE of 0 gives infinity.
        for (double v : values) out.series.push_back(t.metric == metric_id::psnr ? db - 10.0 * std::log10(v) : v);
    }
    if (!vmaf_.empty()) {
        // Two buffers, because both lumas are needed in the same call; per thread, so that
        // concurrent calls do not share them.
        thread_local std::vector<std::uint16_t> wide_ref, wide_dis;
        out.vmaf = vmaf_.measure(vmaf_luma(plane(reference, 0), format_.bits, wide_ref),
                                 vmaf_luma(plane(distorted, 0), format_.bits, wide_dis), previous_luma);
    }
    return out;
}

// Changes the shared series and sums without a lock, so calls must not overlap. v.series[i] goes
// to the series that plain_series_[i] names, and VMAF's features are handed to vmaf_.
void video_measurer::append(const frame_values& v) {
    for (std::size_t p = 0; p < mse_sum_.size(); ++p) mse_sum_[p] += v.mse[p];
    for (std::size_t i = 0; i < plain_series_.size(); ++i) series_[plain_series_[i]].values.push_back(v.series[i]);
    if (!vmaf_.empty()) vmaf_.append(v.vmaf, series_);
    ++frames_;
}

void video_measurer::finish() { vmaf_.finish(series_); }

std::vector<std::pair<std::string, double>> video_measurer::sequence_psnr() const {
    std::vector<std::pair<std::string, double>> out;
    bool psnr = false;
    // need_mse_ would not do as the test, since it is also set when only MSE was asked for.
    for (const task& t : tasks_) psnr = psnr || t.metric == metric_id::psnr;
    if (!psnr || frames_ == 0) return out;
    const double db = 20.0 * std::log10(data_range_);
    std::vector<double> mean(mse_sum_.size());
    std::vector<int> planes;
    for (std::size_t p = 0; p < mse_sum_.size(); ++p) {
        // Errors are averaged over frames before the logarithm: frames with MSE 1 and 9 average 5,
        // or 41.14 dB at peak 255, not the 43.36 dB mean of their PSNRs.
        mean[p] = mse_sum_[p] / static_cast<double>(frames_);
        planes.push_back(static_cast<int>(p));
        out.emplace_back(std::string("psnr_") + PLANE_KEYS[p], db - 10.0 * std::log10(mean[p]));
    }
    if (planes.size() > 1) out.emplace_back("psnr_avg", db - 10.0 * std::log10(weighted(planes, mean)));
    return out;
}

}  // namespace iqm
