// The CPU libraries as a host sees them: exported names, pool lifetime, unloading, builds agreeing.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpu_builds.h"
#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

using iq_test::loaded_library;

using iq_test::cpu_build;

// Loads the built CPU libraries at run time, looks functions up by name and checks what a host can
// observe: the export list, the size and lifetime of the thread pool, and the numbers returned.
// The first request or query fixes a pool's size until the library is unloaded, so tests that need
// another size load the library again. Pool threads are seen through the process's thread count,
// taken before and after the step under test. Builds with vector code are called only where the
// processor can run them, apart from the queries. Numeric checks use exact equality, with inputs
// or pool sizes chosen to make that hold.
TEST(CpuLibrary, ExportsExactlyTheListedFunctions) {
    const std::set<std::string> expected = {
        "iq_cpu_abi_version", "iq_cpu_has_avx2", "iq_cpu_has_avx512", "iq_cpu_num_threads",
        "iq_cpu_set_num_threads", "iq_cpu_pixel_reduce", "iq_cpu_gmsd", "iq_cpu_ssim", "iq_cpu_ssim_cs",
        "iq_cpu_ssim_backward", "iq_cpu_ssim_cs_backward",
        "iq_cpu_vmaf_features", "iq_cpu_vmaf_predict", "iq_cpu_vmaf_predict_json", "iq_cpu_ssimulacra2",
        "iq_cpu_ssimulacra2_backward", "iq_cpu_ssimulacra2_maps",
        "iq_cpu_ms_ssim", "iq_cpu_ms_ssim_backward", "iq_cpu_status_text"};
    // Comparing whole sets fails on an extra export as well as on a missing one, so a new public
    // function must be added to the list above.
    for (const cpu_build& b : iq_test::cpu_builds()) EXPECT_EQ(expected, iq_test::exported_symbols(b.path)) << b.name;
}

// The queries are built without architecture flags, so every build answers them on any x86-64
// processor, and all three give the same answers.
TEST(CpuLibrary, QueriesCreateNoThreadsAndAgreeAcrossBuilds) {
    loaded_library base(IQ_CPU_LIBRARY);
    const int avx2 = base.symbol<int()>("iq_cpu_has_avx2")();
    const int avx512 = base.symbol<int()>("iq_cpu_has_avx512")();
    for (const cpu_build& b : iq_test::cpu_builds()) {
        loaded_library lib(b.path);
        // Counted after loading, so the second count below isolates the queries: they must not
        // start the pool.
        const int before = iq_test::process_thread_count();
        EXPECT_EQ(1, lib.symbol<int()>("iq_cpu_abi_version")());
        EXPECT_EQ(avx2, lib.symbol<int()>("iq_cpu_has_avx2")()) << b.name;
        EXPECT_EQ(avx512, lib.symbol<int()>("iq_cpu_has_avx512")()) << b.name;
        EXPECT_EQ(before, iq_test::process_thread_count());
    }
}

TEST(CpuLibrary, FirstRequestSizesThePoolAndLaterOnesDoNot) {
    for (const cpu_build& b : iq_test::runnable_cpu_builds()) {
        loaded_library lib(b.path);
        auto set = lib.symbol<int(int)>("iq_cpu_set_num_threads");
        auto num = lib.symbol<int()>("iq_cpu_num_threads");
        EXPECT_EQ(4, set(4));
        EXPECT_EQ(4, num());
        // The return value is the size in force, not the size asked for: once the pool has 4
        // threads, requests for 8, 0 and -3 all report 4.
        EXPECT_EQ(4, set(8));
        EXPECT_EQ(4, set(0));
        EXPECT_EQ(4, set(-3));
    }
}

// However large the request, the pool stops at four threads per logical processor and at 1024.
TEST(CpuLibrary, RequestsAreCappedAtTheDocumentedMaximum) {
    const int processors = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. With 8
    // processors the maximum is 32; from 256 processors on it is 1024.
    const int maximum = std::min(4 * std::max(processors, 1), 1024);
    for (int request : {maximum + 1, 5000, INT_MAX}) {
        // A fresh load for each request, because only the first one sizes a pool.
        loaded_library lib(IQ_CPU_LIBRARY);
        const int before = iq_test::process_thread_count();
        EXPECT_EQ(maximum, lib.symbol<int(int)>("iq_cpu_set_num_threads")(request)) << request;
        // The calling thread counts as one of the pool, so a pool of n adds n - 1 threads to the
        // process.
        EXPECT_EQ(before + maximum - 1, iq_test::process_thread_count()) << request;
    }
    loaded_library lib(IQ_CPU_LIBRARY);
    EXPECT_EQ(maximum, lib.symbol<int(int)>("iq_cpu_set_num_threads")(maximum));
}

