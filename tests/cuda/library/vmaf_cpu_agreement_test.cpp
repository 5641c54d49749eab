// iq_cuda_vmaf_features (simulated library) against iq_cpu_vmaf_features: the same bits for every
// feature of every frame, over synthetic clips of several sizes (the smallest accepted, odd ones)
// and bit depths, both gain limits and every batch boundary rule, over the stored libvmaf clips;
// and the checks in their order with nothing written on a rejection.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using namespace iq_test;

struct libraries {
    loaded_library cpu{IQ_CPU_LIBRARY}, gpu{IQ_CUDA_SIM_LIBRARY};
    decltype(iq_cpu_vmaf_features)* cpu_features = cpu.symbol<decltype(iq_cpu_vmaf_features)>("iq_cpu_vmaf_features");
    decltype(iq_cuda_vmaf_features)* gpu_features =
        gpu.symbol<decltype(iq_cuda_vmaf_features)>("iq_cuda_vmaf_features");
    decltype(iq_cuda_vmaf_workspace)* gpu_workspace =
        gpu.symbol<decltype(iq_cuda_vmaf_workspace)>("iq_cuda_vmaf_workspace");
};

// frames + 2 luma frames (the first and last serve as prev_ref and next_ref) of a moving scene:
// smooth shading, texture, a flat patch (VIF's linear branch) and edges; the distorted frames
// blur some parts, sharpen others (enhancement gain) and add noise.
struct clip {
    int width, height, bit_depth, frames;
    std::vector<std::uint16_t> ref, dis;  // samples; 8-bit clips are narrowed when passed
};

clip make_clip(std::mt19937_64& rng, int width, int height, int bit_depth, int frames) {
    clip c{width, height, bit_depth, frames, {}, {}};
    const double peak = std::ldexp(1.0, bit_depth) - 1;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int f = 0; f < frames + 2; ++f) {
        std::vector<double> r(n), d(n);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const double u = (x + 1.5 * f) / width, v = (y + 0.5 * f) / height;
                double s = 0.45 + 0.25 * std::sin(6.0 * u + 2.0 * v) + 0.15 * std::cos(23.0 * u * v + f);
                s += ((x / 4 + y / 3 + f) % 2 ? 0.06 : -0.06) * (u > 0.5);
                if (u < 0.3 && v < 0.35) s = 0.3;  // flat patch
                r[static_cast<std::size_t>(y) * width + x] = std::clamp(s, 0.0, 1.0);
            }
        }
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const auto at = [&](int yy, int xx) {
                    yy = std::clamp(yy, 0, height - 1);
                    xx = std::clamp(xx, 0, width - 1);
                    return r[static_cast<std::size_t>(yy) * width + xx];
                };
                const double centre = at(y, x);
                const double blur = (at(y - 1, x) + at(y + 1, x) + at(y, x - 1) + at(y, x + 1) + 4 * centre) / 8;
                double s = x < width / 2 ? blur : centre + 0.8 * (centre - blur);
                s += 0.01 * noise(rng);
                d[static_cast<std::size_t>(y) * width + x] = std::clamp(s, 0.0, 1.0);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            c.ref.push_back(static_cast<std::uint16_t>(std::lround(r[i] * peak)));
            c.dis.push_back(static_cast<std::uint16_t>(std::lround(d[i] * peak)));
        }
    }
    return c;
}

// The clip's frames as the libraries take them: bytes at 8 bits, 16-bit words above.
std::vector<unsigned char> packed(const std::vector<std::uint16_t>& v, int bit_depth) {
    if (bit_depth > 8) {
        std::vector<unsigned char> out(v.size() * 2);
        std::memcpy(out.data(), v.data(), out.size());
        return out;
    }
    return std::vector<unsigned char>(v.begin(), v.end());
}

// Features of frames [first, first + count) of a clip held as packed bytes, with prev_ref and
// next_ref the frames around them when asked for.
struct call {
    const unsigned char *ref, *dis, *prev, *next;
};

call frames_of(const std::vector<unsigned char>& ref, const std::vector<unsigned char>& dis, std::size_t frame_bytes,
               int first, bool prev, bool next, int count) {
    return {ref.data() + frame_bytes * first, dis.data() + frame_bytes * first,
            prev ? ref.data() + frame_bytes * (first - 1) : nullptr,
            next ? ref.data() + frame_bytes * (first + count) : nullptr};
}

