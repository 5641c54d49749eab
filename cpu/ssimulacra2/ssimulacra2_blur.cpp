// SSIMULACRA2's recursive Gaussian: the row pass (unrolled by four, lanes are rows) and the
// column pass (lanes are columns), both single-rounding in every multiply-add.
#include "ssimulacra2_blur.h"

#include "float_vector.h"
#include "loop_hints.h"
#include "ssimulacra2_fused.h"

namespace iq {
namespace s2 {
namespace {

constexpr int L = ROW_LANES;
constexpr int N = BLUR_RADIUS;

// Derived in double from sigma 1.5 (radius round(3.2795 sigma + 0.2546) = 5, omega_k = k pi / 10,
// the section weights beta_k solving Charalampidis' 3x3 system), then rounded to float; the
// unrolled weights expand four steps of y[n] = n2 s[n] - d1 y[n-1] - y[n-2] in double first.
// The tests derive them again and compare.
const blur_coefficients CONSTANTS = {
    {0x1.c4fa84p-5f, -0x1.e1fd7ap-5f, 0x1.a8894ap-7f},
    {-0x1.e6f0e2p+0f, -0x1.2cf23p+0f, -0x1.1a6264p-53f},
    {{0x1.c4fa84p-5f, 0x1.aecee8p-4f, 0x1.287a74p-3f, 0x1.5c87fap-3f},
     {-0x1.e1fd7ap-5f, -0x1.1b4e84p-4f, -0x1.70352cp-6f, 0x1.5e2fb4p-5f},
     {0x1.a8894ap-7f, 0x1.d44a64p-60f, -0x1.a8894ap-7f, -0x1.d44a64p-59f}},
    {{0x1.e6f0e2p+0f, 0x1.4f1bbcp+1f, 0x1.89f188p+1f, 0x1.9e377ap+1f},
     {0x1.2cf23p+0f, 0x1.87221ap-2f, -0x1.73fd62p-1f, -0x1.3c6ef4p+0f},
     {0x1.1a6264p-53f, -0x1p+0f, -0x1.1a6264p-52f, 0x1p+0f}},
    {{-0x1p+0f, -0x1.e6f0e2p+0f, -0x1.4f1bbcp+1f, -0x1.89f188p+1f},
     {-0x1p+0f, -0x1.2cf23p+0f, -0x1.87221ap-2f, 0x1.73fd62p-1f},
     {-0x1p+0f, -0x1.1a6264p-53f, 0x1p+0f, 0x1.1a6264p-52f}},
};

// The row pass's input in the lane layout: the samples themselves, or the product of two
// signals formed as it is read (the same float product a separate pass would store).
struct plain_input {
    const float* in;
    float at(int x, int l) const { return in[x * L + l]; }
};
struct product_input {
    const float* p;
    const float* q;
    float at(int x, int l) const { return p[x * L + l] * q[x * L + l]; }
};

// The input pair of output n in every lane, zero outside [0, width).
template <class Src>
inline void pair_sums(const Src& in, int width, int n, float* s) {
    const int left = n - N - 1, right = n + N - 1;
    if (left >= 0 && right < width) {
        IQ_IVDEP
        for (int l = 0; l < L; ++l) s[l] = in.at(left, l) + in.at(right, l);
    } else if (left >= 0) {
        IQ_IVDEP
        for (int l = 0; l < L; ++l) s[l] = in.at(left, l) + 0.0f;
    } else if (right < width) {
        IQ_IVDEP
        for (int l = 0; l < L; ++l) s[l] = 0.0f + in.at(right, l);
    } else {
        for (int l = 0; l < L; ++l) s[l] = 0.0f;
    }
}

struct row_state {
    float prev[3][L];
    float prev2[3][L];
};

// One output from the previous two, per lane.
inline void single_step(const blur_coefficients& c, row_state& st, const float* s, float* out) {
    float total[3][L];
    for (int k = 0; k < 3; ++k) {
        const float n2 = c.n2[k], mp = c.mul_prev[k][0];
        IQ_IVDEP
        for (int l = 0; l < L; ++l) {
            float o = s[l] * n2;
            o = o - st.prev2[k][l];
            st.prev2[k][l] = st.prev[k][l];
            o = fused(mp, st.prev[k][l], o);
            st.prev[k][l] = o;
            total[k][l] = o;
        }
    }
    if (out != nullptr) {
        IQ_IVDEP
        for (int l = 0; l < L; ++l) out[l] = total[0][l] + (total[1][l] + total[2][l]);
    }
}

// Four outputs at once from the two before them, as the reference's unrolled loop forms them.
inline void block_step(const blur_coefficients& c, row_state& st, const float* s0, const float* s1,
                       const float* s2, const float* s3, float* out) {
    float total[4][3][L];
    for (int k = 0; k < 3; ++k) {
        const float* mi = c.mul_in[k];
        const float* mp = c.mul_prev[k];
        const float* mp2 = c.mul_prev2[k];
        IQ_IVDEP
        for (int l = 0; l < L; ++l) {
            float o0 = s0[l] * mi[0];
            float o1 = s0[l] * mi[1];
            float o2 = s0[l] * mi[2];
            float o3 = s0[l] * mi[3];
            o1 = fused(mi[0], s1[l], o1);
            o2 = fused(mi[1], s1[l], o2);
            o3 = fused(mi[2], s1[l], o3);
            o2 = fused(mi[0], s2[l], o2);
            o3 = fused(mi[1], s2[l], o3);
            o3 = fused(mi[0], s3[l], o3);
            const float p2 = st.prev2[k][l], p1 = st.prev[k][l];
            o0 = fused(mp[0], p1, fused(mp2[0], p2, o0));
            o1 = fused(mp[1], p1, fused(mp2[1], p2, o1));
            o2 = fused(mp[2], p1, fused(mp2[2], p2, o2));
            o3 = fused(mp[3], p1, fused(mp2[3], p2, o3));
            st.prev2[k][l] = o2;
            st.prev[k][l] = o3;
            total[0][k][l] = o0;
            total[1][k][l] = o1;
            total[2][k][l] = o2;
            total[3][k][l] = o3;
        }
    }
    for (int j = 0; j < 4; ++j) {
        IQ_IVDEP
        for (int l = 0; l < L; ++l) out[j * L + l] = total[j][0][l] + (total[j][1][l] + total[j][2][l]);
    }
}

}  // namespace

const blur_coefficients& blur_constants() { return CONSTANTS; }

namespace {

template <class Src>
void blur_rows(const Src& in, int width, float* out) {
    const blur_coefficients& c = CONSTANTS;
    row_state st{};
    float s[4][L];
    int n = 1 - N;
    // The first outputs one at a time (the reference aligns its unrolled loop to output 8), then
    // blocks of four while both inputs of the block's last output lie inside, then one at a time.
    const int first_block = width < 8 ? width : 8;
    for (; n < first_block; ++n) {
        pair_sums(in, width, n, s[0]);
        single_step(c, st, s[0], n >= 0 ? out + n * L : nullptr);
    }
    // Inside the blocks both inputs of every output lie in the row.
    for (; n < width - 7; n += 4) {
        for (int j = 0; j < 4; ++j) {
            const int a = n + j - N - 1, b = n + j + N - 1;
            IQ_IVDEP
            for (int l = 0; l < L; ++l) s[j][l] = in.at(a, l) + in.at(b, l);
        }
        block_step(c, st, s[0], s[1], s[2], s[3], out + n * L);
    }
    for (; n < width; ++n) {
        pair_sums(in, width, n, s[0]);
        single_step(c, st, s[0], out + n * L);
    }
}

}  // namespace

void blur_rows_transposed(const float* in, int width, float* out) { blur_rows(plain_input{in}, width, out); }

void blur_rows_transposed_product(const float* p, const float* q, int width, float* out) {
    blur_rows(product_input{p, q}, width, out);
}

void blur_column_step(column_state& state, const float* top, const float* bottom, int width, float* out) {
    const blur_coefficients& c = CONSTANTS;
    float* y1_0 = state.y1[0];
    float* y1_1 = state.y1[1];
    float* y1_2 = state.y1[2];
    float* y2_0 = state.y2[0];
    float* y2_1 = state.y2[1];
    float* y2_2 = state.y2[2];
    const float n2_0 = c.n2[0], n2_1 = c.n2[1], n2_2 = c.n2[2];
    const float d1_0 = -c.d1[0], d1_1 = -c.d1[1], d1_2 = -c.d1[2];
    // The new output replaces the older of the two it was formed from; the two rows then swap
    // roles, so the state is never copied.
    auto step = [&](auto input) {
        IQ_IVDEP
        for (int x = 0; x < width; ++x) {
            const float s = input(x);
            const float a = fused(n2_0, s, fused(d1_0, y1_0[x], -y2_0[x]));
            const float b = fused(n2_1, s, fused(d1_1, y1_1[x], -y2_1[x]));
            const float e = fused(n2_2, s, fused(d1_2, y1_2[x], -y2_2[x]));
            y2_0[x] = a;
            y2_1[x] = b;
            y2_2[x] = e;
            if (out != nullptr) out[x] = a + (b + e);
        }
    };
    // The three input cases are separate loops so that each vectorises without a test inside.
    if (top != nullptr && bottom != nullptr) {
        step([&](int x) { return top[x] + bottom[x]; });
    } else if (top != nullptr) {
        step([&](int x) { return top[x]; });
    } else if (bottom != nullptr) {
        step([&](int x) { return bottom[x]; });
    } else {
        step([](int) { return 0.0f; });
    }
    for (int k = 0; k < 3; ++k) {
        float* t = state.y1[k];
        state.y1[k] = state.y2[k];
        state.y2[k] = t;
    }
}

namespace {

// The column pass over `count` columns of rows [0, rows) of a call, the state held in registers
// for the whole run of rows: each output row costs one load of each input and one store.
template <int XS, bool FULL>
void column_strip(column_state& state, int x0, int count_, const float* const* tops, const float* const* bottoms,
                  int rows, float* const* outs) {
    const blur_coefficients& c = CONSTANTS;
    const float n2_0 = c.n2[0], n2_1 = c.n2[1], n2_2 = c.n2[2];
    const float d1_0 = -c.d1[0], d1_1 = -c.d1[1], d1_2 = -c.d1[2];
    const int count = FULL ? XS : count_;  // a full strip's count is known to the compiler
    float a1[XS] = {}, a2[XS] = {}, b1[XS] = {}, b2[XS] = {}, e1[XS] = {}, e2[XS] = {};
    for (int l = 0; l < count; ++l) {
        a1[l] = state.y1[0][x0 + l];
        a2[l] = state.y2[0][x0 + l];
        b1[l] = state.y1[1][x0 + l];
        b2[l] = state.y2[1][x0 + l];
        e1[l] = state.y1[2][x0 + l];
        e2[l] = state.y2[2][x0 + l];
    }
    for (int r = 0; r < rows; ++r) {
        const float* top = tops[r] + x0;
        const float* bottom = bottoms[r] + x0;
        float* out = outs[r] != nullptr ? outs[r] + x0 : nullptr;
        float in_sum[XS] = {}, o[XS];
        for (int l = 0; l < count; ++l) in_sum[l] = top[l] + bottom[l];
        IQ_IVDEP
        for (int l = 0; l < XS; ++l) {
            const float in = in_sum[l];
            const float a = fused(n2_0, in, fused(d1_0, a1[l], -a2[l]));
            const float b = fused(n2_1, in, fused(d1_1, b1[l], -b2[l]));
            const float e = fused(n2_2, in, fused(d1_2, e1[l], -e2[l]));
            a2[l] = a1[l];
            a1[l] = a;
            b2[l] = b1[l];
            b1[l] = b;
            e2[l] = e1[l];
            e1[l] = e;
            o[l] = a + (b + e);
        }
        if (out != nullptr) {
            for (int l = 0; l < count; ++l) out[l] = o[l];
        }
    }
    for (int l = 0; l < count; ++l) {
        state.y1[0][x0 + l] = a1[l];
        state.y2[0][x0 + l] = a2[l];
        state.y1[1][x0 + l] = b1[l];
        state.y2[1][x0 + l] = b2[l];
        state.y1[2][x0 + l] = e1[l];
        state.y2[2][x0 + l] = e2[l];
    }
}

}  // namespace

void blur_column_rows(column_state& state, const float* const* tops, const float* const* bottoms, int rows,
                      int width, float* const* outs) {
    constexpr int XS = 16;
    int x0 = 0;
    for (; x0 + XS <= width; x0 += XS) column_strip<XS, true>(state, x0, XS, tops, bottoms, rows, outs);
    if (x0 < width) column_strip<XS, false>(state, x0, width - x0, tops, bottoms, rows, outs);
}

namespace {

// One multiply-add of whole vectors, rounded as fused() rounds it.
inline fvec::vf vector_fused(fvec::vf a, fvec::vf b, fvec::vf c) {
#if defined(IQ_CPU_AVX2)
    return fvec::mul_add(a, b, c);
#else
    alignas(16) float x[fvec::WIDTH], y[fvec::WIDTH], z[fvec::WIDTH];
    _mm_store_ps(x, a);
    _mm_store_ps(y, b);
    _mm_store_ps(z, c);
    for (int l = 0; l < fvec::WIDTH; ++l) x[l] = fused(x[l], y[l], z[l]);
    return _mm_load_ps(x);
#endif
}

// a * b - c, rounded once as fused(a, b, -c).
inline fvec::vf vector_fused_sub(fvec::vf a, fvec::vf b, fvec::vf c) {
#if defined(IQ_CPU_AVX512)
    return _mm512_fmsub_ps(a, b, c);
#elif defined(IQ_CPU_AVX2)
    return _mm256_fmsub_ps(a, b, c);
#else
    return vector_fused(a, b, _mm_sub_ps(_mm_setzero_ps(), c));
#endif
}

// S signals' strips at once, in the build's vectors (V of them per strip row), the state held in
// registers over the call: the recursions are independent, so their latencies overlap. Two rows
// per turn, the newest output taking the place of the oldest, so no state is ever copied.
template <int S>
void column_strips(float* const* states, const float* const* bases, const int* top_offsets, const int* bottom_offsets,
                   int rows, float* const* outs) {
    using fvec::vf;
    constexpr int XS = ROW_LANES, W = fvec::WIDTH, V = XS / W;
    const blur_coefficients& c = CONSTANTS;
    const vf n2[3] = {fvec::set1(c.n2[0]), fvec::set1(c.n2[1]), fvec::set1(c.n2[2])};
    const vf d1[3] = {fvec::set1(-c.d1[0]), fvec::set1(-c.d1[1]), fvec::set1(-c.d1[2])};
    // y[..][k][0] the latest output of section k, y[..][k][1] the one before.
    vf y[S][V][3][2];
    for (int q = 0; q < S; ++q) {
        for (int v = 0; v < V; ++v) {
            for (int k = 0; k < 3; ++k) {
                y[q][v][k][0] = fvec::load(states[q] + (2 * k) * XS + v * W);
                y[q][v][k][1] = fvec::load(states[q] + (2 * k + 1) * XS + v * W);
            }
        }
    }
    // One output row from the state (latest in slot `now`, the older one in 1 - now), written
    // over the older.
    auto step = [&](int r, int now) {
        for (int q = 0; q < S; ++q) {
            const float* top = bases[q] + top_offsets[r];
            const float* bottom = bases[q] + bottom_offsets[r];
            float* o = outs[q] + r * XS;
            for (int v = 0; v < V; ++v) {
                const vf in = fvec::add(fvec::load(top + v * W), fvec::load(bottom + v * W));
                vf out[3];
                for (int k = 0; k < 3; ++k) {
                    vf* z = y[q][v][k];
                    z[1 - now] = vector_fused(n2[k], in, vector_fused_sub(d1[k], z[now], z[1 - now]));
                    out[k] = z[1 - now];
                }
                fvec::store(o + v * W, fvec::add(out[0], fvec::add(out[1], out[2])));
            }
        }
    };
    int r = 0;
    for (; r + 2 <= rows; r += 2) {
        step(r, 0);
        step(r + 1, 1);
    }
    const int latest = r < rows ? 1 : 0;
    if (r < rows) step(r, 0);
    for (int q = 0; q < S; ++q) {
        for (int v = 0; v < V; ++v) {
            for (int k = 0; k < 3; ++k) {
                fvec::store(states[q] + (2 * k) * XS + v * W, y[q][v][k][latest]);
                fvec::store(states[q] + (2 * k + 1) * XS + v * W, y[q][v][k][1 - latest]);
            }
        }
    }
}

}  // namespace

void blur_column_strips(int count, float* const* states, const float* const* bases, const int* top_offsets,
                        const int* bottom_offsets, int rows, float* const* outs) {
    // Two at a time where the registers hold both states (AVX-512), else one by one.
#if defined(IQ_CPU_AVX512)
    constexpr int AT_ONCE = 2;
#else
    constexpr int AT_ONCE = 1;
#endif
    int q = 0;
    for (; q + AT_ONCE <= count; q += AT_ONCE) {
        column_strips<AT_ONCE>(states + q, bases + q, top_offsets, bottom_offsets, rows, outs + q);
    }
    for (; q < count; ++q) column_strips<1>(states + q, bases + q, top_offsets, bottom_offsets, rows, outs + q);
}

}  // namespace s2
}  // namespace iq
