// MS-SSIM exports of iq_cuda: SSIM with CS at every scale of a 2 x 2 averaging pyramid, the
// per-plane product formed on the device, and its gradient through every scale and the averaging;
// their workspace queries; all on the caller's stream.
#include <algorithm>
#include <cstdint>

#include "device_guard.h"
#include "iq.h"
#include "ms_ssim_launch.h"
#include "ssim_shape.h"
#include "status.h"

namespace {

// Computes multi-scale SSIM and its gradient by chaining single-scale SSIM calls over a pyramid
// kept in one caller-supplied workspace. A layout function validates the shape and sizes the
// workspace; the queries report its total, and the compute entries carve their pointers from the
// same layout. The forward entry folds each scale into the output as it goes, so it keeps only two
// pyramid levels. The backward entry keeps the whole pyramid and the values of every scale, then
// walks from coarsest to finest. Buffers are reused without waiting, since work on one stream runs
// in order.
constexpr int MAX_SCALES = 16;

// The workspace of one call, in doubles: SSIM and CS partials of the largest scale, the per-plane
// SSIM and CS of a scale, and two levels of the float pyramid for x and y (scales 1, 3, ... in the
// first, 2, 4, ... in the second; level[k] floats per input, so x and y take level[k] doubles).
struct ms_layout {
    // The first two are counted in doubles. A level counts floats of one input, which equals the
    // doubles that x and y need together, so total can add them all directly.
    std::int64_t partials, planes, level[2], total;
};

// Both the queries and the compute entries come through here, so a shape that gets a size is
// judged by the same rules when it is run. The scale count is checked before it is used as a
// shift.
iq_status ms_ssim_layout(int batch, int channels, int height, int width, int window_size, int scales,
                         ms_layout* l) {
    iq::ssim_shape shape;
    if (const iq_status s = iq::check_ssim_shape(batch, channels, height, width, window_size, &shape)) return s;
    if (scales < 1 || scales > MAX_SCALES) return IQ_ERR_ARGUMENT;
    // The coarsest scale must still hold one whole window. With 5 scales and a window of 11, a
    // side of 176 gives 176 >> 4 = 11 and passes, while 175 gives 10 and is refused.
    if ((height >> (scales - 1)) < window_size || (width >> (scales - 1)) < window_size) return IQ_ERR_SHAPE;
    const std::int64_t planes = shape.planes;
    l->partials = planes * shape.blocks_per_plane;
    l->planes = planes;
    for (int k = 0; k < 2; ++k) {
        const int s = k + 1;
        // Levels are sized for scales 1 and 2, the largest that use them; later scales of the same
        // parity are smaller and fit. A level that no scale reaches takes no space.
        const std::int64_t floats = s < scales ? planes * (height >> s) * static_cast<std::int64_t>(width >> s) : 0;
        l->level[k] = floats;  // per input: x and y together take as many doubles
    }
    l->total = 2 * l->partials + 2 * l->planes + l->level[0] + l->level[1];
    return IQ_OK;
}

// The gradient's workspace, in doubles: SSIM and CS partials of the first scale, every scale's
// per-plane SSIM and CS, their float upstream values, the float pyramid of x and y (every scale
// but the first, level_at[s] floats from the pyramid's start, per input), two levels of gradients
// for x and for y (scales 1, 3, ... in the first, 2, 4, ... in the second) and the SSIM
// gradient's own workspace (4 floats per position of the first scale).
struct ms_grad_layout {
    // level_at has one entry more than MAX_SCALES because the entry after the last scale holds the
    // end of the pyramid. Entry 0 is not set: scale 0 is the caller's own image.
    std::int64_t partials, planes, terms, upstream, level_at[MAX_SCALES + 1], pyramid, grad_level[2], scratch, total;
};

// Rounds up so that an odd number of floats still fits and the next part starts on a whole double:
// 5 floats take 3 doubles.
std::int64_t doubles_of_floats(std::int64_t floats) { return (floats + 1) / 2; }

// Starts from the forward layout, which brings its checks and partial counts, then adds what the
// backward pass must keep. Parts holding floats are converted to doubles before they enter the
// total.
iq_status ms_grad_layout_of(int batch, int channels, int height, int width, int window_size, int scales,
                            ms_grad_layout* l) {
    ms_layout forward;
    if (const iq_status s = ms_ssim_layout(batch, channels, height, width, window_size, scales, &forward)) return s;
    const std::int64_t planes = forward.planes;
    l->partials = forward.partials;
    l->planes = planes;
    l->terms = scales * planes;
    l->upstream = doubles_of_floats(2 * scales * planes);
    l->level_at[1] = 0;
    for (int s = 1; s < scales; ++s) {
        // A running offset in floats: one 256 x 256 plane gives level_at[1] = 0, level_at[2] = 128
        // * 128 = 16384 and level_at[3] = 16384 + 64 * 64 = 20480.
        l->level_at[s + 1] = l->level_at[s] + planes * (height >> s) * static_cast<std::int64_t>(width >> s);
    }
    l->pyramid = doubles_of_floats(l->level_at[scales > 1 ? scales : 1]);
    for (int k = 0; k < 2; ++k) {
        const int s = k + 1;
        l->grad_level[k] = s < scales ? planes * (height >> s) * static_cast<std::int64_t>(width >> s) : 0;
    }
    // Counts the places where the window lies fully inside the plane. For 256 x 256 and a window
    // of 11 that is 246 * 246 = 60516 per plane, hence 242064 floats or 121032 doubles of scratch.
    const std::int64_t positions =
        planes * (height - window_size + 1) * static_cast<std::int64_t>(width - window_size + 1);
    l->scratch = doubles_of_floats(4 * positions);
    // The pyramid and the gradient levels count twice, once for x and once for y, each rounded on
    // its own. The pointer steps in iq_cuda_ms_ssim_backward use the same rounding and must change
    // together with this sum.
    l->total = 2 * l->partials + 2 * l->terms + l->upstream + 2 * l->pyramid +
               2 * doubles_of_floats(l->grad_level[0] + l->grad_level[1]) + l->scratch;
    return IQ_OK;
}

template <class T>
cudaError_t downsample(const void* src, int planes, int height, int width, float* dst, cudaStream_t stream) {
    return iq::launch_ms_ssim_downsample(static_cast<const T*>(src), planes, height, width, dst, stream);
}

// Any dtype not listed is read as double, so the caller must have rejected unknown values first,
// as iq_cuda_ms_ssim does with its range check.
cudaError_t downsample_typed(int dtype, const void* src, int planes, int height, int width, float* dst,
                             cudaStream_t stream) {
    switch (dtype) {
        case IQ_DTYPE_U8: return downsample<unsigned char>(src, planes, height, width, dst, stream);
        case IQ_DTYPE_F16: return downsample<iq::half_t>(src, planes, height, width, dst, stream);
        case IQ_DTYPE_BF16: return downsample<iq::bf16_t>(src, planes, height, width, dst, stream);
        case IQ_DTYPE_F32: return downsample<float>(src, planes, height, width, dst, stream);
        default: return downsample<double>(src, planes, height, width, dst, stream);
    }
}

}  // namespace

