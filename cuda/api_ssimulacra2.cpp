// SSIMULACRA2 export of iq_cuda and its workspace query: per scale the XYB planes, the row pass,
// the column pass with the maps, the norms; then the scores, all on the caller's stream.
#include <cstdint>

#include "device_guard.h"
#include "index_limits.h"
#include "iq.h"
#include "ssimulacra2_launch.h"
#include "status.h"

namespace {

constexpr int SCALES = 6;
constexpr int MIN_SIZE = 8;
constexpr int TERMS = 108;

// Offsets into the workspace, in doubles, and the sizes of the scales. Float regions take an
// even number of floats so that every region starts on a double.
struct s2_layout {
    int scales;
    int w[SCALES], h[SCALES];
    std::int64_t terms, colsums, xyb, rows, lin[2], total;
};

std::int64_t float_slots(std::int64_t floats) { return (floats + 1) / 2; }

iq_status s2_layout_of(int batch, int height, int width, s2_layout* l) {
    if (batch < 1 || height < MIN_SIZE || width < MIN_SIZE) return IQ_ERR_SHAPE;
    // The row pass's output, the largest region, indexed with 32-bit ints.
    if (!iq::indexable({batch, 15, height, width})) return IQ_ERR_SHAPE;
    // The first scale, and each further one whose predecessor is at least 8 x 8.
    int scales = 0;
    for (int w = width, h = height; scales < SCALES; w = (w + 1) / 2, h = (h + 1) / 2) {
        l->w[scales] = w;
        l->h[scales] = h;
        ++scales;
        if (w < MIN_SIZE || h < MIN_SIZE) break;
    }
    l->scales = scales;
    const std::int64_t b = batch, p0 = static_cast<std::int64_t>(width) * height;
    const std::int64_t p1 = static_cast<std::int64_t>(l->w[1]) * l->h[1];
    const std::int64_t p2 = scales > 2 ? static_cast<std::int64_t>(l->w[2]) * l->h[2] : 0;
    l->terms = 0;
    l->colsums = b * TERMS;
    l->xyb = l->colsums + b * 3 * 6 * width;
    l->rows = l->xyb + float_slots(b * 6 * p0);
    // Linear planes of scale s (s >= 1) are kept while scale s + 1 is made from them: scales 1,
    // 3, 5 in the first region, 2 and 4 in the second.
    l->lin[0] = l->rows + float_slots(b * 15 * p0);
    l->lin[1] = l->lin[0] + (scales > 2 ? float_slots(b * 6 * p1) : 0);
    l->total = l->lin[1] + (scales > 3 ? float_slots(b * 6 * p2) : 0);
    return IQ_OK;
}

template <class T>
cudaError_t first_scales(const void* x, const void* y, int batch, int height, int width, float* lin, float* xyb0,
                         float* xyb1, bool second, cudaStream_t stream) {
    const T* a = static_cast<const T*>(x);
    const T* b = static_cast<const T*>(y);
    if (!second) return iq::launch_s2_input_xyb(a, b, batch, height, width, xyb0, stream);
    return iq::launch_s2_input_half(a, b, batch, height, width, lin, xyb1, stream);
}

// The XYB planes of scale 0 (second false) or scale 1 from the caller's samples.
cudaError_t input_scale(int dtype, const void* x, const void* y, int batch, int height, int width, float* lin,
                        float* xyb, bool second, cudaStream_t stream) {
    switch (dtype) {
        case IQ_DTYPE_U8:
            return first_scales<unsigned char>(x, y, batch, height, width, lin, xyb, xyb, second, stream);
        case IQ_DTYPE_F16: return first_scales<iq::half_t>(x, y, batch, height, width, lin, xyb, xyb, second, stream);
        case IQ_DTYPE_BF16: return first_scales<iq::bf16_t>(x, y, batch, height, width, lin, xyb, xyb, second, stream);
        case IQ_DTYPE_F32: return first_scales<float>(x, y, batch, height, width, lin, xyb, xyb, second, stream);
        default: return first_scales<double>(x, y, batch, height, width, lin, xyb, xyb, second, stream);
    }
}

}  // namespace

extern "C" {

IQ_API iq_status iq_cuda_ssimulacra2_workspace(int batch, int height, int width, int64_t* doubles) {
    if (doubles == nullptr) return IQ_ERR_ARGUMENT;
    s2_layout l;
    if (const iq_status s = s2_layout_of(batch, height, width, &l)) return s;
    *doubles = l.total;
    return IQ_OK;
}

IQ_API iq_status iq_cuda_ssimulacra2(const void* x, const void* y, int dtype, int batch, int height, int width,
                                     double* workspace, int64_t workspace_doubles, double* scores, double* terms,
                                     int device, iq_stream_t stream) {
    if (x == nullptr || y == nullptr || workspace == nullptr || scores == nullptr) return IQ_ERR_ARGUMENT;
    s2_layout l;
    if (const iq_status s = s2_layout_of(batch, height, width, &l)) return s;

    iq::device_guard guard(device);
    if (guard.status != 0) return -guard.status;
    if (workspace_doubles < l.total) return IQ_ERR_ARGUMENT;
    if (dtype < IQ_DTYPE_U8 || dtype > IQ_DTYPE_F64) return IQ_ERR_DTYPE;

    double* norms = workspace + l.terms;
    double* colsums = workspace + l.colsums;
    float* xyb = reinterpret_cast<float*>(workspace + l.xyb);
    float* rows = reinterpret_cast<float*>(workspace + l.rows);
    float* lin[2] = {reinterpret_cast<float*>(workspace + l.lin[0]), reinterpret_cast<float*>(workspace + l.lin[1])};
    for (int s = 0; s < l.scales; ++s) {
        const int h = l.h[s], w = l.w[s];
        // This scale's linear planes, kept when a further scale is made from them.
        float* keep = s > 0 && s + 1 < l.scales ? lin[(s - 1) % 2] : nullptr;
        cudaError_t e = cudaSuccess;
        if (s == 0) {
            e = input_scale(dtype, x, y, batch, height, width, nullptr, xyb, false, stream);
        } else if (s == 1) {
            e = input_scale(dtype, x, y, batch, height, width, keep, xyb, true, stream);
        } else {
            e = iq::launch_s2_downsample(lin[s % 2], batch, l.h[s - 1], l.w[s - 1], keep, xyb, stream);
        }
        if (e == cudaSuccess) e = iq::launch_s2_row_blur(xyb, batch, h, w, rows, stream);
        if (e == cudaSuccess) e = iq::launch_s2_column_maps(xyb, rows, batch, h, w, colsums, stream);
        if (e == cudaSuccess) e = iq::launch_s2_norms(colsums, batch, h, w, s, norms, stream);
        if (e != cudaSuccess) return iq::cuda_status(e);
    }
    const cudaError_t e = iq::launch_s2_score(norms, batch, l.scales, scores, terms, stream);
    return e == cudaSuccess ? IQ_OK : iq::cuda_status(e);
}

}  // extern "C"
