// Helpers shared by the benchmarks: pre-touched buffers and throughput counters.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace iq_bench {

// A buffer whose pages are all touched (and filled) before any timing starts.
template <class T>
std::vector<T> touched_buffer(std::size_t n, std::uint64_t seed, double lo = 0.0, double hi = 255.0) {
    std::vector<T> v(n);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<T>(u(rng));
    return v;
}

// Megapixels (output positions or elements) per second, and bytes read per second.
inline void set_rates(benchmark::State& state, double pixels_per_iteration, double bytes_per_iteration) {
    state.counters["Mpix/s"] = benchmark::Counter(pixels_per_iteration * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    if (bytes_per_iteration > 0) {
        state.SetBytesProcessed(static_cast<std::int64_t>(bytes_per_iteration) * state.iterations());
    }
}

}  // namespace iq_bench
