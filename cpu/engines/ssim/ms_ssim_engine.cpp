// Multi-scale SSIM: scale 0 of the whole batch, the pyramid of a group of planes at a time for the
// others, SSIM and CS of each scale from the SSIM engine, the weighted product per plane.
#include "ms_ssim_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "sample_types.h"
#include "ssim_engine.h"
#include "ssim_tile.h"
#include "thread_pool.h"

namespace iq {
namespace {

// Planes are taken in groups of about this many samples (a whole plane at least), so that the
// pyramid's scratch is that of one group, not of the batch, and each SSIM call still has work
// enough for the pool.
constexpr std::int64_t GROUP_SAMPLES = std::int64_t{1} << 18;

constexpr std::int64_t MAX_SAMPLES = std::numeric_limits<std::int64_t>::max() / 8;

// Block averages a pooling task takes at least.
constexpr std::int64_t AVERAGES_PER_TASK = 16384;

inline double sample(std::uint8_t v) { return static_cast<double>(v); }
inline double sample(half_t v) { return static_cast<double>(decode_half(v.bits)); }
inline double sample(bf16_t v) { return static_cast<double>(decode_bf16(v.bits)); }
inline double sample(float v) { return static_cast<double>(v); }
inline double sample(double v) { return v; }

// dst_x, dst_y (planes of height / 2 x width / 2) from src_x, src_y: ((a00 + a01) + (a10 + a11)) *
// 0.25 in double, rounded to float, rows of both shared out over the pool in one run, a task holding
// enough averages that a small scale runs on the calling thread alone.
template <class T>
bool average_typed_blocks(const T* src_x, const T* src_y, std::int64_t planes, int height, int width, float* dst_x,
                          float* dst_y) {
    const int h2 = height / 2, w2 = width / 2;
    const std::int64_t rows = planes * h2;
    const std::int64_t rows_per_task = std::max<std::int64_t>(16, AVERAGES_PER_TASK / std::max(w2, 1));
    return parallel_for((2 * rows + rows_per_task - 1) / rows_per_task, [&](std::int64_t task) {
        const std::int64_t end = std::min(2 * rows, (task + 1) * rows_per_task);
        for (std::int64_t at = task * rows_per_task; at < end; ++at) {
            const bool second = at >= rows;
            const std::int64_t row = second ? at - rows : at;
            const std::int64_t p = row / h2, r = row % h2;
            const T* a = (second ? src_y : src_x) + (p * height + 2 * r) * width;
            const T* b = a + width;
            float* d = (second ? dst_y : dst_x) + row * w2;
            for (int c = 0; c < w2; ++c) {
                const double sum = (sample(a[2 * c]) + sample(a[2 * c + 1])) + (sample(b[2 * c]) + sample(b[2 * c + 1]));
                d[c] = static_cast<float>(sum * 0.25);
            }
        }
    });
}

}  // namespace

bool average_blocks(const float* src_x, const float* src_y, std::int64_t planes, int height, int width, float* dst_x,
                    float* dst_y) {
    return average_typed_blocks(src_x, src_y, planes, height, width, dst_x, dst_y);
}

iq_status check_ms_ssim_shape(int batch, int channels, int height, int width, int window_size, int scales) {
    if (batch <= 0 || channels <= 0 || height <= 0 || width <= 0) return IQ_ERR_SHAPE;
    if (window_size < 1 || window_size > SSIM_MAX_WINDOW) return IQ_ERR_WINDOW;
    if (scales < 1 || scales > MS_SSIM_MAX_SCALES) return IQ_ERR_ARGUMENT;
    if ((height >> (scales - 1)) < window_size || (width >> (scales - 1)) < window_size) return IQ_ERR_SHAPE;
    const std::int64_t planes = static_cast<std::int64_t>(batch) * channels;
    if (planes > std::numeric_limits<std::int32_t>::max()) return IQ_ERR_SHAPE;
    if (planes * height > MAX_SAMPLES / width) return IQ_ERR_SHAPE;
    return IQ_OK;
}

iq_status ms_ssim_terms(const void* x, const void* y, int dtype, std::int64_t planes, int height, int width,
                        const float* window, int window_size, double shift, double c1, double c2, int scales,
                        ms_ssim_terms_sink& sink) {
    // All scratch before any work: scale 0's SSIM and CS of every plane, one group's, and two
    // levels of the group's pyramid used in turn (scale 1, 3, ... in the first, 2, 4, ... in the
    // second).
    const std::int64_t plane_samples = static_cast<std::int64_t>(height) * width;
    const std::int64_t group = std::min(planes, std::max<std::int64_t>(1, GROUP_SAMPLES / plane_samples));
    const auto level_floats = [&](int s) {
        return s < scales ? static_cast<std::size_t>(group * (height >> s) * static_cast<std::int64_t>(width >> s)) : 0;
    };
    std::vector<double> ssim(static_cast<std::size_t>(planes)), cs(static_cast<std::size_t>(planes));
    std::vector<float> level_x[2], level_y[2];
    for (int l = 0; l < 2; ++l) {
        level_x[l].resize(level_floats(l + 1));
        level_y[l].resize(level_floats(l + 1));
    }

    // Scale 0 needs no pyramid: the whole batch in one call keeps the pool busy however small the
    // group.
    const int n = static_cast<int>(planes);
    if (const iq_status st = ssim_engine(x, y, dtype, n, 1, height, width, window, window_size, shift, c1, c2,
                                         nullptr, true, ssim.data(), cs.data())) {
        return st;
    }
    sink.take(0, 0, planes, ssim.data(), cs.data());
    if (scales == 1) return IQ_OK;

    iq_status status = IQ_OK;
    dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        const T* xs = static_cast<const T*>(x);
        const T* ys = static_cast<const T*>(y);
        for (std::int64_t p0 = 0; p0 < planes && status == IQ_OK; p0 += group) {
            const int g = static_cast<int>(std::min(group, planes - p0));
            for (int s = 1; s < scales; ++s) {
                const int h = height >> (s - 1), w = width >> (s - 1);
                float* nx = level_x[(s - 1) % 2].data();
                float* ny = level_y[(s - 1) % 2].data();
                const bool pooled =
                    s == 1 ? average_typed_blocks(xs + p0 * plane_samples, ys + p0 * plane_samples, g, h, w, nx, ny)
                           : average_typed_blocks<float>(level_x[s % 2].data(), level_y[s % 2].data(), g, h, w, nx, ny);
                if (!pooled) {
                    status = IQ_ERR_INTERNAL;
                    break;
                }
                status = ssim_engine(nx, ny, IQ_DTYPE_F32, g, 1, h / 2, w / 2, window, window_size, shift, c1, c2,
                                     nullptr, true, ssim.data(), cs.data());
                if (status != IQ_OK) break;
                sink.take(s, p0, g, ssim.data(), cs.data());
            }
        }
    });
    return status;
}

