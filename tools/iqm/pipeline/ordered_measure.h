// The measuring stage of every run: items (image pairs of a folder, frame pairs of a clip) taken
// from a source, measured on a number of threads, each thread a whole item at a time, and
// delivered in item order whatever order they finish in.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace iqm {

// next() -> std::optional<std::pair<std::int64_t, Item>>: the next item and its index (indices
// count up from 0 with no gap), or nothing once the source is exhausted.
// measure(Item&&) -> Result, on any of the threads (several at once).
// deliver(Result&&) -> bool: called for the items in index order, one at a time; false stops the
// run after the items already taken.
// On `threads` threads, the calling one among them. A failure (next or measure throwing) stops the
// run; once every thread has stopped, the failure of the lowest index is rethrown (a source's
// failure counts after every item it handed out). Returns the number of items delivered.
template <class Next, class Measure, class Deliver>
std::int64_t measure_in_order(int threads, Next next, Measure measure, Deliver deliver) {
    using item_type = typename decltype(next())::value_type::second_type;
    using result_type = decltype(measure(std::declval<item_type>()));
    std::mutex mutex;
    std::map<std::int64_t, result_type> finished;  // measured, not yet delivered
    std::int64_t delivered = 0;
    bool stop = false;
    std::int64_t error_index = std::numeric_limits<std::int64_t>::max();
    std::exception_ptr error;

    auto fail = [&](std::int64_t index, std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        if (index < error_index || !error) {
            error_index = index;
            error = e;
        }
    };
    auto work = [&] {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stop) return;
            }
            std::optional<std::pair<std::int64_t, item_type>> item;
            try {
                item = next();
            } catch (...) {
                fail(std::numeric_limits<std::int64_t>::max(), std::current_exception());
                return;
            }
            if (!item) return;
            const std::int64_t index = item->first;
            try {
                result_type result = measure(std::move(item->second));
                std::lock_guard<std::mutex> lock(mutex);
                finished.emplace(index, std::move(result));
                for (auto it = finished.find(delivered); it != finished.end() && !stop;
                     it = finished.find(delivered)) {
                    const bool go_on = deliver(std::move(it->second));
                    finished.erase(it);
                    ++delivered;
                    if (!go_on) stop = true;
                }
            } catch (...) {
                fail(index, std::current_exception());
                return;
            }
        }
    };

    std::vector<std::thread> helpers;
    try {
        for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked: the ones that started (and this one) measure every item.
    }
    work();
    for (std::thread& h : helpers) h.join();
    if (error) std::rethrow_exception(error);
    return delivered;
}

}  // namespace iqm
