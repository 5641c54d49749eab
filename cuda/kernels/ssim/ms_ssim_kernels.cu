// MS-SSIM's kernels: the 2 x 2 block averages between scales and the per-plane product of the
// scales' terms, and for the gradient the upstream values of every scale's terms and the spread of
// a coarser scale's gradient over the blocks it averaged, with their host launchers.
#include "device_compat.cuh"
#include "element_load.cuh"
#include "launch.h"
#include "ms_ssim_launch.h"

namespace iq {

constexpr int MS_SSIM_THREADS = 256;
constexpr int MS_SSIM_MAX_BLOCKS = 4096;

// A sample's exact value in double (double samples as they are, not rounded to float).
template <class T>
__device__ __forceinline__ double exact_value(T v) {
    return static_cast<double>(as_float(v));
}
template <>
__device__ __forceinline__ double exact_value<double>(double v) {
    return v;
}

// dst[p][r][c] = ((a00 + a01) + (a10 + a11)) * 0.25 in double, rounded to float, over the
// height / 2 x width / 2 averages of each of `planes` planes; a grid-stride loop.
template <class T>
__global__ void __launch_bounds__(MS_SSIM_THREADS)
ms_ssim_downsample_kernel(const T* __restrict__ src, int planes, int height, int width, float* __restrict__ dst) {
    const int h2 = height / 2, w2 = width / 2;
    const long long n = static_cast<long long>(planes) * h2 * w2;
    const long long step = static_cast<long long>(gridDim.x) * MS_SSIM_THREADS;
    for (long long i = static_cast<long long>(blockIdx.x) * MS_SSIM_THREADS + threadIdx.x; i < n; i += step) {
        const long long c = i % w2, pr = i / w2;
        const long long r = pr % h2, p = pr / h2;
        const long long top = (p * height + 2 * r) * width + 2 * c;
        const double sum = (exact_value(load_sample(src, top)) + exact_value(load_sample(src, top + 1))) +
                           (exact_value(load_sample(src, top + width)) + exact_value(load_sample(src, top + width + 1)));
        dst[i] = static_cast<float>(sum * 0.25);
    }
}

// out[p] = (first ? 1 : out[p]) * pow(max(term[p], 0), weight), NaN passing through the max.
__global__ void __launch_bounds__(MS_SSIM_THREADS)
ms_ssim_combine_kernel(const double* __restrict__ term, int planes, double weight, int first, double* __restrict__ out) {
    const int p = blockIdx.x * MS_SSIM_THREADS + threadIdx.x;
    if (p >= planes) return;
    const double t = term[p] < 0.0 ? 0.0 : term[p];
    const double f = pow(t, weight);
    out[p] = first ? 1.0 * f : out[p] * f;
}

// Per plane p: the derivative of grad[p] * prod_s max(term_s, 0)^w_s with respect to each scale's
// term (CS_s, SSIM at the last scale), in double, rounded to float into up_ssim / up_cs[s * planes +
// p] (the other of the two 0). A term at or below 0 passes nothing, nor does any other term of the
// plane (the product is 0 there).
__global__ void __launch_bounds__(MS_SSIM_THREADS)
ms_ssim_upstream_kernel(const double* __restrict__ ssim, const double* __restrict__ cs, ms_ssim_weights w, int planes,
                        const double* __restrict__ grad, float* __restrict__ up_ssim, float* __restrict__ up_cs) {
    const int p = blockIdx.x * MS_SSIM_THREADS + threadIdx.x;
    if (p >= planes) return;
    const int scales = w.scales;
    double term[MS_SSIM_WEIGHTS_MAX], factor[MS_SSIM_WEIGHTS_MAX];
    for (int s = 0; s < scales; ++s) {
        const long long i = static_cast<long long>(s) * planes + p;
        const double t = s == scales - 1 ? ssim[i] : cs[i];
        term[s] = t < 0.0 ? 0.0 : t;
        factor[s] = pow(term[s], w.value[s]);
    }
    const double g = grad[p];
    for (int s = 0; s < scales; ++s) {
        double d = 0.0;
        if (term[s] > 0.0) {
            double others = 1.0;
            for (int k = 0; k < scales; ++k) {
                if (k != s) others *= factor[k];
            }
            d = g * (w.value[s] * pow(term[s], w.value[s] - 1.0) * others);
        }
        const long long i = static_cast<long long>(s) * planes + p;
        up_ssim[i] = s == scales - 1 ? static_cast<float>(d) : 0.0f;
        up_cs[i] = s == scales - 1 ? 0.0f : static_cast<float>(d);
    }
}

// target (planes of height x width) += a quarter of each value of coarse (planes of height / 2 x
// width / 2) over the 2 x 2 block it averaged; a grid-stride loop over the coarse values, so every
// target element is written by one thread.
__global__ void __launch_bounds__(MS_SSIM_THREADS)
ms_ssim_add_quarters_kernel(float* __restrict__ target, int planes, int height, int width,
                            const float* __restrict__ coarse) {
    const int h2 = height / 2, w2 = width / 2;
    const long long n = static_cast<long long>(planes) * h2 * w2;
    const long long step = static_cast<long long>(gridDim.x) * MS_SSIM_THREADS;
    for (long long i = static_cast<long long>(blockIdx.x) * MS_SSIM_THREADS + threadIdx.x; i < n; i += step) {
        const long long c = i % w2, pr = i / w2;
        const long long r = pr % h2, p = pr / h2;
        const long long top = (p * height + 2 * r) * width + 2 * c;
        const float q = coarse[i] * 0.25f;
        target[top] += q;
        target[top + 1] += q;
        target[top + width] += q;
        target[top + width + 1] += q;
    }
}

int ms_ssim_grid(long long n) {
    const long long blocks = (n + MS_SSIM_THREADS - 1) / MS_SSIM_THREADS;
    return static_cast<int>(blocks < MS_SSIM_MAX_BLOCKS ? (blocks < 1 ? 1 : blocks) : MS_SSIM_MAX_BLOCKS);
}

template <class T>
cudaError_t launch_ms_ssim_downsample(const T* src, int planes, int height, int width, float* dst,
                                      cudaStream_t stream) {
    const long long n = static_cast<long long>(planes) * (height / 2) * (width / 2);
    return launch_kernel(&ms_ssim_downsample_kernel<T>, dim3(ms_ssim_grid(n), 1, 1), dim3(MS_SSIM_THREADS, 1, 1),
                         stream, src, planes, height, width, dst);
}

cudaError_t launch_ms_ssim_combine(const double* term, int planes, double weight, bool first, double* out,
                                   cudaStream_t stream) {
    return launch_kernel(&ms_ssim_combine_kernel, dim3((planes + MS_SSIM_THREADS - 1) / MS_SSIM_THREADS, 1, 1),
                         dim3(MS_SSIM_THREADS, 1, 1), stream, term, planes, weight, first ? 1 : 0, out);
}

cudaError_t launch_ms_ssim_upstream(const double* ssim, const double* cs, const ms_ssim_weights& weights, int planes,
                                    const double* grad, float* up_ssim, float* up_cs, cudaStream_t stream) {
    return launch_kernel(&ms_ssim_upstream_kernel, dim3((planes + MS_SSIM_THREADS - 1) / MS_SSIM_THREADS, 1, 1),
                         dim3(MS_SSIM_THREADS, 1, 1), stream, ssim, cs, weights, planes, grad, up_ssim, up_cs);
}

cudaError_t launch_ms_ssim_add_quarters(float* target, int planes, int height, int width, const float* coarse,
                                        cudaStream_t stream) {
    const long long n = static_cast<long long>(planes) * (height / 2) * (width / 2);
    return launch_kernel(&ms_ssim_add_quarters_kernel, dim3(ms_ssim_grid(n), 1, 1), dim3(MS_SSIM_THREADS, 1, 1),
                         stream, target, planes, height, width, coarse);
}

template cudaError_t launch_ms_ssim_downsample<unsigned char>(const unsigned char*, int, int, int, float*, cudaStream_t);
template cudaError_t launch_ms_ssim_downsample<half_t>(const half_t*, int, int, int, float*, cudaStream_t);
template cudaError_t launch_ms_ssim_downsample<bf16_t>(const bf16_t*, int, int, int, float*, cudaStream_t);
template cudaError_t launch_ms_ssim_downsample<float>(const float*, int, int, int, float*, cudaStream_t);
template cudaError_t launch_ms_ssim_downsample<double>(const double*, int, int, int, float*, cudaStream_t);

}  // namespace iq
