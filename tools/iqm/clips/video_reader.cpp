// Frame payloads are read plane by plane straight into the buffers the metrics measure; a buffer
// grows only as bytes arrive, so a header that promises a huge frame costs no more memory than
// the data that actually follows it.
#include "video_reader.h"

#include <algorithm>

#include "input_error.h"
#include "iq.h"
#include "y4m_header.h"

namespace iqm {

namespace {

// The smallest amount fill() grows a buffer by, unless less is needed to reach the full size.
constexpr std::size_t GROWTH_STEP = 1 << 20;

bool ends_with_y4m(const std::string& path) {
    if (path.size() < 4) return false;
    std::string ext = path.substr(path.size() - 4);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".y4m";
}

// The byte order only picks which byte of each pair is the low one: 0x34 0x12 gives 4660 as
// little-endian and 13330 as big-endian. raw must hold 2 * samples bytes. A float holds every
// 16-bit value exactly.
void widen(const std::vector<std::uint8_t>& raw, std::size_t samples, bool big_endian,
           std::vector<float>& out) {
    out.resize(samples);
    const std::uint8_t* b = raw.data();
    const int lo = big_endian ? 1 : 0, hi = 1 - lo;
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = static_cast<float>(static_cast<unsigned>(b[2 * i + lo]) |
                                    static_cast<unsigned>(b[2 * i + hi]) << 8);
    }
}

}  // namespace

video_reader::video_reader(const std::string& path) : name_(path == "-" ? "standard input" : path) {
    try {
        in_ = std::make_unique<byte_stream>(path);
    } catch (const decode_error& e) {
        throw input_error(name_ + ": " + e.what());
    }
    read_stream_header(path);
}

video_reader::video_reader(std::unique_ptr<byte_stream> in, const std::string& name)
    : name_(name), in_(std::move(in)) {
    read_stream_header(name);
}

// Decides between Y4M and raw. For raw input nothing is consumed as a header, so header_bytes_
// stays 0 and the format waits for set_raw_format().
void video_reader::read_stream_header(const std::string& path) {
    try {
        const std::string magic = in_->peek(10);
        // The tenth byte must end the word, so a longer word that merely starts with the magic is
        // not taken for Y4M.
        if (magic.compare(0, 9, "YUV4MPEG2") == 0 &&
            (magic.size() == 9 || magic[9] == ' ' || magic[9] == '\n')) {
            y4m_ = true;
            std::string line;
            switch (in_->read_line(&line, Y4M_MAX_LINE)) {
                case byte_stream::line::ok: break;
                case byte_stream::line::too_long:
                    throw decode_error("bad Y4M header: no end of line within " +
                                       std::to_string(Y4M_MAX_LINE) + " bytes");
                default: throw decode_error("bad Y4M header: the stream ends inside it");
            }
            format_ = parse_y4m_header(line);
            header_bytes_ = in_->position();
        } else if (ends_with_y4m(path)) {
            throw decode_error(magic.empty() ? "empty file"
                                             : "bad Y4M header: does not start with YUV4MPEG2");
        }
    } catch (const decode_error& e) {
        throw input_error(name_ + ": " + e.what());
    }
}

std::int64_t video_reader::expected_frames() const {
    const std::int64_t size = in_->file_size();
    if (size < 0 || !has_format()) return -1;
    const std::uint64_t per_frame = format_.frame_bytes() + (y4m_ ? 6 : 0);  // "FRAME\n"
    // The min keeps the unsigned difference from wrapping when the file is now shorter than its
    // header was.
    const std::uint64_t payload =
        static_cast<std::uint64_t>(size) - std::min<std::uint64_t>(size, header_bytes_);
    // Rounds down. An 8-bit 640x480 4:2:0 Y4M frame counts 460800 + 6 bytes.
    return static_cast<std::int64_t>(payload / per_frame);
}

// frames_ counts completed frames, so it is also the zero-based number of the frame that failed.
void video_reader::fail_frame(const std::string& reason) const {
    // A frame that reads as zeros because the file shrank is not what is wrong with it.
    throw input_error(name_ + ": frame " + std::to_string(frames_) + ": " + (in_->shrank() ? FILE_SHRANK : reason));
}

