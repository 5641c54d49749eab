// SSIMULACRA2's gradient kernels: the maps' gradient, the blur's adjoint (its recursions run backwards, one thread per column or row and signal), the products'
// and the colour transform's adjoints, the pyramid's 2 x 2 average taken back, the sRGB curve's
// slope; with the score's slope per image. The arithmetic is the CPU builds' gradient's,
// operation by operation.
#include <cmath>

#include "device_compat.cuh"
#include "element_load.cuh"
#include "launch.h"
#include "ssimulacra2_backward_launch.h"
#include "ssimulacra2_device.cuh"

namespace iq {

constexpr int S2B_THREADS = 256;
constexpr int S2B_MAX_BLOCKS = 8192;

namespace {

constexpr int N = s2d::RADIUS;
constexpr int K = s2d::SIGNALS;

__device__ __forceinline__ float s2_sign(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

// d/dv of the sRGB decoding (its rational approximation above the threshold; even in v).
__device__ __forceinline__ float s2_srgb_slope(float v) {
    const float a = fabsf(v);
    constexpr float P[5] = {s2::SRGB_P[0], s2::SRGB_P[1], s2::SRGB_P[2], s2::SRGB_P[3], s2::SRGB_P[4]};
    constexpr float Q[5] = {s2::SRGB_Q[0], s2::SRGB_Q[1], s2::SRGB_Q[2], s2::SRGB_Q[3], s2::SRGB_Q[4]};
    float p = P[4], q = Q[4], dp = 0.0f, dq = 0.0f;
IQ_S2_UNROLL
    for (int i = 3; i >= 0; --i) {
        dp = dp * a + p;
        dq = dq * a + q;
        p = p * a + P[i];
        q = q * a + Q[i];
    }
    return a > s2::SRGB_THRESHOLD ? (dp * q - p * dq) / (q * q) : s2::SRGB_LOW_SLOPE;
}

// d cbrt(m) / d m where the opsin mix is positive, zero where it is clamped.
__device__ __forceinline__ float s2_cube_root_slope(float m) {
    if (!(m > 0.0f)) return 0.0f;
    const float c = s2d::cube_root_add(m, 0.0f);
    return 1.0f / (3.0f * c * c);
}

int s2b_grid(long long threads) {
    const long long blocks = (threads + S2B_THREADS - 1) / S2B_THREADS;
    return static_cast<int>(blocks < 1 ? 1 : (blocks < S2B_MAX_BLOCKS ? blocks : S2B_MAX_BLOCKS));
}

}  // namespace

// Thread n: factor[n] = grad_scores[n] * d score / d (weighted sum of the norms), zero where the
// score is held at 100.
__global__ void __launch_bounds__(S2B_THREADS)
s2b_score_slope_kernel(const double* __restrict__ terms, int batch, int scales, s2_weights weights,
                       const double* __restrict__ grad_scores, double* __restrict__ factor) {
    const int n = static_cast<int>(blockIdx.x) * S2B_THREADS + static_cast<int>(threadIdx.x);
    if (n >= batch) return;
    const double* t = terms + n * s2d::TERMS;
    double sum = 0.0;
    int i = 0;
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < scales; ++s) {
            for (int j = 0; j < 6; ++j) sum += weights.w[i++] * fabs(t[(c * s2d::SCALES + s) * 6 + j]);
        }
    }
    const double v = sum * 0.9562382616834844;
    const double cubic = 2.326765642916932 * v + -0.020884521182843837 * v * v + 6.248496625763138e-05 * v * v * v;
    double slope;
    if (cubic <= 0.0) {
        slope = 0.0;
    } else if (!(cubic > 0.0)) {
        slope = cubic;
    } else {
        const double d = 2.326765642916932 + 2.0 * -0.020884521182843837 * v + 3.0 * 6.248496625763138e-05 * v * v;
        slope = -10.0 * 0.6276336467831387 * pow(cubic, 0.6276336467831387 - 1.0) * d * 0.9562382616834844;
    }
    factor[n] = slope * grad_scores[n];
}

