// The fused SSIM kernel: input rows are staged in shared memory, filtered once horizontally into
// a ring of four statistics, then vertically per output pixel, where SSIM (and CS) is reduced per
// block or the derivatives with respect to the local moments are written as maps.
#pragma once

#include "device_compat.cuh"
#include "element_load.cuh"
#include "ssim_modes.h"

// Loops over window taps are unrolled fully: WIN is a template constant.
#if defined(__CUDACC__)
#define IQ_UNROLL_TAPS _Pragma("unroll")
#define IQ_NO_UNROLL _Pragma("unroll 1")
#else
#define IQ_UNROLL_TAPS _Pragma("GCC unroll 11")
#define IQ_NO_UNROLL _Pragma("GCC unroll 1")
#endif

namespace iq {

// Every product that feeds a sum is one fused multiply-add, written out so that the compiler
// neither adds nor removes a rounding: the device and the host build of this source must round
// alike.
__device__ __forceinline__ float fma_rn(float a, float b, float c) { return fmaf(a, b, c); }
__device__ __forceinline__ int min_int(int a, int b) { return a < b ? a : b; }

// The four vertically filtered statistics of the shifted samples at one output position.
struct ssim_moments {
    float vx, vy, vxy, vdd;
};

// The terms of SSIM at one position: A1, A2 over B1, B2 (luminance and contrast-structure parts).
struct ssim_terms {
    float mx, my, a1, a2, b1, b2;
};

__device__ __forceinline__ ssim_terms ssim_terms_of(const ssim_moments& v, float shift, float c1,
                                                    float c2) {
    ssim_terms t;
    t.mx = v.vx + shift;
    t.my = v.vy + shift;
    const float cov = fma_rn(-v.vx, v.vy, v.vxy);
    // The sum of both variances from E[(x'-y')^2]: one statistic fewer in the ring.
    const float dm = v.vx - v.vy;
    const float vsum = fma_rn(-dm, dm, fma_rn(2.0f, cov, v.vdd));
    t.a1 = fma_rn(2.0f * t.mx, t.my, c1);
    t.a2 = fma_rn(2.0f, cov, c2);
    // Equal means make the luminance term exactly 1, but A1 rounds once where B1 rounds twice:
    // B1 is then A1, so that identical images give 1 at every position.
    t.b1 = t.mx == t.my ? t.a1 : fma_rn(t.mx, t.mx, t.my * t.my) + c1;
    t.b2 = vsum + c2;
    return t;
}

// Upstream weights of one plane's positions in the gradient modes.
struct ssim_grad_weights {
    float gs, gc;
};

// Writes the derivatives of gS * SSIM + gC * CS with respect to E[x'^2] (= E[y'^2]), E[x'y'],
// E[x'] and E[y'] at map element idx.
template <int MODE>
__device__ __forceinline__ void write_ssim_gradients(const ssim_moments& v, const ssim_terms& t,
                                                     ssim_grad_weights g, int idx, float* dvar,
                                                     float* dcov, float* dmean_x, float* dmean_y) {
    const float q1 = 1.0f / t.b1;
    const float q2 = 1.0f / t.b2;
    const float s = ((t.a1 * t.a2) * q1) * q2;
    const float k = ((2.0f * t.a2) * q1) * q2;
    const float ds_dmx = fma_rn(-(t.mx * t.a1), q1, t.my) * k;
    const float ds_dmy = fma_rn(-(t.my * t.a1), q1, t.mx) * k;
    float d_var, d_cov;
    if constexpr (MODE == MODE_SSIM_GRAD) {
        d_var = -((q2 * s) * g.gs);
        d_cov = (((2.0f * t.a1) * q1) * q2) * g.gs;
    } else {
        const float cs = t.a2 * q2;
        d_var = -(q2 * fma_rn(g.gc, cs, g.gs * s));
        d_cov = (2.0f * fma_rn(g.gs * t.a1, q1, g.gc)) * q2;
    }
    dvar[idx] = d_var;
    dcov[idx] = d_cov;
    dmean_x[idx] = fma_rn(-v.vy, d_cov, fma_rn(-v.vx, 2.0f * d_var, g.gs * ds_dmx));
    if (dmean_y != nullptr) dmean_y[idx] = fma_rn(-v.vx, d_cov, fma_rn(-v.vy, 2.0f * d_var, g.gs * ds_dmy));
}

// Per-block sums in a fixed order: shuffle-down within each warp, then thread 0 adds the warps
// in order. Every thread of the block calls it; s_warp is the kernel's [2][32] shared array.
template <bool WITH_CS>
__device__ __forceinline__ void store_block_sums(double (*s_warp)[32], double ssim_sum, double cs_sum,
                                                 double* partials, double* cs_partials, int slot) {
    const int t = SSIM_TILE_COLS * threadIdx.y + threadIdx.x;
    for (int offset = 16; offset > 0; offset /= 2) {
        ssim_sum += __shfl_down_sync(0xFFFFFFFFu, ssim_sum, offset);
        if constexpr (WITH_CS) cs_sum += __shfl_down_sync(0xFFFFFFFFu, cs_sum, offset);
    }
    if ((t & 31) == 0) {
        s_warp[0][t / 32] = ssim_sum;
        if constexpr (WITH_CS) s_warp[1][t / 32] = cs_sum;
    }
    __syncthreads();
    if (t == 0) {
        double total = 0.0;
        for (int w = 0; w < SSIM_THREADS / 32; ++w) total += s_warp[0][w];
        partials[slot] = total;
        if constexpr (WITH_CS) {
            double cs_total = 0.0;
            for (int w = 0; w < SSIM_THREADS / 32; ++w) cs_total += s_warp[1][w];
            cs_partials[slot] = cs_total;
        }
    }
}

// Blocks per multiprocessor the kernels are compiled for: half of the device's threads at 256
// per block (3 on sm_86 and sm_89, which hold 1536 threads; 4 on sm_80 and sm_90, which hold 2048;
// 2 on sm_75), so that no kernel falls below 50% theoretical occupancy for lack of registers.
#if defined(__CUDA_ARCH__) && (__CUDA_ARCH__ == 860 || __CUDA_ARCH__ == 870 || __CUDA_ARCH__ == 890)
#define IQ_SSIM_MIN_BLOCKS 3
#elif defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
#define IQ_SSIM_MIN_BLOCKS 4
#else
#define IQ_SSIM_MIN_BLOCKS 2
#endif

// Marks, in the PTX only, code that an aligned image never runs (the cost report leaves it out).
#if defined(__CUDA_ARCH__)
#define IQ_COST_FALLBACK_BEGIN asm volatile("// iq-cost: fallback begin");
#define IQ_COST_FALLBACK_END asm volatile("// iq-cost: fallback end");
#else
#define IQ_COST_FALLBACK_BEGIN ((void)0);
#define IQ_COST_FALLBACK_END ((void)0);
#endif

// Samples per vector load of the stage: 8 for 8- and 16-bit types (8 or 16 bytes), 4 for float
// (16 bytes), none (1) for double, which is loaded one sample at a time.
template <class T>
__host__ __device__ constexpr int stage_vector() {
    return sizeof(T) <= 2 ? SSIM_STAGE_VECTOR : sizeof(T) == 4 ? 4 : 1;
}
// Images one thread loads per stage on the vector path: both for float (a thread takes the same
// four samples of x and y), one for the narrower types.
template <class T>
__host__ __device__ constexpr int stage_images_per_thread() {
    return sizeof(T) == 4 ? 2 : 1;
}

// Eight consecutive samples from an address aligned to 8 samples, converted to float.
__device__ __forceinline__ void load8_as_float(const unsigned char* p, float (&v)[8]) {
    const int2 q = __ldg(reinterpret_cast<const int2*>(p));
    const unsigned int w[2] = {static_cast<unsigned int>(q.x), static_cast<unsigned int>(q.y)};
IQ_UNROLL_TAPS
    for (int e = 0; e < 8; ++e) v[e] = as_float(static_cast<unsigned char>(w[e / 4] >> (8 * (e % 4)) & 0xFFu));
}
template <class T>
__device__ __forceinline__ void load8_as_float(const T* p, float (&v)[8]) {
    static_assert(sizeof(T) == 2, "16-bit samples");
    const int4 q = __ldg(reinterpret_cast<const int4*>(p));
    const unsigned int w[4] = {static_cast<unsigned int>(q.x), static_cast<unsigned int>(q.y),
                               static_cast<unsigned int>(q.z), static_cast<unsigned int>(q.w)};
IQ_UNROLL_TAPS
    for (int e = 0; e < 8; ++e) {
        v[e] = as_float(T{static_cast<unsigned short>(w[e / 2] >> (16 * (e % 2)) & 0xFFFFu)});
    }
}

// Four consecutive floats from an address aligned to 16 bytes.
__device__ __forceinline__ void load4_as_float(const float* p, float (&v)[4]) {
    const float4 q = __ldg(reinterpret_cast<const float4*>(p));
    v[0] = q.x;
    v[1] = q.y;
    v[2] = q.z;
    v[3] = q.w;
}

// Loads and stores of 2 or 4 floats in shared memory at an address aligned to their size.
__device__ __forceinline__ float2 shared_load2(const float* p) {
#if defined(IQ_CUDA_SIM)
    ::iq::sim::check_alignment(p, 8);
    return make_float2(p[0], p[1]);
#else
    return *reinterpret_cast<const float2*>(p);
#endif
}
__device__ __forceinline__ void shared_store2(float* p, float a, float b) {
#if defined(IQ_CUDA_SIM)
    ::iq::sim::check_alignment(p, 8);
    p[0] = a;
    p[1] = b;
#else
    *reinterpret_cast<float2*>(p) = make_float2(a, b);
#endif
}
__device__ __forceinline__ void shared_store4(float* p, const float (&v)[4]) {
#if defined(IQ_CUDA_SIM)
    ::iq::sim::check_alignment(p, 16);
    for (int e = 0; e < 4; ++e) p[e] = v[e];
#else
    *reinterpret_cast<float4*>(p) = make_float4(v[0], v[1], v[2], v[3]);
#endif
}
__device__ __forceinline__ void shared_copy4(float* to, const float* from) {
#if defined(IQ_CUDA_SIM)
    ::iq::sim::check_alignment(to, 16);
    ::iq::sim::check_alignment(from, 16);
    for (int e = 0; e < 4; ++e) to[e] = from[e];
#else
    *reinterpret_cast<float4*>(to) = *reinterpret_cast<const float4*>(from);
#endif
}

// The fused kernel. Per stage of up to 16 input rows:
//  1. load: the stage's samples, shifted, into s_xy (8 samples per load for 8- and 16-bit types
//     when the rows and both images are aligned to 8 samples);
//  2. horizontal pass: each thread filters four adjacent columns of one stage row into the ring,
//     computing the products of each input once for every column it reaches;
//  3. vertical pass: each thread evaluates two adjacent output rows of one column, reading each
//     ring row they share once;
//  4. the last WIN - 1 ring rows move to the front, so ring row indices never wrap: ring row j
//     holds input row r - (WIN - 1) + j during stage r.
// Every sum runs over the taps in increasing order from 0, as the definition states.
template <class T, int MODE, int WIN>
__global__ void __launch_bounds__(SSIM_THREADS, IQ_SSIM_MIN_BLOCKS)
ssim_fused_kernel(const T* __restrict__ x, const T* __restrict__ y, double* __restrict__ partials,
                  float* __restrict__ map, const float* __restrict__ grad_map,
                  const float* __restrict__ grad_scalar, float grad_scale, float* __restrict__ dvar,
                  float* __restrict__ dcov, float* __restrict__ dmean_x, float* __restrict__ dmean_y,
                  int height, int width, int out_height, int out_width, float shift, float c1,
                  float c2, const float* __restrict__ window, int blocks_per_plane,
                  double* __restrict__ cs_partials, const float* __restrict__ grad_ssim,
                  const float* __restrict__ grad_cs) {
    static_assert(WIN >= 3 && WIN <= 11 && WIN % 2 == 1, "window sizes 3, 5, 7, 9, 11");
    constexpr bool GRAD = MODE == MODE_SSIM_GRAD || MODE == MODE_SSIM_CS_GRAD;
    constexpr int SW = SSIM_TILE_COLS + WIN - 1;  // stage row: 32 outputs need WIN - 1 more inputs
    constexpr int VEC = stage_vector<T>();
    constexpr int IMAGES = stage_images_per_thread<T>();  // images per loading thread
    constexpr int NVEC = (SW + VEC - 1) / VEC;  // vectors per stage row
    constexpr int SWP = VEC > 1 ? NVEC * VEC : SW;  // stage row length in shared memory
    constexpr int LOADERS = (2 / IMAGES) * SSIM_STAGE_ROWS * NVEC;  // threads of the vector loads
    constexpr int RING = SSIM_STAGE_ROWS + WIN - 1;  // WIN - 1 rows of history plus one stage
    constexpr int LOAD_STEPS = (SSIM_STAGE_ROWS * SW + SSIM_THREADS - 1) / SSIM_THREADS;
    constexpr int HCOLS = 4;  // columns per thread in the horizontal pass
    // Output rows per thread in the vertical pass: 4 for the gradient maps, 2 where per-thread
    // sums are reduced (their grouping is part of the result).
    constexpr int VROWS = GRAD ? 4 : 2;
    static_assert(SSIM_STAGE_ROWS % VROWS == 0 && VROWS * SSIM_BLOCK_ROWS >= SSIM_STAGE_ROWS, "rows per stage");
    constexpr int HPAIRS = (WIN + HCOLS) / 2;  // float pairs covering the WIN + 3 inputs of four columns
    constexpr int COPY = (WIN - 1) * 4 * SSIM_TILE_COLS / 4;  // float4 moves of the ring's history
    static_assert(VEC == 1 || LOADERS <= SSIM_THREADS, "one vector per thread and stage");
    static_assert(VEC == 1 || (SWP * sizeof(float)) % 16 == 0, "stage rows aligned for vector stores");
    static_assert(SSIM_STAGE_ROWS * SSIM_TILE_COLS / HCOLS <= SSIM_THREADS, "four columns per thread");
    static_assert(SW % 2 == 0, "stage rows of whole float pairs");

    __shared__ float s_win[WIN];
    __shared__ __align__(16) float s_xy[2][SSIM_STAGE_ROWS][SWP];
    __shared__ __align__(16) float s_ring[RING][4][SSIM_TILE_COLS];

    const int tx = threadIdx.x;
    const int ty = threadIdx.y;
    const int t = SSIM_TILE_COLS * ty + tx;
    const int x0 = SSIM_TILE_COLS * blockIdx.x;
    const int y0 = SSIM_TILE_ROWS * blockIdx.y;
    const int p = blockIdx.z;

    if (t < WIN) s_win[t] = window[t];
    __syncthreads();
    float w[WIN];
IQ_UNROLL_TAPS
    for (int k = 0; k < WIN; ++k) w[k] = s_win[k];

    const int ncols = min_int(out_width - x0, SSIM_TILE_COLS);
    const int nrows = min_int(out_height - y0, SSIM_TILE_ROWS);
    const int nin = nrows + WIN - 1;
    const int plane_row0 = p * height;
    // Vector loads need every stage row to start on a vector boundary in both images.
    bool vector_loads = false;
    if constexpr (VEC > 1) {
        constexpr unsigned long long BYTES = VEC * sizeof(T) < 16 ? VEC * sizeof(T) : 16;
        vector_loads = width % VEC == 0 && reinterpret_cast<unsigned long long>(x) % BYTES == 0 &&
                       reinterpret_cast<unsigned long long>(y) % BYTES == 0;
    }
    // What this thread loads in every stage on the vector path: vector lj / VEC of stage row li
    // (of image lsecond, or of both images); its source moves down one stage per stage.
    const bool loader = t < LOADERS;
    const int lsecond = IMAGES == 2 ? 0 : t / (SSIM_STAGE_ROWS * NVEC);
    const int le = t - lsecond * (SSIM_STAGE_ROWS * NVEC);
    const int li = le / NVEC;
    const int lj = VEC * (le - li * NVEC);
    const bool lcol = x0 + lj < width;
    const long long lstride = static_cast<long long>(SSIM_STAGE_ROWS) * width;
    const long long lidx = static_cast<long long>(plane_row0 + y0 + li) * width + x0 + lj;
    const T* lsrc = (IMAGES == 1 && lsecond ? y : x) + lidx;
    const T* lsrc_y = y + lidx;

    ssim_grad_weights g{0.0f, 0.0f};
    if constexpr (MODE == MODE_SSIM_GRAD) {
        if (grad_map == nullptr) g.gs = grad_scalar[0] * grad_scale;
    } else if constexpr (MODE == MODE_SSIM_CS_GRAD) {
        g.gs = grad_ssim[p] * grad_scale;
        g.gc = grad_cs[p] * grad_scale;
    }

    double ssim_acc = 0.0;    // MODE_SSIM, MODE_SSIM_MAP
    float ssim_acc_f = 0.0f;  // MODE_SSIM_CS keeps float accumulators
    float cs_acc_f = 0.0f;

    // Horizontal pass: stage row hi, columns hc to hc + 3.
    const int hi = t / (SSIM_TILE_COLS / HCOLS);
    const int hc = HCOLS * (t % (SSIM_TILE_COLS / HCOLS));

    // Vertical pass: column tx, output rows done + VROWS ty and the next VROWS - 1; vrow is the
    // ring row of the first of them in the first stage (past the ring for threads with no rows
    // there, so it is only indexed where a thread has rows) and vout its output.
    const bool vcol = tx < ncols;
    const int vrow = VROWS * ty;
    const int vout = (p * out_height + y0 + VROWS * ty) * out_width + x0 + tx;

    int done = 0;
    for (int r = 0; r < nin; r += SSIM_STAGE_ROWS) {
        const int chunk = min_int(nin - r, SSIM_STAGE_ROWS);

        // 1. Load. Columns past the image only feed outputs past out_width, never evaluated.
        if (vector_loads) {
            if (loader && li < chunk) {
                float v[IMAGES][VEC] = {};
                if (lcol && y0 + r + li < height) {
                    if constexpr (VEC == 4) {
                        load4_as_float(lsrc, v[0]);
                        load4_as_float(lsrc_y, v[IMAGES - 1]);
                    } else if constexpr (VEC > 1) {
                        load8_as_float(lsrc, v[0]);
                    }
IQ_UNROLL_TAPS
                    for (int m = 0; m < IMAGES; ++m) {
IQ_UNROLL_TAPS
                        for (int e = 0; e < VEC; ++e) v[m][e] = v[m][e] - shift;
                    }
                }
                if constexpr (VEC == 4) {
                    shared_store4(&s_xy[0][li][lj], v[0]);
                    shared_store4(&s_xy[1][li][lj], v[IMAGES - 1]);
                } else if constexpr (VEC > 1) {
                    float* to = &s_xy[lsecond][li][lj];
IQ_UNROLL_TAPS
                    for (int e = 0; e < VEC; e += 2) shared_store2(to + e, v[0][e], v[0][e + 1]);
                }
            }
            lsrc += lstride;
            lsrc_y += lstride;
        } else {
            if constexpr (VEC > 1) IQ_COST_FALLBACK_BEGIN
IQ_UNROLL_TAPS
            for (int step = 0; step < LOAD_STEPS; ++step) {
                const int e = t + step * SSIM_THREADS;
                if (e < chunk * SW) {
                    const int i = e / SW;
                    const int j = e - i * SW;
                    const int gy = y0 + r + i;
                    const int gx = x0 + j;
                    float a = 0.0f, b = 0.0f;
                    if (gy < height && gx < width) {
                        const int idx = (plane_row0 + gy) * width + gx;
                        a = load_as_float(x, idx) - shift;
                        b = load_as_float(y, idx) - shift;
                    }
                    s_xy[0][i][j] = a;
                    s_xy[1][i][j] = b;
                }
            }
            if constexpr (VEC > 1) IQ_COST_FALLBACK_END
        }
        __syncthreads();

        // 2. Horizontal pass into ring row WIN - 1 + hi, four columns per thread: the products of
        // each input serve every column it reaches. Columns past ncols are filtered too (from
        // samples of the stage, never read later).
        if (hi < chunk) {
            float h[HCOLS][4];
IQ_UNROLL_TAPS
            for (int c = 0; c < HCOLS; ++c) h[c][0] = h[c][1] = h[c][2] = h[c][3] = 0.0f;
IQ_UNROLL_TAPS
            for (int q = 0; q < HPAIRS; ++q) {
                const float2 av = shared_load2(&s_xy[0][hi][hc + 2 * q]);
                const float2 bv = shared_load2(&s_xy[1][hi][hc + 2 * q]);
IQ_UNROLL_TAPS
                for (int e = 0; e < 2; ++e) {
                    const int j = 2 * q + e;  // input column hc + j: tap j - c of column c
                    const float a = e == 0 ? av.x : av.y;
                    const float b = e == 0 ? bv.x : bv.y;
                    const float d = a - b;
                    const float ab = a * b;
                    const float dd = d * d;
IQ_UNROLL_TAPS
                    for (int c = 0; c < HCOLS; ++c) {
                        const int k = j - c;
                        if (k < 0 || k >= WIN) continue;
                        h[c][0] = fma_rn(w[k], a, h[c][0]);
                        h[c][1] = fma_rn(w[k], b, h[c][1]);
                        h[c][2] = fma_rn(w[k], ab, h[c][2]);
                        h[c][3] = fma_rn(w[k], dd, h[c][3]);
                    }
                }
            }
IQ_UNROLL_TAPS
            for (int m = 0; m < 4; ++m) {
                const float out[4] = {h[0][m], h[1][m], h[2][m], h[3][m]};
                shared_store4(&s_ring[WIN - 1 + hi][m][hc], out);
            }
        }
        __syncthreads();

        // 3. Vertical pass: output rows o and o + 1 of column tx use ring rows o - r + WIN - 1
        // and on, WIN + 1 of them between the two.
        // Every stage makes new rows available (the first WIN - 1 input rows, then 16 per stage).
        const int avail = min_int(r + chunk - (WIN - 1), nrows);
        {
            const int o = done + VROWS * ty;
            if (vcol && o < avail) {
                const int rows = min_int(avail - o, VROWS);
                const float* const ring = &s_ring[vrow + done - r + WIN - 1][0][tx];
                ssim_moments v[VROWS];
IQ_UNROLL_TAPS
                for (int h = 0; h < VROWS; ++h) v[h] = {0.0f, 0.0f, 0.0f, 0.0f};
                // Ring row k serves output row h with tap k - h; rows past the last output this
                // thread evaluates are not read.
IQ_UNROLL_TAPS
                for (int k = 0; k < WIN + VROWS - 1; ++k) {
                    if (k >= WIN && k >= WIN + rows - 1) break;
                    const float rx = ring[(4 * k + 0) * SSIM_TILE_COLS];
                    const float ry = ring[(4 * k + 1) * SSIM_TILE_COLS];
                    const float rxy = ring[(4 * k + 2) * SSIM_TILE_COLS];
                    const float rdd = ring[(4 * k + 3) * SSIM_TILE_COLS];
IQ_UNROLL_TAPS
                    for (int h = 0; h < VROWS; ++h) {
                        if (k - h < 0 || k - h >= WIN) continue;
                        v[h].vx = fma_rn(w[k - h], rx, v[h].vx);
                        v[h].vy = fma_rn(w[k - h], ry, v[h].vy);
                        v[h].vxy = fma_rn(w[k - h], rxy, v[h].vxy);
                        v[h].vdd = fma_rn(w[k - h], rdd, v[h].vdd);
                    }
                }
IQ_UNROLL_TAPS
                for (int h = 0; h < VROWS; ++h) {
                    if (h >= rows) break;
                    const ssim_terms st = ssim_terms_of(v[h], shift, c1, c2);
                    const int idx = vout + (done + h) * out_width;
                    if constexpr (MODE == MODE_SSIM || MODE == MODE_SSIM_MAP) {
                        const float s = (st.a1 * st.a2) / (st.b1 * st.b2);
                        ssim_acc += static_cast<double>(s);
                        if constexpr (MODE == MODE_SSIM_MAP) map[idx] = s;
                    } else if constexpr (MODE == MODE_SSIM_CS) {
                        // One reciprocal serves SSIM and CS. Where both quotients are of equal
                        // (finite, non-zero) terms they are exactly 1, which the product with
                        // the reciprocal can miss by a unit: those positions add 1.
                        const float d = st.b1 * st.b2;
                        const float q = 1.0f / d;
                        const bool ones = st.a1 == st.b1 && st.a2 == st.b2 && d != 0.0f && d - d == 0.0f;
                        ssim_acc_f = ones ? ssim_acc_f + 1.0f : fma_rn(st.a1 * st.a2, q, ssim_acc_f);
                        cs_acc_f = ones ? cs_acc_f + 1.0f : fma_rn(st.a2 * st.b1, q, cs_acc_f);
                    } else {
                        ssim_grad_weights gp = g;
                        if constexpr (MODE == MODE_SSIM_GRAD) {
                            if (grad_map != nullptr) gp.gs = grad_map[idx];
                        }
                        write_ssim_gradients<MODE>(v[h], st, gp, idx, dvar, dcov, dmean_x, dmean_y);
                    }
                }
            }
            done = avail;
        }
        __syncthreads();

        // 4. The history the next stage needs moves to the front of the ring.
        if (r + SSIM_STAGE_ROWS < nin) {
IQ_UNROLL_TAPS
            for (int step = 0; step < (COPY + SSIM_THREADS - 1) / SSIM_THREADS; ++step) {
                const int e = t + step * SSIM_THREADS;
                if (e < COPY) {
                    float* ring = &s_ring[0][0][0];
                    shared_copy4(ring + 4 * e, ring + SSIM_STAGE_ROWS * 4 * SSIM_TILE_COLS + 4 * e);
                }
            }
        }
    }

    if constexpr (!GRAD) {
        __shared__ double s_warp[2][32];  // per-warp sums: SSIM, then CS
        const int slot = p * blocks_per_plane + blockIdx.y * gridDim.x + blockIdx.x;
        if constexpr (MODE == MODE_SSIM_CS) {
            store_block_sums<true>(s_warp, static_cast<double>(ssim_acc_f),
                                   static_cast<double>(cs_acc_f), partials, cs_partials, slot);
        } else {
            store_block_sums<false>(s_warp, ssim_acc, 0.0, partials, cs_partials, slot);
        }
    }
}

}  // namespace iq
