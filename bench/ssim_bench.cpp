// SSIM throughput: 11-tap Gaussian on 1080p and on a batch of 32 x 256 x 256, 8-bit and float32,
// for iq_cpu_ssim (with and without map) and iq_cpu_ssim_cs, in megapixels (output positions) per
// second and as a fraction of the machine's float32 multiply-add ceiling.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "iq.h"

namespace {

// Registers SSIM benchmarks during static initialisation, one for each combination of shape,
// element type and call variant, and times the C entry points on synthetic image pairs. A run
// fetches its pair from a cache keyed by type and shape, makes one untimed call, then turns
// elapsed time into a position rate and a share of the measured multiply-add ceiling. Variants of
// one shape and type share input and output buffers, so they must not run at the same time.
constexpr int WINDOW = 11;
// Multiply-adds per output position: five statistics, two filter passes of WINDOW taps each,
// and about twenty for the per-position arithmetic.
constexpr double MADDS_PER_POSITION = 5 * 2 * WINDOW + 20;

enum class mode { ssim, ssim_map, ssim_cs };

// Inputs of one shape, generated and touched once, shared by every benchmark of that shape.
struct ssim_inputs {
    int dtype, batch, height, width;
    // Raw bytes, so one struct serves both element types; float samples take four bytes each and
    // are copied in with memcpy.
    std::vector<unsigned char> x, y;
    std::vector<float> map;
    std::vector<double> out_ssim, out_cs;
};

// Builds an entry on the first request for its key. The returned reference stays valid as the map
// grows, because each entry sits behind its own unique_ptr. Nothing locks the map, so calls must
// come from one thread.
ssim_inputs& inputs(int dtype, int batch, int height, int width) {
    static std::map<std::tuple<int, int, int, int>, std::unique_ptr<ssim_inputs>> cache;
    auto& slot = cache[{dtype, batch, height, width}];
    if (!slot) {
        slot = std::make_unique<ssim_inputs>();
        ssim_inputs& in = *slot;
        in.dtype = dtype;
        in.batch = batch;
        in.height = height;
        in.width = width;
        const std::size_t n = static_cast<std::size_t>(batch) * height * width;
        const std::size_t bytes = dtype == IQ_DTYPE_U8 ? 1 : 4;
        in.x.resize(n * bytes);
        in.y.resize(n * bytes);
        // The fixed seed gives both element types of a shape the same sample sequence before
        // quantisation.
        std::mt19937 rng(1234);
        std::normal_distribution<float> noise(0.0f, 0.03f);
        for (std::size_t i = 0; i < n; ++i) {
            // The row wraps at each image of the batch: at 256 x 256, i = 65536 is row 0, column 0
            // of the second image.
            const auto col = static_cast<float>(i % width), row = static_cast<float>(i / width % height);
            const float a = 0.5f + 0.25f * std::sin(0.07f * col) * std::cos(0.05f * row) + noise(rng);
            const float b = a + noise(rng);
            const float va = std::fmin(1.0f, std::fmax(0.0f, a)), vb = std::fmin(1.0f, std::fmax(0.0f, b));
            if (dtype == IQ_DTYPE_U8) {
                // The clamp above keeps the product within 0 to 255, and the cast truncates: 0.5
                // becomes 127.
                in.x[i] = static_cast<unsigned char>(va * 255.0f);
                in.y[i] = static_cast<unsigned char>(vb * 255.0f);
            } else {
                std::memcpy(&in.x[i * 4], &va, 4);
                std::memcpy(&in.y[i * 4], &vb, 4);
            }
        }
        // The window must fit entirely inside the image, so 1080p yields 1070 x 1910 = 2,043,700
        // positions.
        in.map.assign(static_cast<std::size_t>(batch) * (height - WINDOW + 1) * (width - WINDOW + 1), 0.0f);
        in.out_ssim.assign(batch, 0.0);
        in.out_cs.assign(batch, 0.0);
    }
    return *slot;
}

std::vector<float> gaussian_window() {
    std::vector<float> w(WINDOW);
    double sum = 0;
    // Unary minus binds first, so the exponent is minus the squared distance from tap 5. That
    // centre is written out and must move if WINDOW changes.
    for (int i = 0; i < WINDOW; ++i) sum += std::exp(-(i - 5) * (i - 5) / (2 * 1.5 * 1.5));
    for (int i = 0; i < WINDOW; ++i) w[i] = static_cast<float>(std::exp(-(i - 5) * (i - 5) / (2 * 1.5 * 1.5)) / sum);
    return w;
}

void bm_ssim(benchmark::State& state, int dtype, int batch, int height, int width, mode m) {
    ssim_inputs& in = inputs(dtype, batch, height, width);
    const std::vector<float> window = gaussian_window();
    // The constants scale with the sample range: c1 is 6.5025 for bytes and 0.0001 for floats.
    const double range = dtype == IQ_DTYPE_U8 ? 255.0 : 1.0;
    const double c1 = (0.01 * range) * (0.01 * range), c2 = (0.03 * range) * (0.03 * range);
    auto call = [&] {
        switch (m) {
            case mode::ssim:
                return iq_cpu_ssim(in.x.data(), in.y.data(), dtype, batch, 1, height, width, window.data(), WINDOW,
                                   0.0, c1, c2, nullptr, in.out_ssim.data());
            case mode::ssim_map:
                return iq_cpu_ssim(in.x.data(), in.y.data(), dtype, batch, 1, height, width, window.data(), WINDOW,
                                   0.0, c1, c2, in.map.data(), in.out_ssim.data());
            default:
                return iq_cpu_ssim_cs(in.x.data(), in.y.data(), dtype, batch, 1, height, width, window.data(),
                                      WINDOW, 0.0, c1, c2, in.out_ssim.data(), in.out_cs.data());
        }
    };
    // The status is tested only here; the timed loop discards it.
    if (call() != IQ_OK) {  // also warms the pool, the caches and the map
        state.SkipWithError("call failed");
        return;
    }
    const double t0 = iq_bench::bench_seconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(call());
        benchmark::ClobberMemory();
    }
    const double seconds = iq_bench::bench_seconds() - t0;
    const double positions = static_cast<double>(batch) * (height - WINDOW + 1) * (width - WINDOW + 1);
    const double bytes = static_cast<double>(in.x.size() + in.y.size());
    const int threads = iq_cpu_num_threads();
    iq_bench::set_rates(state, positions, bytes);
    state.counters["threads"] = threads;
    // The clock spans the whole loop, hence the factor of iterations. One 1080p call counts as
    // 2,043,700 x 130, about 266 million multiply-adds.
    const double madds_per_second = positions * MADDS_PER_POSITION * static_cast<double>(state.iterations()) / seconds;
    state.counters["of_ceiling"] = madds_per_second / (iq_bench::fma_ceiling_per_thread() * threads);
}

