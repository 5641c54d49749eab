// The sample layout of a planar Y'CbCr video: frame size, chroma subsampling and sample depth,
// with the names Y4M colour-space tags and raw pixel-format names give them.
#pragma once

#include <cstdint>
#include <string>

namespace iqm {

enum class chroma_layout { mono, c420, c411, c422, c444 };

// Largest frame side either reader accepts.
constexpr int MAX_VIDEO_SIDE = 1 << 16;

struct video_format {
    int width = 0;
    int height = 0;
    chroma_layout chroma = chroma_layout::c420;
    int bits = 8;             // significant bits per sample, 8..16; above 8 a sample takes two bytes
    bool big_endian = false;  // two-byte samples only; Y4M is always little-endian
    std::string siting;       // where chroma sits, as tagged (e.g. "jpeg", "mpeg2", "paldv"); may be empty
    std::string range;        // "full" or "limited" as tagged (Y4M XCOLORRANGE); empty when untagged
    std::string matrix;       // "bt601", "bt709", "bt2020" as given (--matrix); empty: by frame size

    int planes() const { return chroma == chroma_layout::mono ? 1 : 3; }
    int plane_width(int plane) const;
    int plane_height(int plane) const;
    std::uint64_t plane_samples(int plane) const {
        return static_cast<std::uint64_t>(plane_width(plane)) *
               static_cast<std::uint64_t>(plane_height(plane));
    }
    int bytes_per_sample() const { return bits > 8 ? 2 : 1; }
    std::uint64_t plane_bytes(int plane) const { return plane_samples(plane) * bytes_per_sample(); }
    std::uint64_t frame_bytes() const;
    // The largest value a sample can take: 2^bits - 1 (255, 1023, 4095, 65535).
    double peak() const { return static_cast<double>((1u << bits) - 1u); }
    // "1920x1080 4:2:0 10-bit"
    std::string describe() const;
};

// "4:2:0", "4:4:4", "gray"...
const char* chroma_name(chroma_layout c);

// Raw planar pixel-format names, as FFmpeg spells them: gray, gray10le, gray16le, yuv420p,
// yuvj420p, yuv420p10le, yuv422p12be, yuv444p16le, yuv411p... Fills chroma, bits and byte order;
// returns false for a name it does not know.
bool parse_pix_fmt(const std::string& name, video_format* out);

// The pixel-format name of a format (inverse of parse_pix_fmt, without the yuvj spellings).
std::string pix_fmt_name(const video_format& f);

// The names parse_pix_fmt accepts, for messages and help.
const char* pix_fmt_list();

}  // namespace iqm
