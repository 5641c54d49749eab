// Tags are matched exactly, as writers spell them; unknown parameters are skipped, as the format
// asks, but an unknown colour space is refused, since guessing it would measure the wrong planes.
#include "y4m_header.h"

#include <cctype>
#include <vector>

#include "image.h"

namespace iqm {

namespace {

// Turns the text of a Y4M stream header into a video_format and checks the header lines of frames.
// parse_y4m_header cuts the line at spaces, picks a case by each tag's first letter, and settles
// the colour space only once the whole line has been seen, so the order of tags after the first
// does not matter. Whatever cannot be accepted ends in a decode_error, and header text quoted in
// its message goes through shown first. Nothing is kept between calls.
std::vector<std::string> split_spaces(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t next = s.find(' ', i);
        const std::size_t end = next == std::string::npos ? s.size() : next;
        if (end > i) out.push_back(s.substr(i, end - i));
        // Steps over the space, or past the end after the last tag, which ends the loop. Two
        // spaces in a row give end == i and push nothing, so no tag is empty and callers may read
        // t[0].
        i = end + 1;
    }
    return out;
}

// A printable excerpt of header text for messages.
std::string shown(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, 40)) {
        // std::isprint is undefined for negative values, which a plain char holding a byte above
        // 127 can be.
        const unsigned char u = static_cast<unsigned char>(c);
        out += std::isprint(u) ? c : '?';
    }
    return out + (s.size() > 40 ? "..." : "");
}

// The caller has matched the tag's first letter, so substr(1) is valid; a bare "W" leaves no
// digits and is refused.
int parse_side(const std::string& tag, char name) {
    const std::string digits = tag.substr(1);
    long long v = 0;
    if (digits.empty()) throw decode_error(std::string("bad Y4M header: ") + name + " without a number");
    for (char c : digits) {
        if (c < '0' || c > '9')
            throw decode_error("bad Y4M header: " + std::string(1, name) + " is not a number: '" +
                               shown(tag) + "'");
        v = v * 10 + (c - '0');
        // Tested after each digit, so an endless run of digits is refused long before v could
        // overflow.
        if (v > MAX_VIDEO_SIDE) {
            throw decode_error(std::string("bad Y4M header: ") + (name == 'W' ? "width" : "height") +
                               " larger than " + std::to_string(MAX_VIDEO_SIDE));
        }
    }
    // Refusing 0 here leaves a zero width or height to mean "tag not seen" in parse_y4m_header.
    if (v == 0)
        throw decode_error(std::string("bad Y4M header: ") + (name == 'W' ? "width" : "height") + " 0");
    return static_cast<int>(v);
}

// "420jpeg", "422p10", "mono16"...: fills chroma, bits and siting; false when unknown.
bool parse_colour_space(const std::string& cs, video_format* f) {
    struct named {
        const char* tag;
        chroma_layout chroma;
        const char* siting;
    };
    static const named eight_bit[] = {
        {"420jpeg", chroma_layout::c420, "jpeg"},   {"420paldv", chroma_layout::c420, "paldv"},
        {"420mpeg2", chroma_layout::c420, "mpeg2"}, {"420", chroma_layout::c420, ""},
        {"411", chroma_layout::c411, ""},           {"422", chroma_layout::c422, ""},
        {"444", chroma_layout::c444, ""},           {"mono", chroma_layout::mono, ""},
    };
    // Whole names are compared, so "420" does not swallow "420p10" and the table's order is free.
    for (const named& n : eight_bit) {
        if (cs == n.tag) {
            f->chroma = n.chroma;
            f->bits = 8;
            f->siting = n.siting;
            return true;
        }
    }
    // Deeper samples: "420p10", "422p12", "444p16", "mono10", "mono16".
    std::string depth;
    if (cs.size() > 4 && cs.compare(0, 4, "mono") == 0) {
        f->chroma = chroma_layout::mono;
        depth = cs.substr(4);
    } else if (cs.size() > 4 && cs[3] == 'p') {
        // "420p10" splits into "420" and "10". A near miss such as "420pal" also gets here and
        // fails on its letters below; chroma is already set by then, so a caller must drop f on
        // false.
        const std::string sub = cs.substr(0, 3);
        if (sub == "420")
            f->chroma = chroma_layout::c420;
        else if (sub == "422")
            f->chroma = chroma_layout::c422;
        else if (sub == "444")
            f->chroma = chroma_layout::c444;
        else
            return false;
        depth = cs.substr(4);
    } else {
        return false;
    }
    if (depth.size() != 1 && depth.size() != 2) return false;
    int bits = 0;
    for (char c : depth) {
        if (c < '0' || c > '9') return false;
        bits = bits * 10 + (c - '0');
    }
    // "420p8" is refused because 8-bit layouts have only their plain names, and "09" because of
    // its leading zero.
    if (bits < 9 || bits > 16 || depth[0] == '0') return false;
    f->bits = bits;
    f->siting.clear();
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

video_format parse_y4m_header(const std::string& line) {
    const std::vector<std::string> tags = split_spaces(line);
    if (tags.empty() || tags[0] != "YUV4MPEG2")
        throw decode_error("bad Y4M header: does not start with YUV4MPEG2");
    video_format f;
    // Both are held until the loop ends, since a C tag wins over XYSCSS wherever it stands; of
    // repeated tags the last counts.
    std::string colour, extension_colour;
    bool has_colour = false;
    for (std::size_t i = 1; i < tags.size(); ++i) {
        const std::string& t = tags[i];
        switch (t[0]) {
            case 'W': f.width = parse_side(t, 'W'); break;
            case 'H': f.height = parse_side(t, 'H'); break;
            case 'C':
                colour = t.substr(1);
                has_colour = true;
                break;
            case 'X':
                if (t.compare(0, 7, "XYSCSS=") == 0) extension_colour = t.substr(7);
                if (t == "XCOLORRANGE=FULL") f.range = "full";
                if (t == "XCOLORRANGE=LIMITED") f.range = "limited";
                break;
            default: break;  // frame rate, interlacing, aspect and future tags do not change the samples
        }
    }
    if (f.width == 0) throw decode_error("bad Y4M header: no width (W)");
    if (f.height == 0) throw decode_error("bad Y4M header: no height (H)");
    // The flag, not an empty string, decides: a bare "C" is refused as unknown instead of falling
    // back to the default.
    if (has_colour) {
        if (colour == "444alpha") throw decode_error("unsupported Y4M colour space C444alpha (alpha plane)");
        if (!parse_colour_space(colour, &f)) throw decode_error("unknown Y4M colour space C" + shown(colour));
    } else if (!extension_colour.empty()) {
        // "XYSCSS=420P10" becomes "420p10", the spelling parse_colour_space matches.
        if (!parse_colour_space(lower(extension_colour), &f))
            throw decode_error("unknown Y4M colour space XYSCSS=" + shown(extension_colour));
    } else {
        f.siting = "jpeg";  // the format's default: 4:2:0, 8-bit, chroma centred
    }
    return f;
}

void check_y4m_frame_header(const std::string& line) {
    // A line shorter than five characters compares unequal, and the sixth must be a space, so
    // "FRAMES" is refused.
    if (line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' '))
        throw decode_error("bad frame header '" + shown(line) + "' (expected FRAME)");
}

}  // namespace iqm