// Block-free: thread (n, c, m) of one scale: the per-position weights of map m of channel c,
// mean, fourth and 1 / 4-norm, from the norms and the score's weights of the norms.
__global__ void __launch_bounds__(S2B_THREADS)
s2b_map_weights_kernel(const double* __restrict__ terms, int batch, int height, int width, int scale,
                       s2_weights weights, float* __restrict__ out) {
    const int t = static_cast<int>(blockIdx.x) * S2B_THREADS + static_cast<int>(threadIdx.x);
    if (t >= batch * 9) return;
    const int m = t % 3, c = (t / 3) % 3, n = t / 9;
    const double per_position = 1.0 / static_cast<double>(height * width);
    const int base = (c * s2d::SCALES + scale) * 6;
    const double n4 = terms[n * s2d::TERMS + base + 3 + m];
    float* o = out + (n * 3 + c) * 9;
    o[m] = static_cast<float>(weights.w[base + m] * per_position);
    o[3 + m] = static_cast<float>(weights.w[base + 3 + m] * per_position);
    o[6 + m] = n4 > 0.0 ? static_cast<float>(1.0 / n4) : 0.0f;
}

// Per position of channel-pair cn: the maps' gradient replaces the blurred signals in sig, and
// the maps' own dependence on the XYB values goes to the channel's gradient planes (assigned).
// grad0, grad1: the gradient planes of the original and distorted image (null: not wanted),
// plane (n, c) at n * image_stride + c * plane.
__global__ void __launch_bounds__(S2B_THREADS)
s2b_map_grad_kernel(const float* __restrict__ xyb, const float* __restrict__ map_weights, int batch, int height,
                    int width, float* __restrict__ sig, float* __restrict__ grad0, float* __restrict__ grad1,
                    int image_stride) {
    const int plane = height * width, total = batch * 3 * plane;
    for (int i = static_cast<int>(blockIdx.x) * S2B_THREADS + static_cast<int>(threadIdx.x); i < total;
         i += static_cast<int>(gridDim.x) * S2B_THREADS) {
        const int cn = i / plane, p = i - cn * plane;
        const int c = cn % 3, n = cn / 3;
        const float* mw = map_weights + cn * 9;
        float* g = sig + i * K;
        const float2 ab = __ldg(reinterpret_cast<const float2*>(xyb) + i);
        const float m1 = g[0], m2 = g[1], s11 = g[2], s22 = g[3], s12 = g[4];
        const float dm = m1 - m2;
        const float num_m = 1.0f - dm * dm;
        const float num_s = 2.0f * (s12 - m1 * m2) + s2d::SSIM_C2;
        const float den_s = ((s11 - m1 * m1) + (s22 - m2 * m2)) + s2d::SSIM_C2;
        const float inv_den = 1.0f / den_s;
        const float ratio = (num_m * num_s) / den_s;
        const float d = 1.0f - ratio;
        const float rd = d * mw[6];
        const float gd = d > 0.0f ? mw[0] + mw[3] * (rd * rd * rd) : 0.0f;
        const float g_num_m = -gd * num_s * inv_den;
        const float g_num_s = -gd * num_m * inv_den;
        const float g_den = gd * ratio * inv_den;
        float g1 = -2.0f * (dm * g_num_m + m2 * g_num_s + m1 * g_den);
        float g2 = 2.0f * (dm * g_num_m - m1 * g_num_s - m2 * g_den);
        const float ea = ab.x - m1, eb = ab.y - m2;
        const float u = 1.0f + fabsf(ea), v = 1.0f + fabsf(eb);
        const float inv_u = 1.0f / u;
        const float e = v / u - 1.0f;
        const float rr = e * mw[7], rb = -e * mw[8];
        const float ge = e > 0.0f ? mw[1] + mw[4] * (rr * rr * rr)
                                  : (e < 0.0f ? -(mw[2] + mw[5] * (rb * rb * rb)) : 0.0f);
        const float da = -ge * v * inv_u * inv_u * s2_sign(ea);
        const float db = ge * inv_u * s2_sign(eb);
        g1 -= da;
        g2 -= db;
        g[0] = g1;
        g[1] = g2;
        g[2] = g_den;
        g[3] = g_den;
        g[4] = 2.0f * g_num_s;
        const int at = n * image_stride + c * plane + p;
        if (grad0 != nullptr) grad0[at] = da;
        if (grad1 != nullptr) grad1[at] = db;
    }
}

