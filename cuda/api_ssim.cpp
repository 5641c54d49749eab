// SSIM forward exports of iq_cuda: the tile count query, mean SSIM per image and batch (with an
// optional map), and per-plane SSIM with CS. Two launches each, on the caller's stream.
#include <cstdint>

#include "device_guard.h"
#include "iq.h"
#include "launch_finalize.h"
#include "ssim_launch.h"
#include "ssim_shape.h"
#include "status.h"
#include "ssim_modes.h"

namespace {

// The checks that follow device selection, in their order: tile count (5), element type (1),
// even window size (3).
iq_status check_after_selection(const iq::ssim_shape& shape, int blocks_per_plane, int dtype,
                                int window_size) {
    // The caller sized partials with its own tile count, so the count must equal the one
    // check_ssim_shape derived. A different count would make the slot layout disagree with the
    // buffer.
    if (blocks_per_plane != shape.blocks_per_plane) return IQ_ERR_ARGUMENT;
    if (dtype < IQ_DTYPE_U8 || dtype > IQ_DTYPE_F64) return IQ_ERR_DTYPE;
    // Even sizes from 4 to 10 pass the range check of iq_cuda_ssim_workspace, which has no parity
    // test, so they are turned away here, before any launch.
    if (window_size % 2 == 0) return IQ_ERR_WINDOW;
    return IQ_OK;
}

}  // namespace

extern "C" {

// Gives the tile count that both forward exports expect back unchanged in blocks_per_plane. It
// needs no device, and it writes the result only on success. iq_cuda_ssim then uses channels *
// blocks_per_plane slots of partials for each image.
IQ_API iq_status iq_cuda_ssim_workspace(int height, int width, int window_size,
                                        int* blocks_per_plane) {
    if (blocks_per_plane == nullptr) return IQ_ERR_ARGUMENT;
    if (window_size < 3 || window_size > 11) return IQ_ERR_WINDOW;
    // Sizes in 64 bits: no difference or product below can leave that range, whatever the ints.
    const std::int64_t out_height = std::int64_t{height} - window_size + 1;
    // Only positions where the whole window fits inside the plane count: width 256 with an 11-wide
    // window leaves 256 - 11 + 1 = 246, and width 10 leaves 0, which is refused below.
    const std::int64_t out_width = std::int64_t{width} - window_size + 1;
    if (out_height <= 0 || out_width <= 0) return IQ_ERR_SHAPE;
    // One plane too large to index is refused by every SSIM operation.
    if (std::int64_t{height} * width > INT32_MAX) return IQ_ERR_SHAPE;
    *blocks_per_plane = iq::ssim_blocks_per_plane(static_cast<int>(out_height), static_cast<int>(out_width));
    return IQ_OK;
}

// The first launch fills partials with sums per tile, the second reduces them to one value per
// image and a batch mean. out_per_image and out_mean are passed on without a null check here, and
// a null map merely selects the mode without a map.
IQ_API iq_status iq_cuda_ssim(const void* x, const void* y, int dtype, int batch, int channels,
                              int height, int width, const float* window, int window_size,
                              double shift, double c1, double c2, float* map, double* partials,
                              int blocks_per_plane, double* out_per_image, double* out_mean,
                              int device, iq_stream_t stream) {
    if (x == nullptr || y == nullptr || window == nullptr || partials == nullptr) return IQ_ERR_ARGUMENT;
    iq::ssim_shape shape;
    if (const iq_status s = iq::check_ssim_shape(batch, channels, height, width, window_size, &shape)) return s;

    iq::device_guard guard(device);
    // Runtime errors travel as negated codes, so that they cannot collide with the positive IQ_ERR
    // values: runtime code 101 is returned as -101, and iq_cuda_error_string negates it again to
    // find the message.
    if (guard.status != 0) return -guard.status;
    if (const iq_status s = check_after_selection(shape, blocks_per_plane, dtype, window_size)) return s;

    iq::ssim_fused_args a;
    iq::set_common_ssim_args(a, x, y, shape, height, width, window, shift, c1, c2);
    a.blocks_per_plane = shape.blocks_per_plane;
    a.partials = partials;
    a.map = map;
    const int mode = map != nullptr ? iq::MODE_SSIM_MAP : iq::MODE_SSIM;
    const cudaError_t e = iq::launch_ssim_fused(dtype, mode, window_size, shape.planes, a, stream);
    if (e != cudaSuccess) return iq::cuda_status(e);

    // Each factor becomes a double before the multiplication, so the product cannot overflow an
    // int. For 1080 by 1920, window 11 and 3 channels it is 1910 * 1070 * 3 = 6131100.
    const double per_image = static_cast<double>(shape.out_width) * static_cast<double>(shape.out_height) *
                             static_cast<double>(channels);
    // The slots of an image's channels are consecutive, hence channels * blocks_per_plane slots
    // per image. With the 6131100 values above and a batch of 8, the batch count is 49048800.
    return iq::launch_finalize(partials, batch, channels * blocks_per_plane, per_image,
                               static_cast<double>(batch) * per_image, IQ_NO_DB, out_per_image,
                               out_mean, nullptr, nullptr, stream);
}

IQ_API iq_status iq_cuda_ssim_cs(const void* x, const void* y, int dtype, int batch, int channels,
                                 int height, int width, const float* window, int window_size,
                                 double shift, double c1, double c2, double* ssim_partials,
                                 double* cs_partials, int blocks_per_plane, double* out_ssim,
                                 double* out_cs, int device, iq_stream_t stream) {
    // Unlike in iq_cuda_ssim, both outputs are required, as are both partial buffers.
    if (x == nullptr || y == nullptr || window == nullptr || ssim_partials == nullptr ||
        cs_partials == nullptr || out_ssim == nullptr || out_cs == nullptr) {
        return IQ_ERR_ARGUMENT;
    }
    iq::ssim_shape shape;
    if (const iq_status s = iq::check_ssim_shape(batch, channels, height, width, window_size, &shape)) return s;

    iq::device_guard guard(device);
    if (guard.status != 0) return -guard.status;
    if (const iq_status s = check_after_selection(shape, blocks_per_plane, dtype, window_size)) return s;

    iq::ssim_fused_args a;
    iq::set_common_ssim_args(a, x, y, shape, height, width, window, shift, c1, c2);
    a.blocks_per_plane = shape.blocks_per_plane;
    a.partials = ssim_partials;
    a.cs_partials = cs_partials;
    cudaError_t e = iq::launch_ssim_fused(dtype, iq::MODE_SSIM_CS, window_size, shape.planes, a, stream);
    if (e != cudaSuccess) return iq::cuda_status(e);

    // Results are per plane, so the channel count stays out of this number.
    const double count = static_cast<double>(shape.out_width) * static_cast<double>(shape.out_height);
    // This launch reports a runtime error code, not an iq_status as launch_finalize does, so it
    // has to pass through cuda_status before it is returned.
    e = iq::launch_finalize_planes2(ssim_partials, cs_partials, shape.planes, blocks_per_plane, count,
                                    out_ssim, out_cs, stream);
    return iq::cuda_status(e);
}

}  // extern "C"
