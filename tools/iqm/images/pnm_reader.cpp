// Binary PGM/PPM reader: header tokens with comments, then raw samples checked against maxval.
#include "pnm_reader.h"

#include <string>

namespace iqm {

namespace {

bool is_space(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads one unsigned decimal header field, skipping whitespace and '#' comments before it.
std::uint64_t header_number(const std::vector<std::uint8_t>& b, std::size_t& pos, const char* what) {
    for (;;) {
        while (pos < b.size() && is_space(b[pos])) ++pos;
        // A comment runs to the end of its line, and the loop then starts over, because the next
        // line may open with more whitespace or another comment.
        if (pos < b.size() && b[pos] == '#') {
            while (pos < b.size() && b[pos] != '\n' && b[pos] != '\r') ++pos;
            continue;
        }
        break;
    }
    if (pos >= b.size()) throw decode_error(std::string("truncated PNM header (no ") + what + ")");
    if (b[pos] < '0' || b[pos] > '9')
        throw decode_error(std::string("corrupt PNM header (bad ") + what + ")");
    std::uint64_t v = 0;
    while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9') {
        v = v * 10 + (b[pos] - '0');
        // Checked after every digit, so v is at most 4294967295 before the next multiplication by
        // ten and cannot wrap in 64 bits, however long the run of digits is.
        if (v > 0xFFFFFFFFu) throw decode_error(std::string("corrupt PNM header (") + what + " too large)");
        ++pos;
    }
    // pos is left on the first byte after the digits, where the next field or the separator check
    // in decode_pnm goes on.
    return v;
}

}  // namespace

// Needs at least two bytes: b[1] is read straight away, and b[0] is not looked at.
image decode_pnm(const std::vector<std::uint8_t>& b) {
    const char kind = static_cast<char>(b[1]);
    if (kind != '5' && kind != '6') {
        throw decode_error(std::string("unsupported PNM variant P") + kind + " (only binary P5/P6)");
    }
    std::size_t pos = 2;
    const std::uint64_t width = header_number(b, pos, "width");
    const std::uint64_t height = header_number(b, pos, "height");
    const std::uint64_t maxval = header_number(b, pos, "maxval");
    if (maxval < 1 || maxval > 65535)
        throw decode_error("corrupt PNM header (maxval " + std::to_string(maxval) + " outside 1..65535)");
    // Exactly one whitespace byte separates the header from the samples.
    if (pos >= b.size() || !is_space(b[pos]))
        throw decode_error("corrupt PNM header (no whitespace before the samples)");
    ++pos;

    image img;
    img.channels = kind == '5' ? 1 : 3;
    // The check gets the 64-bit header values, ahead of the casts to int below, since a field may
    // be as large as 4294967295.
    check_dimensions(width, height, static_cast<std::uint64_t>(img.channels));
    img.width = static_cast<int>(width);
    img.height = static_cast<int>(height);
    // maxval 255 still gives one byte per sample and 256 gives two; a maxval of 1023 is held as 16
    // bits with max_value 1023.
    img.bits = maxval > 255 ? 16 : 8;
    img.max_value = static_cast<int>(maxval);
    img.format = kind == '5' ? "PGM" : "PPM";

    const std::size_t n = img.sample_count();
    const std::size_t bytes_per_sample = img.bits == 16 ? 2 : 1;
    // pos is at most b.size() here, because the separator byte it stepped over existed, so the
    // subtraction cannot wrap. Bytes after the last sample are ignored.
    if (b.size() - pos < n * bytes_per_sample) {
        throw decode_error("truncated " + img.format + " (" + std::to_string(b.size() - pos) + " of " +
                           std::to_string(n * bytes_per_sample) + " sample bytes)");
    }
    admit_image({width, height, static_cast<std::uint64_t>(img.channels), static_cast<int>(bytes_per_sample)});
    const std::uint8_t* p = b.data() + pos;
    if (img.bits == 8) {
        img.samples8.assign(p, p + n);
        // A byte can exceed a small maxval: with maxval 100, a sample of 101 is refused.
        for (std::uint8_t v : img.samples8) {
            if (v > maxval)
                throw decode_error("corrupt " + img.format + " (sample " + std::to_string(v) +
                                   " above maxval " + std::to_string(maxval) + ")");
        }
    } else {
        img.samples16.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The high byte comes first, so the bytes 1 and 2 give 258.
            const auto v = static_cast<std::uint16_t>((p[2 * i] << 8) | p[2 * i + 1]);
            if (v > maxval)
                throw decode_error("corrupt " + img.format + " (sample " + std::to_string(v) +
                                   " above maxval " + std::to_string(maxval) + ")");
            img.samples16[i] = v;
        }
    }
    return img;
}

}  // namespace iqm
