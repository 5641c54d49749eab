// SSIM gradient throughput: 11-tap Gaussian on a 1080p float32 plane, beside the forward rows of
// ssim_bench.cpp in the same run. Pixels (gradient elements of one image) per second.
//   ssim_backward/1080p/f32/scalar_xy   iq_cpu_ssim_backward, batch-mean upstream, grad_x and grad_y
//   ssim_backward/1080p/f32/map_xy      the same with a per-position upstream map
//   ssim_backward/1080p/f32/scalar_x    grad_x only
//   ssim_backward/1080p/f32/cs_xy       iq_cpu_ssim_cs_backward, both gradients
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "iq.h"

namespace {

constexpr int WINDOW = 11;
constexpr int HEIGHT = 1080;
constexpr int WIDTH = 1920;

enum class mode { scalar_xy, map_xy, scalar_x, cs_xy };

// Multiply-adds per pixel: the five window statistics (two filter passes of WINDOW taps), about
// thirty for the derivatives, two filter passes of the adjoint per derivative map (four with both
// gradients, three with one), and three per gradient to combine.
double madds_per_pixel(mode m) {
    const int maps = m == mode::scalar_x ? 3 : 4;
    const int gradients = m == mode::scalar_x ? 1 : 2;
    return 5 * 2 * WINDOW + 30 + maps * 2 * WINDOW + 3 * gradients;
}

// The forward benchmark's picture: a smooth pattern with noise, and a noisier copy, in 0..1.
struct backward_inputs {
    std::vector<float> x, y, grad_map, grad_x, grad_y;
    backward_inputs() {
        const std::size_t n = static_cast<std::size_t>(HEIGHT) * WIDTH;
        x.resize(n);
        y.resize(n);
        std::mt19937 rng(1234);
        std::normal_distribution<float> noise(0.0f, 0.03f);
        for (std::size_t i = 0; i < n; ++i) {
            const auto col = static_cast<float>(i % WIDTH), row = static_cast<float>(i / WIDTH);
            const float a = 0.5f + 0.25f * std::sin(0.07f * col) * std::cos(0.05f * row) + noise(rng);
            x[i] = std::fmin(1.0f, std::fmax(0.0f, a));
            y[i] = std::fmin(1.0f, std::fmax(0.0f, a + noise(rng)));
        }
        grad_map.assign(static_cast<std::size_t>(HEIGHT - WINDOW + 1) * (WIDTH - WINDOW + 1), -1e-6f);
        grad_x.assign(n, 0.0f);  // touched before any timing
        grad_y.assign(n, 0.0f);
    }
};

std::vector<float> gaussian_window() {
    std::vector<float> w(WINDOW);
    double sum = 0;
    for (int i = 0; i < WINDOW; ++i) sum += std::exp(-(i - 5) * (i - 5) / (2 * 1.5 * 1.5));
    for (int i = 0; i < WINDOW; ++i) w[i] = static_cast<float>(std::exp(-(i - 5) * (i - 5) / (2 * 1.5 * 1.5)) / sum);
    return w;
}

void bm_ssim_backward(benchmark::State& state, mode m) {
    static backward_inputs in;
    const std::vector<float> window = gaussian_window();
    const double c1 = 0.01 * 0.01, c2 = 0.03 * 0.03;
    const float scalar = -1.0f, grad_ssim = -1.0f, grad_cs = 0.5f;
    auto call = [&] {
        switch (m) {
            case mode::scalar_xy:
                return iq_cpu_ssim_backward(in.x.data(), in.y.data(), nullptr, &scalar, window.data(), WINDOW, 1, 1,
                                            HEIGHT, WIDTH, 0.0, c1, c2, in.grad_x.data(), in.grad_y.data());
            case mode::map_xy:
                return iq_cpu_ssim_backward(in.x.data(), in.y.data(), in.grad_map.data(), nullptr, window.data(),
                                            WINDOW, 1, 1, HEIGHT, WIDTH, 0.0, c1, c2, in.grad_x.data(),
                                            in.grad_y.data());
            case mode::scalar_x:
                return iq_cpu_ssim_backward(in.x.data(), in.y.data(), nullptr, &scalar, window.data(), WINDOW, 1, 1,
                                            HEIGHT, WIDTH, 0.0, c1, c2, in.grad_x.data(), nullptr);
            default:
                return iq_cpu_ssim_cs_backward(in.x.data(), in.y.data(), &grad_ssim, &grad_cs, window.data(), WINDOW,
                                               1, 1, HEIGHT, WIDTH, 0.0, c1, c2, in.grad_x.data(), in.grad_y.data());
        }
    };
    if (call() != IQ_OK) {  // also warms the pool and the caches
        state.SkipWithError("call failed");
        return;
    }
    const double t0 = iq_bench::bench_seconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(call());
        benchmark::ClobberMemory();
    }
    const double seconds = iq_bench::bench_seconds() - t0;
    const double pixels = static_cast<double>(HEIGHT) * WIDTH;
    const int threads = iq_cpu_num_threads();
    iq_bench::set_rates(state, pixels, 2.0 * sizeof(float) * pixels);
    state.counters["threads"] = threads;
    // The forward rows' counters, so that every row of the run has the same columns.
    const double madds_per_second = pixels * madds_per_pixel(m) * static_cast<double>(state.iterations()) / seconds;
    state.counters["of_ceiling"] = madds_per_second / (iq_bench::fma_ceiling_per_thread() * threads);
}

void register_all() {
    const struct {
        const char* name;
        mode m;
    } variants[] = {{"scalar_xy", mode::scalar_xy}, {"map_xy", mode::map_xy}, {"scalar_x", mode::scalar_x},
                    {"cs_xy", mode::cs_xy}};
    for (const auto& v : variants) {
        const std::string name = std::string("ssim_backward/1080p/f32/") + v.name;
        auto* b = benchmark::RegisterBenchmark(name.c_str(), bm_ssim_backward, v.m)->Unit(benchmark::kMillisecond);
        if (iq_bench::single_thread_timing()) {
            b->MeasureProcessCPUTime();
        } else {
            b->UseRealTime();
        }
    }
}

const bool registered = (register_all(), true);

}  // namespace
