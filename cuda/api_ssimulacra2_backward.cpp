// SSIMULACRA2's gradient export of iq_cuda and its workspace query: the forward's passes keeping
// every scale's linear planes, XYB values and blurred signals, the score's slope per pair, then
// from the coarsest scale down per scale the maps' gradient, the blur's adjoint, the products',
// the colour transform's and the pyramid's; at the first scale the sRGB curve's, into the
// caller's planes.
#include <algorithm>
#include <cstdint>

#include "device_guard.h"
#include "iq.h"
#include "ssimulacra2_backward_launch.h"
#include "ssimulacra2_passes.h"
#include "status.h"

namespace {

using iq::s2h::float_slots;
using iq::s2h::SCALES;

// Offsets into the workspace, in doubles.
struct s2b_layout {
    iq::s2h::scales_info scales;
    // Offsets indexed by scale are set only for scales below scales.count. In grad the index is
    // the parity of the scale: grad[1] serves the odd scales and grad[0] the even ones from 2 up.
    std::int64_t terms, factor, colsums, map_weights, xyb[SCALES], sig[SCALES], scratch, lin[SCALES], grad[2], total;
};

// Lays the regions out one after another. The workspace query and the gradient export both call
// it, so the size the caller allocates and the offsets the launches use cannot drift apart.
iq_status s2b_layout_of(int batch, int height, int width, s2b_layout* l) {
    if (const iq_status s = iq::s2h::shape_of(batch, height, width, &l->scales)) return s;
    const iq::s2h::scales_info& sc = l->scales;
    const std::int64_t b = batch, p0 = sc.plane(0), h = height, w = width;
    std::int64_t at = 0;
    // Returns the start of a region and moves the cursor past it, so the order of the calls is the
    // order in memory. After take(10) and take(4) the starts are 0 and 10 and the cursor stands at
    // 14.
    auto take = [&](std::int64_t doubles) {
        const std::int64_t here = at;
        at += doubles;
        return here;
    };
    l->terms = take(b * iq::s2h::TERMS);
    l->factor = take(b);
    l->colsums = take(b * 18 * w);
    l->map_weights = take(float_slots(b * 27));
    // Every scale's XYB values and blurred signals, kept from the forward passes.
    for (int s = 0; s < sc.count; ++s) {
        l->xyb[s] = take(float_slots(b * 6 * sc.plane(s)));
        // Kept for every scale because the backward loop starts at the coarsest one, after all
        // forward passes have finished. A single buffer reused from scale to scale would hold only
        // the last.
        l->sig[s] = take(float_slots(b * 15 * sc.plane(s)));
    }
    // The forward's row pass output, then the adjoint recursions' sums (rows + N or columns + N
    // slots per line).
    l->scratch = take(float_slots(b * 15 * std::max<std::int64_t>({p0, (h + 5) * w, h * (w + 5)})));
    // The first scale has no linear planes here, since its colour adjoint reads the caller's
    // images. The zero is a placeholder that is not turned into a pointer.
    l->lin[0] = 0;
    for (int s = 1; s < sc.count; ++s) l->lin[s] = take(float_slots(b * 6 * sc.plane(s)));
    // Gradient planes of the scales below the first, odd and even scales in turn.
    std::int64_t odd = 0, even = 0;
    for (int s = 1; s < sc.count; ++s) {
        std::int64_t& slot = s % 2 ? odd : even;
        // Scales of equal parity share one region, sized for the largest of them. Two regions are
        // enough, because computing scale s needs only the gradient of scale s + 1, which has the
        // other parity.
        slot = std::max<std::int64_t>(slot, b * 6 * sc.plane(s));
    }
    l->grad[1] = take(float_slots(odd));
    l->grad[0] = take(float_slots(even));
    l->total = at;
    return IQ_OK;
}

// Gives the untyped image pointers their element type. The gradients are float whatever T is.
template <class T>
cudaError_t first_scale(const void* x, const void* y, int batch, int height, int width, float* grad_x, float* grad_y,
                        const float* coarse0, const float* coarse1, int coarse_stride, const double* factor,
                        cudaStream_t stream) {
    return iq::launch_s2b_input_colour_adjoint(static_cast<const T*>(x), static_cast<const T*>(y), batch, height,
                                               width, grad_x, grad_y, coarse0, coarse1, coarse_stride, factor, stream);
}

// The first scale's colour adjoint into the caller's planes.
cudaError_t first_scale(int dtype, const void* x, const void* y, int batch, int height, int width, float* grad_x,
                        float* grad_y, const float* coarse0, const float* coarse1, int coarse_stride,
                        const double* factor, cudaStream_t stream) {
    switch (dtype) {
        case IQ_DTYPE_U8:
            return first_scale<unsigned char>(x, y, batch, height, width, grad_x, grad_y, coarse0, coarse1,
                                              coarse_stride, factor, stream);
        case IQ_DTYPE_F16:
            return first_scale<iq::half_t>(x, y, batch, height, width, grad_x, grad_y, coarse0, coarse1, coarse_stride,
                                           factor, stream);
        case IQ_DTYPE_BF16:
            return first_scale<iq::bf16_t>(x, y, batch, height, width, grad_x, grad_y, coarse0, coarse1, coarse_stride,
                                           factor, stream);
        case IQ_DTYPE_F32:
            return first_scale<float>(x, y, batch, height, width, grad_x, grad_y, coarse0, coarse1, coarse_stride,
                                      factor, stream);
        // The export has already refused codes outside the range from U8 to F64, so float64 is
        // what remains here.
        default:
            return first_scale<double>(x, y, batch, height, width, grad_x, grad_y, coarse0, coarse1, coarse_stride,
                                       factor, stream);
    }
}

}  // namespace