TEST(CpuLibrary, DefaultPoolCountsTheLogicalProcessors) {
    loaded_library lib(IQ_CPU_LIBRARY);
    const int before = iq_test::process_thread_count();
    // No size was requested before this call, so the query itself creates the pool at its default
    // size; the thread count below confirms that.
    const int n = lib.symbol<int()>("iq_cpu_num_threads")();
    EXPECT_EQ(static_cast<int>(std::thread::hardware_concurrency()), n);
    EXPECT_EQ(before + n - 1, iq_test::process_thread_count());
    EXPECT_EQ(n, lib.symbol<int(int)>("iq_cpu_set_num_threads")(0));
}

// Unloading stops and joins the workers: twenty load-compute-unload cycles leave no thread behind,
// and every reload starts a fresh pool of the newly requested size.
TEST(CpuLibrary, LoadComputeUnloadTwentyTimes) {
    const int threads_at_start = iq_test::process_thread_count();
    std::vector<float> a(300000), b(300000);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Small whole numbers are exact in float, so every difference is exactly 1 and the mean of
        // squares is exactly 1.0, whatever the pool size or build.
        a[i] = static_cast<float>(i % 251);
        b[i] = a[i] + 1.0f;
    }
    const std::vector<cpu_build> builds = iq_test::runnable_cpu_builds();
    for (int cycle = 0; cycle < 20; ++cycle) {
        // Cycles rotate through the runnable builds and through pool sizes 1 to 5. The library
        // goes out of scope at the end of each cycle, so the next size request meets a new pool.
        loaded_library lib(builds[static_cast<std::size_t>(cycle) % builds.size()].path);
        const int size = 1 + cycle % 5;
        ASSERT_EQ(size, lib.symbol<int(int)>("iq_cpu_set_num_threads")(size));
        double mean = 0;
        ASSERT_EQ(IQ_OK, lib.symbol<decltype(iq_cpu_pixel_reduce)>("iq_cpu_pixel_reduce")(
                             a.data(), b.data(), IQ_DTYPE_F32, 1, 300000, IQ_PIXEL_SQUARED, 0, IQ_NO_DB, 0, &mean));
        ASSERT_EQ(1.0, mean);
    }
    EXPECT_EQ(threads_at_start, iq_test::process_thread_count());
}

// Several host threads sharing one library get the same results as serial calls.
TEST(CpuLibrary, ConcurrentHostThreadsGetSerialResults) {
    loaded_library lib(IQ_CPU_LIBRARY);
    // Three pool threads for four host threads, so the callers have to share the pool.
    lib.symbol<int(int)>("iq_cpu_set_num_threads")(3);
    auto reduce = lib.symbol<decltype(iq_cpu_pixel_reduce)>("iq_cpu_pixel_reduce");
    constexpr int HOSTS = 4;
    constexpr std::int64_t N = 200000;
    std::vector<std::vector<float>> xs(HOSTS, std::vector<float>(N)), ys = xs;
    std::mt19937_64 rng(iq_test::test_seed());
    for (int h = 0; h < HOSTS; ++h) {
        for (std::int64_t i = 0; i < N; ++i) {
            xs[h][i] = static_cast<float>(rng() % 1000);
            ys[h][i] = static_cast<float>(rng() % 1000);
        }
    }
    std::vector<double> serial(HOSTS);
    for (int h = 0; h < HOSTS; ++h) {
        // The two images of N / 2 elements give a single double here, since the argument before
        // the output is 0; VectorBuild passes 1 there and gets one value per image.
        ASSERT_EQ(IQ_OK, reduce(xs[h].data(), ys[h].data(), 3, 2, N / 2, 0, 0, IQ_NO_DB, 0, &serial[h]));
    }
    std::vector<int> mismatches(HOSTS, 0);
    std::vector<std::thread> hosts;
    for (int h = 0; h < HOSTS; ++h) {
        // h is captured by value because the loop changes it while threads run. Each thread writes
        // only its own element of mismatches, so no lock is needed, and the counts are read after
        // the joins.
        hosts.emplace_back([&, h] {
            for (int round = 0; round < 30; ++round) {
                double out = 0;
                if (reduce(xs[h].data(), ys[h].data(), 3, 2, N / 2, 0, 0, IQ_NO_DB, 0, &out) != IQ_OK || out != serial[h]) {
                    ++mismatches[h];
                }
            }
        });
    }
    for (auto& t : hosts) t.join();
    for (int h = 0; h < HOSTS; ++h) EXPECT_EQ(0, mismatches[h]) << "host thread " << h;
}

