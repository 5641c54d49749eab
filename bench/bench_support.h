// Helpers shared by the benchmarks: pre-touched buffers, throughput counters, the machine ceiling.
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

// Float32 multiply-adds per second one thread can issue with vectors of `bits` bits: fused
// multiply-adds on twelve independent chains (512 or 256 bits, where the processor has them),
// else 128-bit multiplies and adds. Measured once, on first call, in this thread's CPU time
// (defined in bench_main.cpp).
double fma_ceiling_per_thread(int bits);

// The ceiling of the build this benchmark runs: its own vector width.
inline double fma_ceiling_per_thread() { return fma_ceiling_per_thread(IQ_BENCH_VECTOR_BITS); }

// The pool size asked for in IQ_BENCH_THREADS, or 0 for the library's default (all logical
// processors). Reads only the environment, so it is safe during static initialisation.
int requested_threads();

// With a pool of one thread, benchmarks that opt in are timed by the process's CPU time, the
// measure least disturbed by other work on a shared machine; with a pool, idle workers spin, so
// wall time is the honest one. bench_seconds() reads the clock in use.
bool single_thread_timing();
double bench_seconds();

}  // namespace iq_bench
