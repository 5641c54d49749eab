// MS-SSIM gradient: every scale's SSIM and CS, their upstream values from the weighted product,
// then each scale's SSIM gradient with the coarser scale's gradient spread over its 2 x 2 blocks.
#include "ms_ssim_grad_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ms_ssim_engine.h"
#include "scratch_blocks.h"
#include "ssim_grad_engine.h"
#include "thread_pool.h"

namespace iq {
namespace {

// The coarser scales' pyramid and gradients are formed a group of planes at a time: at least this
// many samples of scale 0 (a whole plane at least), more on a large pool so that every scale's
// gradient call has tasks for every thread, but never more than GROUP_MAX_SAMPLES (about 5 bytes
// of scratch per sample of the group).
constexpr std::int64_t GROUP_SAMPLES = std::int64_t{1} << 18;
constexpr std::int64_t GROUP_SAMPLES_PER_THREAD = std::int64_t{1} << 15;
constexpr std::int64_t GROUP_MAX_SAMPLES = std::int64_t{1} << 20;

// Gradient values a task of the quarter spread takes at least.
constexpr std::int64_t VALUES_PER_TASK = 16384;

// target (planes of height x width) += a quarter of each value of grad (planes of height / 2 x
// width / 2) over the 2 x 2 block it averaged; an odd last row or column gets nothing. For one or
// two targets (null ones skipped) in one run of the pool, a task holding enough values that a small
// scale runs on the calling thread alone.
bool add_quarters(float* target_x, float* target_y, std::int64_t planes, int height, int width, const float* grad_x,
                  const float* grad_y) {
    const int h2 = height / 2, w2 = width / 2;
    const std::int64_t rows = planes * h2;
    const std::int64_t total = (target_x != nullptr ? rows : 0) + (target_y != nullptr ? rows : 0);
    const std::int64_t rows_per_task = std::max<std::int64_t>(16, VALUES_PER_TASK / std::max(w2, 1));
    return parallel_for((total + rows_per_task - 1) / rows_per_task, [&](std::int64_t task) {
        const std::int64_t end = std::min(total, (task + 1) * rows_per_task);
        for (std::int64_t at = task * rows_per_task; at < end; ++at) {
            const bool second = target_x == nullptr || at >= rows;
            const std::int64_t row = at >= rows ? at - rows : at;
            const std::int64_t p = row / h2, r = row % h2;
            float* a = (second ? target_y : target_x) + (p * height + 2 * r) * width;
            float* b = a + width;
            const float* g = (second ? grad_y : grad_x) + row * w2;
            for (int c = 0; c < w2; ++c) {
                const float q = g[c] * 0.25f;
                a[2 * c] += q;
                a[2 * c + 1] += q;
                b[2 * c] += q;
                b[2 * c + 1] += q;
            }
        }
    });
}

// Every scale's SSIM and CS of every plane: ssim[s * planes + p], cs[s * planes + p].
struct stored_terms final : ms_ssim_terms_sink {
    std::int64_t planes = 0;
    std::vector<double> ssim, cs;
    void take(int scale, std::int64_t first, std::int64_t count, const double* s, const double* c) override {
        const auto at = static_cast<std::size_t>(scale * planes + first);
        std::copy(s, s + count, ssim.begin() + static_cast<std::ptrdiff_t>(at));
        std::copy(c, c + count, cs.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

// The upstream gradient of every scale's plane means: d MS-SSIM / d CS_s (d / d SSIM at the last
// scale) times grad[p], in double, rounded to float for the SSIM gradient. A term at or below 0
// (where max(term, 0) clips) passes nothing, and neither does any other term of that plane, whose
// product is then 0.
void upstream(const stored_terms& t, const double* weights, int scales, const double* grad, float* up_ssim,
              float* up_cs) {
    const std::int64_t planes = t.planes;
    for (std::int64_t p = 0; p < planes; ++p) {
        double term[MS_SSIM_MAX_SCALES], factor[MS_SSIM_MAX_SCALES];
        for (int s = 0; s < scales; ++s) {
            const auto i = static_cast<std::size_t>(s * planes + p);
            term[s] = std::max(s == scales - 1 ? t.ssim[i] : t.cs[i], 0.0);
            factor[s] = std::pow(term[s], weights[s]);
        }
        for (int s = 0; s < scales; ++s) {
            double d = 0.0;
            if (term[s] > 0.0) {
                double others = 1.0;
                for (int k = 0; k < scales; ++k) {
                    if (k != s) others *= factor[k];
                }
                d = grad[p] * (weights[s] * std::pow(term[s], weights[s] - 1.0) * others);
            }
            const auto i = static_cast<std::size_t>(s * planes + p);
            up_ssim[i] = s == scales - 1 ? static_cast<float>(d) : 0.0f;
            up_cs[i] = s == scales - 1 ? 0.0f : static_cast<float>(d);
        }
    }
}

}  // namespace

iq_status ms_ssim_grad_engine(const float* x, const float* y, const float* window, int window_size, int batch,
                              int channels, int height, int width, double shift, double c1, double c2,
                              const double* weights, int scales, const double* grad, float* grad_x, float* grad_y) {
    if (const iq_status s = check_ms_ssim_shape(batch, channels, height, width, window_size, scales)) return s;
    const int threads = pool_size();
    const std::int64_t planes = static_cast<std::int64_t>(batch) * channels;
    const int n = static_cast<int>(planes);
    const std::int64_t plane_samples = static_cast<std::int64_t>(height) * width;
    const std::int64_t group_samples =
        std::min(GROUP_MAX_SAMPLES, std::max(GROUP_SAMPLES, GROUP_SAMPLES_PER_THREAD * threads));
    const std::int64_t group = std::min(planes, std::max<std::int64_t>(1, group_samples / plane_samples));
    const auto level_samples = [&](int s) { return (height >> s) * static_cast<std::int64_t>(width >> s); };

    // All scratch before any work: the terms and their upstream values, the group's pyramid (every
    // scale but the first), its gradients (scales 1, 3, ... in one buffer, 2, 4, ... in the other)
    // and the SSIM gradient's tile scratch for its largest call.
    stored_terms terms;
    terms.planes = planes;
    terms.ssim.resize(static_cast<std::size_t>(scales * planes));
    terms.cs.resize(terms.ssim.size());
    std::vector<float> up_ssim(terms.ssim.size()), up_cs(terms.ssim.size());
    std::vector<std::int64_t> offset(static_cast<std::size_t>(scales) + 1, 0);
    for (int s = 1; s < scales; ++s) offset[static_cast<std::size_t>(s) + 1] = offset[static_cast<std::size_t>(s)] + group * level_samples(s);
    std::vector<float> pyramid_x(static_cast<std::size_t>(offset.back())), pyramid_y(pyramid_x.size());
    const auto grad_floats = [&](int s) { return static_cast<std::size_t>(s < scales ? group * level_samples(s) : 0); };
    std::vector<float> level_gx[2], level_gy[2];
    for (int s = 1; s <= 2; ++s) {
        if (grad_x != nullptr) level_gx[s % 2].resize(grad_floats(s));
        if (grad_y != nullptr) level_gy[s % 2].resize(grad_floats(s));
    }
    const ssim_grad_scratch_need first = ssim_grad_scratch(n, height, width, window_size);
    const ssim_grad_scratch_need coarse =
        scales > 1 ? ssim_grad_scratch(static_cast<int>(group), height >> 1, width >> 1, window_size) : first;
    scratch_blocks tile_scratch(std::max(first.blocks, coarse.blocks), std::max(first.floats, coarse.floats));

    if (const iq_status st = ms_ssim_terms(x, y, IQ_DTYPE_F32, planes, height, width, window, window_size, shift, c1,
                                           c2, scales, terms)) {
        return st;
    }
    upstream(terms, weights, scales, grad, up_ssim.data(), up_cs.data());

    // From here on nothing can fail but a task of the pool (an internal fault). Scale 0 of the whole
    // batch straight into the outputs.
    const auto ssim_grad = [&](const float* a, const float* b, int s, std::int64_t first_plane, int count, float* gx,
                               float* gy) {
        const auto at = static_cast<std::size_t>(s * planes + first_plane);
        const ssim_upstream_args up{ssim_upstream::planes, nullptr, nullptr, up_ssim.data() + at, up_cs.data() + at};
        return ssim_grad_engine(a, b, up, window, window_size, count, 1, height >> s, width >> s, shift, c1, c2, gx, gy,
                                &tile_scratch);
    };
    if (const iq_status st = ssim_grad(x, y, 0, 0, n, grad_x, grad_y)) return st;

    for (std::int64_t p0 = 0; p0 < planes && scales > 1; p0 += group) {
        const int g = static_cast<int>(std::min(group, planes - p0));
        float* px = pyramid_x.data();
        float* py = pyramid_y.data();
        bool ok = average_blocks(x + p0 * plane_samples, y + p0 * plane_samples, g, height, width, px + offset[1],
                                 py + offset[1]);
        for (int s = 2; s < scales && ok; ++s) {
            const auto from = static_cast<std::size_t>(s - 1), to = static_cast<std::size_t>(s);
            ok = average_blocks(px + offset[from], py + offset[from], g, height >> (s - 1), width >> (s - 1),
                                px + offset[to], py + offset[to]);
        }
        if (!ok) return IQ_ERR_INTERNAL;
        for (int s = scales - 1; s >= 1; --s) {
            const auto at = static_cast<std::size_t>(s);
            float* gx = grad_x != nullptr ? level_gx[s % 2].data() : nullptr;
            float* gy = grad_y != nullptr ? level_gy[s % 2].data() : nullptr;
            if (const iq_status st = ssim_grad(px + offset[at], py + offset[at], s, p0, g, gx, gy)) return st;
            if (s + 1 < scales &&
                !add_quarters(gx, gy, g, height >> s, width >> s, level_gx[(s + 1) % 2].data(),
                              level_gy[(s + 1) % 2].data())) {
                return IQ_ERR_INTERNAL;
            }
        }
        if (!add_quarters(grad_x != nullptr ? grad_x + p0 * plane_samples : nullptr,
                          grad_y != nullptr ? grad_y + p0 * plane_samples : nullptr, g, height, width,
                          level_gx[1].data(), level_gy[1].data())) {
            return IQ_ERR_INTERNAL;
        }
    }
    return IQ_OK;
}

}  // namespace iq
