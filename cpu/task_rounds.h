// How the tile and chunk engines cut a long work list into rounds and tasks of bounded size, and
// the two loops every one of them runs: rounds folded in list order, or tasks of whole items.
#pragma once

#include <algorithm>
#include <cstdint>

#include "thread_pool.h"

namespace iq {

// The work of a call is taken a round at a time: a round's results are folded on the calling
// thread into running sums (in list order, the order the results are specified in) before the
// next round starts, so a call's scratch holds one round, however many images it has.
// Every round ends in a wait for the pool's slowest thread, so rounds are long.
constexpr std::int64_t ROUND_SLOTS = 65536;

// Many small planes (or images) need no rounds: a task takes whole ones and folds their tile sums
// itself, in tile order, into their outputs. Planes up to this many positions are small, and there
// must be enough of them for four tasks per thread.
constexpr std::int64_t SMALL_PLANE_POSITIONS = 65536;
inline bool whole_planes_per_task(std::int64_t planes, std::int64_t positions_per_plane, int threads) {
    return positions_per_plane <= SMALL_PLANE_POSITIONS && planes >= 4 * static_cast<std::int64_t>(threads);
}

// Work (positions or elements) one task should hold at least, so that claiming it costs nothing
// against doing it.
constexpr std::int64_t TASK_WORK = 16384;

// Consecutive units of a round one task takes: enough for TASK_WORK, but never so many that the
// round has fewer than four tasks per thread. A round of no more than TASK_WORK in all is one task,
// run on the calling thread without waking the pool (the coarse scales of MS-SSIM, small images).
inline std::int64_t units_per_task(std::int64_t units, std::int64_t work_per_unit, int threads) {
    if (units * std::max<std::int64_t>(work_per_unit, 1) <= TASK_WORK) return std::max<std::int64_t>(units, 1);
    const std::int64_t for_work = TASK_WORK / std::max<std::int64_t>(work_per_unit, 1);
    const std::int64_t for_balance = units / (4 * static_cast<std::int64_t>(threads));
    return std::max<std::int64_t>(1, std::min(for_work, for_balance));
}

// Tasks of units_per_task units that `units` make.
inline std::int64_t task_count(std::int64_t units, std::int64_t work_per_unit, int threads) {
    const std::int64_t per_task = units_per_task(units, work_per_unit, threads);
    return (units + per_task - 1) / per_task;
}

// The skeleton of the engines: `units` work units (tiles, runs of tiles, images) in list order,
// `round` units at a time. Within a round, tasks of consecutive units (units_per_task of the
// round's count) run on the pool: compute(begin, end) works units [begin, end) into the round's
// slots. Then fold(begin, end) adds the round's results on the calling thread, in unit order, so
// the results never depend on which thread took which task. false when the pool could not run.
template <class Compute, class Fold>
bool run_rounds(std::int64_t units, std::int64_t round, std::int64_t work_per_unit, int threads, Compute&& compute,
                Fold&& fold) {
    for (std::int64_t u0 = 0; u0 < units; u0 += round) {
        const std::int64_t n = std::min(round, units - u0);
        const std::int64_t per_task = units_per_task(n, work_per_unit, threads);
        const bool ran = parallel_for((n + per_task - 1) / per_task, [&](std::int64_t task) {
            compute(u0 + task * per_task, u0 + std::min(n, (task + 1) * per_task));
        });
        if (!ran) return false;
        fold(u0, u0 + n);
    }
    return true;
}

// Many small items (planes, images; see whole_planes_per_task): tasks of consecutive whole items,
// each task working and folding its own items, with no round to wait for.
template <class Compute>
bool run_whole_items(std::int64_t items, std::int64_t work_per_item, int threads, Compute&& compute) {
    const std::int64_t per_task = units_per_task(items, work_per_item, threads);
    return parallel_for((items + per_task - 1) / per_task, [&](std::int64_t task) {
        compute(task * per_task, std::min(items, (task + 1) * per_task));
    });
}

}  // namespace iq