extern "C" {

IQ_API iq_status iq_cuda_ms_ssim_workspace(int batch, int channels, int height, int width, int window_size,
                                           int scales, int64_t* doubles) {
    if (doubles == nullptr) return IQ_ERR_ARGUMENT;
    ms_layout l;
    if (const iq_status s = ms_ssim_layout(batch, channels, height, width, window_size, scales, &l)) return s;
    *doubles = l.total;
    return IQ_OK;
}

IQ_API iq_status iq_cuda_ms_ssim(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                 int width, const float* window, int window_size, double shift, double c1,
                                 double c2, const double* weights, int scales, double* workspace,
                                 int64_t workspace_doubles, double* out, int device, iq_stream_t stream) {
    if (x == nullptr || y == nullptr || window == nullptr || weights == nullptr || workspace == nullptr ||
        out == nullptr) {
        return IQ_ERR_ARGUMENT;
    }
    ms_layout l;
    if (const iq_status s = ms_ssim_layout(batch, channels, height, width, window_size, scales, &l)) return s;

    iq::device_guard guard(device);
    if (guard.status != 0) return -guard.status;
    if (workspace_doubles < l.total) return IQ_ERR_ARGUMENT;
    if (dtype < IQ_DTYPE_U8 || dtype > IQ_DTYPE_F64) return IQ_ERR_DTYPE;
    if (window_size % 2 == 0) return IQ_ERR_WINDOW;

    // The double arrays come first and the float levels last, so every part keeps the alignment of
    // its type.
    double* ssim_partials = workspace;
    double* cs_partials = ssim_partials + l.partials;
    double* ssim = cs_partials + l.partials;
    double* cs = ssim + l.planes;
    float* level_x[2];
    float* level_y[2];
    double* next = cs + l.planes;
    for (int k = 0; k < 2; ++k) {
        level_x[k] = reinterpret_cast<float*>(next);
        level_y[k] = level_x[k] + l.level[k];
        // Moves by level[k] doubles, which is twice as many floats and so passes both the x and
        // the y half.
        next += l.level[k];
    }
    // Every plane is handed to the SSIM call as a one-channel image, so SSIM and CS come back per
    // plane and can be multiplied per plane.
    const int planes = static_cast<int>(l.planes);
    for (int s = 0; s < scales; ++s) {
        const int h = height >> s, w = width >> s;
        // Scale s reads level (s - 1) % 2 and its successor is written to level s % 2, so a
        // downsample never overwrites its own source: scale 1 reads level 0 and fills level 1,
        // scale 2 the reverse.
        const void* a = s == 0 ? x : level_x[(s - 1) % 2];
        const void* b = s == 0 ? y : level_y[(s - 1) % 2];
        const int type = s == 0 ? dtype : IQ_DTYPE_F32;
        int blocks = 0;
        if (const iq_status st = iq_cuda_ssim_workspace(h, w, window_size, &blocks)) return st;
        // The device is the guard's: -1 keeps it.
        if (const iq_status st = iq_cuda_ssim_cs(a, b, type, planes, 1, h, w, window, window_size, shift, c1, c2,
                                                 ssim_partials, cs_partials, blocks, ssim, cs, -1, stream)) {
            return st;
        }
        const bool last = s == scales - 1;
        // Only the coarsest scale contributes SSIM; the finer ones contribute CS. With 5 scales
        // the factors are CS of scales 0 to 3 and SSIM of scale 4. The flag for s == 0 marks the
        // first factor.
        cudaError_t e = iq::launch_ms_ssim_combine(last ? ssim : cs, planes, weights[s], s == 0, out, stream);
        if (e != cudaSuccess) return iq::cuda_status(e);
        if (last) break;
        e = downsample_typed(type, a, planes, h, w, level_x[s % 2], stream);
        if (e == cudaSuccess) e = downsample_typed(type, b, planes, h, w, level_y[s % 2], stream);
        if (e != cudaSuccess) return iq::cuda_status(e);
    }
    return IQ_OK;
}

IQ_API iq_status iq_cuda_ms_ssim_backward_workspace(int batch, int channels, int height, int width, int window_size,
                                                    int scales, int64_t* doubles) {
    if (doubles == nullptr) return IQ_ERR_ARGUMENT;
    ms_grad_layout l;
    if (const iq_status s = ms_grad_layout_of(batch, channels, height, width, window_size, scales, &l)) return s;
    *doubles = l.total;
    return IQ_OK;
}

// Either gradient output may be null, which skips its work, but not both. Scales are first run
// forward to fill the pyramid, then backward to gather the gradients.
IQ_API iq_status iq_cuda_ms_ssim_backward(const float* x, const float* y, int batch, int channels, int height,
                                          int width, const float* window, int window_size, double shift, double c1,
                                          double c2, const double* weights, int scales, const double* grad,
                                          double* workspace, int64_t workspace_doubles, float* grad_x,
                                          float* grad_y, int device, iq_stream_t stream) {
    if (x == nullptr || y == nullptr || window == nullptr || weights == nullptr || grad == nullptr ||
        workspace == nullptr || (grad_x == nullptr && grad_y == nullptr)) {
        return IQ_ERR_ARGUMENT;
    }
    ms_grad_layout l;
    if (const iq_status s = ms_grad_layout_of(batch, channels, height, width, window_size, scales, &l)) return s;

    iq::device_guard guard(device);
    if (guard.status != 0) return -guard.status;
    if (workspace_doubles < l.total) return IQ_ERR_ARGUMENT;
    if (window_size % 2 == 0) return IQ_ERR_WINDOW;

    double* ssim_partials = workspace;
    double* cs_partials = ssim_partials + l.partials;
    double* ssim = cs_partials + l.partials;
    double* cs = ssim + l.terms;
    float* up_ssim = reinterpret_cast<float*>(cs + l.terms);
    float* up_cs = up_ssim + l.terms;
    float* pyramid_x = reinterpret_cast<float*>(cs + l.terms + l.upstream);
    // l.pyramid is in doubles, so the step over it is doubled to count floats.
    float* pyramid_y = pyramid_x + 2 * l.pyramid;
    float* grads = pyramid_y + 2 * l.pyramid;
    float* level_gx[2] = {grads, grads + l.grad_level[0]};
    float* level_gy[2];
    grads += 2 * doubles_of_floats(l.grad_level[0] + l.grad_level[1]);
    level_gy[0] = grads;
    level_gy[1] = grads + l.grad_level[0];
    float* scratch = grads + 2 * doubles_of_floats(l.grad_level[0] + l.grad_level[1]);
    // Scales 1, 3, ... take the first gradient level (sized for scale 1), 2, 4, ... the second.
    const auto level = [&](float* base, int s) { return s == 0 ? nullptr : base + l.level_at[s]; };
    const int planes = static_cast<int>(l.planes);

    // Every scale's SSIM and CS, forming the pyramid on the way down.
    for (int s = 0; s < scales; ++s) {
        const int h = height >> s, w = width >> s;
        const float* a = s == 0 ? x : level(pyramid_x, s);
        const float* b = s == 0 ? y : level(pyramid_y, s);
        int blocks = 0;
        if (const iq_status st = iq_cuda_ssim_workspace(h, w, window_size, &blocks)) return st;
        // The partials are overwritten at each scale, but SSIM and CS go to a separate row per
        // scale, because the upstream step needs them all at once.
        if (const iq_status st = iq_cuda_ssim_cs(a, b, IQ_DTYPE_F32, planes, 1, h, w, window, window_size, shift, c1,
                                                 c2, ssim_partials, cs_partials, blocks, ssim + s * l.planes,
                                                 cs + s * l.planes, -1, stream)) {
            return st;
        }
        if (s + 1 == scales) break;
        cudaError_t e = iq::launch_ms_ssim_downsample(a, planes, h, w, level(pyramid_x, s + 1), stream);
        if (e == cudaSuccess) e = iq::launch_ms_ssim_downsample(b, planes, h, w, level(pyramid_y, s + 1), stream);
        if (e != cudaSuccess) return iq::cuda_status(e);
    }
    iq::ms_ssim_weights wts{};
    std::copy(weights, weights + scales, wts.value);
    wts.scales = scales;
    // The result is a product over scales, so the derivative of one factor involves the others.
    // This can therefore be launched only after the loop above has queued every scale.
    cudaError_t e = iq::launch_ms_ssim_upstream(ssim, cs, wts, planes, grad, up_ssim, up_cs, stream);
    if (e != cudaSuccess) return iq::cuda_status(e);

    // Each scale's gradient from the coarsest, the coarser one spread over the blocks it averaged.
    for (int s = scales - 1; s >= 0; --s) {
        const int h = height >> s, w = width >> s;
        const float* a = s == 0 ? x : level(pyramid_x, s);
        const float* b = s == 0 ? y : level(pyramid_y, s);
        // Two levels suffice because a scale's gradient is needed only until the next finer one
        // has taken it in. Scale 0 writes straight to the caller's array.
        float* gx = grad_x == nullptr ? nullptr : (s == 0 ? grad_x : level_gx[(s - 1) % 2]);
        float* gy = grad_y == nullptr ? nullptr : (s == 0 ? grad_y : level_gy[(s - 1) % 2]);
        if (const iq_status st = iq_cuda_ssim_cs_backward(a, b, up_ssim + s * l.planes, up_cs + s * l.planes, window,
                                                          window_size, planes, 1, h, w, shift, c1, c2, scratch, gx,
                                                          gy, -1, stream)) {
            return st;
        }
        // The coarsest scale has no coarser gradient to take in.
        if (s + 1 == scales) continue;
        // Scale s + 1 left its gradient in level s % 2. Each of its values came from averaging
        // four pixels, so a quarter goes to each of them. This follows the backward call, which
        // supplies the scale's own gradient, and completes it before the next finer scale uses it.
        if (gx != nullptr) e = iq::launch_ms_ssim_add_quarters(gx, planes, h, w, level_gx[s % 2], stream);
        if (e == cudaSuccess && gy != nullptr) {
            e = iq::launch_ms_ssim_add_quarters(gy, planes, h, w, level_gy[s % 2], stream);
        }
        if (e != cudaSuccess) return iq::cuda_status(e);
    }
    return IQ_OK;
}

}  // extern "C"
