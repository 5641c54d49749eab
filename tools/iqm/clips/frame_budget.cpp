// Counts bytes from the frame layout; the readers and ms_ssim hold exactly these buffers.
#include "frame_budget.h"

#include <algorithm>

namespace iqm {

frame_memory frame_memory_of(const video_format& format, bool ms_ssim, bool vmaf) {
    const std::uint64_t stored = format.frame_bytes();
    std::uint64_t samples = 0;
    for (int p = 0; p < format.planes(); ++p) samples += format.plane_samples(p);
    std::uint64_t clip = stored;
    // Two-byte samples: the bytes as read (one plane at a time) and every plane widened to float.
    if (format.bytes_per_sample() > 1) clip += format.plane_bytes(0) + samples * sizeof(float);
    frame_memory m;
    m.pair = 2 * clip;
    // The 2 x 2 averages of both Y planes and, while the next scale is formed, those of that scale:
    // (1/4 + 1/16) of the samples as float, twice. Chroma planes are measured one after another
    // and are smaller.
    if (ms_ssim) m.scratch = 2 * sizeof(float) * (format.plane_samples(0) / 4 + format.plane_samples(0) / 16);
    if (vmaf) {
        const std::uint64_t luma = format.plane_samples(0);
        const std::uint64_t sample = format.bytes_per_sample() > 1 ? 2 : 1;
        m.pair += luma * sample;
        m.scratch += 10 * luma + (sample > 1 ? 2 * luma * sample : 0);
    }
    return m;
}

int default_frame_threads(const frame_memory& m, int processors, std::uint64_t available) {
    std::uint64_t budget = FRAME_BUDGET_BYTES;
    if (available > 0) budget = std::min(budget, available / 2);
    const std::uint64_t spare = SPARE_FRAME_PAIRS * m.pair;
    const std::uint64_t per_thread = std::max<std::uint64_t>(1, m.pair + m.scratch);
    const std::uint64_t fit = budget > spare ? (budget - spare) / per_thread : 0;
    return static_cast<int>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(fit, std::max(1, processors))));
}

}  // namespace iqm
