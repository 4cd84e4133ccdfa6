/*
 * One mutex guards the progress model and stays held while callbacks run, so a callback that calls
 * the reporter again would deadlock.
 */
#include "batch_report.hpp"

namespace batch_report {

void Reporter::report(const batch::ItemUpdate& update) {
    std::lock_guard lock(mutex_);
    progress_.update(update);
    if (on_update_) on_update_(update);
}

void Reporter::call(const std::function<void()>& call) {
    std::lock_guard lock(mutex_);
    call();
}

batch::Summary Reporter::summary() const {
    std::lock_guard lock(mutex_);
    return progress_.summary();
}

}  // namespace batch_report
