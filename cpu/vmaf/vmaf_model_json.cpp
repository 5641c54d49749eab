// libvmaf's JSON model format read as libvmaf reads it: a small JSON parser (bounded depth,
// locale-independent numbers), then the model_dict fields and the libsvm text of the SVR.
#include "vmaf_model_json.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace iq {
namespace {

// Reads a model in two layers. A recursive parser turns the whole text into a tree of json nodes;
// the entry point then takes the fields it knows from model_dict, checks their kind and size, and
// passes the model string to a line reader for the libsvm text. A field that is read and does not
// fit gives false, which goes straight up without a message. The model is built in a local object
// and moved to the caller's at the end, when its two data pointers are set to the moved vectors.
struct json {
    enum kind_t { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<json> items;       // array elements, or object values
    std::vector<std::string> keys;  // object keys, beside items

    // Linear search; with duplicate keys the first one counts. Null means a missing key or a node
    // that is no object. The pointer leads into this node and lasts no longer than the tree.
    const json* get(const char* key) const {
        if (kind != OBJECT) return nullptr;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) return &items[i];
        }
        return nullptr;
    }
};

// Bounds the recursion of value() and so the stack a nested text can use. The root has depth 0, so
// 33 arrays inside one another pass if the innermost is empty, and a 34th is refused.
constexpr int MAX_DEPTH = 32;

// Reads forward through [p_, end_), so the text needs no terminating zero. A failed value leaves
// the position and the output half done; callers give up rather than try again.
class parser {
public:
    parser(const char* text, std::size_t length) : p_(text), end_(text + length) {}

    // After the root value and white space the text must be at its end, so trailing characters are
    // an error.
    bool document(json& out) {
        if (!value(out, 0)) return false;
        space();
        return p_ == end_;
    }

private:
    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool literal(const char* word) {
        const std::size_t n = std::strlen(word);
        // The length is tested first so that memcmp stays inside the text. The position moves on a
        // match alone, which lets value() try one word after another.
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }
    // High digit first: 0041 gives 0x41, the letter A.
    bool hex4(unsigned& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    // Appends to out, so callers pass an empty string. Success comes with the closing quote; a
    // text that ends before it gives false.
    bool string(std::string& out) {
        if (p_ >= end_ || *p_ != '"') return false;
        ++p_;
        while (p_ < end_) {
            const char c = *p_++;
            if (c == '"') return true;
            // Raw control characters are refused. Without the cast, bytes from 0x80 up would be
            // negative where char is signed and would be refused as well.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (p_ >= end_) return false;
            const char e = *p_++;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned v;
                    // A surrogate pair is two escapes and so becomes two placeholders.
                    if (!hex4(v)) return false;
                    // Model files are ASCII; other characters keep a placeholder, never a number.
                    out.push_back(v < 0x80 ? static_cast<char>(v) : '?');
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool number(double& out) {
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        // Asking for a digit here keeps out inf and nan, which from_chars would accept.
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
        while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' ||
                             *p_ == '+' || *p_ == '-')) {
            ++p_;
        }
        // The loop above just collects characters a number may contain; from_chars judges their
        // order. For 1-2 it stops after the 1, so r.ptr differs from p_ and the text is refused. A
        // value outside the range of double fails through r.ec.
        const auto r = std::from_chars(start, p_, out);
        return r.ec == std::errc() && r.ptr == p_;
    }
    // Chooses by the first character. out must be a fresh node: the branches append to its
    // vectors, and null and false rely on its defaults.
    bool value(json& out, int depth) {
        if (depth > MAX_DEPTH) return false;
        space();
        if (p_ >= end_) return false;
        const char c = *p_;
        if (c == '{') {
            ++p_;
            out.kind = json::OBJECT;
            space();
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                return true;
            }
            for (;;) {
                space();
                std::string key;
                if (!string(key)) return false;
                space();
                if (p_ >= end_ || *p_ != ':') return false;
                ++p_;
                json v;
                if (!value(v, depth + 1)) return false;
                // Key and value are stored together once both are read, so keys[i] stays the key
                // of items[i].
                out.keys.push_back(std::move(key));
                out.items.push_back(std::move(v));
                space();
                // The loop goes back to string() after a comma, so a trailing comma before the
                // brace is refused.
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                    return true;
                }
                return false;
            }
        }
        if (c == '[') {
            ++p_;
            out.kind = json::ARRAY;
            space();
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                return true;
            }
            for (;;) {
                json v;
                if (!value(v, depth + 1)) return false;
                out.items.push_back(std::move(v));
                space();
                // A trailing comma fails here too: value() meets the bracket and ends in number(),
                // which wants a digit.
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    return true;
                }
                return false;
            }
        }
        if (c == '"') {
            out.kind = json::STRING;
            return string(out.text);
        }
        // A word that runs on, as in truex, is caught by what comes next: the caller finds x where
        // a comma, a bracket or the end should be.
        if (literal("true")) {
            out.kind = json::BOOLEAN;
            out.boolean = true;
            return true;
        }
        if (literal("false")) {
            out.kind = json::BOOLEAN;
            return true;
        }
        if (literal("null")) return true;
        out.kind = json::NUMBER;
        return number(out.number);
    }

    const char* p_;
    const char* end_;
};

