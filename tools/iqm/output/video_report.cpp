// The table rounds for reading; JSON and CSV keep every bit.
#include "video_report.h"

#include <algorithm>
#include <cctype>

#include "metric_catalog.h"
#include "series_summary.h"
#include "text_format.h"

namespace iqm {

// Three writers turn one finished video_report into text on the caller's stream and leave the
// report unchanged. The table escapes file names for a terminal and rounds its numbers, while JSON
// and CSV print values at full precision. The table's frame rows and the CSV index every series by
// frame up to r.frames, so a series must hold at least that many values. The JSON arrays follow
// the length of each vector instead.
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
                row.push_back(fixed_number(s.values[static_cast<std::size_t>(f)], s.digits));
            rows.push_back(std::move(row));
        }
        write_aligned_rows(out, head, rows);
        out << '\n';
    }
    // A clip without frames has nothing to summarise, so its table ends here, without the PSNR
    // line and the legend.
    if (r.frames == 0) return;
    write_summary_table(out, r.series, "frame", [](std::int64_t f) { return std::to_string(f); });
    if (!r.sequence_psnr.empty()) {
        out << "\nPSNR of the whole clip (from the MSE of all frames):";
        for (const auto& kv : r.sequence_psnr) {
            // For a key with no underscore find gives npos, and npos + 1 wraps to 0, so the whole
            // key is kept.
            std::string plane = kv.first.substr(kv.first.find('_') + 1);  // "y" -> "Y", "avg" stays
            // toupper is undefined for negative values, which a plain char can hold, hence the
            // cast to unsigned char.
            if (plane.size() == 1)
                plane[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(plane[0])));
            out << "  " << plane << ' ' << fixed_number(kv.second, 3);
        }
        out << " dB\n";
    }
    out << '\n' << summary_legend();
}

void write_video_json(std::ostream& out, const video_report& r) {
    out << "{\n  \"library\": " << json_quoted(r.library)
        << ",\n  \"reference\": " << json_quoted(r.reference)
        << ",\n  \"distorted\": " << json_quoted(r.distorted) << ",\n  \"width\": " << r.format.width
        << ",\n  \"height\": " << r.format.height
        << ",\n  \"chroma\": " << json_quoted(chroma_name(r.format.chroma))
        << ",\n  \"bits\": " << r.format.bits << ",\n  \"data_range\": " << json_number_text(r.data_range)
        << ",\n  \"frames\": " << r.frames << ",\n  \"summary\": {";
    write_summary_json(out, r.series, "frame", "    ");
    out << "\n  },\n  \"sequence\": {";
    // With no sequence values the loop writes nothing and the object closes as {}.
    for (std::size_t i = 0; i < r.sequence_psnr.size(); ++i) {
        out << (i ? ", " : "") << json_quoted(r.sequence_psnr[i].first) << ": "
            << json_number_text(r.sequence_psnr[i].second);
    }
    out << "},\n  \"per_frame\": {";
    for (std::size_t i = 0; i < r.series.size(); ++i) {
        out << (i ? "," : "") << "\n    " << json_quoted(r.series[i].key) << ": [";
        const std::vector<double>& v = r.series[i].values;
        // An infinite or NaN value comes out as a JSON string, so readers must accept arrays that
        // mix numbers and strings.
        for (std::size_t f = 0; f < v.size(); ++f) out << (f ? ", " : "") << json_number_text(v[f]);
        out << "]";
    }
    out << "\n  }\n}\n";
}

void write_video_csv(std::ostream& out, const video_report& r) {
    out << "frame";
    for (const frame_series& s : r.series) out << ',' << csv_text(s.key);
    out << '\n';
    // Columns follow the order of r.series, the same as in the header row above.
    for (std::int64_t f = 0; f < r.frames; ++f) {
        out << f;
        for (const frame_series& s : r.series)
            out << ',' << exact_number(s.values[static_cast<std::size_t>(f)]);
        out << '\n';
    }
}

}  // namespace iqm
