// Counts the buffers compare_pair, ms_ssim, peak_scaling and the map writer allocate.
#include "image_memory.h"

#include <algorithm>
#include <cstdio>

#include "peak_scaling.h"

namespace iqm {

namespace {

std::string gigabytes(std::uint64_t bytes) {
    char buf[32];
    if (bytes >= 1000000000)
        std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
    else
        std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

}  // namespace

std::uint64_t pair_memory(const image_shape& shape, const compare_options& opt) {
    const std::uint64_t pixels = shape.width * shape.height;
    const std::uint64_t samples = pixels * shape.channels;
    const std::uint64_t measured = opt.luma ? pixels : samples;  // samples of the planes measured
    const std::uint64_t decoded = samples * static_cast<std::uint64_t>(shape.bytes_per_sample);
    const std::uint64_t planes = opt.luma || shape.bytes_per_sample > 1 ? measured * 4 : measured;
    std::uint64_t scratch = 0;
    const double L = opt.settings[option_id::data_range];
    const bool scaled = L > HIGHEST_UNSCALED_PEAK || L < LOWEST_UNSCALED_PEAK;
    for (metric_id m : opt.metrics) {
        std::uint64_t s = 0;
        if (m == metric_id::ms_ssim) s = 2 * 4 * (measured / 4 + measured / 16);
        if (m == metric_id::ssim && opt.settings.keep_ssim_map) s = 4 * measured + 6 * pixels;
        if (m != metric_id::psnr && m != metric_id::mse && m != metric_id::mae && scaled) s += 2 * 4 * measured;
        if (m == metric_id::ssimulacra2) {
            // Both images as three planes (8-bit ones as bytes, others as float), the library's
            // scratch (about 10 bytes a pixel), and with alpha its float copy and the blended
            // float planes of both images.
            const bool alpha = shape.channels == 2 || shape.channels == 4;
            const std::uint64_t plane_bytes = shape.bytes_per_sample > 1 || opt.luma ? 4 : 1;
            s = 2 * 3 * plane_bytes * pixels + 10 * pixels + (alpha ? 2 * 16 * pixels : 0);
            // --map: the library's nine maps, their three sums, its plane scratch (7 floats a pixel).
            if (opt.settings.keep_ssimulacra2_map) s += 4 * (9 + 3 + 7) * pixels;
        }
        scratch = std::max(scratch, s);
    }
    return 2 * (decoded + planes) + scratch;
}

void check_pair_memory(const image_shape& shape, const compare_options& opt, std::uint64_t available,
                       std::uint64_t held) {
    const std::uint64_t pair = pair_memory(shape, opt);
    const std::uint64_t need = pair > held ? pair - held : 0;
    if (available == 0 || need <= available) return;
    const std::string bits = std::to_string(8 * shape.bytes_per_sample);
    throw decode_error(std::to_string(shape.width) + "x" + std::to_string(shape.height) + ", " +
                       (shape.channels == 1 ? "gray" : std::to_string(shape.channels) + " channels") + " of " + bits +
                       " bits: measuring it takes about " + gigabytes(need) + ", more than the " + gigabytes(available) +
                       " available to iqm");
}

}  // namespace iqm
