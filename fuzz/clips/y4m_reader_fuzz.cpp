// Fuzz target: the Y4M stream header parser and the frame reader of iqm, fed from memory through
// a memory-backed descriptor exactly as a file would be read. Every input must end in frames or
// in an input_error; memory may follow only the bytes the input supplies.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "input_error.h"
#include "video_reader.h"
#include "y4m_header.h"

namespace {

// Bytes the frame's buffers hold: what a header alone must not be able to inflate.
std::size_t held_bytes(const iqm::video_frame& f) {
    std::size_t bytes = f.raw.capacity();
    for (const iqm::plane_data& p : f.planes) bytes += p.u8.capacity() + p.f32.capacity() * sizeof(float);
    return bytes;
}

// Raw input (no Y4M signature) is read as a small 4:2:0 10-bit clip so its path is covered too.
iqm::video_format raw_format() {
    iqm::video_format f;
    f.width = 7;
    f.height = 5;
    f.chroma = iqm::chroma_layout::c420;
    f.bits = 10;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The header parser alone, on the first line.
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)iqm::parse_y4m_header(text.substr(0, text.find('\n')));
    } catch (const iqm::decode_error&) {
    }
    try {
        iqm::check_y4m_frame_header(text.substr(0, text.find('\n')));
    } catch (const iqm::decode_error&) {
    }

    // The whole reader, from a descriptor holding the input.
    const int fd = memfd_create("clip", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    try {
        // Half the inputs carry the .y4m ending, which makes a missing signature an error.
        iqm::video_reader reader(std::make_unique<iqm::byte_stream>(fd), size % 2 ? "clip.y4m" : "clip");
        if (!reader.has_format()) reader.set_raw_format(raw_format());
        iqm::video_frame frame;
        try {
            for (int i = 0; i < 64 && reader.read(frame); ++i) {
            }
        } catch (const iqm::input_error&) {
        }
        // A buffer grows in steps of at most what it holds (1 MiB at first), the vector may double
        // that, and two-byte samples widen to float; each of the four buffers (three planes and
        // the raw bytes) stays within a few times the input whatever the header claims.
        if (held_bytes(frame) > 8 * size + 8 * (std::size_t{1} << 20)) std::abort();
    } catch (const iqm::input_error&) {
    }
    close(fd);
    return 0;
}
