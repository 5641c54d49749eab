// The values iqm should print, obtained without iqm: the library called directly on planes the
// test builds itself, and MS-SSIM from a plain double-precision reference.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "image_files.h"
#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace iqm_test {

// Colour planes of a test image (alpha dropped) in the element type iqm hands to the library:
// 8-bit samples as IQ_DTYPE_U8, wider ones and luma as IQ_DTYPE_F32.
struct planes {
    int dtype = IQ_DTYPE_U8;
    int count = 0;
    int height = 0;
    int width = 0;
    std::vector<std::uint8_t> u8;
    std::vector<float> f32;
    std::vector<double> values;  // the same samples as doubles, plane after plane
    const void* data() const {
        return dtype == IQ_DTYPE_U8 ? static_cast<const void*>(u8.data()) : f32.data();
    }
};

inline planes colour_planes(const test_image& t, int maxval, bool luma) {
    const int colours = t.channels >= 3 ? 3 : 1;
    planes p;
    p.height = t.height;
    p.width = t.width;
    p.count = luma && colours == 3 ? 1 : colours;
    p.dtype = maxval > 255 || luma ? IQ_DTYPE_F32 : IQ_DTYPE_U8;
    for (int ch = 0; ch < p.count; ++ch) {
        for (int r = 0; r < t.height; ++r) {
            for (int c = 0; c < t.width; ++c) {
                double v = t.at(r, c, ch);
                if (p.count < colours) {
                    v = static_cast<float>(0.299 * t.at(r, c, 0) + 0.587 * t.at(r, c, 1) +
                                           0.114 * t.at(r, c, 2));
                }
                p.values.push_back(v);
                if (p.dtype == IQ_DTYPE_U8)
                    p.u8.push_back(static_cast<std::uint8_t>(v));
                else
                    p.f32.push_back(static_cast<float>(v));
            }
        }
    }
    return p;
}

// The CPU library's exports, from a private copy of the library file.
struct cpu_library {
    explicit cpu_library(const std::string& path, int threads) : lib(path) {
        lib.symbol<int(int)>("iq_cpu_set_num_threads")(threads);
        pixel_reduce = lib.symbol<iq_status(const void*, const void*, int, int64_t, int64_t, int, double,
                                            double, int, double*)>("iq_cpu_pixel_reduce");
        ssim = lib.symbol<iq_status(const void*, const void*, int, int, int, int, int, const float*, int,
                                    double, double, double, float*, double*)>("iq_cpu_ssim");
        gmsd = lib.symbol<iq_status(const void*, const void*, int, int, int, int, int, double, double, int,
                                    double*, double*)>("iq_cpu_gmsd");
    }
    iq_test::loaded_library lib;
    iq_status (*pixel_reduce)(const void*, const void*, int, int64_t, int64_t, int, double, double, int,
                              double*);
    iq_status (*ssim)(const void*, const void*, int, int, int, int, int, const float*, int, double, double,
                      double, float*, double*);
    iq_status (*gmsd)(const void*, const void*, int, int, int, int, int, double, double, int, double*,
                      double*);
};

struct direct_values {
    double psnr, mse, mae, ssim, gmsd;
};

// PSNR from the mean squared error of all planes together; SSIM (11-tap Gaussian, sigma 1.5,
// K1 0.01, K2 0.03, offset L/2) and GMSD (c = 170 (L/255)^2, 2x2 downsampling) per plane, then
// averaged over the planes.
inline direct_values library_values(const cpu_library& lib, const planes& x, const planes& y, double L) {
    direct_values v{};
    const int64_t n = static_cast<int64_t>(x.height) * x.width;
    EXPECT_EQ(IQ_OK, lib.pixel_reduce(x.data(), y.data(), x.dtype, x.count, n, IQ_PIXEL_SQUARED, 0,
                                      20 * std::log10(L), 0, &v.psnr));
    EXPECT_EQ(IQ_OK, lib.pixel_reduce(x.data(), y.data(), x.dtype, x.count, n, IQ_PIXEL_SQUARED, 0, IQ_NO_DB,
                                      0, &v.mse));
    EXPECT_EQ(IQ_OK, lib.pixel_reduce(x.data(), y.data(), x.dtype, x.count, n, IQ_PIXEL_ABSOLUTE, 0, IQ_NO_DB,
                                      0, &v.mae));
    const std::vector<float> window = iq_test::gaussian_window(11, 1.5);
    std::vector<double> per_plane(static_cast<std::size_t>(x.count));
    EXPECT_EQ(IQ_OK,
              lib.ssim(x.data(), y.data(), x.dtype, x.count, 1, x.height, x.width, window.data(), 11, L / 2,
                       (0.01 * L) * (0.01 * L), (0.03 * L) * (0.03 * L), nullptr, per_plane.data()));
    v.ssim = 0;
    for (double s : per_plane) v.ssim += s;
    v.ssim /= x.count;
    std::vector<double> gms(static_cast<std::size_t>(x.count));
    EXPECT_EQ(IQ_OK, lib.gmsd(x.data(), y.data(), x.dtype, x.count, 1, x.height, x.width,
                              170.0 * (L / 255) * (L / 255), 0.0, 1, gms.data(), per_plane.data()));
    v.gmsd = 0;
    for (double s : per_plane) v.gmsd += s;
    v.gmsd /= x.count;
    return v;
}

