// iq_cuda_ssimulacra2 (simulated library) against iq_cpu_ssimulacra2 of all three CPU builds on
// the same inputs: scores and the 108 norms agree within 1e-4 over sizes from the smallest
// accepted to six scales with odd sizes at every scale, every element type and distortions from
// near-lossless to heavy; identical inputs give 100; results are deterministic and independent
// of the batch; the checks run in their order with nothing written on a rejection.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using namespace iq_test;

constexpr int TERMS = 108;

struct cpu_build {
    const char* name;
    const char* path;
};
const cpu_build CPU_BUILDS[] = {
    {"baseline", IQ_CPU_LIBRARY}, {"avx2", IQ_CPU_AVX2_LIBRARY}, {"avx512", IQ_CPU_AVX512_LIBRARY}};

// R'G'B' pairs in the element type: 8-bit as 0..255, the others as 0..1.
struct pair_images {
    typed_images x, y;
};
pair_images make_pair(std::mt19937_64& rng, int dtype, int batch, int height, int width, double amount) {
    std::vector<double> a = random_image(rng, 3 * static_cast<std::size_t>(batch), height, width);
    std::vector<double> b = distort(rng, a, amount);
    // A colour shift on the distorted image's blue plane of the first pair as well.
    for (int i = 0; i < height * width; ++i) b[2 * height * width + i] = std::fmin(255.0, b[2 * height * width + i] + 6 * amount * 255);
    if (dtype != IQ_DTYPE_U8) {
        for (double& v : a) v /= 255.0;
        for (double& v : b) v /= 255.0;
    }
    return {encode(dtype, a), encode(dtype, b)};
}

struct gpu_exports {
    decltype(&iq_cuda_ssimulacra2) run;
    decltype(&iq_cuda_ssimulacra2_workspace) workspace;
    explicit gpu_exports(const loaded_library& lib)
        : run(lib.symbol<decltype(iq_cuda_ssimulacra2)>("iq_cuda_ssimulacra2")),
          workspace(lib.symbol<decltype(iq_cuda_ssimulacra2_workspace)>("iq_cuda_ssimulacra2_workspace")) {}

    // Scores and norms of a batch on the (simulated) device.
    void measure(const pair_images& p, int batch, int height, int width, std::vector<double>& scores,
                 std::vector<double>& terms) const {
        std::int64_t doubles = 0;
        ASSERT_EQ(IQ_OK, workspace(batch, height, width, &doubles));
        std::vector<double> ws(static_cast<std::size_t>(doubles), std::nan(""));
        scores.assign(static_cast<std::size_t>(batch), -7.0);
        terms.assign(static_cast<std::size_t>(batch) * TERMS, -7.0);
        ASSERT_EQ(IQ_OK, run(p.x.data(), p.y.data(), p.x.dtype, batch, height, width, ws.data(), doubles, scores.data(),
                             terms.data(), -1, nullptr));
    }
};

