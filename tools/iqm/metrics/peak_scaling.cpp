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

ssim_inputs::ssim_inputs(const plane_data& x, const plane_data& y, const ssim_params& direct, double L)
    : x_(x), y_(y), p_(direct) {
    if (!(L < LOWEST_UNSCALED_PEAK || L > HIGHEST_UNSCALED_PEAK) || !std::isfinite(L)) return;
    // The scale is that of the peak or of the samples, whichever is larger: a tiny peak over
    // integer samples (all of iqm's) needs none, and scaling the samples up would overflow.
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
        if (top >= LOWEST_UNSCALED_PEAK || top == 0) return;
    }
    int e = 0;
    std::frexp(top, &e);  // 2^(e-1) <= top < 2^e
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