extern "C" {

IQ_API iq_status iq_cuda_ssimulacra2_backward_workspace(int batch, int height, int width, int64_t* doubles) {
    if (doubles == nullptr) return IQ_ERR_ARGUMENT;
    s2b_layout l;
    if (const iq_status s = s2b_layout_of(batch, height, width, &l)) return s;
    *doubles = l.total;
    return IQ_OK;
}

// Runs the forward passes, turns their norms into slopes, then walks from the coarsest scale to
// the first. Everything is queued on the stream and nothing here waits for it, so workspace,
// images and gradients must stay valid until the stream has finished.
IQ_API iq_status iq_cuda_ssimulacra2_backward(const void* x, const void* y, int dtype, int batch, int height,
                                              int width, const double* grad_scores, double* workspace,
                                              int64_t workspace_doubles, float* grad_x, float* grad_y, int device,
                                              iq_stream_t stream) {
    // A single image gradient may be null. Its planes are then skipped at every scale, though the
    // workspace size stays the same.
    if (x == nullptr || y == nullptr || grad_scores == nullptr || workspace == nullptr ||
        (grad_x == nullptr && grad_y == nullptr)) {
        return IQ_ERR_ARGUMENT;
    }
    s2b_layout l;
    if (const iq_status s = s2b_layout_of(batch, height, width, &l)) return s;

    iq::device_guard guard(device);
    if (guard.status != 0) return -guard.status;
    // Compared with the same layout the query reports, before the first pointer into the workspace
    // is formed.
    if (workspace_doubles < l.total) return IQ_ERR_ARGUMENT;
    if (dtype < IQ_DTYPE_U8 || dtype > IQ_DTYPE_F64) return IQ_ERR_DTYPE;

    const iq::s2h::scales_info& sc = l.scales;
    // Offsets count doubles, so the addition comes before the cast: offset 100 is byte 800, not
    // byte 400.
    auto floats = [&](std::int64_t at) { return reinterpret_cast<float*>(workspace + at); };
    double* terms = workspace + l.terms;
    double* factor = workspace + l.factor;
    float* scratch = floats(l.scratch);
    float* map_weights = floats(l.map_weights);
    // Entries of scales that do not exist stay null, as does lin[0].
    float* lin[SCALES] = {};
    float* xyb_of[SCALES] = {};
    float* sig_of[SCALES] = {};
    for (int s = 0; s < sc.count; ++s) {
        if (s > 0) lin[s] = floats(l.lin[s]);
        xyb_of[s] = floats(l.xyb[s]);
        sig_of[s] = floats(l.sig[s]);
    }
    cudaError_t e = iq::s2h::forward_norms(x, y, dtype, batch, sc, lin, xyb_of, sig_of, scratch, workspace + l.colsums,
                                           terms, stream);
    // Needs the norms in terms, so it follows the forward passes. Its factor is passed on only at
    // the first scale, in the final step of the loop.
    if (e == cudaSuccess) e = iq::launch_s2b_score_slope(terms, batch, sc.count, iq::s2_score_weights(), grad_scores,
                                                         factor, stream);
    // Each norm's weight in the score: the score's weights in the order the existing norms come.
    iq::s2_weights norm_weights{};
    {
        const iq::s2_weights& w = iq::s2_score_weights();
        for (int c = 0; c < 3; ++c) {
            for (int s = 0; s < sc.count; ++s) {
                // The score's weights are packed by the number of scales present, while
                // norm_weights keeps SCALES places per channel. With 4 scales, channel 1, scale 2
                // and norm 3 are read at (4 + 2) * 6 + 3 = 39 and stored at (SCALES + 2) * 6 + 3.
                // Places of absent scales stay zero.
                for (int t = 0; t < 6; ++t) norm_weights.w[(c * SCALES + s) * 6 + t] = w.w[(c * sc.count + s) * 6 + t];
            }
        }
    }
    // Gradient planes of image i at scale s >= 1: [pair][image][channel][position].
    auto grad_of = [&](int s, int i) -> float* {
        // A null result marks an image whose gradient is not wanted, and it is handed to the
        // launches as such.
        const bool wanted = i == 0 ? grad_x != nullptr : grad_y != nullptr;
        if (!wanted) return nullptr;
        if (s == 0) return i == 0 ? grad_x : grad_y;
        // Within a pair the second image starts three planes after the first.
        return floats(l.grad[s % 2]) + 3 * i * sc.plane(s);
    };
    // The order matters: the colour step of scale s reads the gradient of scale s + 1, and scale s
    // writes into the region that scale s + 2 used, which is no longer needed by then.
    for (int s = sc.count - 1; s >= 0 && e == cudaSuccess; --s) {
        const int h = sc.h[s], w = sc.w[s];
        // Distance in floats from one pair to the next. The caller's gradients hold 3 planes per
        // pair in separate buffers, the workspace regions hold both images and so 6.
        const int stride = static_cast<int>((s == 0 ? 3 : 6) * sc.plane(s));
        float* g0 = grad_of(s, 0);
        float* g1 = grad_of(s, 1);
        float* xyb = xyb_of[s];
        float* sig = sig_of[s];
        e = iq::launch_s2b_map_weights(terms, batch, h, w, s, norm_weights, map_weights, stream);
        if (e == cudaSuccess) e = iq::launch_s2b_map_grad(xyb, map_weights, batch, h, w, sig, g0, g1, stride, stream);
        // Receives only sig and scratch, so its input and result both live there. It has to run
        // between the map gradient, which is given sig together with the map weights, and the
        // product gradient, which takes sig afterwards.
        if (e == cudaSuccess) e = iq::launch_s2b_blur_adjoint(sig, batch, h, w, scratch, stream);
        if (e == cudaSuccess) e = iq::launch_s2b_product_grad(xyb, sig, batch, h, w, g0, g1, stride, stream);
        if (e != cudaSuccess) break;
        const bool coarser = s + 1 < sc.count;
        // The coarsest scale has nothing below it to collect from, so both pointers are null and
        // the stride is zero.
        const float* c0 = coarser ? grad_of(s + 1, 0) : nullptr;
        const float* c1 = coarser ? grad_of(s + 1, 1) : nullptr;
        const int coarse_stride = coarser ? static_cast<int>(6 * sc.plane(s + 1)) : 0;
        // The first scale works from the caller's images in their own element type, the others
        // from the linear planes kept by the forward passes.
        e = s == 0 ? first_scale(dtype, x, y, batch, h, w, grad_x, grad_y, c0, c1, coarse_stride, factor, stream)
                   : iq::launch_s2b_colour_adjoint(lin[s], batch, h, w, g0, g1, stride, c0, c1, coarse_stride, stream);
    }
    return e == cudaSuccess ? IQ_OK : iq::cuda_status(e);
}

}  // extern "C"
