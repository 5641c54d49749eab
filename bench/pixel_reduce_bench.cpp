// Pixel reduction throughput beside a plain streaming read of the same buffers, and the cost of
// handing an empty job to the pool.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "bench_support.h"
#include "iq.h"
#include "pixel_reduce.h"
#include "thread_pool.h"

namespace {

constexpr std::size_t BIG_BYTES = std::size_t{64} << 20;  // 64 MiB per input

template <class T>
const std::vector<T>& big_input(int which) {
    static std::vector<T> a = iq_bench::touched_buffer<T>(BIG_BYTES / sizeof(T), 1);
    static std::vector<T> b = iq_bench::touched_buffer<T>(BIG_BYTES / sizeof(T), 2);
    return which == 0 ? a : b;
}

// One image pair of a.size() elements, the op given by the benchmark's argument.
template <class T, int DTYPE>
void time_reduction(benchmark::State& state, const std::vector<T>& a, const std::vector<T>& b) {
    const int op = static_cast<int>(state.range(0));
    double out = 0;
    for (auto _ : state) {
        iq_cpu_pixel_reduce(a.data(), b.data(), DTYPE, 1, static_cast<std::int64_t>(a.size()), op, 0.01, IQ_NO_DB, 0, &out);
        benchmark::DoNotOptimize(out);
    }
    iq_bench::set_rates(state, static_cast<double>(a.size()), 2.0 * static_cast<double>(a.size() * sizeof(T)));
}

template <class T, int DTYPE>
void BM_PixelReduceLarge(benchmark::State& state) {
    time_reduction<T, DTYPE>(state, big_input<T>(0), big_input<T>(1));
}
BENCHMARK_TEMPLATE(BM_PixelReduceLarge, std::uint8_t, IQ_DTYPE_U8)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PixelReduceLarge, float, IQ_DTYPE_F32)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same reductions on 128 KiB per input, which stay in the core's cache between calls: what
// the loops do when memory is not the limit.
constexpr std::size_t CACHED_BYTES = std::size_t{128} << 10;

template <class T, int DTYPE>
void BM_PixelReduceCached(benchmark::State& state) {
    static const std::vector<T> a = iq_bench::touched_buffer<T>(CACHED_BYTES / sizeof(T), 1);
    static const std::vector<T> b = iq_bench::touched_buffer<T>(CACHED_BYTES / sizeof(T), 2);
    time_reduction<T, DTYPE>(state, a, b);
}
BENCHMARK_TEMPLATE(BM_PixelReduceCached, std::uint8_t, IQ_DTYPE_U8)->DenseRange(0, 3)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PixelReduceCached, float, IQ_DTYPE_F32)->DenseRange(0, 3)->UseRealTime();

// The machine's streaming read of the same two buffers on the same threads, split into the same
// number of pieces on the pool: 16-byte loads into eight independent vector accumulators, as little
// work per byte as a read can do. Argument 1 also asks for each line 2 KiB ahead, as the
// reductions do: with 4 KiB pages the processor's own prefetch restarts at every page, and the
// hint lifts the read rate itself, so both rates are the ceiling to compare with.
void BM_StreamingRead(benchmark::State& state) {
    const auto& a = big_input<std::uint8_t>(0);
    const auto& b = big_input<std::uint8_t>(1);
    const bool prefetch = state.range(0) != 0;
    const std::int64_t vectors = static_cast<std::int64_t>(BIG_BYTES / 16);
    const int threads = iq_cpu_num_threads();
    const std::int64_t per_task = (vectors + threads - 1) / threads;
    std::vector<std::uint64_t> slots(static_cast<std::size_t>(threads));
    for (auto _ : state) {
        iq::parallel_for(threads, [&](std::int64_t t) {
            const std::int64_t begin = t * per_task, end = std::min(vectors, begin + per_task);
            const __m128i* pa = reinterpret_cast<const __m128i*>(a.data());
            const __m128i* pb = reinterpret_cast<const __m128i*>(b.data());
            __m128i acc[8];
            for (__m128i& v : acc) v = _mm_setzero_si128();
            for (std::int64_t i = begin; i + 4 <= end; i += 4) {
                if (prefetch) {
                    iq::prefetch_ahead(pa + i, iq::PREFETCH_AHEAD);
                    iq::prefetch_ahead(pb + i, iq::PREFETCH_AHEAD);
                }
                for (int k = 0; k < 4; ++k) {
                    acc[k] = _mm_add_epi64(acc[k], _mm_loadu_si128(pa + i + k));
                    acc[4 + k] = _mm_add_epi64(acc[4 + k], _mm_loadu_si128(pb + i + k));
                }
            }
            __m128i sum = _mm_setzero_si128();
            for (const __m128i& v : acc) sum = _mm_add_epi64(sum, v);
            alignas(16) std::uint64_t lanes[2];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sum);
            slots[static_cast<std::size_t>(t)] = lanes[0] + lanes[1];
        });
        benchmark::DoNotOptimize(slots.data());
    }
    iq_bench::set_rates(state, 0, 2.0 * BIG_BYTES);
}
BENCHMARK(BM_StreamingRead)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A batch of 256 small images (64 x 64), one task per image.
template <class T, int DTYPE>
void BM_PixelReduceSmallBatch(benchmark::State& state) {
    constexpr std::int64_t batch = 256, elements = 64 * 64;
    static auto a = iq_bench::touched_buffer<T>(batch * elements, 3);
    static auto b = iq_bench::touched_buffer<T>(batch * elements, 4);
    std::vector<double> out(batch);
    for (auto _ : state) {
        iq_cpu_pixel_reduce(a.data(), b.data(), DTYPE, batch, elements, IQ_PIXEL_SQUARED, 0, 48.13, 1, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    iq_bench::set_rates(state, static_cast<double>(batch * elements), 2.0 * batch * elements * sizeof(T));
}
BENCHMARK_TEMPLATE(BM_PixelReduceSmallBatch, std::uint8_t, IQ_DTYPE_U8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PixelReduceSmallBatch, float, IQ_DTYPE_F32)->UseRealTime();

// Round trip of an empty two-task job through the pool.
void BM_EmptyParallelFor(benchmark::State& state) {
    for (auto _ : state) {
        iq::parallel_for(2, [](std::int64_t i) { benchmark::DoNotOptimize(i); });
    }
}
BENCHMARK(BM_EmptyParallelFor)->UseRealTime();

}  // namespace