void expect_same_features(const libraries& lib, const call& c, int bit_depth, int frames, int height, int width,
                          double gain, const std::string& what) {
    std::vector<double> want(static_cast<std::size_t>(frames) * IQ_VMAF_FEATURE_COUNT, -1.0);
    std::vector<double> got(want.size(), -2.0);
    ASSERT_EQ(IQ_OK, lib.cpu_features(c.ref, c.dis, bit_depth, frames, height, width, c.prev, c.next, gain, gain,
                                      want.data()))
        << what;
    std::int64_t words = 0;
    ASSERT_EQ(IQ_OK, lib.gpu_workspace(frames, height, width, &words)) << what;
    std::vector<std::int64_t> workspace(static_cast<std::size_t>(words), -1);
    ASSERT_EQ(IQ_OK, lib.gpu_features(c.ref, c.dis, bit_depth, frames, height, width, c.prev, c.next, gain, gain,
                                      workspace.data(), words, got.data(), -1, nullptr))
        << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(0, std::memcmp(&want[i], &got[i], sizeof(double)))
            << what << ": frame " << i / IQ_VMAF_FEATURE_COUNT << " feature " << i % IQ_VMAF_FEATURE_COUNT << ": cpu "
            << want[i] << ", gpu " << got[i];
    }
}

TEST(VmafGpuAgainstCpu, FeaturesAreTheCpuBitsForEverySizeDepthAndBoundary) {
    libraries lib;
    std::mt19937_64 rng(test_seed());
    struct shape {
        int width, height;
    };
    // 258 columns: where libvmaf's vector wavelet has been seen to part from its scalar one.
    const shape shapes[] = {{33, 33}, {35, 47}, {64, 40}, {121, 67}, {77, 54}, {258, 34}};
    for (std::size_t k = 0; k < std::size(shapes); ++k) {
        const shape s = shapes[k];
        // The depth-dependent steps do not depend on the size: 8 and 16 bits everywhere, 10 and 12
        // on alternate sizes.
        for (const int depth : {8, k % 2 ? 10 : 12, 16}) {
            const int frames = 2;
            const clip c = make_clip(rng, s.width, s.height, depth, frames);
            const std::vector<unsigned char> ref = packed(c.ref, depth), dis = packed(c.dis, depth);
            const std::size_t frame_bytes = static_cast<std::size_t>(s.width) * s.height * (depth > 8 ? 2 : 1);
            for (const double gain : {100.0, 1.0}) {
                std::ostringstream what;
                what << s.width << "x" << s.height << " " << depth << "-bit, gain " << gain;
                // Frames 1..2 with both neighbours, alone, and one frame after the clip's first.
                expect_same_features(lib, frames_of(ref, dis, frame_bytes, 1, true, true, frames), depth, frames,
                                     s.height, s.width, gain, what.str() + ", both neighbours");
                if (gain != 100.0) continue;  // the boundary rules once
                expect_same_features(lib, frames_of(ref, dis, frame_bytes, 1, false, false, frames), depth, frames,
                                     s.height, s.width, gain, what.str() + ", no neighbours");
                expect_same_features(lib, frames_of(ref, dis, frame_bytes, 1, true, false, 1), depth, 1, s.height,
                                     s.width, gain, what.str() + ", one frame after another");
            }
        }
    }
}

// A frame wide and tall enough that every loop over blocks' work strides more than once: band rows
// whose regions hold over 256 positions (a block a row), over 256 tiles a quantity to sum.
TEST(VmafGpuAgainstCpu, WideFramesGiveTheCpuBits) {
    libraries lib;
    std::mt19937_64 rng(test_seed());
    const int width = 700, height = 131, depth = 10;
    const clip c = make_clip(rng, width, height, depth, 1);
    const std::vector<unsigned char> ref = packed(c.ref, depth), dis = packed(c.dis, depth);
    const std::size_t frame_bytes = static_cast<std::size_t>(width) * height * 2;
    expect_same_features(lib, frames_of(ref, dis, frame_bytes, 1, true, true, 1), depth, 1, height, width, 100.0,
                         "700x131 10-bit");
}

// Full-range noise against a flat or saturated reference: the widest moments, wavelet sums and
// differences each depth allows (the 32-bit sums that wrap alike, the 64-bit products).
TEST(VmafGpuAgainstCpu, FullRangeNoiseGivesTheCpuBits) {
    libraries lib;
    std::mt19937_64 rng(test_seed());
    const int width = 45, height = 37, frames = 2;
    for (const int depth : {8, 12, 16}) {
        const int peak = (1 << depth) - 1;
        clip c{width, height, depth, frames, {}, {}};
        std::uniform_int_distribution<int> any(0, peak);
        for (int f = 0; f < frames + 2; ++f) {
            for (int i = 0; i < width * height; ++i) {
                c.ref.push_back(static_cast<std::uint16_t>(f % 2 ? peak : (i % 7 ? any(rng) : 0)));
                c.dis.push_back(static_cast<std::uint16_t>(any(rng)));
            }
        }
        const std::vector<unsigned char> ref = packed(c.ref, depth), dis = packed(c.dis, depth);
        const std::size_t frame_bytes = static_cast<std::size_t>(width) * height * (depth > 8 ? 2 : 1);
        for (const double gain : {100.0, 1.0, 37.5}) {
            std::ostringstream what;
            what << "noise, " << depth << "-bit, gain " << gain;
            expect_same_features(lib, frames_of(ref, dis, frame_bytes, 1, true, true, frames), depth, frames, height,
                                 width, gain, what.str());
        }
    }
}

