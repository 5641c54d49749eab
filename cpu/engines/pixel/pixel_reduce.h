// Per-image sums of a per-element error over a batch, split into element chunks on the pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "iq.h"
#include "prefetch_hint.h"

namespace iq {

// Elements a chunk holds at least, so that scheduling costs nothing against the work.
constexpr std::int64_t PIXEL_MIN_CHUNK = 65536;
// Largest element count of a batch whose byte offsets stay representable for every element type.
constexpr std::int64_t PIXEL_MAX_ELEMENTS = INT64_MAX / 8;
// Most one-chunk images a round of pixel reduction takes (8 MiB of sums).
constexpr std::int64_t PIXEL_ROUND_MAX = std::int64_t{1} << 20;
// Per-image sums and chunk slots up to this count live on the stack.
constexpr int PIXEL_STACK_SLOTS = 64;

// How far ahead of the element being summed the reduction loops ask for their inputs, per input.
// Pages are 4 KiB here, and the processor's own prefetch stops at a page's end; the loops that do
// more than load and add fall behind memory without it.
constexpr std::size_t PREFETCH_AHEAD = 2048;

// Independent double accumulators a chunk's values are added into, element i into lane i mod
// PIXEL_LANES in element order, so that no sum is reassociated however wide the vectors are.
constexpr int PIXEL_LANES = 8;

// Chunk length and chunks per image for a pool of `threads` threads.
struct pixel_chunking {
    std::int64_t length;
    std::int64_t per_image;
};
pixel_chunking pixel_chunks(std::int64_t elements, int threads);

// The argument checks of a pixel reduction after its pointers, in the order their statuses win:
// batch or elements < 1, or a batch too large to address -> IQ_ERR_SHAPE; op outside 0..3
// (unsigned) -> IQ_ERR_PIXEL_OP; then the pool is obtained (created on first use) and a dtype
// outside 0..4 -> IQ_ERR_DTYPE. Allocates nothing, so a rejected call costs nothing.
iq_status check_pixel_call(int dtype, std::int64_t batch, std::int64_t elements, int op);

// Receives the per-image sums of consecutive images, on the calling thread, in image order.
class pixel_sums_sink {
public:
    virtual void take(std::int64_t first_image, std::int64_t images, const double* sums) = 0;

protected:
    ~pixel_sums_sink() = default;
};

// After check_pixel_call, hands the per-image sums of the op's values to `sink`, a round of
// images at a time, so that the scratch stays a few pages whatever the batch; each image's sum is
// its chunks' sums added in chunk order. Allocation failure -> IQ_ERR_INTERNAL (by exception,
// caught at the boundary) before any sum is handed over.
iq_status pixel_sums(const void* x, const void* y, int dtype, std::int64_t batch,
                     std::int64_t elements, int op, double param, pixel_sums_sink& sink);

// Sum of the op's values over n elements (op valid); one loop per element type and op, the op
// chosen once per call. Instantiated for the five element types of sample_types.h.
template <class T>
double chunk_sum(int op, const T* x, const T* y, std::int64_t n, double param);

// Exact sum of squared differences of 8-bit samples (the AVX2 build has a hand-written one).
std::uint64_t u8_squared_sum(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n);
// Exact sum of absolute differences of 8-bit samples.
std::uint64_t u8_absolute_sum(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n);
// Of every 64 8-bit Charbonnier or Huber values, how many the build computes in vectors rather
// than looks up (measured; u8_table_lanes). When it computes them all, no table is formed.
constexpr int u8_computed_values(int op) {
#if defined(IQ_CPU_AVX512)
    return op == IQ_PIXEL_HUBER ? 64 : 32;
#elif defined(IQ_CPU_AVX2)
    static_cast<void>(op);
    return 48;
#else
    static_cast<void>(op);
    return 0;
#endif
}
// Adds the op's value of |x[i] - y[i]| (OP Charbonnier or Huber, with its parameter in float) into
// lanes[i mod PIXEL_LANES] for i from 0 to n - 1 (n a multiple of PIXEL_LANES), each lane in element
// order: the values and lanes of lane_sum. table[d] holds the value of d; it is null when the
// build computes every value.
template <int OP>
void u8_table_lanes(const std::uint8_t* x, const std::uint8_t* y, std::int64_t n, const double* table,
                    float param, double* lanes);

}  // namespace iq
