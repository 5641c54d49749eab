// Cost of running kernels on the host execution layer: a thread hand-over at a block barrier, a
// warp-shuffle reduction, and a launch, beside a plain ucontext switch for scale.
#include <benchmark/benchmark.h>
#include <ucontext.h>

#include <vector>

#include "launch.h"
#include "sim_control.h"

namespace {

// Every thread passes `rounds` barriers and does almost nothing else.
__global__ void __launch_bounds__(256) barrier_kernel(int rounds, int* out) {
    __shared__ int s_count[256];
    const int t = static_cast<int>(threadIdx.x);
    s_count[t] = 0;
    for (int r = 0; r < rounds; ++r) {
        __syncthreads();
        s_count[t] += 1;
    }
    if (t == 0) out[blockIdx.x] = s_count[0];
}

// The reduction every kernel of the library ends with: shuffles by 16..1, one value per warp.
__global__ void __launch_bounds__(256) warp_reduce_kernel(const double* in, double* out) {
    __shared__ double s_warp[8];
    const int t = static_cast<int>(threadIdx.x);
    double v = in[blockIdx.x * 256 + t];
    for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_down_sync(0xFFFFFFFFu, v, static_cast<unsigned>(offset));
    if ((t & 31) == 0) s_warp[t >> 5] = v;
    __syncthreads();
    if (t == 0) {
        double total = 0.0;
        for (int w = 0; w < 8; ++w) total += s_warp[w];
        out[blockIdx.x] = total;
    }
}

__global__ void empty_kernel(int*) {}

// Thread hand-overs per second: every thread of every block gives way once per barrier.
void BM_BarrierHandOver(benchmark::State& state) {
    const int blocks = 16, rounds = 64;
    iq::sim::set_host_threads(static_cast<int>(state.range(0)));
    std::vector<int> out(blocks);
    for (auto _ : state) {
        iq::launch_kernel(&barrier_kernel, dim3(blocks), dim3(256), nullptr, rounds, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns/hand-over"] = benchmark::Counter(
        static_cast<double>(blocks) * 256 * (rounds + 1), benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_BarrierHandOver)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WarpReduction(benchmark::State& state) {
    const int blocks = 64;
    iq::sim::set_host_threads(static_cast<int>(state.range(0)));
    std::vector<double> in(blocks * 256, 1.0), out(blocks);
    for (auto _ : state) {
        iq::launch_kernel(&warp_reduce_kernel, dim3(blocks), dim3(256), nullptr, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["us/block"] =
        benchmark::Counter(blocks * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WarpReduction)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EmptyLaunch(benchmark::State& state) {
    iq::sim::set_host_threads(1);
    for (auto _ : state) iq::launch_kernel(&empty_kernel, dim3(1), dim3(32), nullptr, nullptr);
}
BENCHMARK(BM_EmptyLaunch)->Unit(benchmark::kMicrosecond);

// For scale: one round trip between two ucontexts (two switches).
ucontext_t bench_main_context, bench_other_context;
void ping_pong() {
    for (;;) swapcontext(&bench_other_context, &bench_main_context);
}
void BM_UcontextRoundTrip(benchmark::State& state) {
    static std::vector<char> stack(64 * 1024);
    getcontext(&bench_other_context);
    bench_other_context.uc_stack.ss_sp = stack.data();
    bench_other_context.uc_stack.ss_size = stack.size();
    bench_other_context.uc_link = nullptr;
    makecontext(&bench_other_context, &ping_pong, 0);
    for (auto _ : state) swapcontext(&bench_main_context, &bench_other_context);
}
BENCHMARK(BM_UcontextRoundTrip)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
