// parallel_for semantics on the process-wide pool.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "thread_pool.h"
#include "test_support.h"

namespace {

// The pool tests need workers on any machine: this program's pool has three threads whatever the
// processor count (the request comes before anything creates the pool).
const int pool_size_of_this_program = iq::request_pool_size(3);

TEST(ThreadPool, EmptyAndNegativeCountsNeverCallTheJob) {
    int calls = 0;
    EXPECT_TRUE(iq::parallel_for(0, [&](std::int64_t) { ++calls; }));
    EXPECT_TRUE(iq::parallel_for(-5, [&](std::int64_t) { ++calls; }));
    EXPECT_EQ(0, calls);
}

TEST(ThreadPool, EveryIndexRunsExactlyOnce) {
    for (std::int64_t count : {1, 2, 3, 17, 1000, 20000}) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        ASSERT_TRUE(iq::parallel_for(count, [&](std::int64_t i) { hits[static_cast<std::size_t>(i)].fetch_add(1); }));
        for (std::int64_t i = 0; i < count; ++i) ASSERT_EQ(1, hits[static_cast<std::size_t>(i)].load()) << count << " " << i;
    }
}

TEST(ThreadPool, ManyShortJobsBackToBack) {
    std::atomic<std::int64_t> total{0};
    for (int round = 0; round < 3000; ++round) {
        iq::parallel_for(1 + round % 5, [&](std::int64_t i) { total.fetch_add(i + 1); });
    }
    std::int64_t expected = 0;
    for (int round = 0; round < 3000; ++round) {
        const int n = 1 + round % 5;
        expected += n * (n + 1) / 2;
    }
    EXPECT_EQ(expected, total.load());
}

TEST(ThreadPool, ThrowingTaskIsReportedAndOthersStillRun) {
    std::atomic<int> ran{0};
    const bool ok = iq::parallel_for(100, [&](std::int64_t i) {
        ran.fetch_add(1);
        if (i == 37) throw std::runtime_error("task failure");
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(100, ran.load());
    EXPECT_TRUE(iq::parallel_for(10, [](std::int64_t) {}));  // the pool is still usable
}

// Several host threads issuing pooled runs at once: the runs are serialised, so no task of one
// host's job runs while a task of another host's job is running, no host thread ever runs a task
// of another host's job, and each host gets its own complete result. Each task lasts long enough
// (and keeps looking) for an overlap to be seen.
TEST(ThreadPool, ConcurrentCallersAreSerialised) {
    ASSERT_EQ(3, pool_size_of_this_program) << "the runs must go through the workers";
    constexpr int HOSTS = 4, ROUNDS = 50, TASKS = 16;
    std::atomic<int> started{0};
    std::thread::id host_ids[HOSTS];
    std::atomic<int> foreign_runs{0};
    std::atomic<int> active[HOSTS] = {};
    std::atomic<int> overlaps{0};
    std::vector<int> wrong_results(HOSTS, 0);
    const auto task = [&](int h, std::int64_t i, std::vector<std::int64_t>& slots) {
        active[h].fetch_add(1);
        for (int other = 0; other < HOSTS; ++other) {
            if (other != h && std::this_thread::get_id() == host_ids[other]) foreign_runs.fetch_add(1);
        }
        // The first task of a job keeps looking for half a millisecond, the others briefly.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i == 0 ? 500 : 20);
        do {
            for (int other = 0; other < HOSTS; ++other) {
                if (other != h && active[other].load() != 0) overlaps.fetch_add(1);
            }
        } while (std::chrono::steady_clock::now() < until);
        slots[static_cast<std::size_t>(i)] = i * (h + 1);
        active[h].fetch_sub(1);
    };
    std::vector<std::thread> hosts;
    for (int h = 0; h < HOSTS; ++h) {
        hosts.emplace_back([&, h] {
            host_ids[h] = std::this_thread::get_id();
            started.fetch_add(1);
            while (started.load() < HOSTS) std::this_thread::yield();  // all hosts start together
            for (int round = 0; round < ROUNDS; ++round) {
                std::vector<std::int64_t> slots(TASKS, -1);
                iq::parallel_for(TASKS, [&](std::int64_t i) { task(h, i, slots); });
                std::int64_t s = 0;
                for (std::int64_t v : slots) s += v;
                if (s != (TASKS * (TASKS - 1) / 2) * (h + 1)) ++wrong_results[h];
            }
        });
    }
    for (auto& t : hosts) t.join();
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(0, foreign_runs.load());
    for (int h = 0; h < HOSTS; ++h) EXPECT_EQ(0, wrong_results[h]) << "host " << h;
}

}  // namespace
