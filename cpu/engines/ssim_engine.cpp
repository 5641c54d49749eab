// SSIM and CS engine: checks, tile list, tile kernels on the pool, per-plane fold in tile order.
#include "ssim_engine.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "plane_tile.h"
#include "sample_types.h"
#include "scratch_blocks.h"
#include "ssim_tile.h"
#include "thread_pool.h"

namespace iq {
namespace {

// Largest sample count of a batch whose byte offsets stay representable for every element type.
// The map and the tile list are never larger than the batch, so this bounds their indices too.
constexpr std::int64_t MAX_SAMPLES = std::numeric_limits<std::int64_t>::max() / 8;

// Tiles one below the other in a column band are worked as runs of up to SSIM_MAX_RUN, so that the
// rows their windows share are filtered once. Runs are kept short enough that the pool still has
// four tasks per thread, and listed band of runs by band of runs across the columns, as the tiles
// are: consecutive tasks then read neighbouring memory (column band by column band measured 4 %
// slower on float images). What a task holds changes no result: every tile's sums are its own.
struct tile_run {
    std::int64_t first;  // index of the run's top tile in the tile list
    int count;
};

std::vector<tile_run> make_runs(std::int64_t planes, std::int64_t bands, std::int64_t columns, int threads) {
    int length = SSIM_MAX_RUN;
    while (length > 1 && planes * columns * ((bands + length - 1) / length) < 4 * static_cast<std::int64_t>(threads))
        --length;
    std::vector<tile_run> runs;
    runs.reserve(static_cast<std::size_t>(planes * columns * ((bands + length - 1) / length)));
    for (std::int64_t p = 0; p < planes; ++p) {
        for (std::int64_t b = 0; b < bands; b += length) {
            for (std::int64_t c = 0; c < columns; ++c) {
                runs.push_back({(p * bands + b) * columns + c, static_cast<int>(std::min<std::int64_t>(length, bands - b))});
            }
        }
    }
    return runs;
}

template <class T>
bool run_tiles(const void* x, const void* y, const ssim_call& call, const std::vector<plane_tile>& tiles,
               float* map, bool want_cs, double* ssim_sums, double* cs_sums) {
    const T* xs = static_cast<const T*>(x);
    const T* ys = static_cast<const T*>(y);
    // The tile list is plane by plane, then row band, then column band (make_plane_tiles).
    const std::int64_t columns = (call.out_width + SSIM_TILE_COLS - 1) / SSIM_TILE_COLS;
    const std::int64_t bands = (call.out_height + SSIM_TILE_ROWS - 1) / SSIM_TILE_ROWS;
    const std::int64_t planes = static_cast<std::int64_t>(tiles.size()) / (columns * bands);
    const std::vector<tile_run> runs = make_runs(planes, bands, columns, pool_size());
    const auto count = static_cast<std::int64_t>(runs.size());
    const int blocks = static_cast<int>(std::min<std::int64_t>(pool_size(), count));
    scratch_blocks scratch(blocks, ssim_tile_scratch_floats(std::min(call.out_width, SSIM_TILE_COLS), call.window_size));
    return parallel_for(count, [&](std::int64_t r) {
        const int b = scratch.claim();
        const tile_run& run = runs[static_cast<std::size_t>(r)];
        const plane_tile* first = &tiles[static_cast<std::size_t>(run.first)];
        if (want_cs) {
            ssim_tile_run_ssim_cs(xs, ys, call, first, run.count, columns, scratch.block(b), &ssim_sums[run.first],
                                  &cs_sums[run.first]);
        } else {
            ssim_tile_run_ssim(xs, ys, call, first, run.count, columns, scratch.block(b), map, &ssim_sums[run.first]);
        }
        scratch.release(b);
    });
}

// Per-plane means from the tile sums, added in tile order. Every mean is a true division: a
// product with the reciprocal of the count can miss by one unit, and identical planes must give
// exactly 1.
void fold_means(const std::vector<plane_tile>& tiles, const std::vector<double>& sums, int planes,
                double positions, double* out) {
    for (int p = 0; p < planes; ++p) out[p] = 0.0;
    for (std::size_t t = 0; t < tiles.size(); ++t) out[tiles[t].plane] += sums[t];
    for (int p = 0; p < planes; ++p) out[p] = out[p] / positions;
}

}  // namespace

iq_status ssim_engine(const void* x, const void* y, int dtype, int batch, int channels, int height,
                      int width, const float* window, int window_size, double shift, double c1,
                      double c2, float* map, bool want_cs, double* out_ssim, double* out_cs) {
    // Every argument is decided before anything is allocated, in the order the statuses win:
    // sizes, window, window inside the image, then (with the pool obtained) the element type.
    if (batch <= 0 || channels <= 0 || height <= 0 || width <= 0) return IQ_ERR_SHAPE;
    if (window_size < 1 || window_size > SSIM_MAX_WINDOW) return IQ_ERR_WINDOW;
    const int out_height = height - window_size + 1;
    const int out_width = width - window_size + 1;
    if (out_height < 1 || out_width < 1) return IQ_ERR_SHAPE;
    const std::int64_t planes64 = static_cast<std::int64_t>(batch) * channels;
    if (planes64 > std::numeric_limits<std::int32_t>::max()) return IQ_ERR_SHAPE;
    if (planes64 * height > MAX_SAMPLES / width) return IQ_ERR_SHAPE;
    const int planes = static_cast<int>(planes64);
    static_cast<void>(pool_size());
    if (!known_dtype(dtype)) return IQ_ERR_DTYPE;

    const std::vector<plane_tile> tiles = make_plane_tiles(planes, out_height, out_width);
    std::vector<double> tile_ssim_sums(tiles.size(), 0.0);
    std::vector<double> tile_cs_sums(want_cs ? tiles.size() : 0, 0.0);

    const ssim_call call{height, width, out_height, out_width, window, window_size,
                         static_cast<float>(shift), static_cast<float>(c1), static_cast<float>(c2)};
    bool ran = false;
    dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        ran = run_tiles<T>(x, y, call, tiles, map, want_cs, tile_ssim_sums.data(), tile_cs_sums.data());
    });
    if (!ran) return IQ_ERR_INTERNAL;

    const double positions = static_cast<double>(out_width) * static_cast<double>(out_height);
    fold_means(tiles, tile_ssim_sums, planes, positions, out_ssim);
    if (want_cs) fold_means(tiles, tile_cs_sums, planes, positions, out_cs);
    return IQ_OK;
}

}  // namespace iq
