#pragma once
// A batch's reports: every item update goes through one Reporter, which passes them on one at a
// time and counts the items' ends for the summary.

#include <functional>
#include <mutex>

#include "batch.hpp"

namespace batch_report {

class Reporter {
public:
    // `on_update` (may be empty) must outlive the reporter.
    explicit Reporter(const std::function<void(const batch::ItemUpdate&)>& on_update)
        : on_update_(on_update) {}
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
    batch::Summary summary_;
};

}  // namespace batch_report
