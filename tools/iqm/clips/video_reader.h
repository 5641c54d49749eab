// Frames of one clip, Y4M or raw planar, from a file or standard input, one after another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "plane_data.h"
#include "video_format.h"

namespace iqm {

// One frame as the metrics take it: each plane on its own (8-bit samples as 8-bit, deeper samples
// as float with their own values). Buffers are kept between frames, so a reused frame allocates
// nothing once it has held one frame.
// What a frame read from a file that shrank under it is reported with.
constexpr const char* FILE_SHRANK = "the file shrank while it was being read";

struct video_frame {
    std::vector<plane_data> planes;
    std::vector<std::uint8_t> raw;  // two-byte samples as read, before conversion
    std::uint64_t begin = 0;        // where the frame starts in its stream
    std::uint64_t end = 0;          // and where the next one starts
};

class video_reader {
public:
    // Opens path ("-": standard input) and reads a Y4M stream header if the data starts with one.
    // Throws input_error "<name>: <reason>".
    explicit video_reader(const std::string& path);
    // The same from a stream that is already open; name is what messages call it.
    video_reader(std::unique_ptr<byte_stream> in, const std::string& name);

    // The path as given, or "standard input".
    const std::string& name() const { return name_; }
    bool is_y4m() const { return y4m_; }
    // Raw input has no format of its own until set_raw_format is called.
    bool has_format() const { return y4m_ || format_.width > 0; }
    void set_raw_format(const video_format& f) { format_ = f; }
    const video_format& format() const { return format_; }

    // Frames the file holds by its size (Y4M assuming bare frame headers); -1 for streams.
    std::int64_t expected_frames() const;

    // Reads the next frame into f; false at the end of the stream (never inside a frame). Throws
    // input_error "<name>: frame <n>: <reason>" for a bad frame header or a cut-short frame.
    bool read(video_frame& f);
    // Frames read so far.
    std::int64_t frames() const { return frames_; }
    // The frames that start before byte offset `offset` are no longer in use: a mapped file gives
    // their pages back. Safe to call while another thread reads later frames.
    void release_before(std::uint64_t offset) { in_->release_before(offset); }
    // One frame is no longer in use: a mapped file gives back the pages that lie wholly inside it
    // (the pages it shares with its neighbours go with release_before). Safe from any thread.
    void release_frame(const video_frame& f) { in_->release_range(f.begin, f.end); }
    // Whether the mapped file shrank under frames read from it (they read as zeros past its end).
    bool shrank() const { return in_->shrank(); }

private:
    // Reads bytes into buf, growing it only as data arrives; returns how many came.
    std::size_t fill(std::vector<std::uint8_t>& buf, std::size_t bytes);
    [[noreturn]] void fail_frame(const std::string& reason) const;
    void read_stream_header(const std::string& path);

    std::string name_;
    std::unique_ptr<byte_stream> in_;
    bool y4m_ = false;
    std::uint64_t header_bytes_ = 0;
    video_format format_;
    std::int64_t frames_ = 0;
};

}  // namespace iqm
