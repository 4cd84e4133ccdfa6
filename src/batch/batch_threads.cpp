#include "batch_threads.hpp"

#include <algorithm>

namespace batch_threads {

Shares::Shares(unsigned cores, unsigned jobs, size_t to_convert, int cap)
    : cores_(std::max(cores, 1u)), jobs_(std::max(jobs, 1u)), unsettled_(to_convert), cap_(cap) {}

int Shares::started(size_t index) {
    const std::lock_guard lock(mutex_);
    // How many items will run beside each other while this one runs: those running now, this
    // one, and as many of those yet to start as there are jobs free for them.
    const size_t side_by_side =
        std::max(running_.size() + 1, std::min<size_t>(jobs_, unsettled_));
    int threads = 0;
    if (side_by_side > 1) {
        // The cores the running items leave, shared between this one and the items that will
        // start beside it (measured on two cores: two ffmpegs with one thread each beat two
        // with ffmpeg's own counts, which fight over the cores).
        unsigned used = 0;
        for (const auto& [item, count] : running_)
            used += count == 0 ? cores_ : static_cast<unsigned>(count);
        const unsigned free = used < cores_ ? cores_ - used : 0;
        const size_t starting = side_by_side - running_.size();
        threads = std::max(1, static_cast<int>(free / starting));
    }
    // ffmpeg's own choice becomes the cap, a smaller count stays.
    if (cap_ > 0) threads = threads == 0 ? cap_ : std::min(threads, cap_);
    running_[index] = threads;
    return threads;
}

void Shares::ended(size_t index) {
    const std::lock_guard lock(mutex_);
    running_.erase(index);
}

void Shares::settled() {
    const std::lock_guard lock(mutex_);
    if (unsettled_ > 0) --unsettled_;
}

}  // namespace batch_threads
