// Worker pool: spin-then-sleep workers, one job slot, hot counters on separate cache lines.
// Compiled without architecture flags in both CPU builds: nothing here is hot arithmetic, and the
// unload hook must stay runnable on any x86-64 processor.
#include "thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IQ_PAUSE() _mm_pause()
#else
#define IQ_PAUSE() ((void)0)
#endif

namespace iq {
namespace {

constexpr int SPIN_LIMIT = 8192;

// The job word packs the job counter (upper bits) with the number of workers taking part in that
// job (lower PARTICIPANT_BITS bits). A worker loads it once and so always acts on the participant
// count of the very job whose arrival it observed; a worker that sat a job out can never combine
// an old counter with the next job's participant count. A word with no participants closes the
// job slot while the next job is written into it.
constexpr int PARTICIPANT_BITS = 20;
constexpr std::uint64_t PARTICIPANT_MASK = (std::uint64_t{1} << PARTICIPANT_BITS) - 1;
static_assert(MAX_POOL_SIZE - 1 <= static_cast<int>(PARTICIPANT_MASK), "worker count must fit the job word");

std::atomic<int> requested_threads{0};

// The pool holds no heap memory: its worker handles live in a fixed array, so a forked child can
// abandon its copy of the pool (threads that do not exist in the child, mutexes that may be held
// by them) without destroying anything and without leaking.
struct alignas(64) thread_pool {
    std::thread workers[MAX_POOL_SIZE - 1];
    int worker_count = 0;
    std::mutex mutex;  // only around sleeping and waking
    std::condition_variable work_cv;
    std::condition_variable done_cv;
    job_ref job{nullptr, nullptr};
    std::mutex run_mutex;  // one pooled run at a time
    alignas(64) std::atomic<std::int64_t> next_index{0};
    alignas(64) std::int64_t task_count = 0;
    alignas(64) std::atomic<std::int64_t> done_tasks{0};
    alignas(64) std::atomic<std::int32_t> inside{0};  // workers between entering a job and leaving it
    alignas(64) std::atomic<bool> failed{false};
    alignas(64) std::atomic<std::int32_t> sleepers{0};
    alignas(64) std::atomic<std::uint64_t> generation{0};  // job word, see above
    alignas(64) std::atomic<bool> stop{false};

    void start(int worker_count);
    void worker_loop(int w);
    void claim_tasks();
    void shut_down();
    bool run(std::int64_t count, job_ref j);
    int size() const { return worker_count + 1; }
};

// Runs tasks until the counter passes the end. An exception inside a task is recorded, never
// allowed to leave a worker thread.
void thread_pool::claim_tasks() {
    for (;;) {
        std::int64_t i = next_index.fetch_add(1);
        if (i >= task_count) return;
        try {
            job(i);
        } catch (...) {
            failed.store(true);
        }
        if (done_tasks.fetch_add(1) + 1 == task_count) {
            std::lock_guard<std::mutex> lock(mutex);
            done_cv.notify_all();
        }
    }
}

void thread_pool::worker_loop(int w) {
    std::uint64_t seen = 0;
    for (;;) {
        std::uint64_t word = generation.load();
        int spins = 0;
        while (word == seen) {
            if (stop.load()) return;
            if (++spins < SPIN_LIMIT) {
                IQ_PAUSE();
                word = generation.load();
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex);
            sleepers.fetch_add(1);
            work_cv.wait(lock, [&] {
                word = generation.load();
                return stop.load() || word != seen;
            });
            sleepers.fetch_sub(1);
            if (stop.load()) return;
        }
        seen = word;
        const int participants = static_cast<int>(word & PARTICIPANT_MASK);
        if (w >= participants) continue;
        // Entering is announced before the word is checked again, so the caller of the next job,
        // which closes the slot before it waits for `inside` to drain, either sees this worker
        // inside or this worker sees the slot closed (both sequentially consistent).
        inside.fetch_add(1);
        if (generation.load() == word) claim_tasks();
        inside.fetch_sub(1);
    }
}

void thread_pool::start(int wanted) {
    // Threads that fail to start are simply not part of the pool: the pool keeps the ones that
    // did start and reports its real size.
    for (int w = 0; w < wanted; ++w) {
        try {
            workers[w] = std::thread([this, w] { worker_loop(w); });
        } catch (...) {
            break;
        }
        worker_count = w + 1;
    }
}

void thread_pool::shut_down() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop.store(true);
        work_cv.notify_all();
    }
    for (int w = 0; w < worker_count; ++w) {
        if (workers[w].joinable()) workers[w].join();
    }
    worker_count = 0;
}