// The column pass's adjoint in place on sig, one thread per column, signal and channel-pair:
// w_k[r] = g[r] - d1_k w_k[r+1] - w_k[r+2] from the last row up to 1 - N, gs[r] = sum n2_k w_k[r]
// kept in scratch (row r + N at [r + N][thread]), input row i gets gs[i - N + 1] + gs[i + N + 1].
__global__ void __launch_bounds__(S2B_THREADS)
s2b_column_adjoint_kernel(float* __restrict__ sig, int batch, int height, int width, float* __restrict__ scratch) {
    const int threads = batch * 3 * K * width;
    const int t = static_cast<int>(blockIdx.x) * S2B_THREADS + static_cast<int>(threadIdx.x);
    if (t >= threads) return;
    const int x = t % width, q = t / width;
    const int s = q % K, cn = q / K;
    const int plane = height * width, stride = width * K;
    float* p = sig + (cn * plane + x) * K + s;
    constexpr s2d::blur_table k = s2d::BLUR;
    const float n2_0 = k.n2[0], n2_1 = k.n2[1], n2_2 = k.n2[2];
    const float d1_0 = -k.d1[0], d1_1 = -k.d1[1], d1_2 = -k.d1[2];
    float a1 = 0.0f, a2 = 0.0f, b1 = 0.0f, b2 = 0.0f, e1 = 0.0f, e2 = 0.0f;
    for (int r = height - 1; r >= 1 - N; --r) {
        const float g = r >= 0 ? p[r * stride] : 0.0f;
        const float va = g + d1_0 * a1 - a2;
        const float vb = g + d1_1 * b1 - b2;
        const float ve = g + d1_2 * e1 - e2;
        a2 = a1;
        a1 = va;
        b2 = b1;
        b1 = vb;
        e2 = e1;
        e1 = ve;
        const float gs = n2_0 * va + (n2_1 * vb + n2_2 * ve);
        scratch[(r + N) * threads + t] = gs;
        const int i = r + N - 1;
        if (i < height) p[i * stride] = r + 2 * N < height ? gs + scratch[(r + 3 * N) * threads + t] : gs;
    }
}

// The row pass's adjoint in place on sig, one thread per row, signal and channel-pair; gs along
// the row in scratch ([x + N][thread]).
__global__ void __launch_bounds__(S2B_THREADS)
s2b_row_adjoint_kernel(float* __restrict__ sig, int batch, int height, int width, float* __restrict__ scratch) {
    const int threads = batch * 3 * K * height;
    const int t = static_cast<int>(blockIdx.x) * S2B_THREADS + static_cast<int>(threadIdx.x);
    if (t >= threads) return;
    const int row = t % height, q = t / height;
    const int s = q % K, cn = q / K;
    const int plane = height * width;
    float* p = sig + (cn * plane + row * width) * K + s;
    constexpr s2d::blur_table k = s2d::BLUR;
    float w1[3] = {0.0f, 0.0f, 0.0f}, w2[3] = {0.0f, 0.0f, 0.0f};
    for (int x = width - 1; x >= 1 - N; --x) {
        const float g = x >= 0 ? p[x * K] : 0.0f;
        float acc = 0.0f;
IQ_S2_UNROLL
        for (int j = 0; j < 3; ++j) {
            const float v = g + (-k.d1[j]) * w1[j] - w2[j];
            w2[j] = w1[j];
            w1[j] = v;
            acc += k.n2[j] * v;
        }
        scratch[(x + N) * threads + t] = acc;
        const int i = x + N - 1;  // gs[i - N + 1] is this one; gs[i + N + 1] was formed 2N steps ago
        if (i < width) p[i * K] = i + N + 1 < width ? acc + scratch[(x + 3 * N) * threads + t] : acc;
    }
}

