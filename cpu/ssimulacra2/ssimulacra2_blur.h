// SSIMULACRA2's recursive Gaussian (sigma 1.5): Charalampidis' three second-order sections of
// truncated cosines, zero outside the image, rows first and then columns, rounded as the
// reference tool rounds it (its row pass unrolled four outputs at a time).
#pragma once

namespace iq {
namespace s2 {

// Rows filtered at once by the row pass: one lane per row.
constexpr int ROW_LANES = 16;
// Radius N of the filter: output n reads inputs n - N - 1 and n + N - 1.
constexpr int BLUR_RADIUS = 5;

// Row pass over ROW_LANES rows held transposed: in[x * ROW_LANES + l] is column x of row l (width
// columns); out has the same layout. Each lane is filtered alone; lanes never mix.
void blur_rows_transposed(const float* in, int width, float* out);
// The same over the product of two such inputs, p * q, formed as it is read.
void blur_rows_transposed_product(const float* p, const float* q, int width, float* out);

// Column pass state of `width` columns for one signal: the two previous outputs of each section
// (y1 the latest); the step swaps the two rows' roles.
struct column_state {
    float* y1[3];
    float* y2[3];
};

// One step of the column pass at output row n (n from 1 - N on, increasing by one): top is input
// row n - N - 1 and bottom row n + N - 1, either null when outside the image. Writes the output
// row to out when out is not null (rows before 0 only advance the state).
void blur_column_step(column_state& state, const float* top, const float* bottom, int width, float* out);

// Rows n0 .. n0 + rows - 1 of the column pass at once, strip by strip of columns: tops[r] and
// bottoms[r] are the input rows n - N - 1 and n + N - 1 of output row n = n0 + r (a zero row
// where outside the image: adding zero changes no value), outs[r] its output (null: state only).
// The same values as blur_column_step row after row.
void blur_column_rows(column_state& state, const float* const* tops, const float* const* bottoms, int rows,
                      int width, float* const* outs);

// The column pass over strips of ROW_LANES columns, `count` independent ones at once (one per
// signal): states[q] holds strip q's six state vectors (y1, y2 of each section in turn, ROW_LANES
// floats each); output row n = n0 + r reads the input rows n - N - 1 and n + N - 1 of strip q at
// bases[q] + top_offsets[r] and bases[q] + bottom_offsets[r] (a zero row where outside the image),
// and writes ROW_LANES floats to outs[q] + r * ROW_LANES. The same values as blur_column_step
// row after row.
void blur_column_strips(int count, float* const* states, const float* const* bases, const int* top_offsets,
                        const int* bottom_offsets, int rows, float* const* outs);

// The filter's coefficients as the reference rounds them, per section k = 1, 3, 5.
struct blur_coefficients {
    float n2[3];         // weight of the input pair
    float d1[3];         // -2 cos(omega_k): the feedback of the previous output
    float mul_in[3][4];  // four-output unrolling: weights of inputs 0..3 on output 3..0
    float mul_prev[3][4];
    float mul_prev2[3][4];
};
const blur_coefficients& blur_constants();

}  // namespace s2
}  // namespace iq
