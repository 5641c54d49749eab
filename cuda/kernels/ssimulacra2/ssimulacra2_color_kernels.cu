// SSIMULACRA2's per-pixel kernels: the caller's samples to XYB (first scale), the 2 x 2 averages
// of linear light between scales, and their XYB; grid-stride loops, one position per step.
#include "device_compat.cuh"
#include "element_load.cuh"
#include "launch.h"
#include "ssimulacra2_device.cuh"
#include "ssimulacra2_launch.h"

namespace iq {

constexpr int S2_PIXEL_THREADS = 256;
constexpr int S2_PIXEL_MAX_BLOCKS = 8192;

// Sample i of p as linear light: 8-bit samples scaled by the float nearest 1/255 first.
template <class T>
__device__ __forceinline__ float s2_linear(const T* p, int i) {
    return s2d::srgb_to_linear(load_as_float(p, i));
}
template <>
__device__ __forceinline__ float s2_linear<unsigned char>(const unsigned char* p, int i) {
    return s2d::srgb_to_linear(load_as_float(p, i) * s2::INV_255);
}

// XYB planes hold both images side by side: [pair][channel][position][0 original, 1 distorted].
__device__ __forceinline__ void s2_store_xyb(float* xyb, int plane, int image, int p, float r, float g, float b) {
    const s2d::xyb3 v = s2d::linear_to_positive_xyb(r, g, b);
    float* o = xyb + 2 * (3 * (image >> 1) * plane + p) + (image & 1);
    o[0] = v.x;
    o[2 * plane] = v.y;
    o[4 * plane] = v.b;
}

// Position p of image image (n * 2 + 0 for x, n * 2 + 1 for y), over batch * 2 images.
template <class T>
__global__ void __launch_bounds__(S2_PIXEL_THREADS)
s2_input_xyb_kernel(const T* __restrict__ x, const T* __restrict__ y, int batch, int plane, float* __restrict__ xyb) {
    const int total = 2 * batch * plane;
    for (int i = static_cast<int>(blockIdx.x) * S2_PIXEL_THREADS + static_cast<int>(threadIdx.x); i < total;
         i += static_cast<int>(gridDim.x) * S2_PIXEL_THREADS) {
        const int image = i / plane, p = i - image * plane;
        const T* src = ((image & 1) == 0 ? x : y) + 3 * (image >> 1) * plane + p;
        s2_store_xyb(xyb, plane, image, p, s2_linear(src, 0), s2_linear(src, plane), s2_linear(src, 2 * plane));
    }
}

// Source positions of half-size position (r, c): rows 2r and 2r + 1, columns 2c and 2c + 1, the
// last row or column of an odd size taken twice.
struct s2_quad {
    int top, right, below;
};
__device__ __forceinline__ s2_quad s2_quad_at(int r, int c, int height, int width) {
    const int r1 = 2 * r + 1 < height ? 2 * r + 1 : height - 1;
    const int c1 = 2 * c + 1 < width ? 1 : 0;
    return {2 * r * width + 2 * c, c1, (r1 - 2 * r) * width};
}

template <class T>
__global__ void __launch_bounds__(S2_PIXEL_THREADS)
s2_input_half_kernel(const T* __restrict__ x, const T* __restrict__ y, int batch, int height, int width,
                     float* __restrict__ lin, float* __restrict__ xyb) {
    const int h2 = (height + 1) / 2, w2 = (width + 1) / 2, plane = h2 * w2, in_plane = height * width;
    const int total = 2 * batch * plane;
    for (int i = static_cast<int>(blockIdx.x) * S2_PIXEL_THREADS + static_cast<int>(threadIdx.x); i < total;
         i += static_cast<int>(gridDim.x) * S2_PIXEL_THREADS) {
        const int image = i / plane, p = i - image * plane;
        const int r = p / w2, c = p - r * w2;
        const s2_quad q = s2_quad_at(r, c, height, width);
        const T* src = ((image & 1) == 0 ? x : y) + 3 * (image >> 1) * in_plane + q.top;
        float v[3];
IQ_S2_UNROLL
        for (int k = 0; k < 3; ++k) {
            const T* s = src + k * in_plane;
            v[k] = s2d::box_average(s2_linear(s, 0), s2_linear(s, q.right), s2_linear(s, q.below),
                                    s2_linear(s, q.below + q.right));
            if (lin != nullptr) lin[(3 * image + k) * plane + p] = v[k];
        }
        s2_store_xyb(xyb, plane, image, p, v[0], v[1], v[2]);
    }
}

__global__ void __launch_bounds__(S2_PIXEL_THREADS)
s2_downsample_kernel(const float* __restrict__ lin, int batch, int height, int width, float* __restrict__ lin_out,
                     float* __restrict__ xyb) {
    const int h2 = (height + 1) / 2, w2 = (width + 1) / 2, plane = h2 * w2, in_plane = height * width;
    const int total = 2 * batch * plane;
    for (int i = static_cast<int>(blockIdx.x) * S2_PIXEL_THREADS + static_cast<int>(threadIdx.x); i < total;
         i += static_cast<int>(gridDim.x) * S2_PIXEL_THREADS) {
        const int image = i / plane, p = i - image * plane;
        const int r = p / w2, c = p - r * w2;
        const s2_quad q = s2_quad_at(r, c, height, width);
        const float* src = lin + 3 * image * in_plane + q.top;
        float v[3];
IQ_S2_UNROLL
        for (int k = 0; k < 3; ++k) {
            const float* s = src + k * in_plane;
            v[k] = s2d::box_average(__ldg(s), __ldg(s + q.right), __ldg(s + q.below), __ldg(s + q.below + q.right));
            if (lin_out != nullptr) lin_out[(3 * image + k) * plane + p] = v[k];
        }
        s2_store_xyb(xyb, plane, image, p, v[0], v[1], v[2]);
    }
}

namespace {

dim3 s2_pixel_grid(long long positions) {
    const long long blocks = (positions + S2_PIXEL_THREADS - 1) / S2_PIXEL_THREADS;
    return dim3(static_cast<unsigned>(blocks < 1 ? 1 : (blocks < S2_PIXEL_MAX_BLOCKS ? blocks : S2_PIXEL_MAX_BLOCKS)),
                1, 1);
}

long long half_positions(int batch, int height, int width) {
    return 2LL * batch * ((height + 1) / 2) * ((width + 1) / 2);
}

}  // namespace

template <class T>
cudaError_t launch_s2_input_xyb(const T* x, const T* y, int batch, int height, int width, float* xyb,
                                cudaStream_t stream) {
    const int plane = height * width;
    return launch_kernel(&s2_input_xyb_kernel<T>, s2_pixel_grid(2LL * batch * plane), dim3(S2_PIXEL_THREADS, 1, 1),
                         stream, x, y, batch, plane, xyb);
}

template <class T>
cudaError_t launch_s2_input_half(const T* x, const T* y, int batch, int height, int width, float* lin, float* xyb,
                                 cudaStream_t stream) {
    return launch_kernel(&s2_input_half_kernel<T>, s2_pixel_grid(half_positions(batch, height, width)),
                         dim3(S2_PIXEL_THREADS, 1, 1), stream, x, y, batch, height, width, lin, xyb);
}

cudaError_t launch_s2_downsample(const float* lin, int batch, int height, int width, float* lin_out, float* xyb,
                                 cudaStream_t stream) {
    return launch_kernel(&s2_downsample_kernel, s2_pixel_grid(half_positions(batch, height, width)),
                         dim3(S2_PIXEL_THREADS, 1, 1), stream, lin, batch, height, width, lin_out, xyb);
}

#define IQ_S2_INPUT_INSTANCES(T)                                                                             \
    template cudaError_t launch_s2_input_xyb<T>(const T*, const T*, int, int, int, float*, cudaStream_t); \
    template cudaError_t launch_s2_input_half<T>(const T*, const T*, int, int, int, float*, float*, cudaStream_t);
IQ_S2_INPUT_INSTANCES(unsigned char)
IQ_S2_INPUT_INSTANCES(half_t)
IQ_S2_INPUT_INSTANCES(bf16_t)
IQ_S2_INPUT_INSTANCES(float)
IQ_S2_INPUT_INSTANCES(double)
#undef IQ_S2_INPUT_INSTANCES

}  // namespace iq
