// SSIMULACRA2's recursive Gaussian and what follows it: the row pass (one thread per row and
// signal), the column pass with the three maps summed per column (one thread per column and
// channel), the fixed-order reduction of those sums to the norms, and the score.
#include <cmath>

#include "device_compat.cuh"
#include "launch.h"
#include "ssimulacra2_device.cuh"
#include "ssimulacra2_launch.h"
#include "ssimulacra2_weights.h"

namespace iq {

constexpr int S2_THREADS = 256;

namespace {

constexpr int N = s2d::RADIUS;

// A signal of a row at column x, from the row's XYB pairs: mu1 or mu2 (one of the pair, `which`),
// sigma11 or sigma22 (its square) or sigma12 (the product of the pair); only what the signal
// needs is loaded.
struct s2_signal {
    const float2* row;
    int which;  // 0 original, 1 distorted
    int kind;   // < 0: the value itself; 2, 3: its square; 4: the product of the pair
    __device__ __forceinline__ float at(int x) const {
        if (kind == 4) {
            const float2 v = __ldg(row + x);
            return v.x * v.y;
        }
        const float p = __ldg(reinterpret_cast<const float*>(row + x) + which);
        return kind < 0 ? p : p * p;
    }
    __device__ __forceinline__ float pair(int n, int width) const {
        const int left = n - N - 1, right = n + N - 1;
        return (left >= 0 ? at(left) : 0.0f) + (right < width ? at(right) : 0.0f);
    }
};

struct s2_row_state {
    float prev[3], prev2[3];
};

// One output from the previous two.
__device__ __forceinline__ float s2_single_step(s2_row_state& st, float s) {
    constexpr s2d::blur_table c = s2d::BLUR;
    float total[3];
IQ_S2_UNROLL
    for (int k = 0; k < 3; ++k) {
        float o = s * c.n2[k];
        o = o - st.prev2[k];
        st.prev2[k] = st.prev[k];
        o = s2d::fused(c.mul_prev[k][0], st.prev[k], o);
        st.prev[k] = o;
        total[k] = o;
    }
    return total[0] + (total[1] + total[2]);
}

// Four outputs at once from the two before them, as the CPU builds' unrolled row pass forms them.
__device__ __forceinline__ void s2_block_step(s2_row_state& st, const float s[4], float out[4]) {
    constexpr s2d::blur_table c = s2d::BLUR;
    float total[4][3];
IQ_S2_UNROLL
    for (int k = 0; k < 3; ++k) {
        const float* mi = c.mul_in[k];
        const float* mp = c.mul_prev[k];
        const float* mp2 = c.mul_prev2[k];
        float o0 = s[0] * mi[0];
        float o1 = s[0] * mi[1];
        float o2 = s[0] * mi[2];
        float o3 = s[0] * mi[3];
        o1 = s2d::fused(mi[0], s[1], o1);
        o2 = s2d::fused(mi[1], s[1], o2);
        o3 = s2d::fused(mi[2], s[1], o3);
        o2 = s2d::fused(mi[0], s[2], o2);
        o3 = s2d::fused(mi[1], s[2], o3);
        o3 = s2d::fused(mi[0], s[3], o3);
        const float p2 = st.prev2[k], p1 = st.prev[k];
        o0 = s2d::fused(mp[0], p1, s2d::fused(mp2[0], p2, o0));
        o1 = s2d::fused(mp[1], p1, s2d::fused(mp2[1], p2, o1));
        o2 = s2d::fused(mp[2], p1, s2d::fused(mp2[2], p2, o2));
        o3 = s2d::fused(mp[3], p1, s2d::fused(mp2[3], p2, o3));
        st.prev2[k] = o2;
        st.prev[k] = o3;
        total[0][k] = o0;
        total[1][k] = o1;
        total[2][k] = o2;
        total[3][k] = o3;
    }
IQ_S2_UNROLL
    for (int j = 0; j < 4; ++j) out[j] = total[j][0] + (total[j][1] + total[j][2]);
}

}  // namespace

// Thread t: row t % height of signal (t / height) % 5 of channel (t / (5 height)) % 3 of pair
// t / (15 height).
__global__ void __launch_bounds__(S2_THREADS, IQ_S2_MIN_BLOCKS)
s2_row_blur_kernel(const float* __restrict__ xyb, int batch, int height, int width, float* __restrict__ rows) {
    const int t = static_cast<int>(blockIdx.x) * S2_THREADS + static_cast<int>(threadIdx.x);
    if (t >= batch * 3 * s2d::SIGNALS * height) return;
    const int row = t % height, q = t / height;
    const int signal = q % s2d::SIGNALS, cn = q / s2d::SIGNALS;
    const int plane = height * width;
    const int which = signal == 1 || signal == 3 ? 1 : 0;
    const s2_signal in{reinterpret_cast<const float2*>(xyb) + cn * plane + row * width, which,
                       signal < 2 ? -1 : signal};
    float* out = rows + (cn * plane + row * width) * s2d::SIGNALS + signal;
    s2_row_state st{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    int x = 1 - N;
    // The first outputs one at a time, then blocks of four while both inputs of the block's last
    // output lie inside the row, then one at a time (the CPU builds' order).
    const int first_block = width < 8 ? width : 8;
    for (; x < first_block; ++x) {
        const float o = s2_single_step(st, in.pair(x, width));
        if (x >= 0) out[x * s2d::SIGNALS] = o;
    }
    for (; x < width - 7; x += 4) {
        float s[4], o[4];
IQ_S2_UNROLL
        for (int j = 0; j < 4; ++j) s[j] = in.at(x + j - N - 1) + in.at(x + j + N - 1);
        s2_block_step(st, s, o);
IQ_S2_UNROLL
        for (int j = 0; j < 4; ++j) out[(x + j) * s2d::SIGNALS] = o[j];
    }
    for (; x < width; ++x) out[x * s2d::SIGNALS] = s2_single_step(st, in.pair(x, width));
}

// Thread t: column t % width of channel (t / width) % 3 of pair t / (3 width). The column pass
// keeps the two previous outputs of each section of each signal in registers and walks down the
// rows; each output row's five values and the two XYB values there give the maps at once. KEEP:
// the five blurred values are also written to sig ([n][channel][position][5]) for the gradient.
template <bool KEEP>
__global__ void __launch_bounds__(S2_THREADS, IQ_S2_MIN_BLOCKS)
s2_column_maps_kernel(const float* __restrict__ xyb, const float* __restrict__ rows, int batch, int height, int width,
                      double* __restrict__ colsums, float* __restrict__ sig) {
    // The six sums wait in shared memory: with them in registers the thread would need more than
    // the 64 registers that half the threads of an sm_80/sm_90 multiprocessor get.
    __shared__ double sums[s2d::SUMS][S2_THREADS];
    const int t = static_cast<int>(blockIdx.x) * S2_THREADS + static_cast<int>(threadIdx.x);
    if (t >= batch * 3 * width) return;
    const int x = t % width, cn = t / width;
    const int plane = height * width;
    const float* in = rows + (cn * plane + x) * s2d::SIGNALS;
    const float2* ab = reinterpret_cast<const float2*>(xyb) + cn * plane + x;
    const int stride = width * s2d::SIGNALS;
    constexpr s2d::blur_table k = s2d::BLUR;
    const float n2_0 = k.n2[0], n2_1 = k.n2[1], n2_2 = k.n2[2];
    const float d1_0 = -k.d1[0], d1_1 = -k.d1[1], d1_2 = -k.d1[2];
    float y1[s2d::SIGNALS][3], y2[s2d::SIGNALS][3];
IQ_S2_UNROLL
    for (int s = 0; s < s2d::SIGNALS; ++s) {
IQ_S2_UNROLL
        for (int j = 0; j < 3; ++j) y1[s][j] = y2[s][j] = 0.0f;
    }
    const int tid = static_cast<int>(threadIdx.x);
IQ_S2_UNROLL
    for (int m = 0; m < s2d::SUMS; ++m) sums[m][tid] = 0.0;
    for (int r = 1 - N; r < height; ++r) {
        const int top = r - N - 1, bottom = r + N - 1;
        float mu[s2d::SIGNALS];
IQ_S2_UNROLL
        for (int s = 0; s < s2d::SIGNALS; ++s) {
            const float v = (top >= 0 ? __ldg(in + top * stride + s) : 0.0f) +
                            (bottom < height ? __ldg(in + bottom * stride + s) : 0.0f);
            const float e0 = s2d::fused(n2_0, v, s2d::fused(d1_0, y1[s][0], -y2[s][0]));
            const float e1 = s2d::fused(n2_1, v, s2d::fused(d1_1, y1[s][1], -y2[s][1]));
            const float e2 = s2d::fused(n2_2, v, s2d::fused(d1_2, y1[s][2], -y2[s][2]));
            y2[s][0] = y1[s][0];
            y1[s][0] = e0;
            y2[s][1] = y1[s][1];
            y1[s][1] = e1;
            y2[s][2] = y1[s][2];
            y1[s][2] = e2;
            mu[s] = e0 + (e1 + e2);
        }
        if (KEEP && r >= 0) {
            float* o = sig + (cn * plane + x) * s2d::SIGNALS + r * stride;
IQ_S2_UNROLL
            for (int s = 0; s < s2d::SIGNALS; ++s) o[s] = mu[s];
        }
        if (r >= 0) {
            const float2 v = __ldg(ab + r * width);
            const s2d::maps3 m = s2d::map_at(v.x, v.y, mu[0], mu[1], mu[2], mu[3], mu[4]);
            const double ss = m.ssim * m.ssim, rr = m.ringing * m.ringing, bb = m.blurring * m.blurring;
            sums[0][tid] += m.ssim;
            sums[1][tid] += ss * ss;
            sums[2][tid] += m.ringing;
            sums[3][tid] += rr * rr;
            sums[4][tid] += m.blurring;
            sums[5][tid] += bb * bb;
        }
    }
    double* o = colsums + cn * s2d::SUMS * width + x;
IQ_S2_UNROLL
    for (int m = 0; m < s2d::SUMS; ++m) o[m * width] = sums[m][tid];
}

// Block n * 3 + c: the six column sums of channel c of pair n, each reduced by a fixed tree
// (thread i first adds columns i, i + 256, ... in order), then mean and 4-norm of each map.
__global__ void __launch_bounds__(S2_THREADS)
s2_norms_kernel(const double* __restrict__ colsums, int height, int width, int scale, double* __restrict__ terms) {
    __shared__ double partial[S2_THREADS];
    __shared__ double total[s2d::SUMS];
    const int cn = static_cast<int>(blockIdx.x), tid = static_cast<int>(threadIdx.x);
    const int c = cn % 3, n = cn / 3;
    for (int s = 0; s < s2d::SUMS; ++s) {
        const double* in = colsums + (cn * s2d::SUMS + s) * width;
        double acc = 0.0;
        for (int x = tid; x < width; x += S2_THREADS) acc += in[x];
        partial[tid] = acc;
        __syncthreads();
        for (int half = S2_THREADS / 2; half > 0; half /= 2) {
            if (tid < half) partial[tid] += partial[tid + half];
            __syncthreads();
        }
        if (tid == 0) total[s] = partial[0];
        __syncthreads();
    }
    if (tid < 3) {
        const int m = tid;
        const double per_position = 1.0 / static_cast<double>(height * width);
        double* o = terms + n * s2d::TERMS + (c * s2d::SCALES + scale) * 6;
        o[m] = per_position * total[2 * m];
        o[3 + m] = sqrt(sqrt(per_position * total[2 * m + 1]));
    }
}

// Thread n: the score of pair n from its norms (the weighted sum over the existing scales in the
// order the norms come, the polynomial, the power), and its 108 norms when asked for.
__global__ void __launch_bounds__(S2_THREADS)
s2_score_kernel(const double* __restrict__ terms, int batch, int scales, s2_weights weights, double* __restrict__ scores,
                double* __restrict__ terms_out) {
    const int n = static_cast<int>(blockIdx.x) * S2_THREADS + static_cast<int>(threadIdx.x);
    if (n >= batch) return;
    const double* t = terms + n * s2d::TERMS;
    double sum = 0.0;
    int i = 0;
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < scales; ++s) {
            for (int j = 0; j < 6; ++j) sum += weights.w[i++] * fabs(t[(c * s2d::SCALES + s) * 6 + j]);
        }
    }
    sum = sum * 0.9562382616834844;
    sum = 2.326765642916932 * sum - 0.020884521182843837 * sum * sum + 6.248496625763138e-05 * sum * sum * sum;
    scores[n] = sum > 0 ? 100.0 - 10.0 * pow(sum, 0.6276336467831387) : 100.0;
    if (terms_out != nullptr) {
        double* o = terms_out + n * s2d::TERMS;
        for (int j = 0; j < s2d::TERMS; ++j) o[j] = (j / 6) % s2d::SCALES < scales ? t[j] : 0.0;
    }
}

