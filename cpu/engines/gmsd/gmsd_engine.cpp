// GMSD over a batch: checks, tiles in rounds on the pool, per-image fold in tile order.
#include "gmsd_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "gmsd_tile.h"
#include "mul_add.h"
#include "plane_tile.h"
#include "sample_types.h"
#include "task_rounds.h"
#include "thread_pool.h"

namespace iq {
namespace {

// Largest element count whose byte offsets stay representable for every element type.
constexpr std::int64_t MAX_ELEMENTS = INT64_MAX / 8;

// Plane indices are 32-bit in the tile record; element offsets are 64-bit.
bool representable(int batch, int channels, int height, int width) {
    const std::int64_t planes = static_cast<std::int64_t>(batch) * channels;
    if (planes > INT32_MAX) return false;
    const std::int64_t plane_elements = static_cast<std::int64_t>(height) * width;
    return plane_elements <= MAX_ELEMENTS / planes;
}

}  // namespace

iq_status gmsd_engine(const void* x, const void* y, int dtype, int batch, int channels, int height,
                      int width, double c, double e2, int downsample, double* gms_mean,
                      double* gmsd) {
    if (batch < 1 || channels < 1 || height < 1 || width < 1) return IQ_ERR_SHAPE;
    const int grid_height = downsample != 0 ? height / 2 : height;
    const int grid_width = downsample != 0 ? width / 2 : width;
    const int out_height = grid_height - 2;
    const int out_width = grid_width - 2;
    if (out_height < 1 || out_width < 1) return IQ_ERR_SHAPE;
    if (!representable(batch, channels, height, width)) return IQ_ERR_SHAPE;
    // The pool exists once the arguments other than the element type have passed; the element
    // type is decided before anything is allocated.
    static_cast<void>(pool_size());
    if (!known_dtype(dtype)) return IQ_ERR_DTYPE;

    const int planes = batch * channels;
    const tile_grid grid(planes, out_height, out_width, GMSD_TILE_ROWS, GMSD_TILE_COLS);
    const std::int64_t tile_count = grid.count();
    const std::int64_t round_tiles = std::min(tile_count, ROUND_SLOTS);
    const int threads = pool_size();
    const float cf = static_cast<float>(c);
    const float e2f = static_cast<float>(e2);
    const std::int64_t tile_positions =
        std::min(out_height, GMSD_TILE_ROWS) * static_cast<std::int64_t>(std::min(out_width, GMSD_TILE_COLS));

    // Tiles are listed plane by plane and an image's planes are consecutive, so each image owns
    // one stretch of the list; its sums are folded in list order, round after round.
    const std::int64_t tiles_per_image = tile_count / batch;
    const double count = (static_cast<double>(out_width) * static_cast<double>(out_height)) *
                         static_cast<double>(channels);
    const auto finish_image = [&](std::int64_t n, double sum, double sumsq) {
        const double mean = sum / count;
        // Rounding can leave the variance a hair below zero for near-constant GMS; a NaN passes.
        const double variance = mul_add(-mean, mean, sumsq / count);
        gms_mean[n] = mean;
        gmsd[n] = std::sqrt(variance < 0.0 ? 0.0 : variance);
    };
    const bool whole_images =
        whole_planes_per_task(batch, static_cast<std::int64_t>(out_height) * out_width * channels, threads);
    // Everything the tasks need is allocated before any work starts; the tiles are taken a round
    // at a time, so this does not grow with the batch (and many small images need no slots).
    std::vector<double> tile_sum(whole_images ? 0 : static_cast<std::size_t>(round_tiles), 0.0);
    std::vector<double> tile_sumsq(whole_images ? 0 : static_cast<std::size_t>(round_tiles), 0.0);
    double s = 0.0;
    double q = 0.0;
    bool ran = true;
    dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        const T* xs = static_cast<const T*>(x);
        const T* ys = static_cast<const T*>(y);
        // Many small images: a task takes whole ones and folds their tiles' sums, in tile
        // order, into their outputs itself.
        const auto run_whole_images = [&](auto kernel) {
            ran = run_whole_items(batch, tiles_per_image * tile_positions, threads, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t n = begin; n < end; ++n) {
                    double image_s = 0.0;
                    double image_q = 0.0;
                    for (std::int64_t t = n * tiles_per_image; t < (n + 1) * tiles_per_image; ++t) {
                        const gmsd_sums sums =
                            kernel(xs, ys, height, width, out_height, out_width, cf, e2f, grid.tile(t));
                        image_s += sums.sum;
                        image_q += sums.sumsq;
                    }
                    finish_image(n, image_s, image_q);
                }
            });
        };
        // The tiles in rounds, their sums folded on the calling thread.
        const auto run = [&](auto kernel) {
            if (whole_images) return run_whole_images(kernel);
            const auto compute = [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t t = begin; t < end; ++t) {
                    const gmsd_sums sums = kernel(xs, ys, height, width, out_height, out_width, cf, e2f, grid.tile(t));
                    tile_sum[static_cast<std::size_t>(t % round_tiles)] = sums.sum;
                    tile_sumsq[static_cast<std::size_t>(t % round_tiles)] = sums.sumsq;
                }
            };
            const auto fold = [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t t = begin; t < end; ++t) {
                    s += tile_sum[static_cast<std::size_t>(t - begin)];
                    q += tile_sumsq[static_cast<std::size_t>(t - begin)];
                    if (t % tiles_per_image != tiles_per_image - 1) continue;
                    finish_image(t / tiles_per_image, s, q);
                    s = 0.0;
                    q = 0.0;
                }
            };
            ran = run_rounds(tile_count, round_tiles, tile_positions, threads, compute, fold);
        };
        if (downsample != 0) {
            run(gmsd_tile<T, true>);
        } else {
            run(gmsd_tile<T, false>);
        }
    });
    if (!ran) return IQ_ERR_INTERNAL;
    return IQ_OK;
}

}  // namespace iq
