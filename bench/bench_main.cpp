// Benchmark entry: sizes the library's pool from IQ_BENCH_THREADS before anything uses it.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "iq.h"

int main(int argc, char** argv) {
    if (const char* t = std::getenv("IQ_BENCH_THREADS")) iq_cpu_set_num_threads(std::atoi(t));
    benchmark::AddCustomContext("pool_threads", std::to_string(iq_cpu_num_threads()));
    benchmark::AddCustomContext("has_avx2", std::to_string(iq_cpu_has_avx2()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
