/*
 * Counts the items' final states and forwards each update, with one mutex covering both the counts
 * and the callbacks.
 */
#include "batch_report.hpp"

namespace batch_report {

void Reporter::report(const batch::ItemUpdate& update) {
    std::lock_guard lock(mutex_);
    switch (update.state) {
        case batch::State::done:
            ++summary_.converted;
            if (!update.warning.empty()) ++summary_.warnings;
            break;
        case batch::State::failed: ++summary_.failed; break;
        case batch::State::skipped: ++summary_.skipped; break;
        case batch::State::cancelled: ++summary_.cancelled; break;
        default: break;
    }
    // The mutex is still held here, so a callback that uses this Reporter again would lock it
    // twice.
    if (on_update_) on_update_(update);
}

void Reporter::call(const std::function<void()>& call) {
    std::lock_guard lock(mutex_);
    call();
}

batch::Summary Reporter::summary() const {
    std::lock_guard lock(mutex_);
    return summary_;
}

}  // namespace batch_report
