// Benchmark entry: sizes the library's pool from IQ_BENCH_THREADS before anything uses it (the
// pool is sized once, at first use), records the machine's multiply-add ceiling, runs the rest.
#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "iq.h"

namespace iq_bench {
namespace {

// CPU time of this thread: the machine may be shared, and time spent descheduled is not ours.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Twelve independent chains cover the latency of two multiply-add ports. The empty asm keeps
// every accumulator in a register and opaque to the optimiser.
#define IQ_BENCH_CHAINS(OP)                                                                         \
    for (std::int64_t r = 0; r < rounds; ++r) {                                                     \
        a0 = OP(a0); a1 = OP(a1); a2 = OP(a2); a3 = OP(a3); a4 = OP(a4); a5 = OP(a5);               \
        a6 = OP(a6); a7 = OP(a7); a8 = OP(a8); a9 = OP(a9); a10 = OP(a10); a11 = OP(a11);           \
        __asm__ volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6), \
                         "+x"(a7), "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11));                       \
    }

// The target attribute permits AVX2 and FMA instructions in this function alone, so a caller must
// first check that the processor has both. The names a0 to a11, rounds, m and c are fixed by the
// macros, which refer to them directly.
__attribute__((target("avx2,fma"))) double measure_fma256(std::int64_t rounds) {
    __m256 a0 = _mm256_set1_ps(1.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0, a8 = a0,
           a9 = a0, a10 = a0, a11 = a0;
    // Multiplying by just under one and adding back about what was lost holds every lane close to
    // 1 for the whole run. The values neither overflow nor sink into subnormals, whose slower
    // arithmetic could distort the rate.
    const __m256 m = _mm256_set1_ps(0.9999999f), c = _mm256_set1_ps(1e-7f);
    const double t0 = thread_seconds();
#define IQ_BENCH_FMA(v) _mm256_fmadd_ps(v, m, c)
    IQ_BENCH_CHAINS(IQ_BENCH_FMA)
#undef IQ_BENCH_FMA
    const double seconds = thread_seconds() - t0;
    benchmark::DoNotOptimize(_mm256_add_ps(_mm256_add_ps(a0, a11), a5));
    // A fused multiply-add counts as one operation, not two. Each round does 12 chains of 8
    // floats, or 96, so 5,000,000 rounds make 480 million operations per trial.
    return static_cast<double>(rounds) * 12 * 8 / seconds;
}

// Needs AVX-512F on the running processor, checked by the caller. With 16 lanes, a round counts
// 192 multiply-adds.
__attribute__((target("avx512f"))) double measure_fma512(std::int64_t rounds) {
    __m512 a0 = _mm512_set1_ps(1.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0, a8 = a0,
           a9 = a0, a10 = a0, a11 = a0;
    const __m512 m = _mm512_set1_ps(0.9999999f), c = _mm512_set1_ps(1e-7f);
    const double t0 = thread_seconds();
#define IQ_BENCH_FMA(v) _mm512_fmadd_ps(v, m, c)
    IQ_BENCH_CHAINS(IQ_BENCH_FMA)
#undef IQ_BENCH_FMA
    const double seconds = thread_seconds() - t0;
    benchmark::DoNotOptimize(_mm512_add_ps(_mm512_add_ps(a0, a11), a5));
    return static_cast<double>(rounds) * 12 * 16 / seconds;
}

// Needs no target attribute, since SSE belongs to the x86-64 baseline. A separate multiply and add
// together count as one multiply-add, which keeps this rate in the same unit as the fused ones.
double measure_sse(std::int64_t rounds) {
    __m128 a0 = _mm_set1_ps(1.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0, a8 = a0,
           a9 = a0, a10 = a0, a11 = a0;
    const __m128 m = _mm_set1_ps(0.9999999f), c = _mm_set1_ps(1e-7f);
    const double t0 = thread_seconds();
#define IQ_BENCH_MULADD(v) _mm_add_ps(_mm_mul_ps(v, m), c)
    IQ_BENCH_CHAINS(IQ_BENCH_MULADD)
#undef IQ_BENCH_MULADD
    const double seconds = thread_seconds() - t0;
    benchmark::DoNotOptimize(_mm_add_ps(_mm_add_ps(a0, a11), a5));
    return static_cast<double>(rounds) * 12 * 4 / seconds;
}
#undef IQ_BENCH_CHAINS

}  // namespace

// The first call measures every width the processor supports, whatever bits asks for, and keeps
// the results in statics; later calls only pick one. An unsupported width falls back to the next
// narrower: 512 on a processor with only AVX2 and FMA returns the 256-bit rate.
double fma_ceiling_per_thread(int bits) {
    // Best of many short trials: on a shared machine a neighbour on the same core can halve any
    // single one.
    const auto best_of = [](double (*measure)(std::int64_t)) {
        double best = 0;
        for (int trial = 0; trial < 20; ++trial) best = std::max(best, measure(5000000));
        return best;
    };
    static const double sse = best_of(measure_sse);
    // The processor check has to come before the call, because running the wider instructions
    // without support would raise an illegal-instruction fault. A rate of 0.0 marks a width as
    // unavailable for the selection below.
    static const double fma256 =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? best_of(measure_fma256) : 0.0;
    static const double fma512 = __builtin_cpu_supports("avx512f") ? best_of(measure_fma512) : 0.0;
    if (bits >= 512 && fma512 > 0) return fma512;
    if (bits >= 256 && fma256 > 0) return fma256;
    return sse;
}

// An unset variable reads as 0 and so counts as a pool, even if the library's default turns out to
// be one thread.
bool single_thread_timing() { return requested_threads() == 1; }

// Only the difference between two readings has a meaning, and both must come from the same clock,
// so IQ_BENCH_THREADS must not change in between.
double bench_seconds() {
    timespec t{};
    clock_gettime(single_thread_timing() ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

int requested_threads() {
    const char* threads = std::getenv("IQ_BENCH_THREADS");
    // atoi turns text without a leading number into 0, which main treats like an unset variable.
    return threads != nullptr ? std::atoi(threads) : 0;
}

}  // namespace iq_bench

int main(int argc, char** argv) {
    if (iq_bench::requested_threads() > 0) iq_cpu_set_num_threads(iq_bench::requested_threads());
    // Records the size the library reports, so a default pool shows its real count instead of 0.
    benchmark::AddCustomContext("pool_threads", std::to_string(iq_cpu_num_threads()));
    benchmark::AddCustomContext("has_avx2", std::to_string(iq_cpu_has_avx2()));
    benchmark::AddCustomContext("has_avx512", std::to_string(iq_cpu_has_avx512()));
    // This first use triggers all the ceiling measurements, before any benchmark runs, so their
    // cost never falls inside a timed loop.
    benchmark::AddCustomContext("fma_ceiling_gmadd_per_s_per_thread",
                                std::to_string(iq_bench::fma_ceiling_per_thread() / 1e9));
    // Where a width is unsupported, its entry repeats the narrower rate, so equal numbers here can
    // mean a fallback.
    for (int bits : {128, 256, 512}) {
        benchmark::AddCustomContext("fma" + std::to_string(bits) + "_ceiling_gmadd_per_s_per_thread",
                                    std::to_string(iq_bench::fma_ceiling_per_thread(bits) / 1e9));
    }
    // Initialize removes the flags it knows from argv, which lets the next check reject whatever
    // is left.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
