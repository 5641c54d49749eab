// Test clips: a generated moving scene and a distorted copy, written as Y4M or raw planar video
// by the test itself, and the per-frame PSNR worked out independently of iqm.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace iqm_test {

enum class chroma { mono, c420, c411, c422, c444 };

struct test_clip {
    int width = 0;
    int height = 0;
    chroma layout = chroma::c420;
    int bits = 8;
    // [frame][plane] samples, row after row.
    std::vector<std::vector<std::vector<std::uint16_t>>> frames;

    int planes() const { return layout == chroma::mono ? 1 : 3; }
    int plane_width(int p) const {
        if (p == 0) return width;
        const int shift = layout == chroma::c411                             ? 2
                          : layout == chroma::c420 || layout == chroma::c422 ? 1
                                                                             : 0;
        return (width + (1 << shift) - 1) >> shift;
    }
    int plane_height(int p) const { return p == 0 || layout != chroma::c420 ? height : (height + 1) / 2; }
    double peak() const { return std::ldexp(1.0, bits) - 1; }
};

// A smooth scene with a square that moves between frames, different on each plane, using the
// whole sample range.
inline test_clip make_scene(int width, int height, chroma layout, int bits, int frames) {
    test_clip clip{width, height, layout, bits, {}};
    const double peak = clip.peak();
    for (int f = 0; f < frames; ++f) {
        std::vector<std::vector<std::uint16_t>> planes;
        for (int p = 0; p < clip.planes(); ++p) {
            const int w = clip.plane_width(p), h = clip.plane_height(p);
            std::vector<std::uint16_t> s(static_cast<std::size_t>(w) * h);
            const int sq = (f * 3 + p * 5) % (w > 4 ? w - 4 : 1);
            for (int r = 0; r < h; ++r) {
                for (int c = 0; c < w; ++c) {
                    double v = 0.5 + 0.35 * std::sin(0.21 * c + 0.4 * f + p) * std::cos(0.13 * r - 0.2 * p);
                    if (c >= sq && c < sq + 4 && r >= h / 4 && r < h / 2) v = 0.95;
                    s[static_cast<std::size_t>(r) * w + c] =
                        static_cast<std::uint16_t>(std::lround(v * peak));
                }
            }
            planes.push_back(std::move(s));
        }
        clip.frames.push_back(std::move(planes));
    }
    return clip;
}

// Gaussian noise whose strength grows with the frame (and differs by plane), clamped to the range.
inline test_clip noisy_clip(const test_clip& ref, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    test_clip out = ref;
    const double peak = ref.peak();
    for (std::size_t f = 0; f < out.frames.size(); ++f) {
        for (std::size_t p = 0; p < out.frames[f].size(); ++p) {
            std::normal_distribution<double> noise(
                0.0, peak * (0.01 + 0.004 * static_cast<double>(f) + 0.003 * static_cast<double>(p)));
            for (std::uint16_t& s : out.frames[f][p])
                s = static_cast<std::uint16_t>(std::lround(std::fmin(peak, std::fmax(0.0, s + noise(rng)))));
        }
    }
    return out;
}

// The samples of one frame as stored: one byte each up to 8 bits, else two, little-endian
// unless big_endian.
inline std::string frame_bytes(const test_clip& clip, std::size_t f, bool big_endian = false) {
    std::string out;
    for (const std::vector<std::uint16_t>& plane : clip.frames[f]) {
        for (std::uint16_t s : plane) {
            if (clip.bits <= 8) {
                out += static_cast<char>(s);
            } else if (big_endian) {
                out += static_cast<char>(s >> 8);
                out += static_cast<char>(s & 0xff);
            } else {
                out += static_cast<char>(s & 0xff);
                out += static_cast<char>(s >> 8);
            }
        }
    }
    return out;
}

// The Y4M colour-space tag of a clip: "420jpeg", "422", "mono", "420p10", "mono16"...
inline std::string y4m_colour(const test_clip& clip) {
    std::string base;
    switch (clip.layout) {
        case chroma::mono: base = "mono"; break;
        case chroma::c420: base = clip.bits > 8 ? "420p" : "420jpeg"; break;
        case chroma::c411: base = "411"; break;
        case chroma::c422: base = clip.bits > 8 ? "422p" : "422"; break;
        case chroma::c444: base = clip.bits > 8 ? "444p" : "444"; break;
    }
    return clip.bits > 8 ? base + std::to_string(clip.bits) : base;
}

// The whole Y4M stream; colour "" uses y4m_colour, "-" writes no colour tag.
inline std::string y4m_stream(const test_clip& clip, const std::string& colour = "") {
    std::string out =
        "YUV4MPEG2 W" + std::to_string(clip.width) + " H" + std::to_string(clip.height) + " F25:1 Ip A1:1";
    if (colour != "-") out += " C" + (colour.empty() ? y4m_colour(clip) : colour);
    out += "\n";
    for (std::size_t f = 0; f < clip.frames.size(); ++f) out += "FRAME\n" + frame_bytes(clip, f);
    return out;
}

inline std::string raw_stream(const test_clip& clip, bool big_endian = false) {
    std::string out;
    for (std::size_t f = 0; f < clip.frames.size(); ++f) out += frame_bytes(clip, f, big_endian);
    return out;
}

inline void write_text(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Per-frame PSNR of each plane and of the sample-weighted MSE, in double from the samples.
struct frame_psnr {
    std::vector<double> mse;   // per plane
    std::vector<double> psnr;  // per plane, then the weighted average when there are chroma planes
};

inline std::vector<frame_psnr> reference_psnr(const test_clip& a, const test_clip& b) {
    std::vector<frame_psnr> out;
    for (std::size_t f = 0; f < a.frames.size(); ++f) {
        frame_psnr r;
        double weighted = 0, samples = 0;
        for (std::size_t p = 0; p < a.frames[f].size(); ++p) {
            double sum = 0;
            const std::vector<std::uint16_t>& x = a.frames[f][p];
            const std::vector<std::uint16_t>& y = b.frames[f][p];
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double d = static_cast<double>(x[i]) - static_cast<double>(y[i]);
                sum += d * d;
            }
            r.mse.push_back(sum / static_cast<double>(x.size()));
            r.psnr.push_back(10 * std::log10(a.peak() * a.peak() / r.mse.back()));
            weighted += sum;
            samples += static_cast<double>(x.size());
        }
        if (a.frames[f].size() > 1)
            r.psnr.push_back(10 * std::log10(a.peak() * a.peak() / (weighted / samples)));
        out.push_back(r);
    }
    return out;
}

}  // namespace iqm_test