// Through the products, per position of channel-pair cn: d/da = d/dmu1 + 2 a d/ds11 + b d/ds12,
// and alike for b, added to the gradient planes.
__global__ void __launch_bounds__(S2B_THREADS)
s2b_product_grad_kernel(const float* __restrict__ xyb, const float* __restrict__ sig, int batch, int height, int width,
                        float* __restrict__ grad0, float* __restrict__ grad1, int image_stride) {
    const int plane = height * width, total = batch * 3 * plane;
    for (int i = static_cast<int>(blockIdx.x) * S2B_THREADS + static_cast<int>(threadIdx.x); i < total;
         i += static_cast<int>(gridDim.x) * S2B_THREADS) {
        const int cn = i / plane, p = i - cn * plane;
        const int at = (cn / 3) * image_stride + (cn % 3) * plane + p;
        const float* g = sig + i * K;
        const float2 ab = __ldg(reinterpret_cast<const float2*>(xyb) + i);
        if (grad0 != nullptr) grad0[at] += g[0] + (2.0f * ab.x * g[2] + ab.y * g[4]);
        if (grad1 != nullptr) grad1[at] += g[1] + (2.0f * ab.y * g[3] + ab.x * g[4]);
    }
}

namespace {

// One position's X, Y, B gradient (in place in gx, gy, gz) to linear R, G, B.
__device__ __forceinline__ void s2b_colour_step(float R, float G, float B, float& gx, float& gy, float& gz) {
    using namespace s2;
    const float sl = s2_cube_root_slope(s2d::opsin_mix(M00, M01, M02, R, G, B));
    const float sm = s2_cube_root_slope(s2d::opsin_mix(M10, M11, M12, R, G, B));
    const float ss = s2_cube_root_slope(s2d::opsin_mix(M20, M21, M22, R, G, B));
    const float shared = 0.5f * (gy - gz);
    const float gl = (7.0f * gx + shared) * sl;
    const float gm = (-7.0f * gx + shared) * sm;
    const float gs = gz * ss;
    gx = M00 * gl + M10 * gm + M20 * gs;
    gy = M01 * gl + M11 * gm + M21 * gs;
    gz = M02 * gl + M12 * gm + M22 * gs;
}

// The coarser scale's share of position (r, q): a quarter (half on an odd last row; twice that
// on an odd last column) of its gradient there.
__device__ __forceinline__ float s2b_coarser(const float* from, int r, int q, int height, int width, int cw) {
    const float fy = (r == height - 1 && height % 2 == 1) ? 0.5f : 0.25f;
    const int pairs = width / 2;
    const float f = (q / 2 < pairs) ? fy : 2.0f * fy;
    return f * from[(r / 2) * cw + q / 2];
}

}  // namespace

