// VMAF features of 1920 x 1080 8-bit frames, one frame per call with its neighbouring reference
// frames, as a host streaming a clip calls it: frames/s and Mpix/s. A moving pattern and a noisy,
// blockily quantised copy of it stand in for a clip and its encode; every buffer is written before
// timing starts. IQ_BENCH_THREADS=1 gives the single-thread row. bench/vmaf_peer.py times libvmaf
// beside it on the same frames.
#include <cstdint>
#include <random>
#include <vector>

#include "bench_support.h"
#include "iq.h"

namespace {

constexpr int FRAME_HEIGHT = 1080;
constexpr int FRAME_WIDTH = 1920;
constexpr int FRAMES = 6;
constexpr std::size_t FRAME_PIXELS = static_cast<std::size_t>(FRAME_HEIGHT) * FRAME_WIDTH;

struct clip {
    std::vector<std::uint8_t> ref, dis;
    clip() : ref(FRAME_PIXELS * FRAMES), dis(ref.size()) {
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> noise(-6, 6);
        for (int f = 0; f < FRAMES; ++f) {
            for (int r = 0; r < FRAME_HEIGHT; ++r) {
                for (int q = 0; q < FRAME_WIDTH; ++q) {
                    const int x = q + 3 * f;
                    const int v = (r * 3 + x * 5 + (r * x) / 64) % 220 + 16;
                    const std::size_t i = FRAME_PIXELS * f + static_cast<std::size_t>(r) * FRAME_WIDTH + q;
                    ref[i] = static_cast<std::uint8_t>(v);
                    const int blocky = (v / 6) * 6 + 3 + noise(rng);
                    dis[i] = static_cast<std::uint8_t>(blocky < 0 ? 0 : blocky > 255 ? 255 : blocky);
                }
            }
        }
    }
};

void BM_VmafFeatures1080p(benchmark::State& state) {
    static const clip c;
    std::vector<double> features(IQ_VMAF_FEATURE_COUNT);
    int f = 0;
    const auto call = [&] {
        const std::uint8_t* r = c.ref.data() + FRAME_PIXELS * f;
        const std::uint8_t* d = c.dis.data() + FRAME_PIXELS * f;
        const std::uint8_t* prev = f > 0 ? r - FRAME_PIXELS : nullptr;
        const std::uint8_t* next = f + 1 < FRAMES ? r + FRAME_PIXELS : nullptr;
        const iq_status s = iq_cpu_vmaf_features(r, d, 8, 1, FRAME_HEIGHT, FRAME_WIDTH, prev, next, 100.0,
                                                 100.0, features.data());
        f = (f + 1) % FRAMES;
        return s;
    };
    for (int i = 0; i < FRAMES; ++i) {  // warms the pool, the caches and the allocator
        if (call() != IQ_OK) {
            state.SkipWithError("iq_cpu_vmaf_features failed");
            return;
        }
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(call());
        benchmark::DoNotOptimize(features.data());
    }
    iq_bench::set_rates(state, static_cast<double>(FRAME_PIXELS), 3.0 * static_cast<double>(FRAME_PIXELS));
    state.counters["frames/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = iq_cpu_num_threads();
}

void timing(benchmark::internal::Benchmark* b) {
    if (iq_bench::single_thread_timing()) {
        b->MeasureProcessCPUTime();
    } else {
        b->UseRealTime();
    }
}
BENCHMARK(BM_VmafFeatures1080p)->Apply(timing);

}  // namespace
