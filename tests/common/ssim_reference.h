// Plain double-precision SSIM for the SSIM tests of both backends: per-position SSIM and CS
// straight from the definition (direct 2-D window sums), plane means, and central finite
// differences of a weighted sum of SSIM and CS with respect to every pixel of x or y.
#pragma once

#include <cstddef>
#include <vector>

namespace iq_test {

// The window and constants as the library uses them: each rounded to float, then computed with
// in double.
struct ssim_params {
    std::vector<double> w;
    double shift = 0.0, c1 = 0.0, c2 = 0.0;

    ssim_params(const std::vector<float>& window, double shift_, double c1_, double c2_)
        : w(window.begin(), window.end()),
          shift(static_cast<float>(shift_)),
          c1(static_cast<float>(c1_)),
          c2(static_cast<float>(c2_)) {}
    int size() const { return static_cast<int>(w.size()); }
};

// Window moments of the shifted samples at one position.
struct ssim_moments_ref {
    double mx = 0, my = 0, xx = 0, yy = 0, xy = 0;
};

struct ssim_value_ref {
    double ssim, cs;
};

inline ssim_value_ref ssim_from_moments(const ssim_moments_ref& m, const ssim_params& q) {
    const double vx = m.xx - m.mx * m.mx, vy = m.yy - m.my * m.my, cov = m.xy - m.mx * m.my;
    const double mux = m.mx + q.shift, muy = m.my + q.shift;
    const double l = (2 * mux * muy + q.c1) / (mux * mux + muy * muy + q.c1);
    const double cs = (2 * cov + q.c2) / (vx + vy + q.c2);
    return {l * cs, cs};
}

// Moments of the window whose top-left sample is (r, c) of one plane of width `width`.
inline ssim_moments_ref moments_at(const double* x, const double* y, int width, int r, int c,
                                   const ssim_params& q) {
    ssim_moments_ref m;
    const int k = q.size();
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < k; ++j) {
            const double wt = q.w[i] * q.w[j];
            const double a = x[(r + i) * width + c + j] - q.shift;
            const double b = y[(r + i) * width + c + j] - q.shift;
            m.mx += wt * a;
            m.my += wt * b;
            m.xx += wt * a * a;
            m.yy += wt * b * b;
            m.xy += wt * a * b;
        }
    }
    return m;
}

struct ssim_shape_ref {
    int planes, height, width, win;
    int out_height() const { return height - win + 1; }
    int out_width() const { return width - win + 1; }
    std::size_t plane_size() const { return static_cast<std::size_t>(height) * width; }
    std::size_t out_plane_size() const { return static_cast<std::size_t>(out_height()) * out_width(); }
    std::size_t positions() const { return out_plane_size() * planes; }
};

// Per-position SSIM and CS (compact over the valid region, plane after plane) and per-plane means.
struct ssim_result_ref {
    std::vector<double> ssim_map, cs_map, plane_ssim, plane_cs;
};

inline ssim_result_ref reference_ssim(const std::vector<double>& x, const std::vector<double>& y,
                                      const ssim_shape_ref& s, const ssim_params& q) {
    ssim_result_ref out;
    out.ssim_map.resize(s.positions());
    out.cs_map.resize(s.positions());
    out.plane_ssim.assign(s.planes, 0.0);
    out.plane_cs.assign(s.planes, 0.0);
    for (int p = 0; p < s.planes; ++p) {
        const double* xp = x.data() + p * s.plane_size();
        const double* yp = y.data() + p * s.plane_size();
        for (int r = 0; r < s.out_height(); ++r) {
            for (int c = 0; c < s.out_width(); ++c) {
                const ssim_value_ref v = ssim_from_moments(moments_at(xp, yp, s.width, r, c, q), q);
                const std::size_t idx = p * s.out_plane_size() + static_cast<std::size_t>(r) * s.out_width() + c;
                out.ssim_map[idx] = v.ssim;
                out.cs_map[idx] = v.cs;
                out.plane_ssim[p] += v.ssim;
                out.plane_cs[p] += v.cs;
            }
        }
        out.plane_ssim[p] /= static_cast<double>(s.out_plane_size());
        out.plane_cs[p] /= static_cast<double>(s.out_plane_size());
    }
    return out;
}

// Central finite differences of L = sum over positions q of gs[q] * SSIM(q) + gc[q] * CS(q)
// with respect to every pixel of x (wrt_y false) or y. Moving one pixel by +-step changes the
// moments of the positions whose window holds it by exactly known amounts, so each difference
// re-evaluates only those positions from updated moments.
inline std::vector<double> finite_difference_gradient(const std::vector<double>& x,
                                                      const std::vector<double>& y,
                                                      const ssim_shape_ref& s, const ssim_params& q,
                                                      const std::vector<double>& gs,
                                                      const std::vector<double>& gc, bool wrt_y,
                                                      double step) {
    const int k = s.win, oh = s.out_height(), ow = s.out_width();
    std::vector<ssim_moments_ref> moments(s.positions());
    for (int p = 0; p < s.planes; ++p) {
        for (int r = 0; r < oh; ++r) {
            for (int c = 0; c < ow; ++c) {
                moments[p * s.out_plane_size() + static_cast<std::size_t>(r) * ow + c] =
                    moments_at(x.data() + p * s.plane_size(), y.data() + p * s.plane_size(), s.width, r, c, q);
            }
        }
    }
    std::vector<double> grad(x.size(), 0.0);
    for (int p = 0; p < s.planes; ++p) {
        for (int py = 0; py < s.height; ++py) {
            for (int px = 0; px < s.width; ++px) {
                const std::size_t pix = p * s.plane_size() + static_cast<std::size_t>(py) * s.width + px;
                const double a = x[pix] - q.shift, b = y[pix] - q.shift;
                double diff = 0.0;  // L(+step) - L(-step), summed over the affected positions
                for (int i = 0; i < k; ++i) {
                    const int r = py - i;
                    if (r < 0 || r >= oh) continue;
                    for (int j = 0; j < k; ++j) {
                        const int c = px - j;
                        if (c < 0 || c >= ow) continue;
                        const std::size_t qi = p * s.out_plane_size() + static_cast<std::size_t>(r) * ow + c;
                        const double wt = q.w[i] * q.w[j];
                        for (const double d : {step, -step}) {
                            ssim_moments_ref m = moments[qi];
                            if (wrt_y) {
                                m.my += wt * d;
                                m.yy += wt * ((b + d) * (b + d) - b * b);
                                m.xy += wt * a * d;
                            } else {
                                m.mx += wt * d;
                                m.xx += wt * ((a + d) * (a + d) - a * a);
                                m.xy += wt * d * b;
                            }
                            const ssim_value_ref v = ssim_from_moments(m, q);
                            const double l = gs[qi] * v.ssim + gc[qi] * v.cs;
                            diff += d > 0 ? l : -l;
                        }
                    }
                }
                grad[pix] = diff / (2 * step);
            }
        }
    }
    return grad;
}

}  // namespace iq_test
