// A one-line progress display for clips on standard error: frames done, the total when the file
// size gives it, and frames per second.
#pragma once

#include <chrono>
#include <cstdint>

namespace iqm {

class frame_progress {
public:
    // total < 0: unknown (a pipe). Draws nothing unless enabled.
    frame_progress(std::int64_t total, bool enabled);
    ~frame_progress() { finish(); }
    frame_progress(const frame_progress&) = delete;
    frame_progress& operator=(const frame_progress&) = delete;

    // Frames measured so far; redraws at most a few times a second.
    void update(std::int64_t done);
    // Wipes the line.
    void finish();

private:
    using clock = std::chrono::steady_clock;
    std::int64_t total_;
    bool enabled_;
    bool drawn_ = false;
    clock::time_point start_;
    clock::time_point last_draw_;
};

}  // namespace iqm
