// The CPU libraries in a process that forks: the child builds its own pool on first use, the
// parent keeps its pool, and a child that never calls the library again exits without hanging.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "iq.h"
#include "loaded_library.h"
#include "test_support.h"

// A child that starts threads after a multi-threaded fork is what these tests are about.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace {

using iq_test::loaded_library;

const char* const BUILDS[] = {IQ_CPU_LIBRARY, IQ_CPU_AVX2_LIBRARY};

// Longest a child may take; a child that hangs is killed by its alarm and counts as a failure.
constexpr unsigned CHILD_SECONDS = 20;

// Child exit codes, each naming what went wrong in the child.
enum child_code { CHILD_OK = 0, CHILD_WRONG_SIZE = 10, CHILD_WRONG_THREADS, CHILD_WRONG_RESULT, CHILD_GRANDCHILD };

// Runs body in a forked child, which then leaves through exit (so the library's unload hook
// runs), and returns its exit code, or 128 + the signal that ended it.
int run_in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(CHILD_SECONDS);
        std::exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// One SSIM call large enough to be split into several pooled tasks.
struct ssim_case {
    static constexpr int H = 150, W = 600;
    std::vector<float> x, y, window;
    ssim_case() : x(H * W), y(H * W), window(7, 1.0f / 7) {
        std::mt19937 rng(static_cast<unsigned>(iq_test::test_seed()));
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = static_cast<float>(rng() % 256);
            y[i] = x[i] + static_cast<float>(rng() % 9);
        }
    }
    double run(const loaded_library& lib) const {
        double out = -1;
        const int s = lib.symbol<decltype(iq_cpu_ssim)>("iq_cpu_ssim")(
            x.data(), y.data(), IQ_DTYPE_F32, 1, 1, H, W, window.data(), 7, 0, 6.5, 58.5, nullptr, &out);
        return s == IQ_OK ? out : -2;
    }
};

int num_threads(const loaded_library& lib) { return lib.symbol<int()>("iq_cpu_num_threads")(); }

// In a child: the first call builds a fresh pool of the requested size, with its own running
// workers, and it computes `expected`.
int check_child_pool(const loaded_library& lib, const ssim_case& c, int size, double expected) {
    const int threads_before = iq_test::process_thread_count();
    if (lib.symbol<int(int)>("iq_cpu_set_num_threads")(size) != size) return CHILD_WRONG_SIZE;
    if (iq_test::process_thread_count() != threads_before + size - 1) return CHILD_WRONG_THREADS;
    if (c.run(lib) != expected) return CHILD_WRONG_RESULT;
    return CHILD_OK;
}

TEST(PoolFork, ChildBuildsItsOwnPoolAndParentKeepsItsOwn) {
    const ssim_case c;
    for (const char* path : BUILDS) {
        SCOPED_TRACE(path);
        loaded_library lib(path);
        ASSERT_EQ(3, lib.symbol<int(int)>("iq_cpu_set_num_threads")(3));
        const double expected = c.run(lib);
        ASSERT_GE(expected, 0.0);
        const int parent_threads = iq_test::process_thread_count();
        // The child's process has only the forking thread until its first call builds the pool.
        EXPECT_EQ(CHILD_OK, run_in_child([&] {
                      if (iq_test::process_thread_count() != 1) return int{CHILD_WRONG_THREADS};
                      return check_child_pool(lib, c, 3, expected);
                  }));
        EXPECT_EQ(parent_threads, iq_test::process_thread_count());
        EXPECT_EQ(3, num_threads(lib));
        EXPECT_EQ(expected, c.run(lib));
    }
}

TEST(PoolFork, ChildThatOnlyExitsDoesNotHang) {
    const ssim_case c;
    for (const char* path : BUILDS) {
        SCOPED_TRACE(path);
        loaded_library lib(path);
        lib.symbol<int(int)>("iq_cpu_set_num_threads")(3);
        const double expected = c.run(lib);
        EXPECT_EQ(7, run_in_child([] { return 7; }));
        EXPECT_EQ(expected, c.run(lib));
    }
}

TEST(PoolFork, ForkBeforeAnyCallThenBothSidesCompute) {
    const ssim_case c;
    loaded_library reference(IQ_CPU_LIBRARY);
    reference.symbol<int(int)>("iq_cpu_set_num_threads")(1);
    const double expected = c.run(reference);
    loaded_library lib(IQ_CPU_LIBRARY);
    EXPECT_EQ(CHILD_OK, run_in_child([&] { return check_child_pool(lib, c, 2, expected); }));
    EXPECT_EQ(2, lib.symbol<int(int)>("iq_cpu_set_num_threads")(2));
    EXPECT_EQ(expected, c.run(lib));
}

// A child that used its own pool forks again: the grandchild builds a third pool.
TEST(PoolFork, GrandchildOfAComputingChild) {
    const ssim_case c;
    loaded_library lib(IQ_CPU_LIBRARY);
    lib.symbol<int(int)>("iq_cpu_set_num_threads")(2);
    const double expected = c.run(lib);
    EXPECT_EQ(CHILD_OK, run_in_child([&] {
                  if (const int s = check_child_pool(lib, c, 2, expected)) return s;
                  const int grandchild = run_in_child([&] { return check_child_pool(lib, c, 2, expected); });
                  if (grandchild != CHILD_OK) return int{CHILD_GRANDCHILD};
                  return c.run(lib) == expected ? int{CHILD_OK} : int{CHILD_WRONG_RESULT};
              }));
    EXPECT_EQ(expected, c.run(lib));
}

}  // namespace