bool thread_pool::run(std::int64_t count, job_ref j) {
    if (count < 1) return true;
    if (worker_count == 0 || count == 1) {
        bool ok = true;
        for (std::int64_t i = 0; i < count; ++i) {
            try {
                j(i);
            } catch (...) {
                ok = false;
            }
        }
        return ok;
    }
    std::lock_guard<std::mutex> run_lock(run_mutex);
    const std::int64_t wanted = count - 1 < worker_count ? count - 1 : worker_count;
    const std::int32_t participants = static_cast<std::int32_t>(wanted);
    // The slot is closed, and workers still inside the previous job (late to it, finding no task
    // left) are let out, before its fields change: the caller never waits for a worker that has
    // not woken up, only for tasks that are running, so a preempted worker (a loaded machine,
    // another pool spinning beside this one) costs a job nothing unless it holds a task.
    const std::uint64_t counter = (generation.load(std::memory_order_relaxed) >> PARTICIPANT_BITS) + 1;
    generation.store(counter << PARTICIPANT_BITS);
    while (inside.load() != 0) IQ_PAUSE();
    job = j;
    task_count = count;
    next_index.store(0, std::memory_order_relaxed);
    done_tasks.store(0, std::memory_order_relaxed);
    failed.store(false, std::memory_order_relaxed);
    // Publishing the new job word is a sequentially consistent store: a worker that sees it sees
    // the fields above, and either the publisher sees a sleeper or the sleeper sees the new word.
    generation.store(((counter + 1) << PARTICIPANT_BITS) | static_cast<std::uint64_t>(participants));
    if (sleepers.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        work_cv.notify_all();
    }
    claim_tasks();
    // Every task has been claimed; wait for the ones still running on workers.
    for (int spin = 0; spin < SPIN_LIMIT; ++spin) {
        if (done_tasks.load() == count) return !failed.load();
        IQ_PAUSE();
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        done_cv.wait(lock, [&] { return done_tasks.load() == count; });
    }
    return !failed.load();
}

int processor_count() {
    const int n = static_cast<int>(std::thread::hardware_concurrency());
    return n > 0 ? n : 1;
}

// Size a new pool gets: the request, or the logical processors when nothing was requested, within
// the ceiling.
int size_for_new_pool() {
    const int requested = requested_threads.load();
    const int n = requested > 0 ? requested : processor_count();
    const int ceiling = pool_size_ceiling();
    return n < ceiling ? n : ceiling;
}

// The pool lives in static storage that is constructed on first use, so the library has no
// non-trivial static initialiser and creation cannot fail for lack of memory. Creation is guarded
// by a mutex rather than a once-flag: a forked child must be able to forget the parent's pool and
// build its own, and a once-flag cannot be reset.
alignas(thread_pool) unsigned char pool_storage[sizeof(thread_pool)];
std::mutex create_mutex;  // constant-initialised: usable before any static constructor runs
std::atomic<thread_pool*> pool_ptr{nullptr};
std::atomic<bool> unloaded{false};
bool fork_handler_registered = false;  // guarded by create_mutex

// In the child of a fork only the forking thread exists. The parent's workers are gone and any of
// the pool's mutexes may be held by a thread that no longer exists, so the child abandons its copy
// of the pool without touching it (no destructor, no join) and the next call builds a fresh one
// in the same storage. The parent's pool is not affected.
void forget_pool_in_child() {
    pool_ptr.store(nullptr);
    new (&create_mutex) std::mutex();
}

// Null only after the pool was shut down at unload; callers then run serially.
thread_pool* get_pool() {
    if (thread_pool* pool = pool_ptr.load()) return pool;
    std::lock_guard<std::mutex> lock(create_mutex);
    if (thread_pool* pool = pool_ptr.load()) return pool;
    if (unloaded.load()) return nullptr;
    if (!fork_handler_registered) {
        // Registered by this library's copy; the C library drops the handler when it is unloaded.
        fork_handler_registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
    }
    thread_pool* pool = new (pool_storage) thread_pool();
    pool->start(size_for_new_pool() - 1);
    pool_ptr.store(pool);
    return pool;
}

// At unload (dlclose, or the end of the process) the workers are stopped and joined so that no
// thread is left running code that is about to be unmapped. A forked child that never used the
// library has no pool here and joins nothing.
__attribute__((destructor)) void stop_pool_at_unload() {
    unloaded.store(true);
    thread_pool* pool = pool_ptr.exchange(nullptr);
    if (pool == nullptr) return;
    pool->shut_down();
    pool->~thread_pool();
}

}  // namespace

bool run_parallel(std::int64_t count, job_ref job) {
    if (thread_pool* pool = get_pool()) return pool->run(count, job);
    bool ok = true;
    for (std::int64_t i = 0; i < count; ++i) {
        try {
            job(i);
        } catch (...) {
            ok = false;
        }
    }
    return ok;
}

int pool_size() {
    thread_pool* pool = get_pool();
    return pool ? pool->size() : 1;
}

int pool_size_ceiling() {
    const std::int64_t per_processors = std::int64_t{POOL_SIZE_PER_PROCESSOR} * processor_count();
    return per_processors < MAX_POOL_SIZE ? static_cast<int>(per_processors) : MAX_POOL_SIZE;
}

int request_pool_size(int num_threads) {
    if (num_threads > 0) requested_threads.store(num_threads);
    return pool_size();
}

}  // namespace iq
