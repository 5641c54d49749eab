// SSIMULACRA2's recursive Gaussian over whole planes for the gradient: the forward passes (the
// forward's roundings) and their exact adjoints (the transposed recursions), each over a part of
// a plane so that the caller can spread a plane over the pool.
#pragma once

#include <cstddef>

#include "ssimulacra2_blur.h"

namespace iq {
namespace s2 {

// Columns whose map sums are kept apart: a fixed width (a multiple of the maps' lanes), so the
// order of every sum never depends on the pool; a column task takes a run of whole blocks.
constexpr int COLUMN_BLOCK = 256;
// Signals the blur makes of one channel: mu1, mu2, sigma11, sigma22, sigma12 (from a, b, a a,
// b b, a b).
constexpr int BLUR_SIGNALS = 5;

// Floats of task scratch the row passes below need for planes `width` wide.
std::size_t plane_blur_scratch_floats(int width);

// Row pass of rows [r0, r0 + ROW_LANES) (those below height) of the five signals formed from a
// and b (w x h planes), written to out[0..4]: the forward's row results, bit for bit.
void blur_signal_rows(const float* a, const float* b, int width, int height, int r0, float* const out[BLUR_SIGNALS],
                      float* scratch);

// The column pass over columns [x0, x0 + count) of one plane, in place, a step at a time, so
// that a caller can interleave several planes and the per-row work that feeds or reads them.
struct column_run {
    float* p;
    int width, height, x0, count;
    std::size_t stride;  // of the state and ring rows
    float* state;  // the three sections' two previous values per column
    float* ring;   // rows the in-place pass still needs: forward, input rows; adjoint, gs rows
    float* zero;
};
// Floats of scratch one run over `count` columns needs.
std::size_t column_run_floats(int count);
column_run start_column_run(float* p, int width, int height, int x0, int count, float* scratch);
// Forward step n (n = 1 - N, 2 - N, ..., height - 1): writes output row n (n >= 0), the
// forward's column results.
void column_step(column_run& run, int n);
// Adjoint step n (n = height - 1 down to 1 - N): reads d/d output row n, and completes d/d input
// row n + N - 1 in place.
void column_adjoint_step(column_run& run, int n);

// Adjoint of the row pass over rows [r0, r0 + ROW_LANES) of p in place.
void blur_rows_adjoint_in_place(float* p, int width, int height, int r0, float* scratch);

}  // namespace s2
}  // namespace iq
