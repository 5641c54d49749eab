// How the tile and chunk engines cut a long work list into rounds and tasks of bounded size.
#pragma once

#include <algorithm>
#include <cstdint>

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
// round has fewer than four tasks per thread.
inline std::int64_t units_per_task(std::int64_t units, std::int64_t work_per_unit, int threads) {
    const std::int64_t for_work = TASK_WORK / std::max<std::int64_t>(work_per_unit, 1);
    const std::int64_t for_balance = units / (4 * static_cast<std::int64_t>(threads));
    return std::max<std::int64_t>(1, std::min(for_work, for_balance));
}

}  // namespace iq