std::size_t video_reader::fill(std::vector<std::uint8_t>& buf, std::size_t bytes) {
    std::size_t have = 0;
    while (have < bytes) {
        // A fresh buffer for a 5 MiB plane grows to 1, 2, 4 and then 5 MiB, each step taken only
        // once the bytes before it have arrived. A reused buffer of full size skips this and is
        // filled in place.
        if (buf.size() <= have) buf.resize(std::min(bytes, have + std::max(have, GROWTH_STEP)));
        const std::size_t want = std::min(buf.size(), bytes) - have;
        std::size_t got;
        try {
            got = in_->read(buf.data() + have, want);
        } catch (const decode_error& e) {
            fail_frame(e.what());
        }
        have += got;
        // Fewer bytes than asked for is taken as the end of the stream; the caller compares the
        // returned count with what it needed.
        if (got < want) break;
    }
    if (have == bytes) buf.resize(bytes);  // a shrink keeps the capacity: the next frame reuses it
    return have;
}

bool video_reader::read(video_frame& f) {
    // Taken before the FRAME line is read, so the range given back by release_frame() covers that
    // line as well.
    f.begin = in_->position();
    if (y4m_) {
        std::string line;
        byte_stream::line status;
        try {
            status = in_->read_line(&line, Y4M_MAX_LINE);
        } catch (const decode_error& e) {
            fail_frame(e.what());
        }
        switch (status) {
            // The only clean end of a Y4M clip: no further frame header has begun.
            case byte_stream::line::end: return false;
            case byte_stream::line::too_long:
                // fail_frame() does not return, so these cases do not fall through.
                fail_frame("frame header has no end of line within " + std::to_string(Y4M_MAX_LINE) +
                           " bytes");
            case byte_stream::line::unterminated: fail_frame("the stream ends inside the frame header");
            case byte_stream::line::ok: break;
        }
        try {
            check_y4m_frame_header(line);
        } catch (const decode_error& e) {
            fail_frame(e.what());
        }
    }
    const int planes = format_.planes();
    f.planes.resize(static_cast<std::size_t>(planes));
    const std::uint64_t frame_bytes = format_.frame_bytes();
    std::uint64_t got_total = 0;
    for (int p = 0; p < planes; ++p) {
        plane_data& d = f.planes[static_cast<std::size_t>(p)];
        d.planes = 1;
        d.width = format_.plane_width(p);
        d.height = format_.plane_height(p);
        const std::size_t bytes = static_cast<std::size_t>(format_.plane_bytes(p));
        std::size_t got;
        if (format_.bytes_per_sample() == 1 && in_->mapped()) {
            // In place: the metrics read the mapped file itself.
            d.dtype = IQ_DTYPE_U8;
            // The plane points into the mapping instead of owning its samples, so the frame must
            // not be released until measuring is done.
            d.u8_view = in_->view(bytes, &got);
        } else if (format_.bytes_per_sample() == 1) {
            d.dtype = IQ_DTYPE_U8;
            d.u8_view = nullptr;
            got = fill(d.u8, bytes);
        } else {
            d.dtype = IQ_DTYPE_F32;
            // f.raw serves the planes in turn: each is widened into its own d.f32 before the next
            // one overwrites it.
            got = fill(f.raw, bytes);
            if (got == bytes) widen(f.raw, d.plane_size(), format_.big_endian, d.f32);
        }
        got_total += got;
        if (got < bytes) {
            // With 460800-byte raw frames, 0 bytes here is the end of the clip, while 300000 is a
            // cut-short frame. A Y4M frame has already shown its header by now, so even 0 bytes is
            // an error.
            if (!y4m_ && got_total == 0) return false;  // raw video ends between frames
            fail_frame("cut short: the stream ends after " + std::to_string(got_total) + " of the frame's " +
                       std::to_string(frame_bytes) + " bytes");
        }
    }
    f.end = in_->position();
    ++frames_;
    return true;
}

}  // namespace iqm
