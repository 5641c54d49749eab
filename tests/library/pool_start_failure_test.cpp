// Worker threads that cannot be started: the pool keeps the ones that did start, reports its real
// size and computes the same bits. This program supplies its own pthread_create, which the loaded
// library (through the C++ runtime) calls instead of the C library's; it passes every call on
// until a test arms it to refuse thread starts after a given number.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <random>
#include <thread>
#include <vector>

#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

namespace {

std::atomic<int> starts_left{-1};  // thread starts still allowed; -1: no limit

using pthread_create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static const auto next = reinterpret_cast<pthread_create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    int left = starts_left.load();
    while (left >= 0) {
        if (left == 0) return EAGAIN;
        if (starts_left.compare_exchange_weak(left, left - 1)) break;
    }
    return next(thread, attr, start, arg);
}

namespace {

using iq_test::loaded_library;

// Allows `n` more thread starts while it lives.
struct thread_start_limit {
    explicit thread_start_limit(int n) { starts_left.store(n); }
    ~thread_start_limit() { starts_left.store(-1); }
};

struct ssim_case {
    static constexpr int H = 200, W = 700;
    std::vector<float> x, y, window;
    ssim_case() : x(H * W), y(H * W), window(11, 1.0f / 11) {
        std::mt19937 rng(static_cast<unsigned>(iq_test::test_seed()));
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = static_cast<float>(rng() % 256);
            y[i] = static_cast<float>(rng() % 256);
        }
    }
    double run(const loaded_library& lib) const {
        double out = -1;
        EXPECT_EQ(IQ_OK, lib.symbol<decltype(iq_cpu_ssim)>("iq_cpu_ssim")(
                             x.data(), y.data(), IQ_DTYPE_F32, 1, 1, H, W, window.data(), 11, 0, 6.5, 58.5,
                             nullptr, &out));
        return out;
    }
};

TEST(PoolStartFailure, PoolKeepsTheThreadsThatStarted) {
    const ssim_case c;
    loaded_library serial(IQ_CPU_LIBRARY);
    serial.symbol<int(int)>("iq_cpu_set_num_threads")(1);
    const double expected = c.run(serial);
    const int threads_at_start = iq_test::process_thread_count();
    for (int allowed : {0, 1, 2}) {
        SCOPED_TRACE("thread starts allowed: " + std::to_string(allowed));
        {
            loaded_library lib(IQ_CPU_LIBRARY);
            int size = 0;
            {
                const thread_start_limit limit(allowed);
                size = lib.symbol<int(int)>("iq_cpu_set_num_threads")(6);
            }
            EXPECT_EQ(allowed + 1, size);
            EXPECT_EQ(allowed + 1, lib.symbol<int()>("iq_cpu_num_threads")());
            EXPECT_EQ(threads_at_start + allowed, iq_test::process_thread_count());
            // Later calls neither retry the starts nor lose the pool.
            EXPECT_EQ(allowed + 1, lib.symbol<int(int)>("iq_cpu_set_num_threads")(6));
            for (int round = 0; round < 3; ++round) EXPECT_EQ(expected, c.run(lib));
        }
        EXPECT_EQ(threads_at_start, iq_test::process_thread_count());  // unloading joined them all
    }
}

}  // namespace
