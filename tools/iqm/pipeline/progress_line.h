// The one-line progress display of every run on standard error: items done of the total (when
// known) as a bar, and either the item just finished (image pairs) or the rate (clip frames).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace iqm {

class progress_line {
public:
    enum class style {
        named,  // "[####......] 3/10 photo.png", redrawn on every item
        rated,  // "[####......] 30/100 frames  25.0 fps", redrawn at most five times a second
    };
    // total < 0: unknown (a pipe). Draws nothing unless enabled (the caller passes whether stderr
    // is a terminal).
    progress_line(std::int64_t total, bool enabled, style s);
    ~progress_line() { finish(); }
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // Items finished so far; name is the item just finished (named style).
    void update(std::int64_t done, const std::string& name = "");
    // Wipes the line so that later output starts on a clean line.
    void finish();
    // Wipes the line for a message and lets the next update redraw it.
    void interrupt() { finish(); }

private:
    using clock = std::chrono::steady_clock;
    std::int64_t total_;
    bool enabled_;
    style style_;
    bool drawn_ = false;
    clock::time_point start_;
    clock::time_point last_draw_;
};

// True when standard error is a terminal.
bool stderr_is_terminal();

}  // namespace iqm
