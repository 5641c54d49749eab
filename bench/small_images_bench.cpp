// Cost per image when a batch holds very many tiny images: the same samples as one large image and
// as 2^k small ones, for pixel reduction, SSIM, SSIM with CS and GMSD. The time per sample should
// not grow much as the images shrink.
#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "iq.h"

namespace {

// 2^24 samples per input: 16 MiB of 8-bit samples, pre-touched.
constexpr std::int64_t SAMPLES = std::int64_t{1} << 24;

const std::vector<std::uint8_t>& input(int which) {
    static const std::vector<std::uint8_t> a = iq_bench::touched_buffer<std::uint8_t>(SAMPLES, 1);
    static const std::vector<std::uint8_t> b = iq_bench::touched_buffer<std::uint8_t>(SAMPLES, 2);
    return which == 0 ? a : b;
}

// Argument: log2 of the samples per image; the batch holds SAMPLES of them in all.
void BM_PixelReduceBatchOfSmallImages(benchmark::State& state) {
    const std::int64_t elements = std::int64_t{1} << state.range(0);
    const std::int64_t batch = SAMPLES / elements;
    double out = 0;
    for (auto _ : state) {
        iq_cpu_pixel_reduce(input(0).data(), input(1).data(), IQ_DTYPE_U8, batch, elements, IQ_PIXEL_SQUARED, 0.0,
                            IQ_NO_DB, 0, &out);
        benchmark::DoNotOptimize(out);
    }
    iq_bench::set_rates(state, static_cast<double>(SAMPLES), 2.0 * static_cast<double>(SAMPLES));
}
BENCHMARK(BM_PixelReduceBatchOfSmallImages)->Arg(0)->Arg(4)->Arg(10)->Arg(16)->Arg(24)->UseRealTime()->Unit(benchmark::kMillisecond);

// Argument: the side of the square planes (window 1 for side 1, else 3); SAMPLES / side^2 planes.
// Arguments 1..: 0 SSIM, 1 SSIM with CS, 2 GMSD (planes of at least 3 x 3).
void BM_TileMetricsOfSmallPlanes(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const int metric = static_cast<int>(state.range(1));
    const int planes = static_cast<int>(SAMPLES / (static_cast<std::int64_t>(side) * side));
    const int window_size = side == 1 ? 1 : 3;
    const float window1[] = {1.0f};
    const float window3[] = {0.25f, 0.5f, 0.25f};
    std::vector<double> a(static_cast<std::size_t>(planes)), b(static_cast<std::size_t>(planes));
    for (auto _ : state) {
        const void* x = input(0).data();
        const void* y = input(1).data();
        if (metric == 0) {
            iq_cpu_ssim(x, y, IQ_DTYPE_U8, planes, 1, side, side, side == 1 ? window1 : window3, window_size, 127.5,
                        6.5025, 58.5225, nullptr, a.data());
        } else if (metric == 1) {
            iq_cpu_ssim_cs(x, y, IQ_DTYPE_U8, planes, 1, side, side, side == 1 ? window1 : window3, window_size, 127.5,
                           6.5025, 58.5225, a.data(), b.data());
        } else {
            iq_cpu_gmsd(x, y, IQ_DTYPE_U8, planes, 1, side, side, 170.0, 0.0, 0, a.data(), b.data());
        }
        benchmark::DoNotOptimize(a.data());
    }
    iq_bench::set_rates(state, static_cast<double>(SAMPLES), 2.0 * static_cast<double>(SAMPLES));
}
BENCHMARK(BM_TileMetricsOfSmallPlanes)
    ->Args({1, 0})->Args({1, 1})->Args({4, 0})->Args({4, 1})->Args({4, 2})->Args({64, 0})->Args({64, 1})->Args({64, 2})
    ->Args({4096, 0})->Args({4096, 1})->Args({4096, 2})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
