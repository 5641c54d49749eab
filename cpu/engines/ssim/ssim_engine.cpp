// SSIM and CS engine: checks, tiles in rounds on the pool, per-plane fold in tile order.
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
#include "task_rounds.h"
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
int run_length(const tile_grid& grid, int threads) {
    int length = SSIM_MAX_RUN;
    while (length > 1 && grid.planes * grid.columns * ((grid.bands + length - 1) / length) <
                             4 * static_cast<std::int64_t>(threads))
        --length;
    return length;
}

// Many small planes: each task takes whole planes, works each plane's runs into its own tile
// sums and folds them in tile order into the plane's means, with no round to wait for.
template <class T>
bool run_whole_planes(const T* xs, const T* ys, const ssim_call& call, const tile_grid& grid, int threads,
                      float* map, bool want_cs, double* out_ssim, double* out_cs) {
    const std::int64_t per_plane = grid.per_plane();
    const std::int64_t positions = static_cast<std::int64_t>(call.out_width) * call.out_height;
    const int blocks = static_cast<int>(std::min<std::int64_t>(threads, task_count(grid.planes, positions, threads)));
    scratch_blocks scratch(blocks, ssim_tile_scratch_floats(std::min(call.out_width, SSIM_TILE_COLS), call.window_size));
    std::vector<double> plane_sums(static_cast<std::size_t>(blocks * per_plane * 2), 0.0);
    const double divisor = static_cast<double>(call.out_width) * static_cast<double>(call.out_height);
    return run_whole_items(grid.planes, positions, threads, [&](std::int64_t begin, std::int64_t end) {
        const int b = scratch.claim();
        double* ssim_sums = &plane_sums[static_cast<std::size_t>(b * per_plane * 2)];
        double* cs_sums = ssim_sums + per_plane;
        for (std::int64_t p = begin; p < end; ++p) {
            for (std::int64_t band0 = 0; band0 < grid.bands; band0 += SSIM_MAX_RUN) {
                const int count = static_cast<int>(std::min<std::int64_t>(SSIM_MAX_RUN, grid.bands - band0));
                for (std::int64_t column = 0; column < grid.columns; ++column) {
                    plane_tile tiles[SSIM_MAX_RUN];
                    double run_ssim[SSIM_MAX_RUN], run_cs[SSIM_MAX_RUN];
                    for (int k = 0; k < count; ++k) tiles[k] = grid.tile(p, band0 + k, column);
                    if (want_cs) {
                        ssim_tile_run_ssim_cs(xs, ys, call, tiles, count, 1, scratch.block(b), run_ssim, run_cs);
                    } else {
                        ssim_tile_run_ssim(xs, ys, call, tiles, count, 1, scratch.block(b), map, run_ssim);
                    }
                    for (int k = 0; k < count; ++k) {
                        const std::int64_t t = (band0 + k) * grid.columns + column;
                        ssim_sums[t] = run_ssim[k];
                        if (want_cs) cs_sums[t] = run_cs[k];
                    }
                }
            }
            double ssim_total = 0.0, cs_total = 0.0;
            for (std::int64_t t = 0; t < per_plane; ++t) {
                ssim_total += ssim_sums[t];
                if (want_cs) cs_total += cs_sums[t];
            }
            out_ssim[p] = ssim_total / divisor;
            if (want_cs) out_cs[p] = cs_total / divisor;
        }
        scratch.release(b);
    });
}

