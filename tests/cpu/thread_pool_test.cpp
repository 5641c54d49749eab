// parallel_for semantics on the process-wide pool.
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "thread_pool.h"
#include "test_support.h"

namespace {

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

// Several host threads issuing pooled runs at once each get their own complete result.
TEST(ThreadPool, ConcurrentCallersAreSerialised) {
    constexpr int HOSTS = 4;
    std::vector<std::int64_t> results(HOSTS, 0);
    std::vector<std::thread> hosts;
    for (int h = 0; h < HOSTS; ++h) {
        hosts.emplace_back([&, h] {
            for (int round = 0; round < 200; ++round) {
                std::vector<std::int64_t> slots(64, 0);
                iq::parallel_for(64, [&](std::int64_t i) { slots[static_cast<std::size_t>(i)] = i * (h + 1); });
                std::int64_t s = 0;
                for (std::int64_t v : slots) s += v;
                results[h] += s;
            }
        });
    }
    for (auto& t : hosts) t.join();
    for (int h = 0; h < HOSTS; ++h) EXPECT_EQ(results[h], 200 * 2016 * (h + 1));
}

}  // namespace
