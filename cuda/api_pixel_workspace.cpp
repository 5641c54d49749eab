// iq_cuda_pixel_workspace: partial-sum slots per image of pixel reduction, about eight 256-thread
// blocks per multiprocessor over the whole batch, and never more blocks than an image can feed.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "iq.h"
#include "multiprocessor_count.h"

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
