// A small JSON reader for checking iqm's output: objects, arrays, strings, numbers, literals.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace iqm_test {

// Turns JSON text into a tree of json_value nodes that tests query by key or index. parse_json()
// builds a json_parser, whose value() recurses through nested arrays and objects while a single
// cursor, i_, moves forward over the text. A node's type says which of its other fields holds the
// data, and the accessors check it before answering. Both malformed text and a lookup that does
// not fit the node end in std::runtime_error, so a test fails with a message instead of reading a
// default.
struct json_value {
    enum class kind { null, boolean, number, string, array, object } type = kind::null;
    double number = 0;
    bool boolean = false;
    std::string text;
    std::vector<json_value> items;
    std::map<std::string, json_value> members;

    const json_value& operator[](const std::string& key) const {
        const auto it = members.find(key);
        // The iterator is only compared here, so the throw comes before any dereference; a node
        // that is not an object has no members and fails the same way.
        if (type != kind::object || it == members.end()) throw std::runtime_error("no JSON member " + key);
        return it->second;
    }
    const json_value& operator[](std::size_t i) const {
        if (type != kind::array || i >= items.size())
            throw std::runtime_error("no JSON item " + std::to_string(i));
        return items[i];
    }
    // Numbers, and the strings "inf", "-inf" and "nan" iqm writes for values JSON cannot hold.
    double as_double() const {
        if (type == kind::number) return number;
        if (type == kind::string) return std::strtod(text.c_str(), nullptr);
        throw std::runtime_error("JSON value is not a number");
    }
};

// Recursive-descent parser for one document. It keeps a reference to the text, not a copy, so the
// string must outlive the parser, as it does within parse_json().
class json_parser {
public:
    explicit json_parser(const std::string& text) : s_(text) {}
    json_value parse() {
        json_value v = value();
        space();
        // value() stops right after the first complete value, so only this check rejects input
        // such as "1 2".
        if (i_ != s_.size()) fail("trailing text");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(i_));
    }
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }
    void expect(char c) {
        space();
        // Blanks were skipped first, so the offset fail() reports is that of the offending
        // character, or the text's length at the end.
        if (i_ >= s_.size() || s_[i_] != c) fail(std::string("expected ") + c);
        ++i_;
    }
    std::string string_literal() {
        expect('"');
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (c == '\\') {
                if (i_ >= s_.size()) fail("bad escape");
                const char e = s_[i_++];
                switch (e) {
                    case 'n': c = '\n'; break;
                    case 't': c = '\t'; break;
                    case 'r': c = '\r'; break;
                    case 'u':
                        c = static_cast<char>(std::strtol(s_.substr(i_, 4).c_str(), nullptr, 16));
                        i_ += 4;
                        break;
                    // The quote, backslash and slash escapes stand for the character itself.
                    default: c = e;
                }
            }
            out += c;
        }
        // The loop above also stops at the end of the text; an unterminated string is caught here.
        expect('"');
        return out;
    }
    json_value value() {
        space();
        if (i_ >= s_.size()) fail("unexpected end");
        json_value v;
        const char c = s_[i_];
        if (c == '{') {
            v.type = json_value::kind::object;
            ++i_;
            space();
            // Reading at i_ == size() is defined for a const std::string and gives '\0', so
            // truncated input matches neither test and fails in a later call.
            if (s_[i_] == '}') {
                ++i_;
                return v;
            }
            for (;;) {
                const std::string key = string_literal();
                expect(':');
                // A repeated key overwrites the earlier value, so the last one wins.
                v.members[key] = value();
                space();
                if (s_[i_] == ',') {
                    // After a comma another item is required: in "[1,]" the next value() meets ']'
                    // and fails with "bad value".
                    ++i_;
                    continue;
                }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.type = json_value::kind::array;
            ++i_;
            space();
            if (s_[i_] == ']') {
                ++i_;
                return v;
            }
            for (;;) {
                v.items.push_back(value());
                space();
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.type = json_value::kind::string;
            v.text = string_literal();
            return v;
        }
        for (const char* lit : {"null", "true", "false"}) {
            const std::string l = lit;
            if (s_.compare(i_, l.size(), l) == 0) {
                i_ += l.size();
                v.type = l == "null" ? json_value::kind::null : json_value::kind::boolean;
                v.boolean = l == "true";
                return v;
            }
        }
        char* end = nullptr;
        v.number = std::strtod(s_.c_str() + i_, &end);
        // strtod leaves end at the start when it converts nothing, which is how any unknown token
        // is refused.
        if (end == s_.c_str() + i_) fail("bad value");
        v.type = json_value::kind::number;
        i_ = static_cast<std::size_t>(end - s_.c_str());
        return v;
    }

    const std::string& s_;
    std::size_t i_ = 0;
};

inline json_value parse_json(const std::string& text) { return json_parser(text).parse(); }

}  // namespace iqm_test
