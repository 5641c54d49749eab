// GMSD over a batch: checks, tile list, one pool task per tile, per-image fold in tile order.
#include "gmsd_engine.h"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "gmsd_tile.h"
#include "mul_add.h"
#include "plane_tile.h"
#include "sample_types.h"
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
    const std::vector<plane_tile> tiles = make_plane_tiles(planes, out_height, out_width);
    const std::int64_t tile_count = static_cast<std::int64_t>(tiles.size());
    std::vector<double> tile_sum(tiles.size(), 0.0);
    std::vector<double> tile_sumsq(tiles.size(), 0.0);
    const float cf = static_cast<float>(c);
    const float e2f = static_cast<float>(e2);

    bool ran = true;
    dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        const T* xs = static_cast<const T*>(x);
        const T* ys = static_cast<const T*>(y);
        // The downsampling flag picks the kernel once per call.
        const auto run = [&](auto kernel) {
            ran = parallel_for(tile_count, [&](std::int64_t t) {
                const gmsd_sums sums = kernel(xs, ys, height, width, out_height, out_width, cf, e2f,
                                              tiles[static_cast<std::size_t>(t)]);
                tile_sum[static_cast<std::size_t>(t)] = sums.sum;
                tile_sumsq[static_cast<std::size_t>(t)] = sums.sumsq;
            });
        };
        if (downsample != 0) {
            run(gmsd_tile<T, true>);
        } else {
            run(gmsd_tile<T, false>);
        }
    });
    if (!ran) return IQ_ERR_INTERNAL;

    // Tiles are listed plane by plane and an image's planes are consecutive, so each image owns
    // one run of the list; its sums are folded in list order.
    const std::size_t tiles_per_image = tiles.size() / static_cast<std::size_t>(batch);
    const double count = (static_cast<double>(out_width) * static_cast<double>(out_height)) *
                         static_cast<double>(channels);
    for (int n = 0; n < batch; ++n) {
        double s = 0.0;
        double q = 0.0;
        const std::size_t first = static_cast<std::size_t>(n) * tiles_per_image;
        for (std::size_t t = first; t < first + tiles_per_image; ++t) {
            s += tile_sum[t];
            q += tile_sumsq[t];
        }
        const double mean = s / count;
        // Rounding can leave the variance a hair below zero for near-constant GMS; a NaN passes.
        const double variance = mul_add(-mean, mean, q / count);
        gms_mean[n] = mean;
        gmsd[n] = std::sqrt(variance < 0.0 ? 0.0 : variance);
    }
    return IQ_OK;
}

}  // namespace iq
