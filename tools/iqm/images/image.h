// A decoded image as the readers hand it over: interleaved samples, one of two storage widths.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace iqm {

struct image {
    int width = 0;
    int height = 0;
    int channels = 0;                      // 1 (gray) or 3 (RGB), the colour samples
    int bits = 8;                          // storage width of a sample: 8 or 16
    int max_value = 255;                   // nominal peak: 255, 65535, or a PNM maxval
    std::string format;                    // "PNG", "JPEG", "PGM", "PPM", or "generated"
    std::vector<std::uint8_t> samples8;    // bits == 8: height * width * channels, row after row
    std::vector<std::uint16_t> samples16;  // bits == 16: same layout, native byte order
    // A PNG's alpha (or palette transparency), one sample per pixel of 0..max_value; empty for
    // opaque images. Only SSIMULACRA2 uses it (as its reference tool does); the others ignore it.
    std::vector<std::uint16_t> alpha;

    std::size_t sample_count() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
               static_cast<std::size_t>(channels);
    }
};

// A file that cannot be turned into an image: the message says why, without the file name,
// which the caller adds.
class decode_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Largest accepted side and sample count: generous for photographs, small enough that a corrupt
// header cannot make the reader ask for absurd amounts of memory, and within the library's
// 32-bit sizes.
constexpr int MAX_SIDE = 1 << 16;
constexpr std::uint64_t MAX_SAMPLES = std::uint64_t{1} << 30;

// Throws decode_error unless width x height x channels is a size the tool accepts.
void check_dimensions(std::uint64_t width, std::uint64_t height, std::uint64_t channels);

// What a reader knows of an image once its header is read, before anything of its size exists.
struct image_shape {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t channels = 0;
    int bytes_per_sample = 1;  // as decoded: 1 or 2
};
// Every reader calls admit_image with the shape, after its own checks and before it allocates
// the samples; it runs the check set last with set_image_admission (none by default), which may
// refuse the image with a decode_error (a run that will not have the memory to measure it, say).
void set_image_admission(std::function<void(const image_shape&)> check);
void admit_image(const image_shape& shape);

}  // namespace iqm
