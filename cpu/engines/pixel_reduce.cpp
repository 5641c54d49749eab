// Pixel reduction on the pool: element chunks per image, chunk sums folded per image in order.
#include "pixel_reduce.h"

#include <vector>

#include "sample_types.h"
#include "thread_pool.h"

namespace iq {

// Turns a batch of element pairs into one double per image. A checked call is cut into batch times
// per_image tasks; the pool writes each task's sum into its own slot, and the calling thread then
// folds an image's slots into its result. Slot t belongs to image t / per_image, so no chunk spans
// two images.
pixel_chunking pixel_chunks(std::int64_t elements, int threads) {
    std::int64_t length = (elements + threads - 1) / threads;
    // 200000 elements on 4 threads give 50000, raised to 65536; rounding up then yields 4 chunks,
    // the last with 3392 elements.
    if (length <= PIXEL_MIN_CHUNK) length = PIXEL_MIN_CHUNK;
    return {length, (elements + length - 1) / length};
}

iq_status check_pixel_call(int dtype, std::int64_t batch, std::int64_t elements, int op) {
    // Dividing the limit by batch avoids overflow in batch * elements, and relies on batch < 1
    // being rejected first.
    if (batch < 1 || elements < 1 || elements > PIXEL_MAX_ELEMENTS / batch) return IQ_ERR_SHAPE;
    if (static_cast<unsigned>(op) > 3u) return IQ_ERR_PIXEL_OP;
    static_cast<void>(pool_size());
    if (!known_dtype(dtype)) return IQ_ERR_DTYPE;
    return IQ_OK;
}

iq_status pixel_sums(const void* x, const void* y, int dtype, std::int64_t batch,
                     std::int64_t elements, int op, double param, double* sums) {
    if (const iq_status s = check_pixel_call(dtype, batch, elements, op)) return s;

    const pixel_chunking chunks = pixel_chunks(elements, pool_size());
    const std::int64_t tasks = batch * chunks.per_image;
    double stack_slots[PIXEL_STACK_SLOTS] = {};
    std::vector<double> heap_slots;
    double* slots = stack_slots;
    if (tasks > PIXEL_STACK_SLOTS) {
        heap_slots.assign(static_cast<std::size_t>(tasks), 0.0);
        slots = heap_slots.data();
    }

    bool ran = true;
    dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        const T* xs = static_cast<const T*>(x);
        const T* ys = static_cast<const T*>(y);
        ran = parallel_for(tasks, [&](std::int64_t t) {
            const std::int64_t b = t / chunks.per_image;
            const std::int64_t k = t % chunks.per_image;
            const std::int64_t image_end = (b + 1) * elements;
            const std::int64_t begin = b * elements + k * chunks.length;
            const std::int64_t end = image_end - begin < chunks.length ? image_end : begin + chunks.length;
            slots[t] = chunk_sum(op, xs + begin, ys + begin, end - begin, param);
        });
    });
    // A failed run returns before sums is written.
    if (!ran) return IQ_ERR_INTERNAL;

    // Adding in chunk order keeps the rounding independent of which task finished first.
    for (std::int64_t b = 0; b < batch; ++b) {
        double s = 0.0;
        for (std::int64_t k = 0; k < chunks.per_image; ++k) s += slots[b * chunks.per_image + k];
        sums[b] = s;
    }
    return IQ_OK;
}

}  // namespace iq