// Names must match exactly. The two tables run in step, entry i of one belonging to entry i of the
// other, so a new feature goes into both and raises the loop's bound.
bool feature_index(const std::string& name, int& index) {
    static const char* const NAMES[] = {
        "VMAF_integer_feature_adm2_score",       "VMAF_integer_feature_motion2_score",
        "VMAF_integer_feature_vif_scale0_score", "VMAF_integer_feature_vif_scale1_score",
        "VMAF_integer_feature_vif_scale2_score", "VMAF_integer_feature_vif_scale3_score"};
    static const int INDEX[] = {IQ_VMAF_ADM2,       IQ_VMAF_MOTION2,    IQ_VMAF_VIF_SCALE0,
                                IQ_VMAF_VIF_SCALE1, IQ_VMAF_VIF_SCALE2, IQ_VMAF_VIF_SCALE3};
    for (int i = 0; i < 6; ++i) {
        if (name == NAMES[i]) {
            index = INDEX[i];
            return true;
        }
    }
    return false;
}

// Takes an array of exactly count numbers. A null pointer, which get() returns for a missing key,
// is a failure; a wrong element leaves out partly filled.
bool numbers(const json* a, std::size_t count, double* out) {
    if (a == nullptr || a->kind != json::ARRAY || a->items.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (a->items[i].kind != json::NUMBER) return false;
        out[i] = a->items[i].number;
    }
    return true;
}

// The number must fill the whole range: 0.5x fails because from_chars stops before last, and an
// empty range fails too.
bool read_double(const char* first, const char* last, double& out) {
    const auto r = std::from_chars(first, last, out);
    return r.ec == std::errc() && r.ptr == last;
}

