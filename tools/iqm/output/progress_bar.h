// A one-line progress bar on standard error for long folder jobs.
#pragma once

#include <cstddef>
#include <string>

namespace iqm {

class progress_bar {
public:
    // Draws nothing unless enabled (the caller passes whether stderr is a terminal).
    progress_bar(std::size_t total, bool enabled) : total_(total), enabled_(enabled) {}
    ~progress_bar() { finish(); }
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    // Shows that item `done` of total has finished; name is the item just finished.
    void update(std::size_t done, const std::string& name);
    // Wipes the bar so that later output starts on a clean line.
    void finish();
    // Wipes the bar for a message and lets the next update redraw it.
    void interrupt() { finish(); }

private:
    std::size_t total_;
    bool enabled_;
    bool drawn_ = false;
};

// True when standard error is a terminal.
bool stderr_is_terminal();

}  // namespace iqm