iq_status ms_ssim_engine(const void* x, const void* y, int dtype, int batch, int channels, int height, int width,
                         const float* window, int window_size, double shift, double c1, double c2,
                         const double* weights, int scales, double* out) {
    if (const iq_status s = check_ms_ssim_shape(batch, channels, height, width, window_size, scales)) return s;
    static_cast<void>(pool_size());
    if (!known_dtype(dtype)) return IQ_ERR_DTYPE;
    const std::int64_t planes = static_cast<std::int64_t>(batch) * channels;

    // The weighted product per plane, factor by factor in scale order.
    struct product_sink final : ms_ssim_terms_sink {
        std::vector<double> result;
        const double* weights;
        int last;
        void take(int scale, std::int64_t first, std::int64_t count, const double* ssim, const double* cs) override {
            for (std::int64_t i = 0; i < count; ++i) {
                const double term = std::max(scale == last ? ssim[i] : cs[i], 0.0);
                result[static_cast<std::size_t>(first + i)] *= std::pow(term, weights[scale]);
            }
        }
    } sink;
    sink.result.assign(static_cast<std::size_t>(planes), 1.0);
    sink.weights = weights;
    sink.last = scales - 1;
    if (const iq_status st = ms_ssim_terms(x, y, dtype, planes, height, width, window, window_size, shift, c1, c2,
                                           scales, sink)) {
        return st;
    }
    std::copy(sink.result.begin(), sink.result.end(), out);
    return IQ_OK;
}

}  // namespace iq
