// Plain double-precision SSIMULACRA2 for the tests: every stage written straight from the
// metric's description (sRGB decoding, XYB, the recursive Gaussian, the SSIM and edge maps, the
// norms, the weighted sum and the final mapping), one image pair at a time, no vectors, no tiles.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace iq_test {
namespace ssimu2 {

constexpr int SCALES = 6;
constexpr int TERMS = 108;
constexpr double C2 = 0.0009f;  // the SSIM constant, a float in the library

// sRGB-encoded value to linear light; the curve is odd, as the reference applies it to |v|.
inline double srgb_to_linear(double v) {
    const double a = std::fabs(v);
    const double lin = a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
    return v < 0 ? -lin : lin;
}

// Linear RGB to the metric's XYB: opsin absorbance (matrix and bias), cube root, bias removed,
// then shifted and scaled to a roughly 0..1 range with B taken relative to Y.
inline std::array<double, 3> linear_to_xyb(double r, double g, double b) {
    // The constants are the float values the library computes with.
    const double bias = 0.0037930732552754493f;
    const float m20 = 0.24342268924547819f, m21 = 0.20476744424496821f;
    const double m[9] = {0.30f, 1.0f - 0.078f - 0.30f, 0.078f, 0.23f, 1.0f - 0.078f - 0.23f, 0.078f,
                         m20, m21, 1.0f - m20 - m21};
    double mixed[3];
    for (int i = 0; i < 3; ++i) {
        const double v = m[3 * i] * r + m[3 * i + 1] * g + m[3 * i + 2] * b + bias;
        mixed[i] = std::cbrt(std::max(v, 0.0)) - std::cbrt(bias);
    }
    const double x = 0.5 * (mixed[0] - mixed[1]);
    const double y = 0.5 * (mixed[0] + mixed[1]);
    return {x * 14.0f + 0.42f, y + 0.01f, (mixed[2] - y) + 0.55f};
}

// Coefficients of the recursive Gaussian (sigma 1.5): three second-order sections (k = 1, 3, 5)
// of Charalampidis' truncated-cosine approximation, radius N.
struct blur_coefficients {
    int radius;
    double n2[3], d1[3];
};

inline blur_coefficients make_blur(double sigma) {
    const double pi = 3.141592653589793238;
    const double radius = std::round(3.2795 * sigma + 0.2546);
    double omega[3], p[3], r[3], rho[3];
    for (int i = 0; i < 3; ++i) {
        omega[i] = (2 * i + 1) * pi / (2.0 * radius);
        const double sign = i == 1 ? -1.0 : 1.0;
        p[i] = sign / std::tan(0.5 * omega[i]);
        r[i] = sign * p[i] * p[i] / std::sin(omega[i]);
        rho[i] = std::exp(-0.5 * sigma * sigma * omega[i] * omega[i]) / radius;
    }
    const double d13 = p[0] * r[1] - r[0] * p[1];
    const double d35 = p[1] * r[2] - r[1] * p[2];
    const double d51 = p[2] * r[0] - r[2] * p[0];
    const double z15 = d35 / d13, z35 = d51 / d13;
    // Solve A beta = gamma by Cramer's rule.
    const double a[3][3] = {{p[0], p[1], p[2]}, {r[0], r[1], r[2]}, {z15, z35, 1.0}};
    const double gamma[3] = {1.0, radius * radius - sigma * sigma, z15 * rho[0] + z35 * rho[1] + rho[2]};
    auto det3 = [](const double q[3][3]) {
        return q[0][0] * (q[1][1] * q[2][2] - q[1][2] * q[2][1]) - q[0][1] * (q[1][0] * q[2][2] - q[1][2] * q[2][0]) +
               q[0][2] * (q[1][0] * q[2][1] - q[1][1] * q[2][0]);
    };
    const double det = det3(a);
    blur_coefficients c{};
    c.radius = static_cast<int>(radius);
    for (int k = 0; k < 3; ++k) {
        double q[3][3];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) q[i][j] = j == k ? gamma[i] : a[i][j];
        }
        const double beta = det3(q) / det;
        c.n2[k] = -beta * std::cos(omega[k] * (radius + 1.0));
        c.d1[k] = -2.0 * std::cos(omega[k]);
    }
    return c;
}

// One line of the recursive blur, zero outside [0, n): y_k[i] = n2_k (x[i-N-1] + x[i+N-1])
// - d1_k y_k[i-1] - y_k[i-2], started at i = 1 - N from rest; out[i] = sum over k of y_k[i].
inline void blur_line(const blur_coefficients& c, const double* in, std::ptrdiff_t stride, int n, double* out,
                      std::ptrdiff_t out_stride) {
    const int N = c.radius;
    double prev[3] = {0, 0, 0}, prev2[3] = {0, 0, 0};
    for (int i = 1 - N; i < n; ++i) {
        const int left = i - N - 1, right = i + N - 1;
        const double sum = (left >= 0 ? in[left * stride] : 0.0) + (right < n ? in[right * stride] : 0.0);
        double total = 0;
        for (int k = 0; k < 3; ++k) {
            const double y = c.n2[k] * sum - c.d1[k] * prev[k] - prev2[k];
            prev2[k] = prev[k];
            prev[k] = y;
            total += y;
        }
        if (i >= 0) out[i * out_stride] = total;
    }
}