// The stored clips whose libvmaf numbers the CPU builds are tested against.
TEST(VmafGpuAgainstCpu, StoredClipsGiveTheCpuBits) {
    libraries lib;
    for (const char* name : {"testsrc_121x67_444_x264", "mandelbrot_64x40_422p10_x264", "testsrc2_36x34_420_noise",
                             "testsrc_33x33_444_x264", "mandelbrot_48x36_420p12_noise"}) {
        const std::string base = std::string(IQ_TEST_DATA_DIR) + "/vmaf/" + name;
        std::ifstream txt(base + ".txt");
        std::string line;
        int width = 0, height = 0, depth = 0, frames = 0;
        while (std::getline(txt, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream(line) >> width >> height >> depth >> frames;
            break;
        }
        ASSERT_GT(frames, 0) << base;
        const auto read = [](const std::string& path) {
            std::ifstream in(path, std::ios::binary);
            return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        const std::vector<unsigned char> ref = read(base + ".ref"), dis = read(base + ".dis");
        const std::size_t frame_bytes = static_cast<std::size_t>(width) * height * (depth > 8 ? 2 : 1);
        ASSERT_EQ(frame_bytes * frames, ref.size()) << base;
        for (const double gain : {100.0, 1.0}) {
            expect_same_features(lib, frames_of(ref, dis, frame_bytes, 0, false, false, frames), depth, frames, height,
                                 width, gain, name);
        }
    }
}

TEST(VmafGpuAgainstCpu, ChecksInTheirOrderWriteNothing) {
    libraries lib;
    const int width = 40, height = 36, frames = 2;
    std::vector<unsigned char> ref(static_cast<std::size_t>(width) * height * frames * 2, 100);
    std::int64_t words = 0;
    ASSERT_EQ(IQ_OK, lib.gpu_workspace(frames, height, width, &words));
    std::vector<std::int64_t> workspace(static_cast<std::size_t>(words));
    struct check {
        const char* what;
        iq_status want;
        const void* ref;
        std::int64_t* workspace;
        int depth, frames, height, width;
        double adm_gain, vif_gain;
        std::int64_t words;
    } checks[] = {
        {"ref null", IQ_ERR_ARGUMENT, nullptr, workspace.data(), 8, frames, height, width, 100, 100, words},
        {"workspace null", IQ_ERR_ARGUMENT, ref.data(), nullptr, 8, frames, height, width, 100, 100, words},
        {"no frames", IQ_ERR_SHAPE, ref.data(), workspace.data(), 8, 0, height, width, 100, 100, words},
        {"32 rows", IQ_ERR_SHAPE, ref.data(), workspace.data(), 8, frames, 32, width, 100, 100, words},
        {"32769 columns", IQ_ERR_SHAPE, ref.data(), workspace.data(), 8, frames, height, 32769, 100, 100, words},
        {"adm gain 0.5", IQ_ERR_ARGUMENT, ref.data(), workspace.data(), 8, frames, height, width, 0.5, 100, words},
        {"vif gain NaN", IQ_ERR_ARGUMENT, ref.data(), workspace.data(), 8, frames, height, width, 100, std::nan(""),
         words},
        {"17 bits", IQ_ERR_DTYPE, ref.data(), workspace.data(), 17, frames, height, width, 100, 100, words},
        {"7 bits", IQ_ERR_DTYPE, ref.data(), workspace.data(), 7, frames, height, width, 100, 100, words},
        {"workspace one short", IQ_ERR_ARGUMENT, ref.data(), workspace.data(), 8, frames, height, width, 100, 100,
         words - 1},
    };
    for (const check& c : checks) {
        std::vector<double> out(static_cast<std::size_t>(frames) * IQ_VMAF_FEATURE_COUNT, -7.0);
        EXPECT_EQ(c.want, lib.gpu_features(c.ref, ref.data(), c.depth, c.frames, c.height, c.width, nullptr, nullptr,
                                           c.adm_gain, c.vif_gain, c.workspace, c.words, out.data(), -1, nullptr))
            << c.what;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -7.0; })) << c.what;
    }
    std::vector<double> out(IQ_VMAF_FEATURE_COUNT * frames);
    EXPECT_EQ(IQ_ERR_ARGUMENT, lib.gpu_features(ref.data(), ref.data(), 8, frames, height, width, nullptr, nullptr, 100,
                                                100, workspace.data(), words, nullptr, -1, nullptr));
    EXPECT_EQ(-static_cast<int>(101), lib.gpu_features(ref.data(), ref.data(), 8, frames, height, width, nullptr,
                                                       nullptr, 100, 100, workspace.data(), words, out.data(), 5,
                                                       nullptr))
        << "device 5 of two";
    EXPECT_EQ(IQ_ERR_ARGUMENT, lib.gpu_workspace(frames, height, width, nullptr));
    EXPECT_EQ(IQ_ERR_SHAPE, lib.gpu_workspace(frames, 32, width, &words));
    EXPECT_EQ(IQ_ERR_SHAPE, lib.gpu_workspace(0, height, width, &words));
}

}  // namespace
