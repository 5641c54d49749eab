// iq_cuda_pixel_workspace (partial-sum slots per image: about eight 256-thread blocks per
// multiprocessor over the whole batch, never more blocks than an image can feed) and
// iq_cuda_pixel_reduce: argument checks, device selection, the pixel kernel (general or 8-bit
// vector) and the shared per-image finalize.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>

#include "device_guard.h"
#include "index_limits.h"
#include "iq.h"
#include "launch_finalize.h"
#include "multiprocessor_count.h"
#include "pixel_launch.h"
#include "status.h"

namespace iq {
namespace {

// The vector kernel reads image b's quads from quad b * (elements / 4), which is its first byte
// only when elements is a multiple of 4; a single image may end in a byte tail.
bool takes_vector_path(const void* x, const void* y, std::int64_t batch, std::int64_t elements) {
    const bool aligned = reinterpret_cast<std::uintptr_t>(x) % 4 == 0 && reinterpret_cast<std::uintptr_t>(y) % 4 == 0;
    // With elements 6 and batch 2, image 1 starts at byte 6, but its quad index 1 * (6 / 4) points
    // at byte 4, so the general kernel takes the call. With batch 1 the start is byte 0 whatever
    // the tail.
    return aligned && (elements % 4 == 0 || batch == 1);
}

template <class T>
cudaError_t launch_typed(int op, const void* x, const void* y, double* partials, int batch, int elements, float param,
                         int blocks_per_image, cudaStream_t stream) {
    return launch_pixel_kernel<T>(op, static_cast<const T*>(x), static_cast<const T*>(y), partials, batch, elements,
                                  param, blocks_per_image, stream);
}

}  // namespace
}  // namespace iq

extern "C" IQ_API iq_status iq_cuda_pixel_workspace(int64_t batch, int64_t elements, int device,
                                                    int* blocks_per_image) {
    if (blocks_per_image == nullptr) return IQ_ERR_ARGUMENT;
    if (batch <= 0 || elements <= 0) return IQ_ERR_SHAPE;
    const int64_t multiprocessors = iq::multiprocessor_count(device);
    const int64_t spread = multiprocessors * 8 / batch + 1;
    const int64_t needed = elements / 256 + (elements % 256 != 0 ? 1 : 0);
    const int64_t blocks = std::max<int64_t>(1, std::min<int64_t>({spread, needed, INT_MAX}));
    *blocks_per_image = static_cast<int>(blocks);
    return IQ_OK;
}

extern "C" IQ_API iq_status iq_cuda_pixel_reduce(const void* x, const void* y, int dtype, std::int64_t batch,
                                                 std::int64_t elements, int op, double param, double psnr_offset,
                                                 double* partials, int blocks_per_image, double* out_per_image,
                                                 double* out_mean, double* out_db_per_image, double* out_db_mean,
                                                 int device, iq_stream_t stream) {
    using namespace iq;
    if (x == nullptr || y == nullptr || partials == nullptr) return IQ_ERR_ARGUMENT;
    if (op < IQ_PIXEL_SQUARED || op > IQ_PIXEL_HUBER) return IQ_ERR_PIXEL_OP;
    // Has to come before indexable, whose product test assumes positive sizes.
    if (batch <= 0 || elements <= 0 || blocks_per_image <= 0) return IQ_ERR_SHAPE;
    // Kernels index elements and partial slots in 32 bits.
    if (!indexable({batch, elements}) || !indexable({batch, blocks_per_image})) return IQ_ERR_SHAPE;

    // The guard must outlive both launches: its destructor puts the previous device back after
    // launch_finalize has returned.
    device_guard guard(device);
    // Runtime errors leave as negative codes, which keeps them apart from the IQ_ERR values;
    // iq_cuda_error_string negates them again.
    if (guard.status != 0) return -guard.status;
    // Both casts keep the value, since indexable has refused sizes of 2^31 or more.
    const int n = static_cast<int>(batch);
    const int count = static_cast<int>(elements);
    const float p = static_cast<float>(param);
    cudaError_t launched = cudaSuccess;
    const bool known = dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        // An ordinary if: both branches compile for each T, and the type test picks one at run
        // time.
        if (std::is_same<T, unsigned char>::value && takes_vector_path(x, y, batch, elements)) {
            launched = launch_pixel_kernel_u8(op, static_cast<const unsigned char*>(x),
                                              static_cast<const unsigned char*>(y), partials, n, count, p,
                                              blocks_per_image, stream);
        } else {
            launched = launch_typed<T>(op, x, y, partials, n, count, p, blocks_per_image, stream);
        }
    });
    // launched still holds cudaSuccess when no type matched, so known is tested first.
    if (!known) return IQ_ERR_DTYPE;
    if (launched != cudaSuccess) return cuda_status(launched);

    // Sharing the stream makes finalize run after the pixel kernel has filled partials, without a
    // wait here. Batch 2 with elements 6 gives the divisors 6 per image and 12 in total.
    return launch_finalize(partials, n, blocks_per_image, static_cast<double>(elements),
                           static_cast<double>(batch) * static_cast<double>(elements), psnr_offset, out_per_image,
                           out_mean, out_db_per_image, out_db_mean, stream);
}
