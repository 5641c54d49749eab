// Pixel reduction on the pool: element chunks per image, chunk sums folded per image in order,
// a round of images at a time.
#include "pixel_reduce.h"

#include <algorithm>
#include <vector>

#include "sample_types.h"
#include "task_rounds.h"
#include "thread_pool.h"

namespace iq {

pixel_chunking pixel_chunks(std::int64_t elements, int threads) {
    std::int64_t length = (elements + threads - 1) / threads;
    if (length <= PIXEL_MIN_CHUNK) length = PIXEL_MIN_CHUNK;
    return {length, (elements + length - 1) / length};
}

iq_status check_pixel_call(int dtype, std::int64_t batch, std::int64_t elements, int op) {
    if (batch < 1 || elements < 1 || elements > PIXEL_MAX_ELEMENTS / batch) return IQ_ERR_SHAPE;
    if (static_cast<unsigned>(op) > 3u) return IQ_ERR_PIXEL_OP;
    static_cast<void>(pool_size());
    if (!known_dtype(dtype)) return IQ_ERR_DTYPE;
    return IQ_OK;
}

iq_status pixel_sums(const void* x, const void* y, int dtype, std::int64_t batch,
                     std::int64_t elements, int op, double param, pixel_sums_sink& sink) {
    if (const iq_status s = check_pixel_call(dtype, batch, elements, op)) return s;

    const int threads = pool_size();
    const pixel_chunking chunks = pixel_chunks(elements, threads);
    // Images a round takes: images of several chunks up to ROUND_SLOTS chunk slots; one-chunk
    // images (the small ones, where a round is quick and its closing wait costs the most) a
    // sixty-fourth of the batch, between ROUND_SLOTS and PIXEL_ROUND_MAX. Either way the scratch is a
    // few pages, or a few per cent of the inputs.
    const std::int64_t round_images =
        chunks.per_image > 1 ? std::min(batch, std::max<std::int64_t>(1, ROUND_SLOTS / chunks.per_image))
                             : std::min(batch, std::max(ROUND_SLOTS, std::min(batch / 64, PIXEL_ROUND_MAX)));
    const std::int64_t round_slots = round_images * chunks.per_image;
    double stack_sums[PIXEL_STACK_SLOTS] = {};
    double stack_slots[PIXEL_STACK_SLOTS] = {};
    std::vector<double> heap_sums, heap_slots;
    double* sums = stack_sums;
    double* slots = stack_slots;
    if (round_images > PIXEL_STACK_SLOTS) {
        heap_sums.assign(static_cast<std::size_t>(round_images), 0.0);
        sums = heap_sums.data();
    }
    if (chunks.per_image > 1 && round_slots > PIXEL_STACK_SLOTS) {
        heap_slots.assign(static_cast<std::size_t>(round_slots), 0.0);
        slots = heap_slots.data();
    }

    bool ran = true;
    dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        const T* xs = static_cast<const T*>(x);
        const T* ys = static_cast<const T*>(y);
        if (chunks.per_image == 1) {
            // An image is one chunk: a task sums several whole images when they are small.
            const auto compute = [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t b = begin; b < end; ++b) {
                    double s = 0.0;
                    s += chunk_sum(op, xs + b * elements, ys + b * elements, elements, param);
                    sums[b % round_images] = s;
                }
            };
            const auto fold = [&](std::int64_t begin, std::int64_t end) { sink.take(begin, end - begin, sums); };
            ran = run_rounds(batch, round_images, elements, threads, compute, fold);
            return;
        }
        // The units are the chunks, image by image; a chunk is a task's work by construction
        // (PIXEL_MIN_CHUNK elements at least), so each task takes one.
        const auto compute = [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t t = begin; t < end; ++t) {
                const std::int64_t b = t / chunks.per_image;
                const std::int64_t k = t % chunks.per_image;
                const std::int64_t image_end = (b + 1) * elements;
                const std::int64_t first = b * elements + k * chunks.length;
                const std::int64_t last = image_end - first < chunks.length ? image_end : first + chunks.length;
                slots[t % round_slots] = chunk_sum(op, xs + first, ys + first, last - first, param);
            }
        };
        const auto fold = [&](std::int64_t begin, std::int64_t end) {
            const std::int64_t images = (end - begin) / chunks.per_image;
            for (std::int64_t i = 0; i < images; ++i) {
                double s = 0.0;
                for (std::int64_t k = 0; k < chunks.per_image; ++k) s += slots[i * chunks.per_image + k];
                sums[i] = s;
            }
            sink.take(begin / chunks.per_image, images, sums);
        };
        ran = run_rounds(batch * chunks.per_image, round_slots, chunks.length, threads, compute, fold);
    });
    return ran ? IQ_OK : IQ_ERR_INTERNAL;
}

}  // namespace iq
