#pragma once
// A batch's progress as both fronts show it: the window's bar and status line and the command
// line's live line, item lines, JSON events and closing line read the same figures and texts from
// here, and the runner's summary is counted here too: nothing else counts items or tells whether
// one has ended. Fed with the runner's updates (one at a time, as the runner calls back); not
// thread-safe.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "batch.hpp"

namespace batch {

// How many items are in each state.
struct Counts {
    size_t waiting = 0, downloading = 0, converting = 0;
    size_t done = 0, failed = 0, skipped = 0, cancelled = 0;
    size_t warnings = 0;   // of `done`, those that ended with a warning
    size_t stopped = 0;    // of `cancelled`, those that had started
    size_t retryable = 0;  // of `failed`, those a later try may cure
};

// What an update was to its item.
enum class Step {
    ignored,     // nothing: the item had ended already (a late report changes nothing)
    started,     // its first stage began (downloading or converting)
    next_stage,  // it went on to another stage (converting after its download)
    went_on,     // more of the same stage (a fraction), or still waiting
    ended,       // its end: done, failed, skipped or cancelled
};
// A stage began: the item's first, or the next.
inline bool began_stage(Step step) { return step == Step::started || step == Step::next_stage; }

class Progress {
public:
    using Clock = std::chrono::steady_clock;

    // Each item weighs the work it is: its estimated output, which grows with its duration (a
    // cut file's: the part that can be read), frame rate and frame size. An item the plan could
    // not size (an address before its download) weighs as much as an average one of its
    // duration, or an average one; an item the plan skips, and one it could not read (it fails
    // at once), weighs nothing. An item that ends early (its output holds only part of its
    // planned length: ItemUpdate::made) weighs from then on what it converted.
    Progress(const Plan& plan, bool again);
    // A batch of `count` items whose plan comes item by item (planned()); until an item is
    // planned it weighs as much as an average one planned so far.
    Progress(size_t count, bool again);

    // Item `index`'s plan, once it is known (batch::Live::on_planned).
    void planned(size_t index, const ItemPlan& planned);
    // How many items have been planned.
    size_t examined() const { return examined_; }

    Step update(const ItemUpdate& update, Clock::time_point now = Clock::now());

    // The share of the batch's work that has ended, 0..1: converted, failed or skipped items
    // count whole, a converting one by its fraction. A cancelled item keeps the share it had, so
    // Cancel never moves the bar; nor does the plan growing move it back.
    double fraction() const;
    // The time the batch still needs, from the rate of the work really converted so far: an item
    // that failed or was skipped adds nothing to the rate. Empty until that rate is known, and
    // once the batch was stopped (an item cancelled).
    std::optional<double> seconds_left(Clock::time_point now = Clock::now()) const;

    const Counts& counts() const { return counts_; }
    size_t size() const { return items_.size(); }
    // Items that are not skipped by the plan (those not planned yet among them).
    size_t to_convert() const { return to_convert_; }
    size_t ended() const;
    State state(size_t index) const { return items_.at(index).state; }
    // The item's place in the order items started (1 for the first); 0 before it started.
    size_t start_number(size_t index) const { return items_.at(index).start_number; }
    // How many items have started so far.
    size_t started() const { return started_; }
    // The stage item `index` is in, with its place among the items to convert: "Converting 3 of
    // 10", "Downloading 1 of 4".
    std::string stage_text(size_t index) const;
    // The items' ends so far, as the run's summary counts them.
    Summary summary() const;

    // What a cancelled batch did: "Cancelled: 3 converted, 6 not started", naming the skipped,
    // failed and stopped items when there are any.
    std::string cancelled_text() const;

private:
    struct ItemState {
        bool planned = false;
        bool skip = false;      // skipped by the plan: weighs nothing
        double bytes = 0;       // the plan's estimate (0: none)
        double seconds = 0;     // the plan's duration (0: unknown)
        double made = 1;        // of its weight, the part it really was (ended early: below 1)
        double share = 0;       // of its weight, ended for the bar
        double converted = 0;   // of its weight, converted (never counts once failed or cancelled)
        double resumed = 0;     // of its weight, made by an earlier run (its pieces): done for
                                // the bar, never for the rate
        State state = State::waiting;
        bool started = false;
        size_t start_number = 0;
    };
    void count(const ItemState& item, long step);
    // The work an item is, from its plan and those of the others; the batch's sum of them.
    double weight(const ItemState& item) const;
    double total_weight() const;

    std::vector<ItemState> items_;
    bool again_ = false;
    // Of the planned items with an estimate: their bytes and count, and the bytes and seconds of
    // those with a duration too.
    double sized_total_ = 0, sized_bytes_ = 0, sized_seconds_ = 0;
    size_t sized_count_ = 0;
    size_t examined_ = 0;
    mutable double shown_ = 0;  // the largest fraction told, which the bar never goes below
    size_t to_convert_ = 0;
    size_t started_ = 0;
    Counts counts_;
    std::optional<Clock::time_point> first_conversion_;
};

// The figures of a finished batch: "2 converted, 0 skipped, 1 failed", then how many were
// cancelled when any were, and warnings apart: "; 1 with a warning".
std::string summary_text(const Summary& summary);

// The batches of one watch added up.
Summary& operator+=(Summary& total, const Summary& more);
// Of a batch of `items`, those that never started (none has ended: a refused or stopped batch).
size_t not_started(const Summary& summary, size_t items);
// A watch waiting for files: "Watching 2 folders — 3 converted, 0 failed; waiting".
std::string watching_text(size_t folders, const Summary& total);

// What a folder scan left out for `reason` (Collected::left_out: NOT_VIDEO;
// Collected::own_outputs: MADE_HERE): "2 files left out: not video", "1 file left out: made by
// this program"; "" for none.
std::string left_out_text(size_t count, const char* reason = NOT_VIDEO);

// What a folder scan left as it was (Collected::left_as_is): "2 files left as they are: the
// editor reads them", "1 file left as it is: the editor reads it"; "" for none.
std::string left_as_is_text(size_t count);

// What folder scans left alone, each kind's text joined by "; ": "2 files left out: not video;
// 1 file left out: made by this program; 3 files left as they are: the editor reads them";
// "" for none.
std::string left_alone_text(size_t not_video, size_t own_outputs, size_t left_as_is);

// The items to convert by kind: "12 videos, 3 sound files", "1 video, 1 sound file".
std::string kinds_text(size_t videos, size_t sound_files);

}  // namespace batch
