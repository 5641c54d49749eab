// Process-wide worker pool and its one parallel primitive, parallel_for.
#pragma once

#include <cstdint>
#include <utility>

namespace iq {

// A non-owning reference to a callable taking a task index. The callable lives on the stack of
// the caller of parallel_for, which returns only after every task has returned.
struct job_ref {
    void* object;
    void (*call)(void* object, std::int64_t index);
    void operator()(std::int64_t index) const { call(object, index); }
};

// Runs job(i) exactly once for every i in [0, count) on the pool's workers and the calling thread,
// and returns when all calls have returned. Pooled runs are serialised by a lock, so several host
// threads may call at once. Returns false if some job(i) threw; the remaining tasks still ran.
bool run_parallel(std::int64_t count, job_ref job);

template <class F>
bool parallel_for(std::int64_t count, F&& f) {
    using fn = std::remove_reference_t<F>;
    job_ref job{const_cast<void*>(static_cast<const void*>(&f)),
                [](void* object, std::int64_t index) { (*static_cast<fn*>(object))(index); }};
    return run_parallel(count, job);
}

// Largest pool, counting the calling thread: a request beyond POOL_SIZE_PER_PROCESSOR times the
// logical processors, or beyond MAX_POOL_SIZE, gets the smaller of the two.
constexpr int POOL_SIZE_PER_PROCESSOR = 4;
constexpr int MAX_POOL_SIZE = 1024;
int pool_size_ceiling();

// Pool size counting the calling thread; creates the pool on first use. In the child of a fork
// the first use builds a fresh pool: the parent's workers do not exist there.
int pool_size();

// Stores a requested size (values below 1 are ignored) and returns the size in force.
int request_pool_size(int num_threads);

}  // namespace iq
