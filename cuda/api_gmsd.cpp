// iq_cuda_gmsd_workspace (32 x 32 output tiles per plane) and iq_cuda_gmsd: argument checks,
// device selection, the exact tile count, the tile kernel of the element type and the per-image
// finalize.
#include <climits>
#include <cstdint>
#include <type_traits>

#include "device_guard.h"
#include "index_limits.h"
#include "iq.h"
#include "gmsd_launch.h"
#include "status.h"

namespace iq {
namespace {

// Sizes and runs one GMSD call in two steps on the caller's stream. The workspace query tells the
// caller how many partial slots a plane needs, and the main entry derives the same tile grid again
// and refuses a count that differs. It then turns the runtime dtype into a template type, launches
// the tile kernel that receives the partial arrays, and passes those arrays to the finalize launch
// for the per-image results.
template <class T>
cudaError_t launch_typed(bool downsample, const void* x, const void* y, double* partial_sum, double* partial_sumsq,
                         const gmsd_geometry& g, float c, float e2, cudaStream_t stream) {
    return launch_gmsd_kernel<T>(downsample, static_cast<const T*>(x), static_cast<const T*>(y), partial_sum,
                                 partial_sumsq, g, c, e2, stream);
}

}  // namespace
}  // namespace iq

// The tile count depends only on the plane's size and the halving, so one answer serves any batch,
// channel count or dtype of that size. The output is written only on success.
extern "C" IQ_API iq_status iq_cuda_gmsd_workspace(int height, int width, int downsample, int* tiles_per_plane) {
    if (tiles_per_plane == nullptr) return IQ_ERR_ARGUMENT;
    const int64_t h = downsample ? height / 2 : height;
    const int64_t w = downsample ? width / 2 : width;
    if (h - 2 <= 0 || w - 2 <= 0) return IQ_ERR_SHAPE;
    // Rounds up in both directions so that a partly filled edge tile gets its own slot: a 256 x
    // 256 plane has 254 x 254 outputs, (254 + 31) / 32 = 8 tiles each way, 64 in all.
    const int64_t tiles = ((w - 2 + 31) / 32) * ((h - 2 + 31) / 32);
    if (tiles > INT_MAX) return IQ_ERR_SHAPE;  // the count could not be passed back to iq_cuda_gmsd
    *tiles_per_plane = static_cast<int>(tiles);
    return IQ_OK;
}

extern "C" IQ_API iq_status iq_cuda_gmsd(const void* x, const void* y, int dtype, int batch, int channels, int height,
                                         int width, double c, double e2, int downsample, double* partial_sum,
                                         double* partial_sumsq, int tiles_per_plane, double* gms_mean, double* gmsd,
                                         int device, iq_stream_t stream) {
    using namespace iq;
    if (x == nullptr || y == nullptr || partial_sum == nullptr || partial_sumsq == nullptr || gms_mean == nullptr ||
        gmsd == nullptr) {
        return IQ_ERR_ARGUMENT;
    }
    if (batch <= 0 || channels <= 0 || height <= 0 || width <= 0) return IQ_ERR_SHAPE;
    // Kernels index the elements of the whole batch in 32 bits.
    if (!indexable({batch, channels, height, width})) return IQ_ERR_SHAPE;
    gmsd_geometry g{};
    g.planes = batch * channels;
    g.height = height;
    g.width = width;
    g.work_height = downsample != 0 ? height / 2 : height;
    g.work_width = downsample != 0 ? width / 2 : width;
    g.out_height = g.work_height - 2;
    g.out_width = g.work_width - 2;
    // The output loses two rows and two columns after the optional halving, so the smallest
    // accepted side is 3, or 6 when halved: 5 / 2 = 2 leaves no output.
    if (g.out_height <= 0 || g.out_width <= 0) return IQ_ERR_SHAPE;
    g.tiles_x = (g.out_width + 31) / 32;
    g.tiles_y = (g.out_height + 31) / 32;

    device_guard guard(device);
    if (guard.status != 0) return -guard.status;
    // The caller sized the partial arrays by this count, so a mismatch would put slots outside
    // them or make the finalize group them wrongly.
    if (tiles_per_plane != g.tiles_x * g.tiles_y) return IQ_ERR_ARGUMENT;
    const bool halve = downsample != 0;
    const float cf = static_cast<float>(c);
    const float e2f = static_cast<float>(e2);
    cudaError_t launched = cudaSuccess;
    // The tag is a pointer whose pointee is the element type. The launch result leaves the lambda
    // through the captured variable, because the return value only tells whether the dtype was
    // known.
    const bool known = dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        launched = launch_typed<T>(halve, x, y, partial_sum, partial_sumsq, g, cf, e2f, stream);
    });
    if (!known) return IQ_ERR_DTYPE;
    if (launched != cudaSuccess) return cuda_status(launched);

    // The count is formed in double, columns times rows times channels.
    const double count =
        static_cast<double>(g.out_width) * static_cast<double>(g.out_height) * static_cast<double>(channels);
    // An image owns the slots of all its channels in a row: 3 channels of 64 tiles give 192 slots,
    // and for 256 x 256 planes the divisor is 254 * 254 * 3 = 193548.
    launched = launch_gmsd_finalize(partial_sum, partial_sumsq, batch, channels * tiles_per_plane, count, gms_mean,
                                    gmsd, stream);
    return cuda_status(launched);
}
