// Lookups, spellings and the --list-metrics text; the tables themselves are generated from the
// catalog file at build time (metric_catalog_data.cpp).
#include "metric_catalog.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "text_format.h"

namespace iqm {

namespace {

// "MS-SSIM", "ms_ssim" and "msssim" all become "msssim", so spellings that differ only in case,
// hyphens or underscores compare equal.
std::string normalised(const std::string& s) {
    std::string n;
    for (char c : s) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, which a plain char can hold.
        if (c != '-' && c != '_') n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return n;
}

// The shortest %g spelling that reads back as the same double; Python's side spells it alike.
std::string short_number(double v) {
    char buf[64];
    // 17 significant digits are enough to bring back any finite double. 0.25 is first tried as
    // "0.2", which reads back differently, and then stops at "0.25".
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

std::string default_text(const option_info& o) {
    // Comes before the has_default test because a list keeps its default in default_values, not in
    // default_value.
    if (o.type == option_type::numbers) {
        std::vector<std::string> parts;
        for (double v : o.default_values) parts.push_back(short_number(v));
        return joined(parts, ",");
    }
    if (!o.has_default) return "-";
    if (o.type == option_type::boolean) return o.default_value != 0 ? "true" : "false";
    // For a choice, default_value holds the index of the default in choices, so it must be a valid
    // index.
    if (o.type == option_type::choice) return o.choices[static_cast<std::size_t>(o.default_value)];
    return short_number(o.default_value);
}

std::string range_text(const option_info& o) {
    // The two-sided form has to be tested first, since either of the later tests would also match
    // and show one bound only. A lone exclusive minimum of 0 reads "> 0".
    if (o.has_min && o.has_max) return short_number(o.min) + ".." + short_number(o.max);
    if (o.has_min) return (o.min_inclusive ? ">= " : "> ") + short_number(o.min);
    if (o.has_max) return "<= " + short_number(o.max);
    return "-";
}

const char* type_text(option_type t) {
    // There is no default label, so a compiler that warns about unhandled enum values points here
    // when an option type is added.
    switch (t) {
        case option_type::number: return "number";
        case option_type::integer: return "integer";
        case option_type::boolean: return "boolean";
        case option_type::numbers: return "numbers";
        case option_type::choice: return "choice";
    }
    return "?";
}

const char* planes_text(clip_planes p) {
    switch (p) {
        case clip_planes::all: return "all";
        case clip_planes::luma: return "luma";
        case clip_planes::y: return "y";
    }
    return "?";
}

std::vector<std::string> sets_of(metric_id m) {
    // The names come out in the order of default_metric_sets; a metric in no set gives an empty
    // list.
    std::vector<std::string> out;
    for (const auto& set : default_metric_sets()) {
        if (std::find(set.second.begin(), set.second.end(), m) != set.second.end()) out.push_back(set.first);
    }
    return out;
}

// Left-aligned columns two spaces apart, no trailing spaces.
void write_columns(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length: the list of widths only grows, and a new column starts at
        // width 0.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // The padding fills the cell to its column's width plus two: in a column 6 wide,
            // "ssim" is followed by 4 spaces. The last cell gets none.
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
}

std::string json_list(const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    for (const std::string& s : items) quoted.push_back(json_quoted(s));
    return "[" + joined(quoted, ", ") + "]";
}

// When has is false v is not looked at, so an option without a bound shows null and not a leftover
// number.
std::string json_value(bool has, double v) { return has ? json_number_text(v) : "null"; }

}  // namespace

// The enum value is the index, with no bounds check, so the catalog must list the metrics in the
// order of metric_id.
const metric_info& metric_entry(metric_id m) { return metric_catalog()[static_cast<std::size_t>(m)]; }
// The same rule ties the option catalog to the order of option_id.
const option_info& option_entry(option_id o) { return option_catalog()[static_cast<std::size_t>(o)]; }

const std::vector<metric_id>& default_metrics(const std::string& set) {
    for (const auto& s : default_metric_sets()) {
        if (s.first == set) return s.second;
    }
    // Static because a reference is returned: an unknown set name gives an empty list that stays
    // valid after the call.
    static const std::vector<metric_id> none;
    return none;
}

const char* metric_key(metric_id m) { return metric_entry(m).key; }

bool higher_is_better(metric_id m) { return metric_entry(m).better == metric_direction::higher; }

std::string metric_heading(metric_id m, const std::string& plane) {
    const metric_info& e = metric_entry(m);
    // The title "PSNR" with plane "Y" and unit "dB" becomes "PSNR Y dB"; an empty plane or unit is
    // left out together with its space.
    std::string t = e.title;
    if (!plane.empty()) t += " " + plane;
    if (*e.unit) t += std::string(" ") + e.unit;
    return t;
}

bool parse_metric(const std::string& text, metric_id* out) {
    const std::string n = normalised(text);
    // The first entry that matches wins, so a key, name or alias shared by two metrics, once
    // normalised, would only reach the earlier one. *out is left untouched when nothing matches.
    for (const metric_info& e : metric_catalog()) {
        bool match = n == normalised(e.key) || n == normalised(e.name);
        for (const char* a : e.aliases) match = match || n == normalised(a);
        if (match) {
            *out = e.id;
            return true;
        }
    }
    return false;
}

std::string metric_names() {
    std::vector<std::string> names;
    for (const metric_info& e : metric_catalog()) names.push_back(e.name);
    return joined(names, ", ");
}

namespace {

std::string listed(std::vector<std::string> titles) {
    // One title stands alone and none gives an empty string; two read "A and B", three "A, B and
    // C". The early return also keeps back() away from an empty list.
    if (titles.size() < 2) return joined(titles, "");
    const std::string last = titles.back();
    titles.pop_back();
    return joined(titles, ", ") + " and " + last;
}

}  // namespace

std::string titles_with_direction(metric_direction d) {
    std::vector<std::string> titles;
    for (const metric_info& e : metric_catalog()) {
        if (e.better == d) titles.push_back(e.title);
    }
    return listed(titles);
}

std::string titles_measuring(clip_planes p) {
    std::vector<std::string> titles;
    for (const metric_info& e : metric_catalog()) {
        if (e.planes == p) titles.push_back(e.title);
    }
    return listed(titles);
}

std::string option_help_lines() {
    std::string out;
    for (const option_info& o : option_catalog()) {
        if (!*o.flag) continue;  // not an iqm option
        std::string left = std::string("      ") + o.flag + (*o.value ? std::string(" ") + o.value : "");
        std::string help = o.help;
        // Only integers with both bounds show their range here; the other ranges appear in the
        // table of write_metric_list.
        if (o.type == option_type::integer && o.has_min && o.has_max) help += ", " + range_text(o);
        if (o.type == option_type::choice) {
            std::vector<std::string> names(o.choices.begin(), o.choices.end());
            // An option that also takes a file introduces its choices as built in, so the list
            // does not read as complete.
            help += (o.or_file ? "; built in: " : ": ") + joined(names, ", ");
        }
        // Booleans show no default. For a list the text comes from default_values, but has_default
        // still decides whether it is shown.
        if (o.has_default && o.type != option_type::boolean) help += " (default " + default_text(o) + ")";
        // The help column starts at 25; a longer option name pushes its text two spaces further.
        left += left.size() < 25 ? std::string(25 - left.size(), ' ') : std::string("  ");
        out += left + help + "\n";
    }
    return out;
}

void write_metric_list(std::ostream& out, bool json) {
    if (json) {
        out << "[";
        const auto& metrics = metric_catalog();
        // The comma goes before each entry but the first, since JSON allows none after the last.
        for (std::size_t i = 0; i < metrics.size(); ++i) {
            const metric_info& e = metrics[i];
            std::vector<std::string> aliases(e.aliases.begin(), e.aliases.end());
            out << (i ? "," : "") << "\n  {\"key\": " << json_quoted(e.key) << ", \"name\": " << json_quoted(e.name)
                << ", \"aliases\": " << json_list(aliases) << ", \"title\": " << json_quoted(e.title)
                << ", \"unit\": " << json_quoted(e.unit)
                << ", \"better\": " << json_quoted(e.better == metric_direction::higher ? "higher" : "lower")
                << ", \"digits\": " << e.digits << ", \"min_side\": " << e.min_side
                << ", \"clip_planes\": " << json_quoted(planes_text(e.planes))
                << ", \"gradients\": " << (e.gradients ? "true" : "false")
                << ", \"default_sets\": " << json_list(sets_of(e.id)) << ",\n   \"options\": [";
            // Options are written out in full under each metric that uses them, so one shared by
            // several metrics appears several times.
            for (std::size_t k = 0; k < e.options.size(); ++k) {
                const option_info& o = option_entry(e.options[k]);
                std::vector<std::string> values;
                for (double v : o.default_values) values.push_back(json_number_text(v));
                std::vector<std::string> choices(o.choices.begin(), o.choices.end());
                // The order of the tests matters: lists keep their default outside default_value,
                // and a choice has to be written as its name and not as its index. The boolean
                // test keeps true and false from coming out as numbers.
                const std::string def = o.type == option_type::numbers     ? "[" + joined(values, ", ") + "]"
                                        : o.type == option_type::choice    ? json_quoted(default_text(o))
                                        : !o.has_default                   ? "null"
                                        : o.type == option_type::boolean ? (o.default_value != 0 ? "true" : "false")
                                                                         : json_number_text(o.default_value);
                // "choices" is written only for a choice and "or_file" only when it is true, so a
                // reader of the JSON has to take a missing "or_file" as false.
                out << (k ? "," : "") << "\n    {\"name\": " << json_quoted(o.name) << ", \"flag\": " << json_quoted(o.flag)
                    << ", \"value\": " << json_quoted(o.value) << ", \"type\": " << json_quoted(type_text(o.type))
                    << (o.type == option_type::choice ? ", \"choices\": " + json_list(choices) : std::string())
                    << (o.or_file ? ", \"or_file\": true" : "")
                    << ", \"default\": " << def << ", \"min\": " << json_value(o.has_min, o.min)
                    << ", \"min_inclusive\": " << (o.min_inclusive ? "true" : "false")
                    << ", \"max\": " << json_value(o.has_max, o.max) << ", \"help\": " << json_quoted(o.help) << "}";
            }
            out << "]}";
        }
        out << "\n]\n";
        return;
    }
    // The headings are an ordinary first row, so they count towards the column widths. The cells
    // pushed below must keep the same order.
    std::vector<std::vector<std::string>> rows = {
        {"metric", "names", "title", "unit", "better", "digits", "smallest", "clip planes", "gradients", "options",
         "default in"}};
    for (const metric_info& e : metric_catalog()) {
        std::vector<std::string> names = {e.name};
        names.insert(names.end(), e.aliases.begin(), e.aliases.end());
        std::vector<std::string> options;
        for (option_id o : e.options) options.push_back(option_entry(o).name);
        // The smallest size is shown as a square: a min_side of 11 reads "11x11".
        const std::string side = std::to_string(e.min_side);
        rows.push_back({e.key, joined(names, ","), e.title, *e.unit ? e.unit : "-",
                        e.better == metric_direction::higher ? "higher" : "lower", std::to_string(e.digits),
                        side + "x" + side, planes_text(e.planes), e.gradients ? "yes" : "no",
                        options.empty() ? "-" : joined(options, ","), joined(sets_of(e.id), ",")});
    }
    write_columns(out, rows);
    out << '\n';
    // Reusing rows drops the metric table, which is already written; write_columns measures
    // afresh, so the two tables have separate column widths.
    rows = {{"option", "iqm", "type", "default", "range", "help"}};
    for (const option_info& o : option_catalog()) {
        // Options with an empty flag, which option_help_lines leaves out, are listed here with "-"
        // in the iqm column.
        rows.push_back({o.name, !*o.flag ? std::string("-") : std::string(o.flag) + (*o.value ? std::string(" ") + o.value : ""), type_text(o.type),
                        default_text(o), range_text(o), o.help});
    }
    write_columns(out, rows);
}

}  // namespace iqm
