// The reference SSIMULACRA2 tool's metric alone (ComputeSSIMULACRA2 and Score, decoding
// excluded) on the pair bench/ssimulacra2_bench.cpp times, as the tool would hold it after
// reading 8-bit sRGB PNGs. Built only with -DIQ_SSIMULACRA2_REFERENCE=<checkout with a build/
// of cloudinary/ssimulacra2>: nothing of the reference is part of this repository.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>

#include "lib/jxl/codec_in_out.h"
#include "lib/jxl/color_encoding_internal.h"
#include "ssimulacra2.h"
#include "ssimulacra2_bench_pair.h"

namespace {

jxl::CodecInOut bundle(const std::vector<std::uint8_t>& planar, int height, int width) {
    jxl::Image3F img(static_cast<std::size_t>(width), static_cast<std::size_t>(height));
    const std::size_t plane = static_cast<std::size_t>(height) * width;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < height; ++r) {
            float* row = img.PlaneRow(static_cast<std::size_t>(c), static_cast<std::size_t>(r));
            for (int q = 0; q < width; ++q) row[q] = planar[c * plane + static_cast<std::size_t>(r) * width + q] * (1.0f / 255);
        }
    }
    jxl::CodecInOut io;
    io.metadata.m.SetUintSamples(8);
    io.SetFromImage(std::move(img), jxl::ColorEncoding::SRGB(false));
    return io;
}

void BM_ReferenceSsimulacra21080p(benchmark::State& state) {
    static const iq_bench::ssimulacra2_pair<std::uint8_t> f(1080, 1920);
    static const jxl::CodecInOut a = bundle(f.x, 1080, 1920), b = bundle(f.y, 1080, 1920);
    double score = 0;
    for (auto _ : state) {
        score = ComputeSSIMULACRA2(a.Main(), b.Main()).Score();
        benchmark::DoNotOptimize(score);
    }
    state.counters["Mpix/s"] = benchmark::Counter(1920.0 * 1080.0 * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["score"] = score;
}
BENCHMARK(BM_ReferenceSsimulacra21080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