TEST(Ssimulacra2GpuAgainstCpu, ScoresAndNormsAgreeWithEveryCpuBuild) {
    loaded_library gpu_lib(IQ_CUDA_SIM_LIBRARY);
    const gpu_exports gpu(gpu_lib);
    std::vector<std::unique_ptr<loaded_library>> cpus;
    for (const cpu_build& b : CPU_BUILDS) cpus.emplace_back(new loaded_library(b.path));
    const bool runs[] = {true, cpus[0]->symbol<int()>("iq_cpu_has_avx2")() != 0,
                         cpus[0]->symbol<int()>("iq_cpu_has_avx512")() != 0};
    ASSERT_TRUE(runs[1]) << "this processor cannot run the AVX2 build";
    std::mt19937_64 rng(test_seed());
    struct shape {
        int batch, height, width, dtype;
        double amount;
    } shapes[] = {
        {1, 8, 8, IQ_DTYPE_U8, 0.05},        // the smallest accepted: two scales, the second 4 x 4
        {2, 9, 13, IQ_DTYPE_F32, 0.02},      // odd at both scales
        {1, 17, 31, IQ_DTYPE_F16, 0.1},
        {1, 33, 24, IQ_DTYPE_BF16, 0.2},
        {1, 40, 57, IQ_DTYPE_F64, 0.004},    // near-lossless
        {1, 115, 121, IQ_DTYPE_U8, 0.03},    // six scales, odd sizes at every one
        {1, 115, 121, IQ_DTYPE_F32, 0.001},  // 16-bit data as the header says: v * (1.0f / 65535)
    };
    double worst_score = 0, worst_term = 0;
    for (const shape& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.batch << " x " << s.height << " x " << s.width << " "
                                          << dtype_name(s.dtype) << " amount " << s.amount);
        pair_images p = make_pair(rng, s.dtype, s.batch, s.height, s.width, s.amount);
        if (s.amount == 0.001) {
            // 16-bit samples: quantised to 1/65535 and passed as the float products.
            for (const bool second : {false, true}) {
                typed_images& t = second ? p.y : p.x;
                for (std::size_t i = 0; i < t.values.size(); ++i) {
                    const float v = static_cast<float>(std::nearbyint(t.values[i] * 65535.0)) * (1.0f / 65535);
                    std::memcpy(t.bytes.data() + 4 * i, &v, 4);
                    t.values[i] = v;
                }
            }
        }
        std::vector<double> scores, terms;
        gpu.measure(p, s.batch, s.height, s.width, scores, terms);
        for (std::size_t b = 0; b < cpus.size(); ++b) {
            if (!runs[b]) continue;  // only the AVX-512 build may be unrunnable here
            SCOPED_TRACE(CPU_BUILDS[b].name);
            auto* cpu = cpus[b]->symbol<decltype(iq_cpu_ssimulacra2)>("iq_cpu_ssimulacra2");
            std::vector<double> want(s.batch), want_terms(static_cast<std::size_t>(s.batch) * TERMS);
            ASSERT_EQ(IQ_OK, cpu(p.x.data(), p.y.data(), s.dtype, s.batch, s.height, s.width, want.data(),
                                 want_terms.data()));
            for (int n = 0; n < s.batch; ++n) {
                // Ten times tighter than the 1e-4 promised: a weight off by 1e-3 moves scores by 1e-4.
                EXPECT_NEAR(want[n], scores[n], 1e-5) << "image " << n;
                EXPECT_LT(scores[n], 100.0);
                worst_score = std::fmax(worst_score, std::fabs(want[n] - scores[n]));
            }
            for (std::size_t i = 0; i < want_terms.size(); ++i) {
                EXPECT_NEAR(want_terms[i], terms[i], 1e-4) << "term " << i;
                if (want_terms[i] == 0) {
                    EXPECT_EQ(0.0, terms[i]) << "term " << i << " of a missing scale or zero map";
                }
                worst_term = std::fmax(worst_term, std::fabs(want_terms[i] - terms[i]));
            }
        }
    }
    std::printf("worst CPU/GPU SSIMULACRA2 difference: score %.3g, norm %.3g\n", worst_score, worst_term);
}

TEST(Ssimulacra2GpuAgainstCpu, IdenticalInputsScoreHundredAndResultsAreDeterministic) {
    loaded_library gpu_lib(IQ_CUDA_SIM_LIBRARY);
    const gpu_exports gpu(gpu_lib);
    std::mt19937_64 rng(test_seed());
    const int batch = 3, height = 23, width = 18;
    const pair_images p = make_pair(rng, IQ_DTYPE_F32, batch, height, width, 0.05);
    std::vector<double> scores, terms;
    gpu.measure({p.x, p.x}, batch, height, width, scores, terms);
    for (int n = 0; n < batch; ++n) EXPECT_EQ(100.0, scores[n]);
    for (double t : terms) EXPECT_EQ(0.0, t);

    // The same pair alone, in a batch, and again: the same bits.
    std::vector<double> again, again_terms;
    gpu.measure(p, batch, height, width, scores, terms);
    gpu.measure(p, batch, height, width, again, again_terms);
    EXPECT_EQ(0, std::memcmp(scores.data(), again.data(), sizeof(double) * batch));
    EXPECT_EQ(0, std::memcmp(terms.data(), again_terms.data(), sizeof(double) * terms.size()));
    const std::size_t image_bytes = 3 * static_cast<std::size_t>(height) * width * 4;
    for (int n = 0; n < batch; ++n) {
        pair_images one = p;
        one.x.bytes.assign(p.x.bytes.begin() + n * image_bytes, p.x.bytes.begin() + (n + 1) * image_bytes);
        one.y.bytes.assign(p.y.bytes.begin() + n * image_bytes, p.y.bytes.begin() + (n + 1) * image_bytes);
        std::vector<double> alone, alone_terms;
        gpu.measure(one, 1, height, width, alone, alone_terms);
        EXPECT_EQ(0, std::memcmp(&scores[n], alone.data(), sizeof(double))) << "image " << n;
        EXPECT_EQ(0, std::memcmp(terms.data() + n * TERMS, alone_terms.data(), sizeof(double) * TERMS)) << "image " << n;
    }
}

