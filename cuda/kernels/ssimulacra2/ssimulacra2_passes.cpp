// SSIMULACRA2's shape checks and forward pass, shared by the score and its gradient.
#include "ssimulacra2_passes.h"

#include "index_limits.h"
#include "ssimulacra2_launch.h"

namespace iq {
namespace s2h {
namespace {

// Plans the scale pyramid of an image pair and queues the kernels that reduce each scale to its
// norms. shape_of comes first: it refuses unsupported sizes and fills the scales_info that
// forward_norms walks. Scales 0 and 1 are both built from the caller's samples, later ones from
// the linear planes of the scale before.
template <class T>
cudaError_t input_scale(const void* x, const void* y, int batch, int height, int width, float* lin, float* xyb,
                        bool second, cudaStream_t stream) {
    const T* a = static_cast<const T*>(x);
    const T* b = static_cast<const T*>(y);
    if (!second) return launch_s2_input_xyb(a, b, batch, height, width, xyb, stream);
    return launch_s2_input_half(a, b, batch, height, width, lin, xyb, stream);
}

// The XYB planes of scale 0 (second false) or scale 1 from the caller's samples.
cudaError_t input_scale(int dtype, const void* x, const void* y, int batch, int height, int width, float* lin,
                        float* xyb, bool second, cudaStream_t stream) {
    switch (dtype) {
        case IQ_DTYPE_U8: return input_scale<unsigned char>(x, y, batch, height, width, lin, xyb, second, stream);
        case IQ_DTYPE_F16: return input_scale<half_t>(x, y, batch, height, width, lin, xyb, second, stream);
        case IQ_DTYPE_BF16: return input_scale<bf16_t>(x, y, batch, height, width, lin, xyb, second, stream);
        case IQ_DTYPE_F32: return input_scale<float>(x, y, batch, height, width, lin, xyb, second, stream);
        // Every remaining dtype is read as double, so the caller must have ruled out unknown
        // values.
        default: return input_scale<double>(x, y, batch, height, width, lin, xyb, second, stream);
    }
}

}  // namespace

iq_status shape_of(int batch, int height, int width, scales_info* s) {
    if (batch < 1 || height < MIN_SIZE || width < MIN_SIZE) return IQ_ERR_SHAPE;
    // 15 is 3 channels times 5 blurred signals, the largest per-position count: one 12000 x 12000
    // pair gives 2.16e9 and is refused. On either error s stays untouched.
    if (!indexable({batch, 15, height, width})) return IQ_ERR_SHAPE;
    int count = 0;
    for (int w = width, h = height; count < SCALES; w = (w + 1) / 2, h = (h + 1) / 2) {
        s->w[count] = w;
        s->h[count] = h;
        ++count;
        // Tested after recording, so the last scale may have a side below MIN_SIZE. Halving rounds
        // up: 17 becomes 9, then 5.
        if (w < MIN_SIZE || h < MIN_SIZE) break;
    }
    s->count = count;
    return IQ_OK;
}

cudaError_t forward_norms(const void* x, const void* y, int dtype, int batch, const scales_info& sc,
                          float* const lin[SCALES], float* const xyb_of[SCALES], float* const sig[SCALES], float* rows,
                          double* colsums, double* norms, cudaStream_t stream) {
    for (int s = 0; s < sc.count; ++s) {
        const int h = sc.h[s], w = sc.w[s];
        float* xyb = xyb_of[s];
        cudaError_t e = cudaSuccess;
        if (s == 0) {
            e = input_scale(dtype, x, y, batch, h, w, nullptr, xyb, false, stream);
        } else if (s == 1) {
            // Takes scale 0's sizes, since the kernel does the halving itself; scale 0's linear
            // planes are therefore never stored and lin[0] is not read.
            e = input_scale(dtype, x, y, batch, sc.h[0], sc.w[0], lin[1], xyb, true, stream);
        } else {
            // lin[s - 1] must be a real buffer here; only the last scale's may be null.
            e = launch_s2_downsample(lin[s - 1], batch, sc.h[s - 1], sc.w[s - 1], lin[s], xyb, stream);
        }
        // rows and colsums are overwritten at each scale, so they must fit scale 0, and the steps
        // rely on running in order on one stream.
        if (e == cudaSuccess) e = launch_s2_row_blur(xyb, batch, h, w, rows, stream);
        if (e == cudaSuccess) e = launch_s2_column_maps(xyb, rows, batch, h, w, colsums, sig[s], stream);
        if (e == cudaSuccess) e = launch_s2_norms(colsums, batch, h, w, s, norms, stream);
        if (e != cudaSuccess) return e;
    }
    return cudaSuccess;
}

}  // namespace s2h
}  // namespace iq
