// The SSIMULACRA2 benchmark pair: a structured R'G'B' frame and a noisy, slightly shifted copy,
// planar, written in full before any timing starts; the reference tool's harness builds the
// same pair.
#pragma once

#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

namespace iq_bench {

template <class T>
struct ssimulacra2_pair {
    std::vector<T> x, y;
    ssimulacra2_pair(int height, int width) : x(static_cast<std::size_t>(3) * height * width), y(x.size()) {
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> noise(-6, 6);
        const std::size_t plane = static_cast<std::size_t>(height) * width;
        for (int c = 0; c < 3; ++c) {
            for (int r = 0; r < height; ++r) {
                for (int q = 0; q < width; ++q) {
                    const int v = (r * 3 + q * (5 + c) + (r * q) / 64 + c * 50) % 220 + 16;
                    int d = v + noise(rng) + 2;
                    d = d < 0 ? 0 : d > 255 ? 255 : d;
                    const std::size_t i = c * plane + static_cast<std::size_t>(r) * width + q;
                    x[i] = sample(v);
                    y[i] = sample(d);
                }
            }
        }
    }
    // 8-bit as is; float as the 8-bit value times the float nearest 1/255 (the same image).
    static T sample(int v) {
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            return static_cast<T>(v);
        } else {
            return static_cast<T>(static_cast<float>(v) * 0x1.010102p-8f);
        }
    }
};

}  // namespace iq_bench
