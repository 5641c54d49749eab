// Pixel reduction kernels: one double partial sum of the per-element error per 256-thread block,
// a general kernel for every element type and a four-bytes-per-load kernel for 8-bit images.
#pragma once

#include <type_traits>

#include "block_sums.cuh"
#include "device_compat.cuh"
#include "element_load.cuh"
#include "launch.h"
#include "pixel_launch.h"
#include "pixel_ops.cuh"

namespace iq {

constexpr int PIXEL_THREADS = 256;

// Values are computed in float, except that double input stays double.
template <class T>
struct pixel_compute {
    using type = float;
};
template <>
struct pixel_compute<double> {
    using type = double;
};

// Accumulator of one thread: squares of float values are widened and summed in double; the other
// ops sum in float; double input sums everything in double.
template <class T, int OP>
using pixel_accumulator = typename std::conditional<(OP == 0 || std::is_same<T, double>::value), double, float>::type;

template <class T>
__device__ __forceinline__ typename pixel_compute<T>::type load_compute(const T* p, long long i) {
    if constexpr (std::is_same<T, double>::value) {
        return load_sample(p, i);
    } else {
        return load_as_float(p, i);
    }
}

// Block (k, b) reduces the elements k*256 + t, stepping by the whole x-extent of the grid, of
// image b. Positions are 64-bit so that the last step past a count near 2^31 cannot wrap.
template <class T, int OP>
__global__ void __launch_bounds__(PIXEL_THREADS)
    pixel_kernel(const T* x, const T* y, double* partials, int elements, float param, int blocks_per_image) {
    using R = typename pixel_compute<T>::type;
    using A = pixel_accumulator<T, OP>;
    __shared__ double warp_sums[PIXEL_THREADS / 32];

    const int t = threadIdx.x;
    const int k = blockIdx.x;
    const int b = blockIdx.y;
    const T* xb = x + b * elements;
    const T* yb = y + b * elements;
    const R p = static_cast<R>(param);
    const long long stride = static_cast<long long>(PIXEL_THREADS) * blocks_per_image;

    A acc = 0;
    for (long long i = static_cast<long long>(k) * PIXEL_THREADS + t; i < elements; i += stride) {
        const R d = load_compute(xb, i) - load_compute(yb, i);
        if constexpr (std::is_same<T, double>::value && OP == 0) {
            acc = fma(d, d, acc);
        } else {
            acc += static_cast<A>(pixel_value<OP>(d, p));
        }
    }

    const double total = block_sum<PIXEL_THREADS>(static_cast<double>(acc), warp_sums, t);
    if (t == 0) partials[b * blocks_per_image + k] = total;
}

// 8-bit images whose rows of quads line up with the images (4-byte aligned, elements % 4 == 0,
// or a single image with a byte tail). Squared and absolute errors stay exact integers.
template <int OP>
__global__ void __launch_bounds__(PIXEL_THREADS)
    pixel_kernel_u8(const uchar4* x4, const uchar4* y4, double* partials, int quads, int tail_start,
                    const unsigned char* x, const unsigned char* y, int elements, float param, int blocks_per_image) {
    using A = typename std::conditional<(OP < 2), long long, float>::type;
    __shared__ double warp_sums[PIXEL_THREADS / 32];

    const int t = threadIdx.x;
    const int k = blockIdx.x;
    const int b = blockIdx.y;
    const long long stride = static_cast<long long>(PIXEL_THREADS) * blocks_per_image;
    const long long first = static_cast<long long>(k) * PIXEL_THREADS + t;

    A acc = 0;
    for (long long j = first; j < quads; j += stride) {
        const uchar4 a = __ldg(x4 + b * quads + j);
        const uchar4 c = __ldg(y4 + b * quads + j);
        const int d0 = static_cast<int>(a.x) - static_cast<int>(c.x);
        const int d1 = static_cast<int>(a.y) - static_cast<int>(c.y);
        const int d2 = static_cast<int>(a.z) - static_cast<int>(c.z);
        const int d3 = static_cast<int>(a.w) - static_cast<int>(c.w);
        if constexpr (OP == 0) {
            acc += d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3;
        } else if constexpr (OP == 1) {
            acc += abs(d0) + abs(d1) + abs(d2) + abs(d3);
        } else {
            const float p = param;
            const float f0 = pixel_value<OP>(static_cast<float>(d0), p);
            const float f1 = pixel_value<OP>(static_cast<float>(d1), p);
            const float f2 = pixel_value<OP>(static_cast<float>(d2), p);
            const float f3 = pixel_value<OP>(static_cast<float>(d3), p);
            acc += ((f0 + f1) + f2) + f3;
        }
    }
    for (long long e = tail_start + first; e < elements; e += stride) {
        const int d = static_cast<int>(__ldg(x + b * elements + e)) - static_cast<int>(__ldg(y + b * elements + e));
        if constexpr (OP == 0) {
            acc += d * d;
        } else if constexpr (OP == 1) {
            acc += abs(d);
        } else {
            acc += pixel_value<OP>(static_cast<float>(d), param);
        }
    }

    const double total = block_sum<PIXEL_THREADS>(static_cast<double>(acc), warp_sums, t);
    if (t == 0) partials[b * blocks_per_image + k] = total;
}

template <class T>
cudaError_t launch_pixel_kernel(int op, const T* x, const T* y, double* partials, int batch, int elements, float param,
                                int blocks_per_image, cudaStream_t stream) {
    const dim3 grid(blocks_per_image, batch);
    const dim3 block(PIXEL_THREADS);
    switch (op) {
        case 0:
            return launch_kernel(pixel_kernel<T, 0>, grid, block, stream, x, y, partials, elements, param,
                                 blocks_per_image);
        case 1:
            return launch_kernel(pixel_kernel<T, 1>, grid, block, stream, x, y, partials, elements, param,
                                 blocks_per_image);
        case 2:
            return launch_kernel(pixel_kernel<T, 2>, grid, block, stream, x, y, partials, elements, param,
                                 blocks_per_image);
        case 3:
            return launch_kernel(pixel_kernel<T, 3>, grid, block, stream, x, y, partials, elements, param,
                                 blocks_per_image);
        default: return cudaErrorInvalidValue;
    }
}

}  // namespace iq
