// One mutex and one condition variable; the reader never holds the lock while it reads.
#include "frame_pipeline.h"

#include <cstring>

#include "input_error.h"
#include "iq.h"

namespace iqm {

// A slot travels from free_ to the reader, through ready_ to next(), and back to free_ in
// release(). The queues hold pointers into slots_, so slots_ must never be resized.
frame_pipeline::frame_pipeline(video_reader& reference, video_reader& distorted, int slots, bool previous_luma)
    : reference_(reference),
      distorted_(distorted),
      slots_(static_cast<std::size_t>(slots < 2 ? 2 : slots)),
      previous_luma_(previous_luma) {
    for (frame_pair& s : slots_) free_.push_back(&s);
    // Started last, once free_ is filled and every member it uses exists.
    reader_ = std::thread([this] { read_all(); });
}

frame_pipeline::~frame_pipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    // The join has to come before the members go, because the thread uses them until read_all()
    // returns. Pairs still in ready_ are dropped.
    reader_.join();
}

void frame_pipeline::read_all() {
    std::exception_ptr error;
    try {
        for (std::int64_t index = 0;; ++index) {
            frame_pair* slot;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
                if (stop_) break;
                slot = free_.front();
                free_.pop_front();
            }
            // Both clips are read even when the first has ended; otherwise a longer distorted clip
            // would go unnoticed.
            const bool have_ref = reference_.read(slot->reference);
            const bool have_dist = distorted_.read(slot->distorted);
            if (have_ref != have_dist) {
                const video_reader& shorter = have_ref ? distorted_ : reference_;
                const video_reader& longer = have_ref ? reference_ : distorted_;
                throw input_error(shorter.name() + ": frame count mismatch: ends after " +
                                  std::to_string(index) + (index == 1 ? " frame" : " frames") + ", " +
                                  longer.name() + " has more");
            }
            // No lock is needed: only the reader thread touches last_luma_, and the slot is in
            // neither queue here.
            if (have_ref && previous_luma_) keep_luma(*slot, index);
            std::lock_guard<std::mutex> lock(mutex_);
            if (!have_ref) {
                free_.push_back(slot);
                break;
            }
            slot->index = index;
            // Entered under the same lock that queues the pair, so release() finds its entry.
            // Frames still waiting in ready_ count as in use too.
            in_use_[index] = {slot->reference.begin, slot->distorted.begin};
            ready_.push_back(slot);
            changed_.notify_all();
        }
    } catch (...) {
        error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
    finished_ = true;
    changed_.notify_all();
}

// After frame 5 is read, its slot holds plane 4 and last_luma_ holds plane 5. Frames must
// therefore come here in clip order, one call each.
void frame_pipeline::keep_luma(frame_pair& slot, std::int64_t index) {
    // The slot takes the frame before it; its old buffer becomes the copy of this frame.
    slot.previous_luma.swap(last_luma_);
    slot.has_previous = index > 0;
    const plane_data& y = slot.reference.planes[0];
    const std::size_t samples = y.plane_size();
    if (y.dtype == IQ_DTYPE_U8) {
        // Bytes are packed two to an element, rounded up: 5 samples take 3 elements.
        last_luma_.resize((samples + 1) / 2);
        std::memcpy(last_luma_.data(), y.data(), samples);
    } else {
        last_luma_.resize(samples);
        for (std::size_t i = 0; i < samples; ++i) last_luma_[i] = static_cast<std::uint16_t>(y.f32[i]);
    }
}

frame_pair* frame_pipeline::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return finished_ || !ready_.empty(); });
    // Tested before error_, so pairs read before a failure are still delivered.
    if (!ready_.empty()) {
        frame_pair* p = ready_.front();
        ready_.pop_front();
        return p;
    }
    if (error_) std::rethrow_exception(error_);
    return nullptr;
}

void frame_pipeline::release(frame_pair* pair) {
    // Frames finish out of order: waiting for the oldest before giving any pages back would keep
    // every frame since it mapped, however many that is.
    reference_.release_frame(pair->reference);
    distorted_.release_frame(pair->distorted);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With 3, 4 and 5 in use, releasing 4 first gives back only its own range; releasing 3
        // then frees everything before the start of 5.
        const bool oldest = !in_use_.empty() && in_use_.begin()->first == pair->index;
        in_use_.erase(pair->index);
        if (oldest && !in_use_.empty()) {
            reference_.release_before(in_use_.begin()->second.first);
            distorted_.release_before(in_use_.begin()->second.second);
        }
        // Comes last, since the reader may refill the slot as soon as it is in free_.
        free_.push_back(pair);
    }
    changed_.notify_all();
}

void frame_pipeline::check_sources(std::int64_t index) const {
    for (const video_reader* clip : {&reference_, &distorted_}) {
        if (clip->shrank()) throw input_error(clip->name() + ": frame " + std::to_string(index) + ": " + FILE_SHRANK);
    }
}

}  // namespace iqm