// A scale below the first: per position of image (n, i) its linear gradient in place, plus the
// coarser scale's (coarse null: none). lin [n][i][R, G, B][position], grad planes as in
// s2b_map_grad_kernel, coarse planes alike at the coarser scale's size.
__global__ void __launch_bounds__(S2B_THREADS)
s2b_colour_adjoint_kernel(const float* __restrict__ lin, int batch, int height, int width, float* __restrict__ grad0,
                          float* __restrict__ grad1, int image_stride, const float* __restrict__ coarse0,
                          const float* __restrict__ coarse1, int coarse_stride) {
    const int plane = height * width, total = 2 * batch * plane;
    const int ch = (height + 1) / 2, cw = (width + 1) / 2;
    for (int i = static_cast<int>(blockIdx.x) * S2B_THREADS + static_cast<int>(threadIdx.x); i < total;
         i += static_cast<int>(gridDim.x) * S2B_THREADS) {
        const int image = i / plane, p = i - image * plane;
        const int n = image >> 1, which = image & 1;
        float* g = (which == 0 ? grad0 : grad1);
        if (g == nullptr) continue;
        g += n * image_stride + p;
        const float* rgb = lin + 3 * image * plane + p;
        float gx = g[0], gy = g[plane], gz = g[2 * plane];
        s2b_colour_step(__ldg(rgb), __ldg(rgb + plane), __ldg(rgb + 2 * plane), gx, gy, gz);
        const float* from = which == 0 ? coarse0 : coarse1;
        if (from != nullptr) {
            const int r = p / width, q = p - r * width;
            from += n * coarse_stride;
            const int cp = ch * cw;
            gx += s2b_coarser(from, r, q, height, width, cw);
            gy += s2b_coarser(from + cp, r, q, height, width, cw);
            gz += s2b_coarser(from + 2 * cp, r, q, height, width, cw);
        }
        g[0] = gx;
        g[plane] = gy;
        g[2 * plane] = gz;
    }
}

// The first scale, in the caller's gradient planes: as s2b_colour_adjoint_kernel from the
// decoded samples, then the sRGB curve's slope and the image's factor.
template <class T>
__global__ void __launch_bounds__(S2B_THREADS)
s2b_input_colour_adjoint_kernel(const T* __restrict__ x, const T* __restrict__ y, int batch, int height, int width,
                                float* __restrict__ grad0, float* __restrict__ grad1,
                                const float* __restrict__ coarse0, const float* __restrict__ coarse1,
                                int coarse_stride, const double* __restrict__ factor) {
    const int plane = height * width, total = 2 * batch * plane;
    const int ch = (height + 1) / 2, cw = (width + 1) / 2;
    for (int i = static_cast<int>(blockIdx.x) * S2B_THREADS + static_cast<int>(threadIdx.x); i < total;
         i += static_cast<int>(gridDim.x) * S2B_THREADS) {
        const int image = i / plane, p = i - image * plane;
        const int n = image >> 1, which = image & 1;
        float* g = (which == 0 ? grad0 : grad1);
        if (g == nullptr) continue;
        g += 3 * n * plane + p;
        const T* src = (which == 0 ? x : y) + 3 * n * plane + p;
        float v[3], slope[3];
IQ_S2_UNROLL
        for (int c = 0; c < 3; ++c) {
            float e = load_as_float(src, c * plane);
            if (sizeof(T) == 1) {
                e = e * s2::INV_255;
                slope[c] = s2_srgb_slope(e) * s2::INV_255;
            } else {
                slope[c] = s2_srgb_slope(e);
            }
            v[c] = s2d::srgb_to_linear(e);
        }
        float gx = g[0], gy = g[plane], gz = g[2 * plane];
        s2b_colour_step(v[0], v[1], v[2], gx, gy, gz);
        const float* from = which == 0 ? coarse0 : coarse1;
        if (from != nullptr) {
            const int r = p / width, q = p - r * width;
            from += n * coarse_stride;
            const int cp = ch * cw;
            gx += s2b_coarser(from, r, q, height, width, cw);
            gy += s2b_coarser(from + cp, r, q, height, width, cw);
            gz += s2b_coarser(from + 2 * cp, r, q, height, width, cw);
        }
        const float f = static_cast<float>(factor[n]);
        g[0] = f * (slope[0] * gx);
        g[plane] = f * (slope[1] * gy);
        g[2 * plane] = f * (slope[2] * gz);
    }
}

// ---- launchers ----

cudaError_t launch_s2b_score_slope(const double* terms, int batch, int scales, const s2_weights& weights,
                                   const double* grad_scores, double* factor, cudaStream_t stream) {
    return launch_kernel(&s2b_score_slope_kernel, dim3((batch + S2B_THREADS - 1) / S2B_THREADS, 1, 1),
                         dim3(S2B_THREADS, 1, 1), stream, terms, batch, scales, weights, grad_scores, factor);
}