namespace {

// The weights of the 108 norms in the order the score takes them, copied into the struct the
// score kernel takes by value (constant-initialised: no guard a first call would take).
constexpr s2_weights weights_by_value() {
    s2_weights w{};
    for (int i = 0; i < SSIMULACRA2_WEIGHT_COUNT; ++i) w.w[i] = SSIMULACRA2_WEIGHTS[i];
    return w;
}
constexpr s2_weights SCORE_WEIGHTS = weights_by_value();

unsigned blocks_for(long long threads) { return static_cast<unsigned>((threads + S2_THREADS - 1) / S2_THREADS); }

}  // namespace

cudaError_t launch_s2_row_blur(const float* xyb, int batch, int height, int width, float* rows, cudaStream_t stream) {
    return launch_kernel(&s2_row_blur_kernel, dim3(blocks_for(15LL * batch * height), 1, 1), dim3(S2_THREADS, 1, 1),
                         stream, xyb, batch, height, width, rows);
}

cudaError_t launch_s2_column_maps(const float* xyb, const float* rows, int batch, int height, int width,
                                  double* colsums, float* sig, cudaStream_t stream) {
    const dim3 grid(blocks_for(3LL * batch * width), 1, 1), block(S2_THREADS, 1, 1);
    if (sig == nullptr) {
        return launch_kernel(&s2_column_maps_kernel<false>, grid, block, stream, xyb, rows, batch, height, width,
                             colsums, sig);
    }
    return launch_kernel(&s2_column_maps_kernel<true>, grid, block, stream, xyb, rows, batch, height, width, colsums,
                         sig);
}

cudaError_t launch_s2_norms(const double* colsums, int batch, int height, int width, int scale, double* terms,
                            cudaStream_t stream) {
    return launch_kernel(&s2_norms_kernel, dim3(static_cast<unsigned>(3 * batch), 1, 1), dim3(S2_THREADS, 1, 1), stream,
                         colsums, height, width, scale, terms);
}

const s2_weights& s2_score_weights() { return SCORE_WEIGHTS; }

cudaError_t launch_s2_score(const double* terms, int batch, int scales, double* scores, double* terms_out,
                            cudaStream_t stream) {
    return launch_kernel(&s2_score_kernel, dim3(blocks_for(batch), 1, 1), dim3(S2_THREADS, 1, 1), stream, terms, batch,
                         scales, s2_score_weights(), scores, terms_out);
}

}  // namespace iq