struct plane {
    int w = 0, h = 0;
    std::vector<double> v;
    plane() = default;
    plane(int w_, int h_) : w(w_), h(h_), v(static_cast<std::size_t>(w_) * h_, 0.0) {}
    double& at(int x, int y) { return v[static_cast<std::size_t>(y) * w + x]; }
    double at(int x, int y) const { return v[static_cast<std::size_t>(y) * w + x]; }
};

inline plane blur(const blur_coefficients& c, const plane& in) {
    plane tmp(in.w, in.h), out(in.w, in.h);
    for (int y = 0; y < in.h; ++y) blur_line(c, &in.v[static_cast<std::size_t>(y) * in.w], 1, in.w, &tmp.v[static_cast<std::size_t>(y) * in.w], 1);
    for (int x = 0; x < in.w; ++x) blur_line(c, &tmp.v[x], in.w, in.h, &out.v[x], in.w);
    return out;
}

// 2x2 box average; an odd last row or column averages itself in (the edge sample repeats).
inline plane downsample(const plane& in) {
    plane out((in.w + 1) / 2, (in.h + 1) / 2);
    for (int y = 0; y < out.h; ++y) {
        for (int x = 0; x < out.w; ++x) {
            double s = 0;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) s += in.at(std::min(2 * x + dx, in.w - 1), std::min(2 * y + dy, in.h - 1));
            }
            out.at(x, y) = s * 0.25;
        }
    }
    return out;
}

// The 108 weights, in the order of terms(): channel, then scale, then norm, then map.
inline const double* weights() {
    static const double w[TERMS] = {
        0.0, 0.0007376606707406586, 0.0, 0.0, 0.0007793481682867309, 0.0, 0.0, 0.0004371155730107379, 0.0,
        1.1041726426657346, 0.00066284834129271, 0.00015231632783718752, 0.0, 0.0016406437456599754, 0.0,
        1.8422455520539298, 11.441172603757666, 0.0, 0.0007989109436015163, 0.000176816438078653, 0.0,
        1.8787594979546387, 10.94906990605142, 0.0, 0.0007289346991508072, 0.9677937080626833, 0.0,
        0.00014003424285435884, 0.9981766977854967, 0.00031949755934435053, 0.0004550992113792063, 0.0, 0.0,
        0.0013648766163243398, 0.0, 0.0, 0.0, 0.0, 0.0, 7.466890328078848, 0.0, 17.445833984131262,
        0.0006235601634041466, 0.0, 0.0, 6.683678146179332, 0.00037724407979611296, 1.027889937768264,
        225.20515300849274, 0.0, 0.0, 19.213238186143016, 0.0011401524586618361, 0.001237755635509985,
        176.39317598450694, 0.0, 0.0, 24.43300999870476, 0.28520802612117757, 0.0004485436923833408, 0.0, 0.0,
        0.0, 34.77906344483772, 44.835625328877896, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
        0.0008680556573291698, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0005313191874358747, 0.0, 0.00016533814161379112,
        0.0, 0.0, 0.0, 0.0, 0.0, 0.0004179171803251336, 0.0017290828234722833, 0.0, 0.0020827005846636437,
        0.0, 0.0, 8.826982764996862, 23.19243343998926, 0.0, 95.1080498811086, 0.9863978034400682,
        0.9834382792465353, 0.0012286405048278493, 171.2667255897307, 0.9807858872435379, 0.0, 0.0, 0.0,
        0.0005130064588990679, 0.0, 0.00010854057858411537};
    return w;
}

// Norms of one scale: [channel][norm][map], map 0 SSIM, 1 ringing (artifacts), 2 blurring
// (detail lost); norm 0 the mean, 1 the 4-norm.
struct scale_norms {
    double v[3][2][3];
};

struct result {
    std::vector<scale_norms> scales;  // as many as the image is large enough for (1 to 6)
    double score = 0;
    // The 108 norms in the layout of the library's output: [channel][scale][norm][map], zero for
    // scales the image is too small for.
    std::array<double, TERMS> terms() const {
        std::array<double, TERMS> t{};
        for (int c = 0; c < 3; ++c) {
            for (std::size_t s = 0; s < scales.size(); ++s) {
                for (int n = 0; n < 2; ++n) {
                    for (int m = 0; m < 3; ++m) t[((c * SCALES + s) * 2 + n) * 3 + m] = scales[s].v[c][n][m];
                }
            }
        }
        return t;
    }
};

