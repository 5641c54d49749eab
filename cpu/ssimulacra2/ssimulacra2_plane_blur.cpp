// SSIMULACRA2's blur over whole planes and its adjoint. The forward passes repeat the streamed
// forward's roundings (its row pass itself, its column recursion written for a plane in place);
// the adjoints run the recursion backwards: for y_k[n] = n2_k s[n] - d1_k y_k[n-1] - y_k[n-2]
// started at n = 1 - N with s[n] = x[n - N - 1] + x[n + N - 1], the transpose is
// w_k[n] = g[n] - d1_k w_k[n+1] - w_k[n+2] from the last output down to 1 - N (g zero before
// output 0), then d/dx[i] = gs[i + N + 1] + gs[i - N + 1] with gs[n] = sum_k n2_k w_k[n].
#include "ssimulacra2_plane_blur.h"

#include <algorithm>

#include "loop_hints.h"
#include "ssimulacra2_fused.h"
#include "ssimulacra2_transpose.h"

namespace iq {
namespace s2 {
namespace {

constexpr int L = ROW_LANES;
constexpr int N = BLUR_RADIUS;
// Rows of original input the in-place column pass keeps: rows n - N - 1 .. n at step n.
constexpr int INPUT_RING = 8;
static_assert(INPUT_RING >= N + 2, "the ring holds every row still to be read as a top row");
// Rows of gs the column adjoint keeps: gs[n .. n + 2N] at step n.
constexpr int ADJOINT_RING = 16;
static_assert(ADJOINT_RING >= 2 * N + 1, "the ring holds every gs row still to be added");

inline float* row_of(float* p, int width, int r) { return p + static_cast<std::size_t>(r) * width; }
inline const float* row_of(const float* p, int width, int r) { return p + static_cast<std::size_t>(r) * width; }

}  // namespace

std::size_t plane_blur_scratch_floats(int width) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t rows = 4 * L * w + 2 * w;                      // row pass: a, b, product, output; zero, spare
    const std::size_t rows_adjoint = 2 * L * w + L * (w + N) + 2 * w;  // lanes in, out, gs; zero, spare
    return std::max(rows, rows_adjoint);
}

void blur_signal_rows(const float* a, const float* b, int width, int height, int r0, float* const out[BLUR_SIGNALS],
                      float* scratch) {
    const std::size_t ws = static_cast<std::size_t>(width);
    float* ta = scratch;
    float* tb = ta + L * ws;
    float* sig = tb + L * ws;
    float* hout = sig + L * ws;
    float* zero = hout + L * ws;
    float* spare = zero + ws;
    std::fill(zero, zero + ws, 0.0f);
    const int g = std::min(L, height - r0);
    const float* rows_a[L];
    const float* rows_b[L];
    for (int l = 0; l < L; ++l) {
        rows_a[l] = l < g ? row_of(a, width, r0 + l) : zero;
        rows_b[l] = l < g ? row_of(b, width, r0 + l) : zero;
    }
    rows_to_lanes(rows_a, width, ta);
    rows_to_lanes(rows_b, width, tb);
    for (int s = 0; s < BLUR_SIGNALS; ++s) {
        const float* in = s == 0 ? ta : (s == 1 ? tb : sig);
        if (s >= 2) {
            const float* p = s == 3 ? tb : ta;
            const float* q = s == 2 ? ta : tb;
            IQ_IVDEP
            for (std::size_t i = 0; i < ws * L; ++i) sig[i] = p[i] * q[i];
        }
        blur_rows_transposed(in, width, hout);
        float* dst[L];
        for (int l = 0; l < L; ++l) dst[l] = l < g ? row_of(out[s], width, r0 + l) : spare;
        lanes_to_rows(hout, width, dst);
    }
}

inline std::size_t run_stride(int count) { return (static_cast<std::size_t>(count) + 15) / 16 * 16; }

std::size_t column_run_floats(int count) { return (6 + ADJOINT_RING + 1) * run_stride(count); }

column_run start_column_run(float* p, int width, int height, int x0, int count, float* scratch) {
    const std::size_t B = run_stride(count);
    column_run run{p, width, height, x0, count, B, scratch, scratch + 6 * B, scratch + (6 + ADJOINT_RING) * B};
    std::fill(run.state, run.state + 6 * B, 0.0f);
    std::fill(run.zero, run.zero + B, 0.0f);
    return run;
}

void column_step(column_run& run, int n) {
    const blur_coefficients& c = blur_constants();
    const float n2_0 = c.n2[0], n2_1 = c.n2[1], n2_2 = c.n2[2];
    const float d1_0 = -c.d1[0], d1_1 = -c.d1[1], d1_2 = -c.d1[2];
    const std::size_t B = run.stride;
    float* a1 = run.state;
    float* a2 = a1 + B;
    float* b1 = a2 + B;
    float* b2 = b1 + B;
    float* e1 = b2 + B;
    float* e2 = e1 + B;
    const int top_row = n - N - 1, bottom_row = n + N - 1, count = run.count;
    const float* top = top_row >= 0 ? run.ring + static_cast<std::size_t>(top_row % INPUT_RING) * B : run.zero;
    const float* bottom = bottom_row < run.height ? row_of(run.p, run.width, bottom_row) + run.x0 : run.zero;
    float* out = n >= 0 ? row_of(run.p, run.width, n) + run.x0 : nullptr;
    if (out != nullptr) std::copy(out, out + count, run.ring + static_cast<std::size_t>(n % INPUT_RING) * B);
    IQ_IVDEP
    for (int l = 0; l < count; ++l) {
        const float in = top[l] + bottom[l];
        const float va = fused(n2_0, in, fused(d1_0, a1[l], -a2[l]));
        const float vb = fused(n2_1, in, fused(d1_1, b1[l], -b2[l]));
        const float ve = fused(n2_2, in, fused(d1_2, e1[l], -e2[l]));
        a2[l] = a1[l];
        a1[l] = va;
        b2[l] = b1[l];
        b1[l] = vb;
        e2[l] = e1[l];
        e1[l] = ve;
        if (out != nullptr) out[l] = va + (vb + ve);
    }
}

void column_adjoint_step(column_run& run, int n) {
    const blur_coefficients& c = blur_constants();
    const float n2_0 = c.n2[0], n2_1 = c.n2[1], n2_2 = c.n2[2];
    const float d1_0 = -c.d1[0], d1_1 = -c.d1[1], d1_2 = -c.d1[2];
    const std::size_t B = run.stride;
    float* a1 = run.state;
    float* a2 = a1 + B;
    float* b1 = a2 + B;
    float* b2 = b1 + B;
    float* e1 = b2 + B;
    float* e2 = e1 + B;
    const int count = run.count;
    const float* g = n >= 0 ? row_of(run.p, run.width, n) + run.x0 : run.zero;
    float* gs = run.ring + static_cast<std::size_t>((n + N) % ADJOINT_RING) * B;  // n + N >= 1
    IQ_IVDEP
    for (int l = 0; l < count; ++l) {
        const float va = g[l] + d1_0 * a1[l] - a2[l];
        const float vb = g[l] + d1_1 * b1[l] - b2[l];
        const float ve = g[l] + d1_2 * e1[l] - e2[l];
        a2[l] = a1[l];
        a1[l] = va;
        b2[l] = b1[l];
        b1[l] = vb;
        e2[l] = e1[l];
        e1[l] = ve;
        gs[l] = n2_0 * va + (n2_1 * vb + n2_2 * ve);
    }
    // Input row n + N - 1 has both its terms now: gs[n] and gs[n + 2N] (zero past the end).
    const int i = n + N - 1;
    if (i < run.height) {
        float* out = row_of(run.p, run.width, i) + run.x0;
        const float* far = n + 2 * N < run.height ? run.ring + static_cast<std::size_t>((n + 3 * N) % ADJOINT_RING) * B : run.zero;
        IQ_IVDEP
        for (int l = 0; l < count; ++l) out[l] = gs[l] + far[l];
    }
}

void blur_rows_adjoint_in_place(float* p, int width, int height, int r0, float* scratch) {
    const blur_coefficients& c = blur_constants();
    const std::size_t ws = static_cast<std::size_t>(width);
    float* in = scratch;
    float* out = in + L * ws;
    float* gs = out + L * ws;  // gs[n] at (n + N - 1) * L, n in [1 - N, width)
    float* zero = gs + L * (ws + N);
    float* spare = zero + ws;
    std::fill(zero, zero + ws, 0.0f);
    const int g = std::min(L, height - r0);
    const float* rows[L];
    for (int l = 0; l < L; ++l) rows[l] = l < g ? row_of(p, width, r0 + l) : zero;
    rows_to_lanes(rows, width, in);
    float w1[3][L] = {}, w2[3][L] = {};
    float d1[3], n2[3];
    for (int k = 0; k < 3; ++k) {
        d1[k] = -c.d1[k];
        n2[k] = c.n2[k];
    }
    for (int n = width - 1; n >= 1 - N; --n) {
        float* o = gs + static_cast<std::size_t>(n + N - 1) * L;
        float acc[L] = {};
        for (int k = 0; k < 3; ++k) {
            IQ_IVDEP
            for (int l = 0; l < L; ++l) {
                const float v = (n >= 0 ? in[static_cast<std::size_t>(n) * L + l] : 0.0f) + d1[k] * w1[k][l] - w2[k][l];
                w2[k][l] = w1[k][l];
                w1[k][l] = v;
                acc[l] += n2[k] * v;
            }
        }
        for (int l = 0; l < L; ++l) o[l] = acc[l];
    }
    for (int i = 0; i < width; ++i) {
        const float* near = gs + static_cast<std::size_t>(i) * L;  // gs[i - N + 1]
        float* dst = out + static_cast<std::size_t>(i) * L;
        if (i + N + 1 < width) {
            const float* far = gs + static_cast<std::size_t>(i + 2 * N) * L;  // gs[i + N + 1]
            IQ_IVDEP
            for (int l = 0; l < L; ++l) dst[l] = near[l] + far[l];
        } else {
            for (int l = 0; l < L; ++l) dst[l] = near[l];
        }
    }
    float* dst[L];
    for (int l = 0; l < L; ++l) dst[l] = l < g ? row_of(p, width, r0 + l) : spare;
    lanes_to_rows(out, width, dst);
}

}  // namespace s2
}  // namespace iq