// The tile list in rounds. A group (`length` row bands of one plane, across all its columns) is a
// stretch of the tile list and holds one run per column band; the work units are the runs, group
// by group, and a round is a stretch of whole groups. After each round the calling thread adds the
// round's tile sums, in tile order, to the plane they belong to.
template <class T>
bool run_grid(const void* x, const void* y, const ssim_call& call, const tile_grid& grid, float* map,
              bool want_cs, double* out_ssim, double* out_cs) {
    const T* xs = static_cast<const T*>(x);
    const T* ys = static_cast<const T*>(y);
    const int threads = pool_size();
    if (whole_planes_per_task(grid.planes, static_cast<std::int64_t>(call.out_width) * call.out_height, threads)) {
        return run_whole_planes(xs, ys, call, grid, threads, map, want_cs, out_ssim, out_cs);
    }
    const int length = run_length(grid, threads);
    const std::int64_t groups_per_plane = (grid.bands + length - 1) / length;
    const std::int64_t group_tiles = length * grid.columns;
    const std::int64_t groups = grid.planes * groups_per_plane;
    const std::int64_t groups_per_round = std::max<std::int64_t>(1, ROUND_SLOTS / group_tiles);
    const std::int64_t round_tiles = std::min(groups, groups_per_round) * group_tiles;
    const std::int64_t run_positions = std::min<std::int64_t>(static_cast<std::int64_t>(length) * SSIM_TILE_ROWS, call.out_height) *
                                       std::min(call.out_width, SSIM_TILE_COLS);
    const std::int64_t most_tasks = std::min(groups, groups_per_round) * grid.columns;
    const int blocks = static_cast<int>(std::min<std::int64_t>(threads, most_tasks));
    scratch_blocks scratch(blocks, ssim_tile_scratch_floats(std::min(call.out_width, SSIM_TILE_COLS), call.window_size));
    std::vector<double> ssim_slots(static_cast<std::size_t>(round_tiles), 0.0);
    std::vector<double> cs_slots(want_cs ? static_cast<std::size_t>(round_tiles) : 0, 0.0);
    // The first tile of group g: a round's slots are the list from the first tile of its first group on.
    const auto first_tile_of = [&](std::int64_t g) {
        return ((g / groups_per_plane) * grid.bands + (g % groups_per_plane) * length) * grid.columns;
    };
    const std::int64_t round_runs = groups_per_round * grid.columns;

    const auto compute = [&](std::int64_t begin, std::int64_t end) {
        const int b = scratch.claim();
        const std::int64_t first_tile = first_tile_of((begin / round_runs) * groups_per_round);
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t group = r / grid.columns;
            const std::int64_t column = r % grid.columns;
            const std::int64_t plane = group / groups_per_plane;
            const std::int64_t band0 = (group % groups_per_plane) * length;
            const int count = static_cast<int>(std::min<std::int64_t>(length, grid.bands - band0));
            plane_tile tiles[SSIM_MAX_RUN];
            double ssim_sums[SSIM_MAX_RUN], cs_sums[SSIM_MAX_RUN];
            for (int k = 0; k < count; ++k) tiles[k] = grid.tile(plane, band0 + k, column);
            if (want_cs) {
                ssim_tile_run_ssim_cs(xs, ys, call, tiles, count, 1, scratch.block(b), ssim_sums, cs_sums);
            } else {
                ssim_tile_run_ssim(xs, ys, call, tiles, count, 1, scratch.block(b), map, ssim_sums);
            }
            for (int k = 0; k < count; ++k) {
                const auto slot =
                    static_cast<std::size_t>((plane * grid.bands + band0 + k) * grid.columns + column - first_tile);
                ssim_slots[slot] = ssim_sums[k];
                if (want_cs) cs_slots[slot] = cs_sums[k];
            }
        }
        scratch.release(b);
    };

    // Per-plane means from the tile sums, added in tile order. Every mean is a true division: a
    // product with the reciprocal of the count can miss by one unit, and identical planes must
    // give exactly 1.
    const std::int64_t per_plane = grid.per_plane();
    const double positions = static_cast<double>(call.out_width) * static_cast<double>(call.out_height);
    double ssim_acc = 0.0, cs_acc = 0.0;
    const auto fold = [&](std::int64_t begin, std::int64_t end) {
        const std::int64_t first_tile = first_tile_of(begin / grid.columns);
        const std::int64_t last_tile = std::min(grid.count(), first_tile + (end - begin) / grid.columns * group_tiles);
        for (std::int64_t t = first_tile; t < last_tile; ++t) {
            const auto slot = static_cast<std::size_t>(t - first_tile);
            ssim_acc += ssim_slots[slot];
            if (want_cs) cs_acc += cs_slots[slot];
            if (t % per_plane == per_plane - 1) {
                const std::int64_t p = t / per_plane;
                out_ssim[p] = ssim_acc / positions;
                if (want_cs) out_cs[p] = cs_acc / positions;
                ssim_acc = cs_acc = 0.0;
            }
        }
    };
    return run_rounds(groups * grid.columns, round_runs, run_positions, threads, compute, fold);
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

    const tile_grid grid(planes, out_height, out_width, SSIM_TILE_ROWS, SSIM_TILE_COLS);
    const ssim_call call{height, width, out_height, out_width, window, window_size,
                         static_cast<float>(shift), static_cast<float>(c1), static_cast<float>(c2)};
    bool ran = false;
    dispatch_dtype(dtype, [&](auto tag) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
        ran = run_grid<T>(x, y, call, grid, map, want_cs, out_ssim, out_cs);
    });
    if (!ran) return IQ_ERR_INTERNAL;
    return IQ_OK;
}

}  // namespace iq
