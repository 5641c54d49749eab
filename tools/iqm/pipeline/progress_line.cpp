// Redrawn in place with a carriage return; never drawn into a file or pipe. The rate is over the
// whole run so far.
#include "progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "text_format.h"

namespace iqm {

// Draws a single status line on stderr and erases it again. update() skips or redraws the whole
// line, and finish() wipes it; drawn_ tells both whether a line is on screen.
bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

progress_line::progress_line(std::int64_t total, bool enabled, style s)
    : total_(total), enabled_(enabled), style_(s), start_(clock::now()), last_draw_(start_) {}

void progress_line::update(std::int64_t done, const std::string& name) {
    if (!enabled_) return;
    // The named style needs a total; the rated one falls back to a bare count.
    if (style_ == style::named && total_ <= 0) return;
    const clock::time_point now = clock::now();
    // Without drawn_, the first update and the one after a wipe would also wait.
    if (style_ == style::rated && drawn_ && now - last_draw_ < std::chrono::milliseconds(200)) return;
    last_draw_ = now;
    std::string bar;
    if (total_ > 0) {
        constexpr std::int64_t WIDTH = 30;
        // Integer division rounds down: 3 of 10 fills 9 of 30 cells. The cap holds the width when
        // done exceeds the total.
        bar.assign(static_cast<std::size_t>(std::min<std::int64_t>(WIDTH, done * WIDTH / total_)), '#');
        bar.resize(WIDTH, '.');
    }
    if (style_ == style::named) {
        const std::string safe = visible_text(name);
        // Keeps the tail: "..." plus 37 bytes makes 40.
        const std::string shown = safe.size() > 40 ? "..." + safe.substr(safe.size() - 37) : safe;
        std::fprintf(stderr, "\r\033[K[%s] %lld/%lld %s", bar.c_str(), static_cast<long long>(done),
                     static_cast<long long>(total_), shown.c_str());
    } else {
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
        if (total_ > 0) {
            std::fprintf(stderr, "\r\033[K[%s] %lld/%lld frames  %.1f fps", bar.c_str(), static_cast<long long>(done),
                         static_cast<long long>(total_), fps);
        } else {
            std::fprintf(stderr, "\r\033[K%lld %s  %.1f fps", static_cast<long long>(done),
                         done == 1 ? "frame" : "frames", fps);
        }
    }
    std::fflush(stderr);
    drawn_ = true;
}

void progress_line::finish() {
    // Makes repeated calls harmless, including the destructor's.
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace iqm
