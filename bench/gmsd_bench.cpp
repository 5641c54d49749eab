// GMSD throughput on a 1920 x 1080 frame pair, 8-bit and float, with and without the 2 x 2
// downsampling: Mpix/s counts frame (input) pixels, so that rows with and without downsampling
// compare per frame; Mpos/s counts output positions. Beside them, the ceiling that the row-major
// double sums set for one thread. IQ_BENCH_THREADS=1 gives the single-thread rows.
#include <cstdint>
#include <random>
#include <vector>

#include "bench_support.h"
#include "iq.h"

namespace {

constexpr int FRAME_HEIGHT = 1080;
constexpr int FRAME_WIDTH = 1920;
constexpr double FRAME_PIXELS = static_cast<double>(FRAME_HEIGHT) * FRAME_WIDTH;
constexpr double GMSD_C = 170.0;  // 0.0026 * 255^2, for 0..255 data

// A frame with structure (ramps and a slow product term) and a noisy copy of it, written in full
// before any timing starts.
template <class T>
struct frame_pair {
    std::vector<T> x, y;
    frame_pair() : x(static_cast<std::size_t>(FRAME_PIXELS)), y(x.size()) {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> noise(-12, 12);
        for (int r = 0; r < FRAME_HEIGHT; ++r) {
            for (int q = 0; q < FRAME_WIDTH; ++q) {
                const int v = (r * 3 + q * 5 + (r * q) / 64) % 220 + 16;
                const std::size_t i = static_cast<std::size_t>(r) * FRAME_WIDTH + q;
                x[i] = static_cast<T>(v);
                y[i] = static_cast<T>(v + noise(rng));
            }
        }
    }
};

template <class T, int DTYPE>
void BM_Gmsd1080p(benchmark::State& state) {
    static const frame_pair<T> f;
    const int downsample = static_cast<int>(state.range(0));
    double mean = 0.0, deviation = 0.0;
    const auto call = [&] {
        return iq_cpu_gmsd(f.x.data(), f.y.data(), DTYPE, 1, 1, FRAME_HEIGHT, FRAME_WIDTH, GMSD_C, 0.0,
                           downsample, &mean, &deviation);
    };
    if (call() != IQ_OK) {  // also warms the pool and the caches
        state.SkipWithError("iq_cpu_gmsd failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(call());
        benchmark::DoNotOptimize(mean);
        benchmark::DoNotOptimize(deviation);
    }
    iq_bench::set_rates(state, FRAME_PIXELS, 2.0 * FRAME_PIXELS * sizeof(T));
    const double grid_height = downsample != 0 ? FRAME_HEIGHT / 2 : FRAME_HEIGHT;
    const double grid_width = downsample != 0 ? FRAME_WIDTH / 2 : FRAME_WIDTH;
    state.counters["Mpos/s"] = benchmark::Counter((grid_height - 2) * (grid_width - 2) * 1e-6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = iq_cpu_num_threads();
}

// One thread is timed by the process's CPU time (least disturbed on a shared machine), a pool by
// wall time.
void timing(benchmark::internal::Benchmark* b) {
    b->ArgName("downsample")->Arg(0)->Arg(1);
    if (iq_bench::single_thread_timing()) {
        b->MeasureProcessCPUTime();
    } else {
        b->UseRealTime();
    }
}
BENCHMARK_TEMPLATE(BM_Gmsd1080p, std::uint8_t, IQ_DTYPE_U8)->Apply(timing);
BENCHMARK_TEMPLATE(BM_Gmsd1080p, float, IQ_DTYPE_F32)->Apply(timing);

// Ceiling of one thread without downsampling: the row-major double sums alone (one dependent
// addition per output position for S and one for Q) over a frame's output positions, with the
// GMS values already in memory. A tile cannot run faster than its chain of sums.
void BM_GmsdSumChainCeiling(benchmark::State& state) {
    static const std::vector<float> values = [] {
        std::vector<float> v(static_cast<std::size_t>(FRAME_HEIGHT - 2) * (FRAME_WIDTH - 2));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.5f + static_cast<float>(i % 97) / 200.0f;
        return v;
    }();
    for (auto _ : state) {
        double s = 0.0, q = 0.0;
        for (const float v : values) {
            const double g = static_cast<double>(v);
            s += g;
            q += g * g;
        }
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(q);
    }
    iq_bench::set_rates(state, FRAME_PIXELS, 0);
}
BENCHMARK(BM_GmsdSumChainCeiling)->MeasureProcessCPUTime();

}  // namespace