// Weighted sum of the norms and the final mapping. The weights are taken in the order the norms
// come (channel, scale, norm, map) over the scales that exist, so an image with fewer than six
// scales uses the leading weights, as the reference tool does.
inline double score_from(const std::vector<scale_norms>& scales) {
    double s = 0;
    std::size_t i = 0;
    for (int c = 0; c < 3; ++c) {
        for (const scale_norms& sc : scales) {
            for (int n = 0; n < 2; ++n) {
                for (int m = 0; m < 3; ++m) s += weights()[i++] * std::fabs(sc.v[c][n][m]);
            }
        }
    }
    s *= 0.9562382616834844;
    s = 2.326765642916932 * s - 0.020884521182843837 * s * s + 6.248496625763138e-05 * s * s * s;
    return s > 0 ? 100.0 - 10.0 * std::pow(s, 0.6276336467831387) : 100.0;
}

// One image pair given as sRGB-encoded planar R'G'B' in 0..1 (w x h, plane after plane).
inline result compute(const std::vector<double>& a, const std::vector<double>& b, int w, int h) {
    const blur_coefficients bc = make_blur(1.5);
    std::array<plane, 3> lin[2];
    for (int i = 0; i < 2; ++i) {
        const std::vector<double>& src = i == 0 ? a : b;
        for (int c = 0; c < 3; ++c) {
            lin[i][c] = plane(w, h);
            for (std::size_t k = 0; k < lin[i][c].v.size(); ++k) {
                lin[i][c].v[k] = srgb_to_linear(src[static_cast<std::size_t>(c) * w * h + k]);
            }
        }
    }
    result res;
    for (int scale = 0; scale < SCALES; ++scale) {
        // A scale exists when the one before it (the image itself for the first) is at least
        // 8 x 8, so the last scale may be smaller.
        if (lin[0][0].w < 8 || lin[0][0].h < 8) break;
        if (scale > 0) {
            for (auto& img : lin) {
                for (auto& p : img) p = downsample(p);
            }
        }
        const int sw = lin[0][0].w, sh = lin[0][0].h;
        std::array<plane, 3> xyb[2];
        for (int i = 0; i < 2; ++i) {
            for (auto& p : xyb[i]) p = plane(sw, sh);
            for (std::size_t k = 0; k < xyb[i][0].v.size(); ++k) {
                const auto v = linear_to_xyb(lin[i][0].v[k], lin[i][1].v[k], lin[i][2].v[k]);
                for (int c = 0; c < 3; ++c) xyb[i][c].v[k] = v[c];
            }
        }
        scale_norms norms{};
        const double count = static_cast<double>(sw) * sh;
        for (int c = 0; c < 3; ++c) {
            const plane& p1 = xyb[0][c];
            const plane& p2 = xyb[1][c];
            plane s11(sw, sh), s22(sw, sh), s12(sw, sh);
            for (std::size_t k = 0; k < p1.v.size(); ++k) {
                s11.v[k] = p1.v[k] * p1.v[k];
                s22.v[k] = p2.v[k] * p2.v[k];
                s12.v[k] = p1.v[k] * p2.v[k];
            }
            const plane m1 = blur(bc, p1), m2 = blur(bc, p2);
            s11 = blur(bc, s11);
            s22 = blur(bc, s22);
            s12 = blur(bc, s12);
            double sums[3][2] = {};
            for (std::size_t k = 0; k < p1.v.size(); ++k) {
                const double mu1 = m1.v[k], mu2 = m2.v[k];
                const double num_m = 1.0 - (mu1 - mu2) * (mu1 - mu2);
                const double num_s = 2 * (s12.v[k] - mu1 * mu2) + C2;
                const double den_s = (s11.v[k] - mu1 * mu1) + (s22.v[k] - mu2 * mu2) + C2;
                const double d = std::max(1.0 - num_m * num_s / den_s, 0.0);
                const double e = (1.0 + std::fabs(p2.v[k] - mu2)) / (1.0 + std::fabs(p1.v[k] - mu1)) - 1.0;
                const double vals[3] = {d, std::max(e, 0.0), std::max(-e, 0.0)};
                for (int m = 0; m < 3; ++m) {
                    sums[m][0] += vals[m];
                    sums[m][1] += vals[m] * vals[m] * vals[m] * vals[m];
                }
            }
            for (int m = 0; m < 3; ++m) {
                norms.v[c][0][m] = sums[m][0] / count;
                norms.v[c][1][m] = std::sqrt(std::sqrt(sums[m][1] / count));
            }
        }
        res.scales.push_back(norms);
    }
    res.score = score_from(res.scales);
    return res;
}

}  // namespace ssimu2
}  // namespace iq_test
