// Plane sizes round up, as every planar format stores a partial chroma sample for odd sides.
#include "video_format.h"

namespace iqm {

namespace {

// Adding 2^shift - 1 before shifting rounds up: 1919 with shift 1 gives 1920 >> 1 = 960, and 5
// with shift 2 gives 8 >> 2 = 2. The sum is made in long long so that it cannot overflow int.
int ceil_shift(int v, int shift) {
    return static_cast<int>((static_cast<long long>(v) + (1 << shift) - 1) >> shift);
}

// The result is a shift, not a divisor: 4:1:1 returns 2 for a quarter of the width. Gray and 4:4:4
// fall to 0.
int shift_x(chroma_layout c) {
    switch (c) {
        case chroma_layout::c420:
        case chroma_layout::c422: return 1;
        case chroma_layout::c411: return 2;
        default: return 0;
    }
}

// Of these layouts only 4:2:0 has fewer chroma rows than luma rows.
int shift_y(chroma_layout c) { return c == chroma_layout::c420 ? 1 : 0; }

// Reads the digits left of a pixel-format name once the byte order is cut off. No digits means 8
// bits; on failure *bits is left alone.
bool parse_depth(const std::string& text, int* bits) {
    if (text.empty()) {
        *bits = 8;
        return true;
    }
    // Refusing a leading zero makes "9" the one spelling of that depth; "09" fails.
    if (text.size() > 2 || text[0] < '1' || text[0] > '9') return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // A written 8 is refused too, as 8 bits is spelled by leaving the depth out.
    if (v < 9 || v > 16) return false;
    *bits = v;
    return true;
}

}  // namespace

int video_format::plane_width(int plane) const {
    return plane == 0 ? width : ceil_shift(width, shift_x(chroma));
}

int video_format::plane_height(int plane) const {
    return plane == 0 ? height : ceil_shift(height, shift_y(chroma));
}

// For 1920x1080 4:2:0 10-bit: 4147200 bytes of luma and twice 1036800 of chroma, 6220800 in all.
std::uint64_t video_format::frame_bytes() const {
    std::uint64_t total = 0;
    for (int p = 0; p < planes(); ++p) total += plane_bytes(p);
    return total;
}

std::string video_format::describe() const {
    return std::to_string(width) + "x" + std::to_string(height) + " " + chroma_name(chroma) + " " +
           std::to_string(bits) + "-bit";
}

const char* chroma_name(chroma_layout c) {
    switch (c) {
        case chroma_layout::mono: return "gray";
        case chroma_layout::c420: return "4:2:0";
        case chroma_layout::c411: return "4:1:1";
        case chroma_layout::c422: return "4:2:2";
        case chroma_layout::c444: return "4:4:4";
    }
    return "?";
}

// For "yuv420p10le", body is "420p10le" and rest goes from "10le" to "10". *out is written only
// after every check has passed, and its size and tags are kept.
bool parse_pix_fmt(const std::string& name, video_format* out) {
    std::string rest;
    chroma_layout chroma;
    if (name.rfind("gray", 0) == 0) {
        chroma = chroma_layout::mono;
        rest = name.substr(4);
    } else {
        std::string body;
        // Tested before "yuv", which is a prefix of it too and would leave the j in body.
        if (name.rfind("yuvj", 0) == 0)
            body = name.substr(4);
        else if (name.rfind("yuv", 0) == 0)
            body = name.substr(3);
        else
            return false;
        const std::string sub = body.substr(0, 3);
        if (sub == "420")
            chroma = chroma_layout::c420;
        else if (sub == "411")
            chroma = chroma_layout::c411;
        else if (sub == "422")
            chroma = chroma_layout::c422;
        else if (sub == "444")
            chroma = chroma_layout::c444;
        else
            return false;
        if (body.size() < 4 || body[3] != 'p') return false;
        rest = body.substr(4);
    }
    // Two-byte samples need their byte order spelled out; one-byte samples have none.
    bool has_order = false, big = false;
    // Needs more than two characters, so in "yuv420ple" the "le" stays and parse_depth refuses it.
    if (rest.size() > 2 &&
        (rest.compare(rest.size() - 2, 2, "le") == 0 || rest.compare(rest.size() - 2, 2, "be") == 0)) {
        has_order = true;
        big = rest.compare(rest.size() - 2, 2, "be") == 0;
        rest.resize(rest.size() - 2);
    }
    int bits = 8;
    // The second test refuses "yuv420p10", which lacks a byte order.
    if (!parse_depth(rest, &bits) || (bits > 8) != has_order) return false;
    out->chroma = chroma;
    out->bits = bits;
    out->big_endian = big;
    return true;
}

std::string pix_fmt_name(const video_format& f) {
    std::string n;
    switch (f.chroma) {
        case chroma_layout::mono: n = "gray"; break;
        case chroma_layout::c420: n = "yuv420p"; break;
        case chroma_layout::c411: n = "yuv411p"; break;
        case chroma_layout::c422: n = "yuv422p"; break;
        case chroma_layout::c444: n = "yuv444p"; break;
    }
    if (f.bits > 8) n += std::to_string(f.bits) + (f.big_endian ? "be" : "le");
    return n;
}

const char* pix_fmt_list() {
    return "gray, gray10le, gray12le, gray16le, yuv420p, yuv420p10le, yuv420p12le, yuv420p16le, yuv422p, "
           "yuv422p10le, yuv444p, yuv444p10le, yuv411p, ... (depths 9 to 16, le or be; yuvj* as yuv*)";
}

}  // namespace iqm
