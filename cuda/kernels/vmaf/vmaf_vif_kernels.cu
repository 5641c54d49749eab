// VIF's kernels in libvmaf's fixed point: per scale, the Gaussian moments of both planes (a
// vertical pass into shared memory, then the horizontal pass) and each position's terms summed
// per tile; and the low-pass decimation to the next scale. Every rounding and shift is the CPU
// build's (cpu/vmaf/vmaf_vif.cpp), so the sums are the same integers.
#include <cstdint>

#include "launch.h"
#include "vmaf_device.cuh"
#include "vmaf_launch.h"

namespace iq {

namespace {

// Columns each side of a tile that the widest (17-tap) filter reads.
constexpr int VIF_APRON = 8;
constexpr int VIF_COLS = VMAF_TILE_W + 2 * VIF_APRON;
// The downsampling's tile reads two input columns per output, plus the apron of the 9-tap filter.
constexpr int DOWN_APRON = 4;
constexpr int DOWN_COLS = 2 * VMAF_TILE_W + 2 * DOWN_APRON;

// The noise variance 2 in the moments' units.
constexpr int SIGMA_NSQ = 65536 << 1;

// Gaussian taps of each scale (summing to 65536), symmetric: tap(k) for k <= COUNT / 2.
template <int SCALE>
struct vif_filter;
template <>
struct vif_filter<0> {
    static constexpr int COUNT = 17;
    __device__ static __forceinline__ unsigned tap(int k) {
        constexpr unsigned T[9] = {489, 935, 1640, 2640, 3896, 5274, 6547, 7455, 7784};
        return T[k];
    }
};
template <>
struct vif_filter<1> {
    static constexpr int COUNT = 9;
    __device__ static __forceinline__ unsigned tap(int k) {
        constexpr unsigned T[5] = {1244, 3663, 7925, 12590, 14692};
        return T[k];
    }
};
template <>
struct vif_filter<2> {
    static constexpr int COUNT = 5;
    __device__ static __forceinline__ unsigned tap(int k) {
        constexpr unsigned T[3] = {3571, 16004, 26386};
        return T[k];
    }
};
template <>
struct vif_filter<3> {
    static constexpr int COUNT = 3;
    __device__ static __forceinline__ unsigned tap(int k) {
        constexpr unsigned T[2] = {10904, 43728};
        return T[k];
    }
};

// log2(v) * 2048 from the table of entries 32768..65535 (table[0] is 32768's), for v >= 2^17: its
// top 16 bits index the table.
__device__ __forceinline__ int vif_log2(const std::uint16_t* __restrict__ table, unsigned long long v) {
    const int k = 48 - __clzll(static_cast<long long>(v));
    return static_cast<int>(table[static_cast<int>(v >> k) - 32768]) + 2048 * k;
}

}  // namespace

// One tile of a scale: the vertical pass over the tile's rows and the columns its horizontal pass
// reads (mirrored at the plane's edges), then each position's statistics. NARROW: 8-bit samples
// at scale 0, whose squares filter within 32 bits without a shift.
template <int SCALE, class S, bool NARROW>
__global__ void __launch_bounds__(VMAF_THREADS)
vmaf_vif_kernel(const S* __restrict__ ref, const S* __restrict__ dis, int w, int h, int mu_shift, int sq_shift,
                double gain_limit, const std::uint16_t* __restrict__ log2_table, unsigned long long* __restrict__ partials) {
    using filter = vif_filter<SCALE>;
    constexpr int HALF = filter::COUNT / 2;
    __shared__ unsigned s_mu1[VMAF_TILE_H][VIF_COLS];
    __shared__ unsigned s_mu2[VMAF_TILE_H][VIF_COLS];
    __shared__ unsigned s_xx[VMAF_TILE_H][VIF_COLS];
    __shared__ unsigned s_yy[VMAF_TILE_H][VIF_COLS];
    __shared__ unsigned s_xy[VMAF_TILE_H][VIF_COLS];
    __shared__ unsigned long long s_warp[4 * (VMAF_THREADS / 32)];
    // Offsets of the rows the vertical pass reads, y0 - VIF_APRON ..< y0 + VMAF_TILE_H + VIF_APRON,
    // mirrored once here rather than at every tap.
    __shared__ int s_rows[VMAF_TILE_H + 2 * VIF_APRON];
    const int t = static_cast<int>(threadIdx.x);
    const int x0 = static_cast<int>(blockIdx.x) * VMAF_TILE_W;
    const int y0 = static_cast<int>(blockIdx.y) * VMAF_TILE_H;
    const unsigned mu_round = 1u << (mu_shift - 1);
    const unsigned long long sq_round = sq_shift > 0 ? 1ull << (sq_shift - 1) : 0ull;
    if (t < VMAF_TILE_H + 2 * VIF_APRON) {
        const int y = y0 - VIF_APRON + t;
        if (y >= -HALF && y <= h - 1 + HALF) s_rows[t] = vmaf_reflect(y, h) * w;
    }
    __syncthreads();

    for (int e = t; e < VMAF_TILE_H * VIF_COLS; e += VMAF_THREADS) {
        const int r = e / VIF_COLS, c = e % VIF_COLS;
        const int i = y0 + r, j = x0 - VIF_APRON + c;
        if (i >= h || c < VIF_APRON - HALF || c >= VIF_APRON + VMAF_TILE_W + HALF || j < -HALF || j > w - 1 + HALF) {
            continue;
        }
        const int col = vmaf_reflect(j, w);
        const int* rows = s_rows + r + VIF_APRON;  // rows[d]: the offset of row i + d
        const unsigned rc = ref[rows[0] + col];
        const unsigned dc = dis[rows[0] + col];
        unsigned a1 = filter::tap(HALF) * rc;
        unsigned a2 = filter::tap(HALF) * dc;
        if constexpr (NARROW) {
            unsigned a11 = a1 * rc, a22 = a2 * dc, a12 = a1 * dc;
IQ_VMAF_UNROLL
            for (int k = 0; k < HALF; ++k) {
                const int ia = rows[k - HALF] + col;
                const int ib = rows[HALF - k] + col;
                const unsigned ra = ref[ia], rb = ref[ib], da = dis[ia], db = dis[ib];
                const unsigned tap = filter::tap(k);
                a1 += tap * (ra + rb);
                a2 += tap * (da + db);
                a11 += tap * (ra * ra + rb * rb);
                a22 += tap * (da * da + db * db);
                a12 += tap * (ra * da + rb * db);
            }
            s_xx[r][c] = a11;
            s_yy[r][c] = a22;
            s_xy[r][c] = a12;
        } else {
            unsigned long long a11 = static_cast<unsigned long long>(a1) * rc;
            unsigned long long a22 = static_cast<unsigned long long>(a2) * dc;
            unsigned long long a12 = static_cast<unsigned long long>(a1) * dc;
IQ_VMAF_UNROLL
            for (int k = 0; k < HALF; ++k) {
                const int ia = rows[k - HALF] + col;
                const int ib = rows[HALF - k] + col;
                const unsigned long long ra = ref[ia], rb = ref[ib], da = dis[ia], db = dis[ib];
                const unsigned tap = filter::tap(k);
                a1 += tap * static_cast<unsigned>(ra + rb);
                a2 += tap * static_cast<unsigned>(da + db);
                a11 += tap * (ra * ra + rb * rb);
                a22 += tap * (da * da + db * db);
                a12 += tap * (ra * da + rb * db);
            }
            s_xx[r][c] = static_cast<unsigned>((a11 + sq_round) >> sq_shift);
            s_yy[r][c] = static_cast<unsigned>((a22 + sq_round) >> sq_shift);
            s_xy[r][c] = static_cast<unsigned>((a12 + sq_round) >> sq_shift);
        }
        s_mu1[r][c] = (a1 + mu_round) >> mu_shift;
        s_mu2[r][c] = (a2 + mu_round) >> mu_shift;
    }
    __syncthreads();

    long long num_log = 0, den_log = 0, num_non_log = 0, den_non_log = 0;
    const int tx = t % VMAF_TILE_W, ty = t / VMAF_TILE_W;
    if (x0 + tx < w && y0 + ty < h) {
        const int c = VIF_APRON + tx;
        unsigned m1 = filter::tap(HALF) * s_mu1[ty][c];
        unsigned m2 = filter::tap(HALF) * s_mu2[ty][c];
        unsigned long long s11 = static_cast<unsigned long long>(filter::tap(HALF)) * s_xx[ty][c];
        unsigned long long s22 = static_cast<unsigned long long>(filter::tap(HALF)) * s_yy[ty][c];
        unsigned long long s12 = static_cast<unsigned long long>(filter::tap(HALF)) * s_xy[ty][c];
IQ_VMAF_UNROLL
        for (int k = 0; k < HALF; ++k) {
            const int a = c - HALF + k, b = c + HALF - k;
            const unsigned tap = filter::tap(k);
            m1 += tap * (s_mu1[ty][a] + s_mu1[ty][b]);
            m2 += tap * (s_mu2[ty][a] + s_mu2[ty][b]);
            s11 += tap * (static_cast<unsigned long long>(s_xx[ty][a]) + s_xx[ty][b]);
            s22 += tap * (static_cast<unsigned long long>(s_yy[ty][a]) + s_yy[ty][b]);
            s12 += tap * (static_cast<unsigned long long>(s_xy[ty][a]) + s_xy[ty][b]);
        }
        const auto mu1_sq = static_cast<unsigned>((static_cast<unsigned long long>(m1) * m1 + 2147483648u) >> 32);
        const auto mu2_sq = static_cast<unsigned>((static_cast<unsigned long long>(m2) * m2 + 2147483648u) >> 32);
        const auto mu1_mu2 = static_cast<unsigned>((static_cast<unsigned long long>(m1) * m2 + 2147483648u) >> 32);
        const int sigma1_sq = static_cast<int>(static_cast<unsigned>((s11 + 32768) >> 16) - mu1_sq);
        int sigma2_sq = static_cast<int>(static_cast<unsigned>((s22 + 32768) >> 16) - mu2_sq);
        sigma2_sq = sigma2_sq < 0 ? 0 : sigma2_sq;
        const int sigma12 = static_cast<int>(static_cast<unsigned>((s12 + 32768) >> 16) - mu1_mu2);
        if (sigma1_sq >= SIGMA_NSQ) {
            den_log = vif_log2(log2_table, static_cast<unsigned long long>(SIGMA_NSQ + sigma1_sq)) - 2048 * 17;
            if (sigma12 > 0 && sigma2_sq > 0) {
                const double eps = 65536 * 1.0e-10;
                double g = __ddiv_rn(static_cast<double>(sigma12), __dadd_rn(static_cast<double>(sigma1_sq), eps));
                int sv_sq = static_cast<int>(__dsub_rn(static_cast<double>(sigma2_sq), __dmul_rn(g, static_cast<double>(sigma12))));
                sv_sq = sv_sq < 0 ? 0 : sv_sq;
                g = gain_limit < g ? gain_limit : g;
                const long long numer1 = static_cast<long long>(sv_sq) + SIGMA_NSQ;
                const long long numer1_tmp =
                    static_cast<long long>(__dmul_rn(__dmul_rn(g, g), static_cast<double>(sigma1_sq))) + numer1;
                num_log = vif_log2(log2_table, static_cast<unsigned long long>(numer1_tmp)) -
                          vif_log2(log2_table, static_cast<unsigned long long>(numer1));
            }
        } else {
            num_non_log = sigma2_sq;
            den_non_log = 1;
        }
    }
    unsigned long long v[4] = {static_cast<unsigned long long>(num_log), static_cast<unsigned long long>(den_log),
                               static_cast<unsigned long long>(num_non_log),
                               static_cast<unsigned long long>(den_non_log)};
    vmaf_block_sum<4>(v, s_warp);
    if (t == 0) {
        const int tiles = static_cast<int>(gridDim.x * gridDim.y);
        const int tile = static_cast<int>(blockIdx.y * gridDim.x + blockIdx.x);
IQ_VMAF_UNROLL
        for (int k = 0; k < 4; ++k) partials[k * tiles + tile] = v[k];
    }
}

// One 32 x 8 tile of scale + 1 of the plane blockIdx.z selects (0 reference, 1 distorted): the
// vertical pass at its even rows over the columns it reads, then the horizontal pass at even
// columns. The vertical pass shifts by v_shift, the horizontal by 16, both rounding half up.
template <int NEXT, class S>
__global__ void __launch_bounds__(VMAF_THREADS)
vmaf_vif_downsample_kernel(const S* __restrict__ ref, const S* __restrict__ dis, int w, int h, int v_shift,
                           std::uint16_t* __restrict__ ref_out, std::uint16_t* __restrict__ dis_out) {
    using filter = vif_filter<NEXT>;
    constexpr int HALF = filter::COUNT / 2;
    __shared__ unsigned s_v[VMAF_TILE_H][DOWN_COLS];
    // Offsets of the input rows the tile reads, 2 oy0 - DOWN_APRON ..< 2 (oy0 + VMAF_TILE_H) + DOWN_APRON,
    // mirrored once.
    __shared__ int s_rows[2 * VMAF_TILE_H + 2 * DOWN_APRON];
    const S* __restrict__ src = blockIdx.z == 0 ? ref : dis;
    std::uint16_t* __restrict__ out = blockIdx.z == 0 ? ref_out : dis_out;
    const int t = static_cast<int>(threadIdx.x);
    const int ow = w / 2, oh = h / 2;
    const int ox0 = static_cast<int>(blockIdx.x) * VMAF_TILE_W;
    const int oy0 = static_cast<int>(blockIdx.y) * VMAF_TILE_H;
    const unsigned v_round = 1u << (v_shift - 1);
    if (t < 2 * VMAF_TILE_H + 2 * DOWN_APRON) {
        const int y = 2 * oy0 - DOWN_APRON + t;
        if (y >= -HALF && y <= h - 1 + HALF) s_rows[t] = vmaf_reflect(y, h) * w;
    }
    __syncthreads();
    for (int e = t; e < VMAF_TILE_H * DOWN_COLS; e += VMAF_THREADS) {
        const int r = e / DOWN_COLS, c = e % DOWN_COLS;
        const int j = 2 * ox0 - DOWN_APRON + c;
        if (oy0 + r >= oh || j < -HALF || j > w - 1 + HALF) continue;
        const int col = vmaf_reflect(j, w);
        const int* rows = s_rows + 2 * r + DOWN_APRON;  // rows[d]: the offset of row 2 (oy0 + r) + d
        unsigned a = filter::tap(HALF) * static_cast<unsigned>(src[rows[0] + col]);
IQ_VMAF_UNROLL
        for (int k = 0; k < HALF; ++k) {
            a += filter::tap(k) * (static_cast<unsigned>(src[rows[k - HALF] + col]) + src[rows[HALF - k] + col]);
        }
        s_v[r][c] = (a + v_round) >> v_shift;
    }
    __syncthreads();
    const int tx = t % VMAF_TILE_W, ty = t / VMAF_TILE_W;
    const int ox = ox0 + tx, oy = oy0 + ty;
    if (ox >= ow || oy >= oh) return;
    const int c = DOWN_APRON + 2 * tx;
    unsigned a = filter::tap(HALF) * s_v[ty][c];
IQ_VMAF_UNROLL
    for (int k = 0; k < HALF; ++k) a += filter::tap(k) * (s_v[ty][c - HALF + k] + s_v[ty][c + HALF - k]);
    out[oy * ow + ox] = static_cast<std::uint16_t>((a + 32768) >> 16);
}

int vmaf_tiles(int width, int height) {
    return ((width + VMAF_TILE_W - 1) / VMAF_TILE_W) * ((height + VMAF_TILE_H - 1) / VMAF_TILE_H);
}

namespace {

dim3 tile_grid(int width, int height, unsigned planes = 1) {
    return dim3(static_cast<unsigned>((width + VMAF_TILE_W - 1) / VMAF_TILE_W),
                static_cast<unsigned>((height + VMAF_TILE_H - 1) / VMAF_TILE_H), planes);
}

template <int SCALE, class S, bool NARROW>
cudaError_t vif_scale(const void* ref, const void* dis, int width, int height, int mu_shift, int sq_shift,
                      double gain_limit, const std::uint16_t* log2_table, unsigned long long* partials,
                      cudaStream_t stream) {
    return launch_kernel(&vmaf_vif_kernel<SCALE, S, NARROW>, tile_grid(width, height), dim3(VMAF_THREADS), stream,
                         static_cast<const S*>(ref), static_cast<const S*>(dis), width, height, mu_shift, sq_shift,
                         gain_limit, log2_table, partials);
}

template <int NEXT, class S>
cudaError_t vif_down(const void* ref, const void* dis, int width, int height, int v_shift, std::uint16_t* ref_out,
                     std::uint16_t* dis_out, cudaStream_t stream) {
    return launch_kernel(&vmaf_vif_downsample_kernel<NEXT, S>, tile_grid(width / 2, height / 2, 2),
                         dim3(VMAF_THREADS), stream, static_cast<const S*>(ref), static_cast<const S*>(dis), width,
                         height, v_shift, ref_out, dis_out);
}

}  // namespace

cudaError_t launch_vmaf_vif(int scale, const void* ref, const void* dis, int bit_depth, int width, int height,
                            double gain_limit, const std::uint16_t* log2_table, unsigned long long* partials,
                            cudaStream_t stream) {
    using u16 = std::uint16_t;
    switch (scale) {
        case 0:
            // Scale 0 brings the moments to the units of 8-bit samples.
            if (bit_depth == 8) {
                return vif_scale<0, unsigned char, true>(ref, dis, width, height, 8, 0, gain_limit, log2_table,
                                                         partials, stream);
            }
            return vif_scale<0, u16, false>(ref, dis, width, height, bit_depth, 2 * (bit_depth - 8), gain_limit,
                                            log2_table, partials, stream);
        case 1: return vif_scale<1, u16, false>(ref, dis, width, height, 16, 16, gain_limit, log2_table, partials, stream);
        case 2: return vif_scale<2, u16, false>(ref, dis, width, height, 16, 16, gain_limit, log2_table, partials, stream);
        default: return vif_scale<3, u16, false>(ref, dis, width, height, 16, 16, gain_limit, log2_table, partials, stream);
    }
}

cudaError_t launch_vmaf_vif_downsample(int scale, const void* ref, const void* dis, int bit_depth, int width,
                                       int height, std::uint16_t* ref_out, std::uint16_t* dis_out,
                                       cudaStream_t stream) {
    switch (scale) {
        case 0:
            if (bit_depth == 8) return vif_down<1, unsigned char>(ref, dis, width, height, 8, ref_out, dis_out, stream);
            return vif_down<1, std::uint16_t>(ref, dis, width, height, bit_depth, ref_out, dis_out, stream);
        case 1: return vif_down<2, std::uint16_t>(ref, dis, width, height, 16, ref_out, dis_out, stream);
        default: return vif_down<3, std::uint16_t>(ref, dis, width, height, 16, ref_out, dis_out, stream);
    }
}

}  // namespace iq
