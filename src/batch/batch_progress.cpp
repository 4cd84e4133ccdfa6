/*
 * Keeps a batch's items with their weight, state and share, and works out counts, the bar, the
 * time left and status texts from them. Plans set an item's weight and updates move its state and
 * share; fraction() and seconds_left() add up all items anew on each call, so weights may still
 * shift while plans arrive. The counts follow the states because update() takes an item out of its
 * old state's figure before putting it into the new one's. The free functions at the end add up or
 * word figures handed to them.
 */
#include "batch_progress.hpp"

#include <algorithm>

namespace batch {

namespace {

// The rate is trusted only after this much converting: ffmpeg's first reports come after its
// start-up, which a shorter look would count as the rate.
constexpr double RATE_SETTLE_SECONDS = 2.0;

bool ended_state(State state) {
    return state == State::done || state == State::failed || state == State::skipped ||
           state == State::cancelled;
}

std::string counted(size_t count, const char* what) { return std::to_string(count) + " " + what; }

}  // namespace

// The other constructor runs first, so every item exists before planned() looks it up by index.
Progress::Progress(const Plan& plan, bool again) : Progress(plan.items.size(), again) {
    for (size_t i = 0; i < plan.items.size(); ++i) planned(i, plan.items[i]);
}

Progress::Progress(size_t count, bool again) : items_(count), again_(again), to_convert_(count) {
    counts_.waiting = count;
}

// A second plan for an item, or an index out of range, is ignored, so the averages and examined_
// take each item once.
void Progress::planned(size_t index, const ItemPlan& planned) {
    if (index >= items_.size() || items_[index].planned) return;
    ItemState& item = items_[index];
    item.planned = true;
    ++examined_;
    // When again_ is set, an item converted earlier falls through and is weighed like any other.
    if (planned.already_converted && !again_) {
        item.skip = true;
        --to_convert_;
        return;
    }
    // A file the plan could not read fails at once: no work, and nothing to wait for.
    if (planned.will_fail) {
        // Unlike an already converted item, this one stays in to_convert_.
        item.skip = true;
        return;
    }
    item.bytes = static_cast<double>(planned.estimated_bytes);
    item.seconds = planned.duration && *planned.duration > 0 ? *planned.duration : 0;
    if (item.bytes > 0) {
        sized_total_ += item.bytes;
        ++sized_count_;
        // Bytes and seconds are added as a pair, so that their quotient in weight() covers the
        // same items above and below the line.
        if (item.seconds > 0) {
            sized_bytes_ += item.bytes;
            sized_seconds_ += item.seconds;
        }
    }
}

// An item the plan could not size (an address before its download) weighs as much as an average
// one of its duration, or an average one; so does an item not planned yet.
double Progress::weight(const ItemState& item) const {
    if (item.skip) return 0;
    if (item.bytes > 0) return item.bytes * item.made;
    // With 600 bytes planned over 60 s elsewhere, an unsized item of 30 s weighs 300.
    if (item.seconds > 0 && sized_seconds_ > 0)
        return item.seconds * sized_bytes_ / sized_seconds_ * item.made;
    // Until some item has an estimate the weight is 1, which avoids dividing by zero and lets the
    // bar go by the number of items.
    return (sized_count_ > 0 ? sized_total_ / static_cast<double>(sized_count_) : 1.0) * item.made;
}

double Progress::total_weight() const {
    double total = 0;
    for (const auto& item : items_) total += weight(item);
    return total;
}

// The step is -1 or +1, and the cast to long lets the unsigned figure go down. The figure is
// picked by the item's present state, so update() has to call this once before changing the state
// and once after.
void Progress::count(const ItemState& item, long step) {
    auto add = [step](size_t& figure) { figure = static_cast<size_t>(static_cast<long>(figure) + step); };
    switch (item.state) {
        case State::waiting: add(counts_.waiting); break;
        case State::downloading: add(counts_.downloading); break;
        case State::converting: add(counts_.converting); break;
        case State::done: add(counts_.done); break;
        case State::failed: add(counts_.failed); break;
        case State::skipped: add(counts_.skipped); break;
        case State::cancelled:
            add(counts_.cancelled);
            // The started flag is never cleared, so it still tells here whether the item had
            // begun.
            if (item.started) add(counts_.stopped);
            break;
    }
}

Step Progress::update(const ItemUpdate& update, Clock::time_point now) {
    if (update.index >= items_.size()) return Step::ignored;
    ItemState& item = items_[update.index];
    // An item's end is its last word; a late report after it changes nothing.
    if (ended_state(item.state)) return Step::ignored;
    const State before = item.state;
    const bool had_started = item.started;
    count(item, -1);
    item.state = update.state;
    switch (update.state) {
        case State::waiting:
            break;
        case State::downloading:
        case State::converting:
            // The number is given once, at the first stage, so an item keeps it when it goes from
            // downloading to converting.
            if (!item.started) {
                item.started = true;
                item.start_number = ++started_;
            }
            if (update.state == State::converting) {
                // The rate is timed from the batch's first conversion, so downloads before it do
                // not slow it down.
                if (!first_conversion_) first_conversion_ = now;
                // A report lower than an earlier one cannot take the share back.
                item.share = std::max(item.share, std::clamp(update.fraction, 0.0, 1.0));
                // The share reported together with resumes_at is credited to the earlier run. If
                // that was 0.4 and a later plain report says 0.7, the item has converted 0.3.
                if (update.resumes_at) item.resumed = std::max(item.resumed, item.share);
                item.converted = item.share - item.resumed;
            }
            break;
        case State::done:
            // What it did not convert was never work: the bar moves on (never back, see
            // fraction()), and the rate counts what it converted.
            item.made = std::clamp(update.made, 0.0, 1.0);
            item.share = 1;
            // An item resumed at 0.4 adds 0.6 of its weight to the rate.
            item.converted = 1 - item.resumed;
            if (!update.warning.empty()) ++counts_.warnings;
            break;
        case State::failed:
            if (update.retryable) ++counts_.retryable;
            [[fallthrough]];
        case State::skipped:
            item.share = 1;
            item.converted = 0;
            break;
        case State::cancelled:
            item.converted = 0;
            break;
    }
    count(item, +1);
    // The end is asked first, so an item going straight from waiting to failed gives ended, never
    // started.
    if (ended_state(item.state)) return Step::ended;
    if (item.started && !had_started) return Step::started;
    if (item.started && item.state != before) return Step::next_stage;
    return Step::went_on;
}

double Progress::fraction() const {
    const double total = total_weight();
    // This value stands only when nothing weighs anything: 0 until all items have ended, then 1.
    // An empty batch gives 1 at once.
    double now = ended() == items_.size() ? 1.0 : 0.0;
    if (total > 0) {
        double ended_weight = 0;
        // With weights 300 and 100, the first item ended and the second at 0.5, the bar is at 350
        // / 400 = 0.875.
        for (const auto& item : items_) ended_weight += weight(item) * item.share;
        now = std::clamp(ended_weight / total, 0.0, 1.0);
    }
    // An item planned larger than the average it stood in for would move the bar back.
    shown_ = std::max(shown_, now);
    return shown_;
}

std::optional<double> Progress::seconds_left(Clock::time_point now) const {
    // A stopped batch needs no more time.
    if (!first_conversion_ || counts_.cancelled > 0) return std::nullopt;
    const double elapsed = std::chrono::duration<double>(now - *first_conversion_).count();
    double converted = 0, left = 0;
    for (const auto& item : items_) {
        const double work = weight(item);
        converted += work * item.converted;
        // What is left goes by share, not by converted, so resumed work is not counted as still to
        // do.
        if (!ended_state(item.state)) left += work * (1 - item.share);
    }
    // The second test also guards the division below: while items have only resumed work, there is
    // no rate yet.
    if (elapsed < RATE_SETTLE_SECONDS || converted <= 0) return std::nullopt;
    // If 200 was converted in 10 s, the rate is 20 a second and 300 left needs 15 s. The unit of
    // the weights cancels out.
    return left / (converted / elapsed);
}

size_t Progress::ended() const {
    return counts_.done + counts_.failed + counts_.skipped + counts_.cancelled;
}

std::string Progress::stage_text(size_t index) const {
    // Any state but downloading reads as converting, so this suits only an item that is in a
    // stage. An index out of range throws, from at().
    return std::string(state(index) == State::downloading ? "Downloading " : "Converting ") +
           std::to_string(start_number(index)) + " of " +
           std::to_string(std::max(to_convert_, started_));
}

Summary Progress::summary() const {
    Summary summary;
    summary.converted = counts_.done;
    summary.skipped = counts_.skipped;
    summary.failed = counts_.failed;
    summary.cancelled = counts_.cancelled;
    summary.warnings = counts_.warnings;
    summary.retryable = counts_.retryable;
    return summary;
}

std::string Progress::cancelled_text() const {
    std::string text = "Cancelled: " + counted(counts_.done, "converted");
    if (counts_.skipped > 0) text += ", " + counted(counts_.skipped, "skipped");
    if (counts_.failed > 0) text += ", " + counted(counts_.failed, "failed");
    if (counts_.stopped > 0) text += ", " + counted(counts_.stopped, "stopped");
    // Items still waiting count as not started even if no cancelled update came for them: 5
    // cancelled, 2 of them stopped, and 3 waiting make 6. The subtraction cannot wrap, as stopped
    // only grows along with cancelled.
    const size_t not_started = counts_.cancelled - counts_.stopped + counts_.waiting;
    if (not_started > 0) text += ", " + counted(not_started, "not started");
    return text;
}

std::string summary_text(const Summary& summary) {
    std::string text = counted(summary.converted, "converted") + ", " +
                       counted(summary.skipped, "skipped") + ", " +
                       counted(summary.failed, "failed");
    if (summary.cancelled > 0) text += ", " + counted(summary.cancelled, "cancelled");
    // Set off by a semicolon because these items are already among the converted ones.
    if (summary.warnings > 0)
        text += "; " + counted(summary.warnings, summary.warnings == 1 ? "with a warning"
                                                                       : "with warnings");
    return text;
}

Summary& operator+=(Summary& total, const Summary& more) {
    total.converted += more.converted;
    total.skipped += more.skipped;
    total.failed += more.failed;
    total.cancelled += more.cancelled;
    total.warnings += more.warnings;
    total.retryable += more.retryable;
    return total;
}

size_t not_started(const Summary& summary, size_t items) {
    const size_t ended = summary.converted + summary.skipped + summary.failed + summary.cancelled;
    // Gives 0 instead of wrapping round when the summary holds more ends than items.
    return items > ended ? items - ended : 0;
}

std::string watching_text(size_t folders, const Summary& total) {
    return "Watching " + counted(folders, folders == 1 ? "folder" : "folders") + " \u2014 " +
           counted(total.converted, "converted") + ", " + counted(total.failed, "failed") +
           "; waiting";
}

std::string left_out_text(size_t count, const char* reason) {
    if (count == 0) return {};
    return counted(count, count == 1 ? "file" : "files") + " left out: " + reason;
}

std::string left_as_is_text(size_t count) {
    if (count == 0) return {};
    return count == 1 ? "1 file left as it is: the editor reads it"
                      : counted(count, "files left as they are: the editor reads them");
}

std::string left_alone_text(size_t not_video, size_t own_outputs, size_t left_as_is) {
    std::string text;
    // Empty parts are passed over, so a separator stands only between two texts.
    for (const auto& part : {left_out_text(not_video), left_out_text(own_outputs, MADE_HERE),
                             left_as_is_text(left_as_is)})
        if (!part.empty()) text += (text.empty() ? "" : "; ") + part;
    return text;
}

std::string kinds_text(size_t videos, size_t sound_files) {
    return counted(videos, videos == 1 ? "video" : "videos") + ", " +
           counted(sound_files, sound_files == 1 ? "sound file" : "sound files");
}

}  // namespace batch
