// One SIGBUS handler for the process, installed with the first guard, and a fixed table of guarded
// ranges that it reads without locks. Faults outside every range go to the disposition that was
// there before.
#include "mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace iqm {
namespace {

constexpr int SLOTS = 8;

struct guarded_range {
    std::atomic<std::uintptr_t> begin{0};  // 0: free; published last, after end and shrank
    std::atomic<std::uintptr_t> end{0};
    std::atomic<std::atomic<bool>*> shrank{nullptr};
};

guarded_range ranges[SLOTS];
std::mutex table_mutex;  // guards claiming and freeing slots, never taken by the handler
struct sigaction previous_action;
std::uintptr_t page_bytes = 4096;

// Zero pages over [page, end) of a guarded range: a raw system call, so that no library wrapper
// (or a sanitizer's) runs inside the handler.
bool zero_fill(std::uintptr_t page, std::uintptr_t end) {
    const long r = ::syscall(SYS_mmap, page, end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return r != -1;
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (guarded_range& r : ranges) {
        const std::uintptr_t begin = r.begin.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= r.end.load(std::memory_order_relaxed)) continue;
        r.shrank.load(std::memory_order_relaxed)->store(true);
        if (zero_fill(address & ~(page_bytes - 1), r.end.load(std::memory_order_relaxed))) {
            errno = saved_errno;
            return;  // the read runs again, on a zero page
        }
        break;
    }
    errno = saved_errno;
    // Not a guarded read: as before the guard.
    if (previous_action.sa_flags & SA_SIGINFO) {
        previous_action.sa_sigaction(sig, info, context);
    } else if (previous_action.sa_handler == SIG_DFL || previous_action.sa_handler == SIG_IGN) {
        // The fault recurs when the handler returns, and then ends the process as it would have.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGBUS, &dfl, nullptr);
    } else {
        previous_action.sa_handler(sig);
    }
}

void install_handler() {
    page_bytes = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_action);
}

}  // namespace

int guard_mapping(void* begin, std::size_t bytes, std::atomic<bool>* shrank) {
    static std::once_flag installed;
    std::call_once(installed, install_handler);
    std::lock_guard<std::mutex> lock(table_mutex);
    for (int s = 0; s < SLOTS; ++s) {
        guarded_range& r = ranges[s];
        if (r.begin.load(std::memory_order_relaxed) != 0) continue;
        const auto b = reinterpret_cast<std::uintptr_t>(begin);
        r.end.store(b + bytes, std::memory_order_relaxed);
        r.shrank.store(shrank, std::memory_order_relaxed);
        r.begin.store(b, std::memory_order_release);
        return s;
    }
    return -1;
}

void unguard_mapping(int slot) {
    if (slot < 0 || slot >= SLOTS) return;
    std::lock_guard<std::mutex> lock(table_mutex);
    ranges[slot].begin.store(0, std::memory_order_release);
}

}  // namespace iqm