// The libsvm text: header lines up to "SV", then one support vector a line.
bool read_svm(const std::string& text, int features, parsed_vmaf_model& m) {
    // The flags are judged after the last line, so header lines may come in any order; when a key
    // is repeated, its last line decides.
    bool nu_svr = false, rbf = false, have_gamma = false, have_rho = false, body = false;
    // No count equals -1, so a text without total_sv fails the final test.
    long total = -1;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t stop = text.find('\n', at);
        // The last line may lack its line feed; at then becomes size() + 1, which ends the loop.
        if (stop == std::string::npos) stop = text.size();
        const char* line = text.data() + at;
        const char* line_end = text.data() + stop;
        at = stop + 1;
        while (line < line_end && (*line == ' ' || *line == '\r')) ++line;
        while (line_end > line && (line_end[-1] == ' ' || line_end[-1] == '\r')) --line_end;
        if (line == line_end) continue;
        const std::string_view l(line, static_cast<std::size_t>(line_end - line));
        if (!body) {
            if (l == "SV") {
                body = true;
                continue;
            }
            const std::size_t space = l.find(' ');
            if (space == std::string_view::npos) return false;
            const std::string_view key = l.substr(0, space);
            const std::string_view value = l.substr(space + 1);
            // Keys not named here, such as nr_class, are passed over.
            if (key == "svm_type") {
                nu_svr = value == "nu_svr";
            } else if (key == "kernel_type") {
                rbf = value == "rbf";
            } else if (key == "gamma") {
                have_gamma = read_double(value.data(), value.data() + value.size(), m.model.gamma);
            } else if (key == "rho") {
                have_rho = read_double(value.data(), value.data() + value.size(), m.model.rho);
            } else if (key == "total_sv") {
                const auto r = std::from_chars(value.data(), value.data() + value.size(), total);
                if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return false;
            }
            continue;
        }
        // coefficient, then index:value pairs with increasing indices 1..features
        const char* p = line;
        const char* token_end = p;
        while (token_end < line_end && *token_end != ' ') ++token_end;
        double coef;
        if (!read_double(p, token_end, coef)) return false;
        // Pairs may be left out for zero values, so the row starts as zeros: with 3 features,
        // 1:0.5 3:-1 gives 0.5, 0, -1.
        std::vector<double> dense(static_cast<std::size_t>(features), 0.0);
        int last = 0;
        p = token_end;
        while (p < line_end) {
            while (p < line_end && *p == ' ') ++p;
            if (p == line_end) break;
            const char* colon = p;
            while (colon < line_end && *colon != ':') ++colon;
            int index = 0;
            const auto r = std::from_chars(p, colon, index);
            // The index must reach right up to the colon; a pair without one runs to line_end and
            // is refused.
            if (r.ec != std::errc() || r.ptr != colon || colon == line_end) return false;
            // last starts at 0, so index 0, negative ones and repeats are refused here, and the
            // upper bound keeps index - 1 inside dense.
            if (index <= last || index > features) return false;
            const char* v = colon + 1;
            const char* v_end = v;
            while (v_end < line_end && *v_end != ' ') ++v_end;
            if (!read_double(v, v_end, dense[static_cast<std::size_t>(index - 1)])) return false;
            last = index;
            p = v_end;
        }
        // Both vectors grow once the whole line has passed, so each coefficient keeps its row of
        // exactly features values.
        m.coef.push_back(coef);
        m.sv.insert(m.sv.end(), dense.begin(), dense.end());
    }
    // Comparing total_sv with the rows counted catches a text cut short at the end of a line.
    return nu_svr && rbf && have_gamma && have_rho && body && !m.coef.empty() &&
           total == static_cast<long>(m.coef.size());
}

}  // namespace

