// SSIM gradient engine: checks, pixel tiles, scratch, tile kernel on the pool.
#include "ssim_grad_engine.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "plane_tile.h"
#include "scratch_blocks.h"
#include "ssim_tile.h"
#include "task_rounds.h"
#include "thread_pool.h"

namespace iq {
namespace {

// Largest sample count of a batch whose byte offsets stay representable (as in the forward
// engine). Maps and tile lists are never larger than the batch.
constexpr std::int64_t MAX_SAMPLES = std::numeric_limits<std::int64_t>::max() / 8;

// Tiles are computed from their index, and small ones are taken several to a task.
struct task_cut {
    tile_grid grid;
    std::int64_t tile_positions, count;
};

task_cut cut_tasks(int planes, int height, int width, int threads) {
    const tile_grid grid(planes, height, width, SSIM_GRAD_TILE_ROWS, SSIM_GRAD_TILE_COLS);
    const std::int64_t tile_positions =
        std::min(height, SSIM_GRAD_TILE_ROWS) * static_cast<std::int64_t>(std::min(width, SSIM_GRAD_TILE_COLS));
    return {grid, tile_positions, task_count(grid.count(), tile_positions, threads)};
}

}  // namespace

ssim_grad_scratch_need ssim_grad_scratch(int planes, int height, int width, int window_size) {
    const int threads = pool_size();
    const task_cut cut = cut_tasks(planes, height, width, threads);
    return {static_cast<int>(std::min<std::int64_t>(threads, cut.count)),
            ssim_grad_scratch_floats(std::min(width, SSIM_GRAD_TILE_COLS), window_size)};
}

iq_status ssim_grad_engine(const float* x, const float* y, const ssim_upstream_args& upstream,
                           const float* window, int window_size, int batch, int channels, int height,
                           int width, double shift, double c1, double c2, float* grad_x, float* grad_y,
                           scratch_blocks* scratch) {
    if (batch <= 0 || channels <= 0 || height <= 0 || width <= 0) return IQ_ERR_SHAPE;
    const std::int64_t planes64 = static_cast<std::int64_t>(batch) * channels;
    if (planes64 > std::numeric_limits<std::int32_t>::max()) return IQ_ERR_SHAPE;
    if (planes64 * height > MAX_SAMPLES / width) return IQ_ERR_SHAPE;
    if (window_size < 1 || window_size > SSIM_MAX_WINDOW) return IQ_ERR_WINDOW;
    const int out_height = height - window_size + 1;
    const int out_width = width - window_size + 1;
    if (out_height < 1 || out_width < 1) return IQ_ERR_SHAPE;
    const int planes = static_cast<int>(planes64);

    // Per SSIM value of the batch (scalar upstream) or of one plane (per-plane upstream).
    const double positions = static_cast<double>(out_width) * static_cast<double>(out_height);
    float grad_scale = 0.0f;
    if (upstream.kind == ssim_upstream::scalar) {
        grad_scale = 1.0f / static_cast<float>(positions * static_cast<double>(planes));
    } else if (upstream.kind == ssim_upstream::planes) {
        grad_scale = 1.0f / static_cast<float>(positions);
    }
    const ssim_grad_call call{height, width, out_height, out_width, window, window_size,
                              static_cast<float>(shift), static_cast<float>(c1), static_cast<float>(c2),
                              upstream.kind, upstream.grad_map, upstream.grad_scalar, upstream.grad_ssim,
                              upstream.grad_cs, grad_scale, grad_x, grad_y};

    // Everything the tasks need is allocated here (unless given), before the first output element
    // is written.
    const int threads = pool_size();
    const task_cut cut = cut_tasks(planes, height, width, threads);
    std::unique_ptr<scratch_blocks> own;
    if (scratch == nullptr) {
        const ssim_grad_scratch_need need = ssim_grad_scratch(planes, height, width, window_size);
        own = std::make_unique<scratch_blocks>(need.blocks, need.floats);
        scratch = own.get();
    }

    const bool ran = run_whole_items(cut.grid.count(), cut.tile_positions, threads, [&](std::int64_t begin, std::int64_t end) {
        const int b = scratch->claim();
        for (std::int64_t t = begin; t < end; ++t) ssim_grad_tile(x, y, call, cut.grid.tile(t), scratch->block(b));
        scratch->release(b);
    });
    return ran ? IQ_OK : IQ_ERR_INTERNAL;
}

}  // namespace iq
