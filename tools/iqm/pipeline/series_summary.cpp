// The table rounds for reading (each metric's catalog digits); JSON keeps every bit.
#include "series_summary.h"

#include <algorithm>
#include <cmath>

#include "metric_catalog.h"
#include "text_format.h"

namespace iqm {

namespace {

// Padding is w minus the smaller of w and the text's size, so text longer than the column comes
// back whole with no padding; a plain w - s.size() would wrap around, being unsigned.
std::string pad_left(const std::string& s, std::size_t w) {
    return std::string(w - std::min(w, s.size()), ' ') + s;
}
std::string pad_right(const std::string& s, std::size_t w) {
    return s + std::string(w - std::min(w, s.size()), ' ');
}

// The item a pooled figure points at: its position in the series, mapped to the run's index.
std::int64_t item_of(const frame_series& s, std::int64_t position) {
    // A negative position means there is no such item and passes through for the caller to test.
    // An empty items list means positions already are the run's indices; with items {0, 2, 5},
    // position 1 gives 2.
    if (position < 0 || s.items.empty()) return position;
    return s.items[static_cast<std::size_t>(position)];
}

}  // namespace

namespace {

// Both the table and the JSON pool through here, so their figures agree. Series flagged
// harmonic_plus_one get their harmonic mean replaced, unless the mean is NaN, when pool_series's
// own result stays.
pooled_series pooled(const frame_series& s) {
    pooled_series m = pool_series(s.values);
    if (s.harmonic_plus_one && !std::isnan(m.mean)) m.harmonic_mean = harmonic_mean_plus_one(s.values);
    return m;
}

}  // namespace

// Head must have at least one cell, and every row exactly as many as head, because widths and
// cells are indexed together without a check.
void write_aligned_rows(std::ostream& out, const std::vector<std::string>& head,
                        const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(head.size());
    for (std::size_t c = 0; c < head.size(); ++c) {
        widths[c] = head[c].size();
        for (const auto& row : rows) widths[c] = std::max(widths[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        // With widths 6 and 5, the cells "PSNR" and "41.25" print as "PSNR", two spaces of
        // padding, the two-space gap, then "41.25".
        std::string text = pad_right(cells[0], widths[0]);
        for (std::size_t c = 1; c < cells.size(); ++c) text += "  " + pad_left(cells[c], widths[c]);
        out << text << '\n';
    };
    line(head);
    for (const auto& row : rows) line(row);
}

void write_summary_table(std::ostream& out, const std::vector<frame_series>& series, const std::string& item,
                         const std::function<std::string(std::int64_t)>& item_name) {
    std::vector<std::vector<std::string>> rows;
    for (const frame_series& s : series) {
        const pooled_series m = pooled(s);
        const int d = s.digits;
        const bool up = s.higher_is_better;
        // Without a worst item this stays negative, so the row shows "-" and item_name is never
        // called with a negative index.
        const std::int64_t worst = item_of(s, m.worst_frame(up));
        rows.push_back({s.title, fixed_number(m.mean, d), fixed_number(m.harmonic_mean, d),
                        fixed_number(m.worst(up), d), fixed_number(m.worst_5(up), d),
                        worst < 0 ? "-" : item_name(worst)});
    }
    write_aligned_rows(out, {"metric", "mean", "harm. mean", "worst", "worst 5%", "worst " + item}, rows);
}

std::string summary_legend() {
    return "worst: the lowest value; the highest for " + titles_with_direction(metric_direction::lower) +
           ". worst 5%: the 5th percentile (95th).\n";
}

// Writes neither the enclosing braces nor a final newline; the caller supplies them. The item text
// goes into the key names unescaped, so it must need no JSON escaping.
void write_summary_json(std::ostream& out, const std::vector<frame_series>& series, const std::string& item,
                        const std::string& indent) {
    for (std::size_t i = 0; i < series.size(); ++i) {
        const frame_series& s = series[i];
        const pooled_series m = pooled(s);
        out << (i ? "," : "") << "\n" << indent << json_quoted(s.key) << ": {\"mean\": " << json_number_text(m.mean)
            << ", \"harmonic_mean\": " << json_number_text(m.harmonic_mean)
            << ", \"min\": " << json_number_text(m.min) << ", \"min_" << item << "\": " << item_of(s, m.min_frame)
            << ", \"p5\": " << json_number_text(m.p5) << ", \"max\": " << json_number_text(m.max)
            << ", \"max_" << item << "\": " << item_of(s, m.max_frame) << ", \"p95\": " << json_number_text(m.p95)
            << "}";
    }
}

}  // namespace iqm