cudaError_t launch_s2b_map_weights(const double* terms, int batch, int height, int width, int scale,
                                   const s2_weights& weights, float* out, cudaStream_t stream) {
    return launch_kernel(&s2b_map_weights_kernel, dim3((9 * batch + S2B_THREADS - 1) / S2B_THREADS, 1, 1),
                         dim3(S2B_THREADS, 1, 1), stream, terms, batch, height, width, scale, weights, out);
}

cudaError_t launch_s2b_map_grad(const float* xyb, const float* map_weights, int batch, int height, int width,
                                float* sig, float* grad0, float* grad1, int image_stride, cudaStream_t stream) {
    return launch_kernel(&s2b_map_grad_kernel, dim3(s2b_grid(3LL * batch * height * width), 1, 1),
                         dim3(S2B_THREADS, 1, 1), stream, xyb, map_weights, batch, height, width, sig, grad0, grad1,
                         image_stride);
}

cudaError_t launch_s2b_blur_adjoint(float* sig, int batch, int height, int width, float* scratch, cudaStream_t stream) {
    const long long columns = 3LL * K * batch * width, rows = 3LL * K * batch * height;
    cudaError_t e = launch_kernel(&s2b_column_adjoint_kernel, dim3(static_cast<unsigned>((columns + S2B_THREADS - 1) / S2B_THREADS), 1, 1),
                                  dim3(S2B_THREADS, 1, 1), stream, sig, batch, height, width, scratch);
    if (e != cudaSuccess) return e;
    return launch_kernel(&s2b_row_adjoint_kernel, dim3(static_cast<unsigned>((rows + S2B_THREADS - 1) / S2B_THREADS), 1, 1),
                         dim3(S2B_THREADS, 1, 1), stream, sig, batch, height, width, scratch);
}

cudaError_t launch_s2b_product_grad(const float* xyb, const float* sig, int batch, int height, int width, float* grad0,
                                    float* grad1, int image_stride, cudaStream_t stream) {
    return launch_kernel(&s2b_product_grad_kernel, dim3(s2b_grid(3LL * batch * height * width), 1, 1),
                         dim3(S2B_THREADS, 1, 1), stream, xyb, sig, batch, height, width, grad0, grad1, image_stride);
}

cudaError_t launch_s2b_colour_adjoint(const float* lin, int batch, int height, int width, float* grad0, float* grad1,
                                      int image_stride, const float* coarse0, const float* coarse1, int coarse_stride,
                                      cudaStream_t stream) {
    return launch_kernel(&s2b_colour_adjoint_kernel, dim3(s2b_grid(2LL * batch * height * width), 1, 1),
                         dim3(S2B_THREADS, 1, 1), stream, lin, batch, height, width, grad0, grad1, image_stride,
                         coarse0, coarse1, coarse_stride);
}

template <class T>
cudaError_t launch_s2b_input_colour_adjoint(const T* x, const T* y, int batch, int height, int width, float* grad0,
                                            float* grad1, const float* coarse0, const float* coarse1,
                                            int coarse_stride, const double* factor, cudaStream_t stream) {
    return launch_kernel(&s2b_input_colour_adjoint_kernel<T>, dim3(s2b_grid(2LL * batch * height * width), 1, 1),
                         dim3(S2B_THREADS, 1, 1), stream, x, y, batch, height, width, grad0, grad1, coarse0, coarse1,
                         coarse_stride, factor);
}

#define IQ_S2B_INSTANCES(T)                                                                                        \
    template cudaError_t launch_s2b_input_colour_adjoint<T>(const T*, const T*, int, int, int, float*, float*,     \
                                                            const float*, const float*, int, const double*,        \
                                                            cudaStream_t);
IQ_S2B_INSTANCES(unsigned char)
IQ_S2B_INSTANCES(half_t)
IQ_S2B_INSTANCES(bf16_t)
IQ_S2B_INSTANCES(float)
IQ_S2B_INSTANCES(double)
#undef IQ_S2B_INSTANCES

}  // namespace iq
