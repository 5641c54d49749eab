// The table rounds for reading; JSON and CSV keep every bit.
#include "video_report.h"

#include <algorithm>
#include <cctype>

#include "metric_catalog.h"
#include "text_format.h"

namespace iqm {

namespace {

int decimals(const frame_series& s) { return s.digits; }

std::string pad_left(const std::string& s, std::size_t w) {
    return std::string(w - std::min(w, s.size()), ' ') + s;
}
std::string pad_right(const std::string& s, std::size_t w) {
    return s + std::string(w - std::min(w, s.size()), ' ');
}

void write_rows(std::ostream& out, const std::vector<std::string>& head,
                const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(head.size());
    for (std::size_t c = 0; c < head.size(); ++c) {
        widths[c] = head[c].size();
        for (const auto& row : rows) widths[c] = std::max(widths[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text = pad_right(cells[0], widths[0]);
        for (std::size_t c = 1; c < cells.size(); ++c) text += "  " + pad_left(cells[c], widths[c]);
        out << text << '\n';
    };
    line(head);
    for (const auto& row : rows) line(row);
}

}  // namespace

void write_video_table(std::ostream& out, const video_report& r, bool per_frame) {
    out << "reference  " << visible_text(r.reference) << "\ndistorted  " << visible_text(r.distorted)
        << "\nformat     "
        << r.format.describe() << ", " << r.frames << (r.frames == 1 ? " frame" : " frames") << ", peak "
        << fixed_number(r.data_range, 0) << "\nlibrary    " << r.library_run << "\n\n";
    if (per_frame) {
        std::vector<std::string> head = {"frame"};
        for (const frame_series& s : r.series) head.push_back(s.title);
        std::vector<std::vector<std::string>> rows;
        for (std::int64_t f = 0; f < r.frames; ++f) {
            std::vector<std::string> row = {std::to_string(f)};
            for (const frame_series& s : r.series)
                row.push_back(fixed_number(s.values[static_cast<std::size_t>(f)], decimals(s)));
            rows.push_back(std::move(row));
        }
        write_rows(out, head, rows);
        out << '\n';
    }
    if (r.frames == 0) return;
    std::vector<std::vector<std::string>> rows;
    for (const frame_series& s : r.series) {
        const pooled_series m = pool_series(s.values);
        const int d = decimals(s);
        const bool up = s.higher_is_better;
        const std::int64_t wf = m.worst_frame(up);
        rows.push_back({s.title, fixed_number(m.mean, d), fixed_number(m.harmonic_mean, d),
                        fixed_number(m.worst(up), d), fixed_number(m.worst_5(up), d),
                        wf < 0 ? "-" : std::to_string(wf)});
    }
    write_rows(out, {"metric", "mean", "harm. mean", "worst", "worst 5%", "worst frame"}, rows);
    if (!r.sequence_psnr.empty()) {
        out << "\nPSNR of the whole clip (from the MSE of all frames):";
        for (const auto& kv : r.sequence_psnr) {
            std::string plane = kv.first.substr(kv.first.find('_') + 1);  // "y" -> "Y", "avg" stays
            if (plane.size() == 1)
                plane[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(plane[0])));
            out << "  " << plane << ' ' << fixed_number(kv.second, 3);
        }
        out << " dB\n";
    }
    out << "\nworst: the lowest value; the highest for " << titles_with_direction(metric_direction::lower)
        << ". worst 5%: the 5th percentile (95th).\n";
}

void write_video_json(std::ostream& out, const video_report& r) {
    out << "{\n  \"library\": " << json_quoted(r.library)
        << ",\n  \"reference\": " << json_quoted(r.reference)
        << ",\n  \"distorted\": " << json_quoted(r.distorted) << ",\n  \"width\": " << r.format.width
        << ",\n  \"height\": " << r.format.height
        << ",\n  \"chroma\": " << json_quoted(chroma_name(r.format.chroma))
        << ",\n  \"bits\": " << r.format.bits << ",\n  \"data_range\": " << json_number_text(r.data_range)
        << ",\n  \"frames\": " << r.frames << ",\n  \"summary\": {";
    for (std::size_t i = 0; i < r.series.size(); ++i) {
        const frame_series& s = r.series[i];
        const pooled_series m = pool_series(s.values);
        out << (i ? "," : "") << "\n    " << json_quoted(s.key) << ": {\"mean\": " << json_number_text(m.mean)
            << ", \"harmonic_mean\": " << json_number_text(m.harmonic_mean)
            << ", \"min\": " << json_number_text(m.min) << ", \"min_frame\": " << m.min_frame
            << ", \"p5\": " << json_number_text(m.p5) << ", \"max\": " << json_number_text(m.max)
            << ", \"max_frame\": " << m.max_frame << ", \"p95\": " << json_number_text(m.p95) << "}";
    }
    out << "\n  },\n  \"sequence\": {";
    for (std::size_t i = 0; i < r.sequence_psnr.size(); ++i) {
        out << (i ? ", " : "") << json_quoted(r.sequence_psnr[i].first) << ": "
            << json_number_text(r.sequence_psnr[i].second);
    }
    out << "},\n  \"per_frame\": {";
    for (std::size_t i = 0; i < r.series.size(); ++i) {
        out << (i ? "," : "") << "\n    " << json_quoted(r.series[i].key) << ": [";
        const std::vector<double>& v = r.series[i].values;
        for (std::size_t f = 0; f < v.size(); ++f) out << (f ? ", " : "") << json_number_text(v[f]);
        out << "]";
    }
    out << "\n  }\n}\n";
}

void write_video_csv(std::ostream& out, const video_report& r) {
    out << "frame";
    for (const frame_series& s : r.series) out << ',' << csv_text(s.key);
    out << '\n';
    for (std::int64_t f = 0; f < r.frames; ++f) {
        out << f;
        for (const frame_series& s : r.series)
            out << ',' << exact_number(s.values[static_cast<std::size_t>(f)]);
        out << '\n';
    }
}

}  // namespace iqm
