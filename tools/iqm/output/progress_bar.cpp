// Redraws in place with a carriage return; never drawn into a file or pipe.
#include "progress_bar.h"

#include <unistd.h>

#include <cstdio>

#include "text_format.h"

namespace iqm {

// Draws a bar on standard error and wipes it again; drawn_ records whether a bar is on screen, so
// finish may be called repeatedly.
bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void progress_bar::update(std::size_t done, const std::string& name) {
    if (!enabled_ || total_ == 0) return;
    constexpr std::size_t WIDTH = 30;
    // Rounds down: 7 of 20 fills 210 / 20 = 10 cells.
    const std::size_t filled = done * WIDTH / total_;
    std::string bar(filled, '#');
    bar.resize(WIDTH, '.');
    const std::string safe = visible_text(name);
    // Longer names keep their last 37 bytes, 40 with the dots.
    std::string shown = safe.size() > 40 ? "..." + safe.substr(safe.size() - 37) : safe;
    std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s", bar.c_str(), done, total_, shown.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void progress_bar::finish() {
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace iqm
