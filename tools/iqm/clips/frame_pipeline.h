// Reading overlapped with measuring: a reader thread fills a few frame-pair slots ahead of the
// thread that measures them, so memory stays at a fixed number of frames whatever the clip length.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "video_reader.h"

namespace iqm {

struct frame_pair {
    std::int64_t index = 0;
    video_frame reference;
    video_frame distorted;
    // With previous_luma: the Y plane of the reference frame before this one in vmaf_luma's layout
    // (8-bit samples as bytes, deeper as uint16_t); absent for the clip's first frame.
    std::vector<std::uint16_t> previous_luma;
    bool has_previous = false;
    const void* previous() const { return has_previous ? previous_luma.data() : nullptr; }
};

class frame_pipeline {
public:
    // Starts reading both clips at once. slots: frame pairs in memory at most (at least 2: one
    // being measured while the next is read).
    // previous_luma: each pair also carries the reference Y plane of the frame before it (a copy
    // made while reading, so that frames measured side by side need no other pair).
    frame_pipeline(video_reader& reference, video_reader& distorted, int slots, bool previous_luma = false);
    // Stops the reader (after the frame it is reading) and waits for it.
    ~frame_pipeline();
    frame_pipeline(const frame_pipeline&) = delete;
    frame_pipeline& operator=(const frame_pipeline&) = delete;

    // The next pair in frame order, or nullptr once both clips have ended together. When reading
    // failed, rethrows the reader's error after every pair read before it was handed out.
    frame_pair* next();
    // Gives a pair's buffers back for a later frame; once every frame before it is back too, mapped
    // clips give back the memory of all of them.
    void release(frame_pair* pair);
    // Throws input_error naming a clip whose file shrank while its frames were read: frame `index`
    // (and any measured since) may have read zeros where the file ended.
    void check_sources(std::int64_t index) const;

private:
    void read_all();
    void keep_luma(frame_pair& slot, std::int64_t index);

    video_reader& reference_;
    video_reader& distorted_;
    std::vector<frame_pair> slots_;
    bool previous_luma_;
    std::vector<std::uint16_t> last_luma_;  // the reference Y plane of the frame read last
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<frame_pair*> free_;
    std::deque<frame_pair*> ready_;
    // Where the frames handed out and not yet released start in the two clips, by frame index:
    // everything before the first of them is done with.
    std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> in_use_;
    bool finished_ = false;  // the reader has stopped: ready_ is all there will be
    bool stop_ = false;      // the reader is asked to stop
    std::exception_ptr error_;
    std::thread reader_;
};

}  // namespace iqm
