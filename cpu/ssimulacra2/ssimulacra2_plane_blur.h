// SSIMULACRA2's recursive Gaussian over whole planes for the gradient: the forward passes (the
// forward's roundings) and their exact adjoints (the transposed recursions), each over a part of
// a plane so that the caller can spread a plane over the pool.
#pragma once

#include <cstddef>

#include "ssimulacra2_blur.h"

namespace iq {
namespace s2 {

// Columns one column task covers: a fixed width, so the work split never depends on the pool.
constexpr int COLUMN_BLOCK = 256;
// Signals the blur makes of one channel: mu1, mu2, sigma11, sigma22, sigma12 (from a, b, a a,
// b b, a b).
constexpr int BLUR_SIGNALS = 5;

// Floats of task scratch the functions below need for planes `width` wide.
std::size_t plane_blur_scratch_floats(int width);

// Row pass of rows [r0, r0 + ROW_LANES) (those below height) of the five signals formed from a
// and b (w x h planes), written to out[0..4]: the forward's row results, bit for bit.
void blur_signal_rows(const float* a, const float* b, int width, int height, int r0, float* const out[BLUR_SIGNALS],
                      float* scratch);

// Column pass of columns [x0, x0 + count) of plane p in place: the forward's column results.
void blur_columns_in_place(float* p, int width, int height, int x0, int count, float* scratch);

// Adjoint of the column pass over columns [x0, x0 + count) of p in place: p holds d/d output on
// entry and d/d input on return.
void blur_columns_adjoint_in_place(float* p, int width, int height, int x0, int count, float* scratch);

// Adjoint of the row pass over rows [r0, r0 + ROW_LANES) of p in place.
void blur_rows_adjoint_in_place(float* p, int width, int height, int r0, float* scratch);

}  // namespace s2
}  // namespace iq
