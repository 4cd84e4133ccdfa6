#pragma once
// A batch's reports: every item update goes through one Reporter, which passes them on one at a
// time and counts the items' ends for the summary (in the progress model, batch::Progress).

#include <functional>
#include <mutex>

#include "batch.hpp"
#include "batch_progress.hpp"

namespace batch_report {

class Reporter {
public:
    // `on_update` (may be empty) must outlive the reporter; `count` is the batch's items.
    Reporter(size_t count, const std::function<void(const batch::ItemUpdate&)>& on_update)
        : on_update_(on_update), progress_(count, false) {}
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // Counts `update` when it ends its item and passes it on; never two calls of `on_update` at
    // once. Safe from any thread.
    void report(const batch::ItemUpdate& update);
    // Runs `call` as if it were an update: never at the same time as `on_update` or another call.
    void call(const std::function<void()>& call);
    // The counts so far.
    batch::Summary summary() const;

private:
    const std::function<void(const batch::ItemUpdate&)>& on_update_;
    mutable std::mutex mutex_;
    batch::Progress progress_;
};

}  // namespace batch_report
