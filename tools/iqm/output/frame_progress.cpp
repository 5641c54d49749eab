// Redrawn in place with a carriage return; the rate is over the whole run so far.
#include "frame_progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace iqm {

// Keeps one status line on stderr: update redraws it, with a bar when the total is known and a
// bare count otherwise, and finish erases it so that later output starts on an empty line.
frame_progress::frame_progress(std::int64_t total, bool enabled)
    : total_(total), enabled_(enabled), start_(clock::now()), last_draw_(start_) {}

void frame_progress::update(std::int64_t done) {
    if (!enabled_) return;
    const clock::time_point now = clock::now();
    // The first call draws at once; later ones are dropped until 200 ms have passed since the last
    // drawing.
    if (drawn_ && now - last_draw_ < std::chrono::milliseconds(200)) return;
    last_draw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    if (total_ > 0) {
        constexpr std::int64_t WIDTH = 30;
        // 50 of 200 frames give 50 * 30 / 200 = 7 marks and 23 dots. The cap keeps the width when
        // done exceeds the total.
        const std::int64_t filled = std::min<std::int64_t>(WIDTH, done * WIDTH / total_);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(WIDTH, '.');
        std::fprintf(stderr, "\r\033[K[%s] %lld/%lld frames  %.1f fps", bar.c_str(),
                     static_cast<long long>(done), static_cast<long long>(total_), fps);
    } else {
        std::fprintf(stderr, "\r\033[K%lld %s  %.1f fps", static_cast<long long>(done),
                     done == 1 ? "frame" : "frames", fps);
    }
    std::fflush(stderr);
    drawn_ = true;
}

void frame_progress::finish() {
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace iqm