// Two shapes, two types and three variants give twelve entries, with names such as
// ssim/1080p/u8/ssim_map.
void register_all() {
    struct shape {
        const char* name;
        int batch, height, width;
    } shapes[] = {{"1080p", 1, 1080, 1920}, {"32x256x256", 32, 256, 256}};
    struct kind {
        const char* name;
        int dtype;
    } kinds[] = {{"u8", IQ_DTYPE_U8}, {"f32", IQ_DTYPE_F32}};
    struct variant {
        const char* name;
        mode m;
    } variants[] = {{"ssim", mode::ssim}, {"ssim_map", mode::ssim_map}, {"ssim_cs", mode::ssim_cs}};
    for (const shape& s : shapes) {
        for (const kind& k : kinds) {
            for (const variant& v : variants) {
                const std::string name = std::string("ssim/") + s.name + "/" + k.name + "/" + v.name;
                auto* b = benchmark::RegisterBenchmark(name.c_str(), bm_ssim, k.dtype, s.batch, s.height, s.width, v.m)
                              ->Unit(benchmark::kMillisecond);
                if (iq_bench::single_thread_timing()) {
                    b->MeasureProcessCPUTime();
                } else {
                    // By default the library times the main thread's CPU use, which would miss
                    // work done on pool threads; wall time includes it.
                    b->UseRealTime();
                }
            }
        }
    }
}

// The ceilings themselves, as rows of the table (giga multiply-adds per second, one thread), for
// every vector width, so one run of any build shows them all.
void bm_fma_ceiling(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(iq_bench::fma_ceiling_per_thread(bits));
    state.counters["GFMA_per_s"] = iq_bench::fma_ceiling_per_thread(bits) / 1e9;
}
BENCHMARK(bm_fma_ceiling)->ArgName("bits")->Arg(128)->Arg(256)->Arg(512)->Iterations(1);

const bool registered = (register_all(), true);

}  // namespace