// On false the caller's model is untouched.
bool parse_vmaf_model_json(const char* text, std::size_t length, parsed_vmaf_model& out) {
    json root;
    parser reader(text, length);
    if (!reader.document(root)) return false;
    const json* d = root.get("model_dict");
    if (d == nullptr || d->kind != json::OBJECT) return false;
    parsed_vmaf_model m;
    vmaf_model& v = m.model;
    v.name = "";

    const json* type = d->get("model_type");
    if (type == nullptr || type->kind != json::STRING || type->text != "LIBSVMNUSVR") return false;
    const json* names = d->get("feature_names");
    // Eight is the room in the features array; slopes and intercepts hold one more, for the
    // output.
    if (names == nullptr || names->kind != json::ARRAY || names->items.empty() || names->items.size() > 8) return false;
    v.feature_count = static_cast<int>(names->items.size());
    for (int k = 0; k < v.feature_count; ++k) {
        const json& n = names->items[static_cast<std::size_t>(k)];
        // The order of the names gives the libsvm indices their meaning: index 1 is the first
        // name.
        if (n.kind != json::STRING || !feature_index(n.text, v.features[k])) return false;
    }
    const std::size_t n = static_cast<std::size_t>(v.feature_count);

    const json* norm = d->get("norm_type");
    // A missing norm_type, or one that is no string, counts as none; an unknown string is refused
    // below.
    const std::string norm_type = norm != nullptr && norm->kind == json::STRING ? norm->text : "none";
    if (norm_type == "linear_rescale") {
        if (!numbers(d->get("slopes"), n + 1, v.slopes) || !numbers(d->get("intercepts"), n + 1, v.intercepts)) {
            return false;
        }
    } else if (norm_type == "none") {
        // Slope 1 and intercept 0 make the rescaling in vmaf_predict an identity, so it needs no
        // special case.
        for (std::size_t k = 0; k <= n; ++k) {
            v.slopes[k] = 1.0;
            v.intercepts[k] = 0.0;
        }
    } else {
        return false;
    }

    // An explicit null is treated like a missing key.
    if (const json* clip = d->get("score_clip"); clip != nullptr && clip->kind != json::NUL) {
        double range[2];
        if (!numbers(clip, 2, range)) return false;
        v.clip = true;
        v.clip_min = range[0];
        v.clip_max = range[1];
    }

    if (const json* t = d->get("score_transform"); t != nullptr && t->kind != json::NUL) {
        if (t->kind != json::OBJECT) return false;
        // Goes through the keys present instead of asking for known ones, so that an unknown key
        // is refused and not overlooked.
        for (std::size_t i = 0; i < t->keys.size(); ++i) {
            const std::string& key = t->keys[i];
            const json& value = t->items[i];
            if (key == "enabled") {
                if (value.kind != json::BOOLEAN) return false;
                v.transform = value.boolean;
            } else if (key == "p0" || key == "p1" || key == "p2") {
                // The digit is the power of the term: p2 gives 2. A null value leaves the term
                // absent, and with all three absent vmaf_predict passes the score on to the
                // rectification unchanged.
                const int p = key[1] - '0';
                if (value.kind == json::NUMBER) {
                    v.poly[p] = value.number;
                    v.poly_present[p] = true;
                } else if (value.kind != json::NUL) {
                    return false;
                }
            } else if (key == "knots") {
                // Piecewise-linear mappings are not supported: refused rather than ignored.
                if (value.kind != json::NUL && !(value.kind == json::ARRAY && value.items.empty())) return false;
            } else if (key == "out_lte_in" || key == "out_gte_in") {
                // These two flags are the strings "true" and "false", unlike enabled, which is a
                // JSON boolean.
                if (value.kind != json::STRING || (value.text != "true" && value.text != "false")) return false;
                (key == "out_lte_in" ? v.out_lte_in : v.out_gte_in) = value.text == "true";
            } else {
                return false;
            }
        }
    }

    // The feature extractors' options: only the enhancement-gain limits, one per extractor.
    v.adm_gain_limit = 100.0;
    v.vif_gain_limit = 100.0;
    // Tells a limit that was read from the default, so a first limit other than 100 is no
    // conflict.
    bool vif_set = false;
    std::size_t vif_features = 0, vif_options = 0;
    if (const json* opts = d->get("feature_opts_dicts"); opts != nullptr && opts->kind != json::NUL) {
        // One object of options for each feature, in the order of feature_names; a feature without
        // options has an empty one.
        if (opts->kind != json::ARRAY || opts->items.size() != n) return false;
        for (std::size_t k = 0; k < n; ++k) {
            const json& o = opts->items[k];
            if (o.kind != json::OBJECT) return false;
            const bool adm = v.features[k] == IQ_VMAF_ADM2;
            // Relies on the numbering of the IQ_VMAF_ indices: of those feature_index can return,
            // just the VIF scales may lie at or above IQ_VMAF_VIF_SCALE0.
            const bool vif = v.features[k] >= IQ_VMAF_VIF_SCALE0;
            vif_features += vif ? 1 : 0;
            for (std::size_t i = 0; i < o.keys.size(); ++i) {
                const json& value = o.items[i];
                // The same range as in vmaf_features_engine, so a limit accepted here is not
                // turned down there.
                if (value.kind != json::NUMBER || !(value.number >= 1.0 && value.number <= 100.0)) return false;
                if (adm && o.keys[i] == "adm_enhn_gain_limit") {
                    v.adm_gain_limit = value.number;
                } else if (vif && o.keys[i] == "vif_enhn_gain_limit") {
                    // The model holds one VIF limit, so later scales must repeat the first: 1 for
                    // one scale and 100 for another is refused.
                    if (vif_set && value.number != v.vif_gain_limit) return false;
                    v.vif_gain_limit = value.number;
                    vif_set = true;
                    ++vif_options;
                } else {
                    return false;
                }
            }
        }
    }

    // One VIF extractor serves all its scales: either every scale carries the limit or none.
    if (vif_options != 0 && vif_options != vif_features) return false;

    const json* svm = d->get("model");
    if (svm == nullptr || svm->kind != json::STRING || !read_svm(svm->text, v.feature_count, m)) return false;
    // Counts the rows read, which read_svm has matched with total_sv.
    m.model.sv_count = static_cast<int>(m.coef.size());
    out = std::move(m);
    // Set after the move, from the vectors out now owns. The pointers hold as long as those
    // vectors are not reallocated or destroyed.
    out.model.sv = out.sv.data();
    out.model.coef = out.coef.data();
    return true;
}

}  // namespace iq
