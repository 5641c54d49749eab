// --size and --pix-fmt are checked here, so that a typo is a usage error before any file is read.
#include "video_options.h"

#include "options.h"
#include "video_format.h"

namespace iqm {

namespace {

// Parses one side of WIDTHxHEIGHT; whole is the full option value, kept only so errors quote what
// the user typed.
int parse_side(const std::string& text, const std::string& whole) {
    // The six-character limit keeps std::stoi within int (at most 999999), and the digits-only
    // test refuses signs and spaces. Leading zeros count towards the six: "000640" gives 640,
    // "0000640" is refused.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        throw usage_error("--size: expected WIDTHxHEIGHT, got '" + whole + "'");
    const int v = std::stoi(text);
    if (v < 1 || v > MAX_VIDEO_SIDE)
        throw usage_error("--size: sides must be 1 to " + std::to_string(MAX_VIDEO_SIDE) + ", got '" + whole +
                          "'");
    return v;
}

}  // namespace

bool parse_video_option(const std::string& arg, const std::function<std::string()>& take,
                        const std::function<void()>& no_value, video_options* v) {
    if (arg == "--size" || arg == "-s") {
        const std::string text = take();
        // Splits at the first 'x', so "640x480x2" leaves "480x2" as the height, which parse_side
        // refuses; "640x" fails there on its empty height.
        const std::size_t x = text.find('x');
        if (x == std::string::npos) throw usage_error("--size: expected WIDTHxHEIGHT, got '" + text + "'");
        v->width = parse_side(text.substr(0, x), text);
        v->height = parse_side(text.substr(x + 1), text);
    } else if (arg == "--pix-fmt") {
        v->pix_fmt = take();
        video_format f;
        // f only receives the parse result and is dropped: this call checks the name, and the text
        // is what v keeps.
        if (!parse_pix_fmt(v->pix_fmt, &f))
            throw usage_error("--pix-fmt: unknown pixel format '" + v->pix_fmt + "' (" + pix_fmt_list() +
                              ")");
    } else if (arg == "--per-frame") {
        no_value();
        v->per_frame = true;
    } else if (arg == "--all-planes") {
        no_value();
        v->all_planes = true;
    } else if (arg == "--matrix") {
        v->matrix = take();
        if (v->matrix != "bt601" && v->matrix != "bt709" && v->matrix != "bt2020")
            throw usage_error("--matrix: expected bt601, bt709 or bt2020, got '" + v->matrix + "'");
    } else if (arg == "--range") {
        v->range = take();
        if (v->range != "limited" && v->range != "full")
            throw usage_error("--range: expected limited or full, got '" + v->range + "'");
    } else {
        // Neither callback has been called and v is unchanged, so the caller can still try arg as
        // another option.
        return false;
    }
    return true;
}

}  // namespace iqm