// Mean SSIM and CS of one plane in double precision: exact Gaussian weights, no offset.
inline void ssim_cs_reference(const std::vector<double>& x, const std::vector<double>& y, int h, int w,
                              double L, double* ssim, double* cs) {
    const int k = 11;
    std::vector<double> win(k);
    double sum = 0;
    for (int i = 0; i < k; ++i) sum += win[i] = std::exp(-(i - 5.0) * (i - 5.0) / (2 * 1.5 * 1.5));
    for (double& v : win) v /= sum;
    const double c1 = (0.01 * L) * (0.01 * L), c2 = (0.03 * L) * (0.03 * L);
    const int oh = h - k + 1, ow = w - k + 1;
    // Row pass of x, y, x^2, y^2, xy, then the column pass at each valid position.
    std::vector<double> rows(5 * static_cast<std::size_t>(h) * ow);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < ow; ++c) {
            double s[5] = {0, 0, 0, 0, 0};
            for (int j = 0; j < k; ++j) {
                const double a = x[r * w + c + j], b = y[r * w + c + j];
                s[0] += win[j] * a;
                s[1] += win[j] * b;
                s[2] += win[j] * a * a;
                s[3] += win[j] * b * b;
                s[4] += win[j] * a * b;
            }
            for (int q = 0; q < 5; ++q) rows[(q * static_cast<std::size_t>(h) + r) * ow + c] = s[q];
        }
    }
    double ssim_sum = 0, cs_sum = 0;
    for (int r = 0; r < oh; ++r) {
        for (int c = 0; c < ow; ++c) {
            double s[5] = {0, 0, 0, 0, 0};
            for (int i = 0; i < k; ++i) {
                for (int q = 0; q < 5; ++q)
                    s[q] += win[i] * rows[(q * static_cast<std::size_t>(h) + r + i) * ow + c];
            }
            const double vx = s[2] - s[0] * s[0], vy = s[3] - s[1] * s[1], cov = s[4] - s[0] * s[1];
            const double l = (2 * s[0] * s[1] + c1) / (s[0] * s[0] + s[1] * s[1] + c1);
            const double csv = (2 * cov + c2) / (vx + vy + c2);
            ssim_sum += l * csv;
            cs_sum += csv;
        }
    }
    *ssim = ssim_sum / (static_cast<double>(oh) * ow);
    *cs = cs_sum / (static_cast<double>(oh) * ow);
}

inline std::vector<double> halve(const std::vector<double>& p, int h, int w) {
    std::vector<double> out(static_cast<std::size_t>(h / 2) * (w / 2));
    for (int r = 0; r < h / 2; ++r) {
        for (int c = 0; c < w / 2; ++c) {
            out[r * (w / 2) + c] = (p[2 * r * w + 2 * c] + p[2 * r * w + 2 * c + 1] +
                                    p[(2 * r + 1) * w + 2 * c] + p[(2 * r + 1) * w + 2 * c + 1]) /
                                   4;
        }
    }
    return out;
}

// MS-SSIM of one plane: prod_{s<4} CS_s^w_s * SSIM_4^w_4 over five scales of 2x2 averaging.
inline double ms_ssim_reference(std::vector<double> x, std::vector<double> y, int h, int w, double L) {
    const double weights[5] = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};
    double result = 1;
    for (int s = 0; s < 5; ++s) {
        double ssim, cs;
        ssim_cs_reference(x, y, h, w, L, &ssim, &cs);
        result *= std::pow(s == 4 ? ssim : cs, weights[s]);
        x = halve(x, h, w);
        y = halve(y, h, w);
        h /= 2;
        w /= 2;
    }
    return result;
}

// GMSD of one plane in double precision: 2 x 2 averages, Prewitt gradients divided by 3, the
// population deviation of the similarity with c = 170 (L / 255)^2.
inline double gmsd_reference(const std::vector<double>& x, const std::vector<double>& y, int h, int w, double L) {
    const std::vector<double> a = halve(x, h, w), b = halve(y, h, w);
    const int gh = h / 2, gw = w / 2;
    const double c = 170.0 * (L / 255) * (L / 255);
    auto magnitude = [&](const std::vector<double>& g, int i, int j) {
        double hz = 0, vt = 0;
        for (int k = 0; k < 3; ++k) {
            hz += g[(i + k) * gw + j] - g[(i + k) * gw + j + 2];
            vt += g[i * gw + j + k] - g[(i + 2) * gw + j + k];
        }
        return std::sqrt((hz / 3) * (hz / 3) + (vt / 3) * (vt / 3));
    };
    std::vector<double> gms;
    for (int i = 0; i + 2 < gh; ++i) {
        for (int j = 0; j + 2 < gw; ++j) {
            const double mx = magnitude(a, i, j), my = magnitude(b, i, j);
            gms.push_back((2 * mx * my + c) / (mx * mx + my * my + c));
        }
    }
    double mean = 0, var = 0;
    for (double g : gms) mean += g;
    mean /= static_cast<double>(gms.size());
    for (double g : gms) var += (g - mean) * (g - mean);
    return std::sqrt(var / static_cast<double>(gms.size()));
}

}  // namespace iqm_test
