// SSIMULACRA2 on a 1920 x 1080 pair, 8-bit and float (16-bit data arrives as float), the metric
// alone: Mpix/s counts frame pixels; ceiling_Gfma/s is what one thread of the build can issue
// (time x ceiling / pixels: the multiply-adds a pixel cost). IQ_BENCH_THREADS=1 gives the
// single-thread rows. The gradient (iq_cpu_ssimulacra2_backward, both images) beside it.
// The reference tool beside it: bench/peers/ssimulacra2_reference_bench.cpp on the same pair.
#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "iq.h"
#include "ssimulacra2_bench_pair.h"

namespace {

template <class T, int DTYPE>
void BM_Ssimulacra21080p(benchmark::State& state) {
    static const iq_bench::ssimulacra2_pair<T> f(1080, 1920);
    double score = 0.0;
    const auto call = [&] { return iq_cpu_ssimulacra2(f.x.data(), f.y.data(), DTYPE, 1, 1080, 1920, &score, nullptr); };
    if (call() != IQ_OK) {  // also warms the pool and the caches
        state.SkipWithError("iq_cpu_ssimulacra2 failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(call());
        benchmark::DoNotOptimize(score);
    }
    iq_bench::set_rates(state, 1920.0 * 1080.0, 2.0 * 3 * 1920.0 * 1080.0 * sizeof(T));
    state.counters["threads"] = iq_cpu_num_threads();
    state.counters["score"] = score;
    state.counters["ceiling_Gfma/s"] = iq_bench::fma_ceiling_per_thread() * 1e-9;
}

// The gradient of both images (one upstream factor), written into buffers touched before timing.
template <class T, int DTYPE>
void BM_Ssimulacra2Backward1080p(benchmark::State& state) {
    static const iq_bench::ssimulacra2_pair<T> f(1080, 1920);
    std::vector<float> gx(f.x.size(), 0.0f), gy(f.y.size(), 0.0f);
    const double upstream = 1.0;
    const auto call = [&] {
        return iq_cpu_ssimulacra2_backward(f.x.data(), f.y.data(), DTYPE, 1, 1080, 1920, &upstream, gx.data(),
                                           gy.data());
    };
    if (call() != IQ_OK) {
        state.SkipWithError("iq_cpu_ssimulacra2_backward failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(call());
        benchmark::DoNotOptimize(gx.data());
    }
    iq_bench::set_rates(state, 1920.0 * 1080.0, 2.0 * 3 * 1920.0 * 1080.0 * (sizeof(T) + sizeof(float)));
    state.counters["threads"] = iq_cpu_num_threads();
}

void timing(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond);
    if (iq_bench::single_thread_timing()) {
        b->MeasureProcessCPUTime();
    } else {
        b->UseRealTime();
    }
}
BENCHMARK_TEMPLATE(BM_Ssimulacra21080p, std::uint8_t, IQ_DTYPE_U8)->Apply(timing);
BENCHMARK_TEMPLATE(BM_Ssimulacra21080p, float, IQ_DTYPE_F32)->Apply(timing);
BENCHMARK_TEMPLATE(BM_Ssimulacra2Backward1080p, std::uint8_t, IQ_DTYPE_U8)->Apply(timing);
BENCHMARK_TEMPLATE(BM_Ssimulacra2Backward1080p, float, IQ_DTYPE_F32)->Apply(timing);

}  // namespace