// 8-bit squared and absolute means are exact integers divided once: identical in every build.
class VectorBuild : public ::testing::TestWithParam<cpu_build> {};

TEST_P(VectorBuild, AgreesWithTheBaselineOnEightBitMeans) {
    // Must come before the load below: it ends the test when the processor cannot run this build.
    IQ_SKIP_UNLESS_RUNS_HERE(GetParam());
    loaded_library base(IQ_CPU_LIBRARY), vec(GetParam().path);
    std::mt19937_64 rng(iq_test::test_seed());
    // 262221 elements per image is not a multiple of 32 or 64, which leaves a tail after the full
    // vectors, and the second and third images start at offsets that are not vector-aligned.
    const std::int64_t n = 0x20000 * 2 + 77;
    std::vector<std::uint8_t> a(static_cast<std::size_t>(3 * n)), b(a.size());
    for (auto& v : a) v = static_cast<std::uint8_t>(rng());
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    for (int op : {IQ_PIXEL_SQUARED, IQ_PIXEL_ABSOLUTE}) {
        double m1[3], m2[3];
        ASSERT_EQ(IQ_OK, base.symbol<decltype(iq_cpu_pixel_reduce)>("iq_cpu_pixel_reduce")(
                             a.data(), b.data(), 0, 3, n, op, 0, IQ_NO_DB, 1, m1));
        ASSERT_EQ(IQ_OK, vec.symbol<decltype(iq_cpu_pixel_reduce)>("iq_cpu_pixel_reduce")(
                             a.data(), b.data(), 0, 3, n, op, 0, IQ_NO_DB, 1, m2));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(m1[i], m2[i]) << "op " << op << " image " << i;
    }
}

// Entry 0 is the baseline, the reference for the comparison, so only the two vector builds are
// instantiated.
INSTANTIATE_TEST_SUITE_P(CpuLibrary, VectorBuild,
                         ::testing::Values(iq_test::cpu_builds()[1], iq_test::cpu_builds()[2]),
                         [](const ::testing::TestParamInfo<cpu_build>& info) { return std::string(info.param.name); });

// Pixel-reduction sums are reproducible bit for bit for a given pool size.
TEST(CpuLibrary, PixelReductionRepeatsForAPoolSize) {
    std::mt19937_64 rng(iq_test::test_seed());
    const std::int64_t n = 1 << 20;
    std::vector<float> a(static_cast<std::size_t>(n)), b(a.size());
    for (auto& v : a) v = static_cast<float>(rng() % 100000) * 1e-3f;
    for (auto& v : b) v = static_cast<float>(rng() % 100000) * 1e-3f;
    for (int size : {1, 2, 3}) {
        loaded_library lib(IQ_CPU_LIBRARY);
        lib.symbol<int(int)>("iq_cpu_set_num_threads")(size);
        auto reduce = lib.symbol<decltype(iq_cpu_pixel_reduce)>("iq_cpu_pixel_reduce");
        double first = 0, again = 0;
        ASSERT_EQ(IQ_OK, reduce(a.data(), b.data(), 3, 1, n, 2, 0.01, IQ_NO_DB, 0, &first));
        for (int round = 0; round < 5; ++round) {
            ASSERT_EQ(IQ_OK, reduce(a.data(), b.data(), 3, 1, n, 2, 0.01, IQ_NO_DB, 0, &again));
            // Results are compared within one pool size only. Floating-point addition is not
            // associative, so splitting the sum among a different number of threads can round
            // differently.
            ASSERT_EQ(first, again) << "pool size " << size;
        }
    }
}

}  // namespace
