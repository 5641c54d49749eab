// The five-scale pyramid: SSIM/CS from the library at each scale, the product formed here.
#include "ms_ssim.h"

#include <algorithm>
#include <cmath>

#include "iq.h"
#include "metric_catalog.h"

namespace iqm {

namespace {

template <class T>
void average_blocks(const T* src, int height, int width, int planes, float* dst) {
    const int h2 = height / 2, w2 = width / 2;
    for (int p = 0; p < planes; ++p) {
        const T* s = src + static_cast<std::size_t>(p) * height * width;
        float* d = dst + static_cast<std::size_t>(p) * h2 * w2;
        for (int r = 0; r < h2; ++r) {
            const T* a = s + static_cast<std::size_t>(2 * r) * width;
            const T* b = a + width;
            for (int c = 0; c < w2; ++c) {
                const double sum = (static_cast<double>(a[2 * c]) + static_cast<double>(a[2 * c + 1])) +
                                   (static_cast<double>(b[2 * c]) + static_cast<double>(b[2 * c + 1]));
                d[static_cast<std::size_t>(r) * w2 + c] = static_cast<float>(sum * 0.25);
            }
        }
    }
}

}  // namespace

plane_data downsample_2x2(const plane_data& p) {
    plane_data out;
    out.dtype = IQ_DTYPE_F32;
    out.planes = p.planes;
    out.height = p.height / 2;
    out.width = p.width / 2;
    out.f32.resize(out.plane_size() * static_cast<std::size_t>(out.planes));
    if (p.dtype == IQ_DTYPE_U8)
        average_blocks(static_cast<const std::uint8_t*>(p.data()), p.height, p.width, p.planes, out.f32.data());
    else
        average_blocks(p.f32.data(), p.height, p.width, p.planes, out.f32.data());
    return out;
}

const std::vector<double>& ms_ssim_weights() { return option_entry(option_id::weights).default_values; }

int ms_ssim_min_side(int window_size) { return window_size << (static_cast<int>(ms_ssim_weights().size()) - 1); }

std::vector<double> ms_ssim(metric_backend& lib, const plane_data& x, const plane_data& y,
                            const ssim_params& p) {
    const std::size_t planes = static_cast<std::size_t>(x.planes);
    std::vector<double> result(planes, 1.0), ssim(planes), cs(planes);
    plane_data xs, ys;  // the current scale once past the first (which is x and y themselves)
    const std::vector<double>& weights = ms_ssim_weights();
    const std::size_t scales = weights.size();
    for (std::size_t scale = 0; scale < scales; ++scale) {
        const plane_data& a = scale == 0 ? x : xs;
        const plane_data& b = scale == 0 ? y : ys;
        lib.ssim_cs(a, b, p, ssim.data(), cs.data());
        const bool last = scale == scales - 1;
        for (std::size_t i = 0; i < planes; ++i) {
            const double term = std::max(last ? ssim[i] : cs[i], 0.0);
            result[i] *= std::pow(term, weights[scale]);
        }
        if (!last) {
            plane_data next_x = downsample_2x2(a), next_y = downsample_2x2(b);
            xs = std::move(next_x);
            ys = std::move(next_y);
        }
    }
    return result;
}

}  // namespace iqm
