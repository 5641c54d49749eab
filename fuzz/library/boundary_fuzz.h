// What the C-boundary fuzz targets share: arguments decoded from the fuzz input (mostly plausible,
// sometimes extreme), real buffers exactly as large as the arguments claim, canaries around every
// output, and a count of the allocations a call makes. A finding aborts with a one-line reason.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace iq_fuzz {

[[noreturn]] inline void finding(const char* what) {
    std::fprintf(stderr, "boundary fuzz finding: %s\n", what);
    std::abort();
}

// Reads arguments from the fuzz input; past its end every read gives zero.
class fuzz_input {
public:
    fuzz_input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    std::uint64_t u64() { return std::uint64_t{u32()} << 32 | u32(); }
    bool flag() { return byte() & 1; }

    // A size: usually small, sometimes one of the values at the edges of int.
    int size_arg(int small_max) {
        static const int edges[] = {INT_MIN, INT_MIN + 1, INT_MIN + 3, -65536, -1,     0,           1,
                                    65535,   65536,       1 << 24,     1 << 30, 46341, INT_MAX - 1, INT_MAX};
        const std::uint8_t b = byte();
        if (b < 224) return static_cast<int>(b % (small_max + 2)) - 1;  // -1 .. small_max
        return edges[b % (sizeof edges / sizeof edges[0])];
    }
    std::int64_t size_arg64(int small_max) {
        static const std::int64_t edges[] = {INT64_MIN, -1, 0, 1, INT32_MAX, std::int64_t{1} << 31,
                                             std::int64_t{1} << 40, INT64_MAX / 8, INT64_MAX};
        const std::uint8_t b = byte();
        if (b < 224) return static_cast<std::int64_t>(b % (small_max + 2)) - 1;
        return edges[b % (sizeof edges / sizeof edges[0])];
    }
    // A code with a valid range lo..hi: usually in range, sometimes anything.
    int code(int lo, int hi) {
        const std::uint8_t b = byte();
        if (b < 240) return lo + b % (hi - lo + 1);
        static const int others[] = {-1, INT_MIN, INT_MAX, 5, 7, 9, 12, 255};
        return others[b % (sizeof others / sizeof others[0])];
    }
    // A double parameter: usually an ordinary value, sometimes special.
    double param(double usual) {
        const std::uint8_t b = byte();
        if (b < 192) return usual * (1.0 + (b % 16) / 8.0);
        static const double specials[] = {0.0, -0.0, 1.0, -1.0, 1e-300, 1e300, -1e300, 1e38, 3.5e38,
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN(), 0x1p-1074};
        if (b < 240) return specials[b % (sizeof specials / sizeof specials[0])];
        const std::uint64_t bits = u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // Fills n bytes from the rest of the input, repeated as needed (zeros when it is used up).
    void fill(void* out, std::size_t n) {
        auto* o = static_cast<std::uint8_t*>(out);
        const std::size_t left = at_ < size_ ? size_ - at_ : 0;
        for (std::size_t i = 0; i < n; ++i) o[i] = left ? data_[at_ + i % left] : 0;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Element counts up to this limit get real buffers; a call that claims more must be rejected.
constexpr std::int64_t MAX_REAL_ELEMENTS = 1 << 14;

// Product of positive sizes, or -1 when a size is below 1 or the product passes the limit.
inline std::int64_t real_count(std::initializer_list<std::int64_t> sizes) {
    std::int64_t n = 1;
    for (std::int64_t s : sizes) {
        if (s < 1 || s > MAX_REAL_ELEMENTS) return -1;
        n *= s;
        if (n > MAX_REAL_ELEMENTS) return -1;
    }
    return n;
}

// An output array with canaries on both sides, its payload filled with a marker pattern.
template <class T>
class guarded {
public:
    static constexpr std::size_t GUARD = 8;
    explicit guarded(std::size_t n) : n_(n), bytes_((n + 2 * GUARD) * sizeof(T)) {
        for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = pattern(i);
    }
    T* data() { return reinterpret_cast<T*>(bytes_.data()) + GUARD; }
    std::size_t size() const { return n_; }
    // Canaries intact; with payload_too, the payload never written either.
    void check(bool payload_too, const char* name) const {
        const std::size_t lo = GUARD * sizeof(T), hi = (GUARD + n_) * sizeof(T);
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            if ((i < lo || i >= hi || payload_too) && bytes_[i] != pattern(i)) {
                std::fprintf(stderr, "output %s, byte %zu of %zu (payload %zu..%zu)\n", name, i, bytes_.size(), lo, hi);
                finding(payload_too && i >= lo && i < hi ? "a rejected call wrote an output" : "write outside an output");
            }
        }
    }

private:
    static std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(0xA5 ^ (i * 29)); }
    std::size_t n_;
    std::vector<std::uint8_t> bytes_;
};

// Input bytes taken from the fuzz input.
inline std::vector<std::uint8_t> input_bytes(fuzz_input& in, std::size_t n) {
    std::vector<std::uint8_t> v(n == 0 ? 1 : n);
    in.fill(v.data(), v.size());
    return v;
}

// Counts allocations (from any thread) while a call runs.
inline std::atomic<std::int64_t>& allocations() {
    static std::atomic<std::int64_t> count{0};
    return count;
}
inline void count_allocation(const volatile void*, std::size_t) { allocations().fetch_add(1, std::memory_order_relaxed); }
inline void ignore_free(const volatile void*) {}
inline void install_allocation_counter() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free) != 0;
    if (!installed) finding("cannot install the allocation hooks");
}

// Runs call() and checks its status: one of `known`, or (with negative_allowed) a negated runtime
// code. A rejected call must have allocated nothing.
template <class F>
int checked_call(F&& call, int max_status, bool negative_allowed) {
    const std::int64_t before = allocations().load();
    const int status = call();
    const std::int64_t allocated = allocations().load() - before;
    if (status > max_status || (status < 0 && !negative_allowed)) finding("unknown status");
    if (status != 0 && status != 6 && status > 0 && allocated != 0) finding("a rejected call allocated memory");
    return status;
}

}  // namespace iq_fuzz
