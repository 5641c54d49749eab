// Scaling by a power of two changes no sample's bits but its exponent, so SSIM of the scaled
// planes with the scaled constants is the SSIM asked for.
#include "peak_scaling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "iq.h"

namespace iqm {

namespace {

plane_data scaled_copy(const plane_data& p, int e, float* lo, float* hi) {
    plane_data out;
    out.dtype = IQ_DTYPE_F32;
    out.planes = p.planes;
    out.height = p.height;
    out.width = p.width;
    const std::size_t n = p.plane_size() * static_cast<std::size_t>(p.planes);
    out.f32.resize(n);
    const void* src = p.data();
    for (std::size_t i = 0; i < n; ++i) {
        const float v = p.dtype == IQ_DTYPE_U8 ? static_cast<float>(static_cast<const std::uint8_t*>(src)[i])
                                               : static_cast<const float*>(src)[i];
        const float s = std::ldexp(v, -e);
        out.f32[i] = s;
        *lo = std::min(*lo, s);
        *hi = std::max(*hi, s);
    }
    return out;
}

}  // namespace

bool peak_exponent(double L, const plane_data& x, const plane_data& y, int* e) {
    if (!(L < LOWEST_UNSCALED_PEAK || L > HIGHEST_UNSCALED_PEAK) || !std::isfinite(L)) return false;
    // Below the range the larger of the peak and the largest sample sets the scale: samples far
    // above a tiny peak would otherwise be scaled up past float32.
    double top = L;
    if (L < LOWEST_UNSCALED_PEAK) {
        for (const plane_data* p : {&x, &y}) {
            const std::size_t n = p->plane_size() * static_cast<std::size_t>(p->planes);
            for (std::size_t i = 0; i < n; ++i) {
                const double v = p->dtype == IQ_DTYPE_U8 ? static_cast<const std::uint8_t*>(p->data())[i]
                                                         : std::fabs(static_cast<const float*>(p->data())[i]);
                top = std::max(top, v);
            }
        }
    }
    std::frexp(top, e);  // 2^(e-1) <= top < 2^e
    return true;
}

plane_data scaled_planes(const plane_data& p, int e) {
    float lo = INFINITY, hi = -INFINITY;
    return scaled_copy(p, e, &lo, &hi);
}

ssim_inputs::ssim_inputs(const plane_data& x, const plane_data& y, const ssim_params& direct, double L)
    : x_(x), y_(y), p_(direct) {
    int e = 0;
    if (!peak_exponent(L, x, y, &e)) return;
    float lo = INFINITY, hi = -INFINITY;
    xs_ = scaled_copy(x, e, &lo, &hi);
    ys_ = scaled_copy(y, e, &lo, &hi);
    scaled_ = true;
    const double mid = static_cast<double>(lo) + static_cast<double>(hi);
    p_.shift = std::isfinite(mid) ? mid / 2 : std::ldexp(L, -e) / 2;
    p_.c1 = std::ldexp(direct.c1, -2 * e);
    p_.c2 = std::ldexp(direct.c2, -2 * e);
}

}  // namespace iqm