TEST(Ssimulacra2GpuAgainstCpu, ChecksInTheirOrderWriteNothing) {
    loaded_library gpu_lib(IQ_CUDA_SIM_LIBRARY);
    const gpu_exports gpu(gpu_lib);
    std::mt19937_64 rng(test_seed());
    const int height = 12, width = 10;
    const pair_images p = make_pair(rng, IQ_DTYPE_U8, 1, height, width, 0.05);
    std::int64_t doubles = 0;
    ASSERT_EQ(IQ_OK, gpu.workspace(1, height, width, &doubles));
    guarded_buffer<double> ws(static_cast<std::size_t>(doubles));
    struct check {
        const char* what;
        iq_status want;
        const void* x;
        bool workspace, scores;
        int dtype, batch, height, width;
        std::int64_t doubles;
    } checks[] = {
        {"x null", IQ_ERR_ARGUMENT, nullptr, true, true, 0, 1, height, width, doubles},
        {"workspace null", IQ_ERR_ARGUMENT, p.x.data(), false, true, 0, 1, height, width, doubles},
        {"scores null", IQ_ERR_ARGUMENT, p.x.data(), true, false, 9, 0, height, width, doubles},
        {"batch 0", IQ_ERR_SHAPE, p.x.data(), true, true, 9, 0, height, width, doubles},
        {"7 rows", IQ_ERR_SHAPE, p.x.data(), true, true, 9, 1, 7, width, doubles},
        {"7 columns", IQ_ERR_SHAPE, p.x.data(), true, true, 9, 1, height, 7, doubles},
        {"too large to index", IQ_ERR_SHAPE, p.x.data(), true, true, 9, 3000, 8192, 8192, doubles},
        {"workspace one short", IQ_ERR_ARGUMENT, p.x.data(), true, true, 9, 1, height, width, doubles - 1},
        {"dtype 5", IQ_ERR_DTYPE, p.x.data(), true, true, 5, 1, height, width, doubles},
        {"dtype -1", IQ_ERR_DTYPE, p.x.data(), true, true, -1, 1, height, width, doubles},
    };
    for (const check& c : checks) {
        guarded_buffer<double> scores(2), terms(2 * TERMS);
        EXPECT_EQ(c.want, gpu.run(c.x, p.y.data(), c.dtype, c.batch, c.height, c.width, c.workspace ? ws.data() : nullptr,
                                  c.doubles, c.scores ? scores.data() : nullptr, terms.data(), -1, nullptr))
            << c.what;
        EXPECT_TRUE(scores.untouched() && terms.untouched() && ws.untouched()) << c.what;
    }
    std::int64_t unchanged = -3;
    EXPECT_EQ(IQ_ERR_ARGUMENT, gpu.workspace(1, height, width, nullptr));
    EXPECT_EQ(IQ_ERR_SHAPE, gpu.workspace(1, 8, 7, &unchanged));
    EXPECT_EQ(IQ_ERR_SHAPE, gpu.workspace(3000, 8192, 8192, &unchanged));
    EXPECT_EQ(-3, unchanged);
    // One double short of the answer is refused above; the answer itself works, terms optional.
    guarded_buffer<double> scores(1);
    EXPECT_EQ(IQ_OK, gpu.run(p.x.data(), p.y.data(), IQ_DTYPE_U8, 1, height, width, ws.data(), doubles, scores.data(),
                             nullptr, -1, nullptr));
    EXPECT_TRUE(scores.intact());
    EXPECT_LT(scores[0], 100.0);
}

#if defined(IQ_CUDA_LIBRARY)
// The real library runs the same checks before selecting the device; one that passes them all
// fails there without a driver, with the negated runtime code, and writes nothing.
TEST(Ssimulacra2GpuAgainstCpu, RealLibraryChecksFirstThenFailsAtDeviceSelectionWithoutDriver) {
    loaded_library lib(IQ_CUDA_LIBRARY);
    const gpu_exports gpu(lib);
    const iq_status count_status = lib.symbol<iq_status(int*)>("iq_cuda_device_count")(nullptr);
    if (count_status == IQ_OK) GTEST_SKIP() << "a driver is present: host pointers cannot be passed";
    const float v[3 * 64] = {};
    guarded_buffer<double> ws(64), scores(1);
    std::int64_t doubles = 0;
    ASSERT_EQ(IQ_OK, gpu.workspace(1, 8, 8, &doubles));
    EXPECT_EQ(IQ_ERR_ARGUMENT, gpu.run(v, v, IQ_DTYPE_F32, 1, 8, 8, nullptr, doubles, scores.data(), nullptr, -1, nullptr));
    EXPECT_EQ(IQ_ERR_SHAPE, gpu.run(v, v, IQ_DTYPE_F32, 1, 8, 7, ws.data(), doubles, scores.data(), nullptr, -1, nullptr));
    EXPECT_GT(0, count_status);
    EXPECT_EQ(count_status, gpu.run(v, v, 9, 1, 8, 8, ws.data(), 0, scores.data(), nullptr, -1, nullptr));
    EXPECT_TRUE(ws.untouched() && scores.untouched());
}
#endif

}  // namespace
