/*
 * Reports a batch as JSON objects, one a line, on a file descriptor. The Writer's plan(), update()
 * and summary() each build an object, for items from the common fields of item_event(), and send
 * it through write() to line() and write_all(). The batch::Progress it holds judges which updates
 * deserve a line, while the per-item times give each line its seconds and hold back frequent
 * progress. Bytes of finished outputs add up in bytes_written_, so the short summary() belongs
 * after the last update. The two functions for checks only build their objects and leave the
 * writing to the caller.
 */
#include "cli_json.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ytdlp.hpp"

namespace cli_json {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Applies to each item by itself and only within a stage, so several items at work can together
// write more than one progress line a second.
constexpr auto PROGRESS_PERIOD = std::chrono::seconds(1);

// One write() may take only part of the text, so the loop goes on from the first unwritten byte. A
// signal only repeats the call; another error drops the rest, and the caller is not told.
void write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a reader that went away: nothing left to tell
        done += static_cast<size_t>(n);
    }
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// An empty path, a missing file and anything but a regular file all give 0, so 0 does not tell an
// empty file from an absent one. stat() follows symbolic links, so a link counts as its target.
std::uintmax_t file_size(const std::string& path) {
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
               ? static_cast<std::uintmax_t>(info.st_size)
               : 0;
}

}  // namespace

std::string line(const nlohmann::json& event) {
    return event.dump(-1, ' ', true, json::error_handler_t::replace) + "\n";
}

// items_ is a reference, while progress_ and times_ get their size here once. The list must
// therefore not grow afterwards: update() checks an index against items_ and then uses it on
// times_.
Writer::Writer(const std::vector<batch::Item>& items, int fd)
    : items_(items), fd_(fd), progress_(items.size(), false), times_(items.size()) {}

void Writer::write(const json& event) { write_all(fd_, line(event)); }

// Fills in the fields shared by the item events with neutral values, which the callers overwrite
// where they know better. An item that has not started reports 0.0 seconds, because its start time
// is still the clock's default and would give a meaningless span.
json Writer::item_event(const char* event, size_t index, batch::State state) const {
    const auto& item = items_.at(index);
    const bool started = progress_.start_number(index) > 0;
    return json{{"event", event},
                {"index", index},
                {"input", item.source},
                {"name", item.display_name},
                {"output", ""},
                {"state", batch::state_name(state)},
                {"reason", ""},
                {"bytes", 0},
                {"seconds", started ? seconds_since(times_[index].start) : 0.0}};
}

// An address's start says which yt-dlp fetches it: "yt_dlp": {"path": …, "version": … or null}.
json Writer::started_event(size_t index, batch::State state) const {
    json event = item_event("start", index, state);
    if (items_.at(index).is_address) {
        const auto used = ytdlp::in_use();
        const auto version = ytdlp::version_in_use(used);
        event["yt_dlp"] = {{"path", used.file.empty() ? used.program : used.file},
                           {"version", version ? json(version->text) : json(nullptr)}};
    }
    return event;
}

void Writer::plan(const batch::Plan& plan, const batch::Options& options,
                  const batch::Collected& collected) {
    json items = json::array();
    size_t converting = 0, skipping = 0, failing = 0, sound_files = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
        // Stands in for an item beyond the end of plan.items, which is then listed with default
        // values.
        const batch::ItemPlan fallback;
        const auto& item_plan = i < plan.items.size() ? plan.items[i] : fallback;
        // options.again cancels only the skip for an earlier conversion. An item marked left_as_is
        // is skipped either way.
        const bool converted = item_plan.already_converted && !options.again;
        const bool skip = converted || item_plan.left_as_is;
        // Items that would fail are counted here as converting too. Of 5 items with 1 skipped and
        // 1 unreadable local file, "convert" is 4 and "would_fail" is 1, where
        // cli_output::plan_lines says 3 to convert and 1 would fail.
        ++(skip ? skipping : converting);
        if (!skip && item_plan.sound) ++sound_files;
        json entry = item_event("plan", i, skip ? batch::State::skipped : batch::State::waiting);
        // The entry is nested in the "plan" event, so it carries no event name of its own.
        entry.erase("event");
        entry["output"] = converted ? item_plan.existing_output
                          : item_plan.left_as_is ? items_[i].source
                                                 : "";
        entry["reason"] = converted             ? "already converted"
                          : item_plan.left_as_is ? batch::LEFT_AS_IS
                                                 : item_plan.problem;
        // For a converted item this is the size found on disk now, 0 if the file is gone;
        // otherwise it is the plan's estimate.
        entry["bytes"] = converted ? file_size(item_plan.existing_output) : item_plan.estimated_bytes;
        entry["sound"] = item_plan.sound;
        entry["duration"] = item_plan.duration ? json(*item_plan.duration) : json(nullptr);
        // A local file the plan could not read fails when its turn comes.
        const bool would_fail = !skip && !items_[i].is_address && !item_plan.problem.empty();
        entry["would_fail"] = would_fail;
        failing += would_fail;
        items.push_back(std::move(entry));
    }
    write(json{{"event", "plan"},
               {"items", std::move(items)},
               {"convert", converting},
               {"sound_files", sound_files},
               {"skip", skipping},
               {"would_fail", failing},
               {"estimated_bytes", plan.estimated_bytes},
               {"free_bytes", plan.free_bytes},
               {"fits", plan.fits()},
               {"output_dir", options.output_dir},
               {"problems", collected.problems},
               {"left_out", collected.left_out.size()},
               {"own_outputs", collected.own_outputs.size()},
               {"left_as_is", collected.left_as_is.size()}});
}

// Unknown indexes and waiting items are turned away before progress_ sees them. Each other update
// goes to progress_ once, which records it and answers what kind of step it was.
void Writer::update(const batch::ItemUpdate& update) {
    using batch::State;
    using batch::Step;
    const size_t i = update.index;
    if (i >= items_.size() || update.state == State::waiting) return;
    const auto now = Clock::now();
    auto& times = times_[i];
    switch (progress_.update(update)) {
        case Step::ignored:
            return;
        case Step::started:
            // Set before the event is built, because item_event() measures from start. Sharing the
            // time with last_progress also holds back progress within the first stage for a second
            // after the start line.
            times.start = times.last_progress = now;
            write(started_event(i, update.state));
            return;
        case Step::went_on:
            // Progress within a stage at most once a second; a new stage (the download's end)
            // is told at once.
            if (now - times.last_progress < PROGRESS_PERIOD) return;
            [[fallthrough]];
        case Step::next_stage: {
            // Moves only when a line is written: with updates 0.4, 0.9 and 1.2 seconds after the
            // start, only the last is told, and the next second counts from there.
            times.last_progress = now;
            auto event = item_event("progress", i, update.state);
            event["fraction"] = update.fraction;
            write(event);
            return;
        }
        case Step::ended:
            break;
    }
    // Only ended items get this far, so whatever is not done, skipped or failed is cancelled.
    const char* name = update.state == State::done      ? "done"
                       : update.state == State::skipped ? "skipped"
                       : update.state == State::failed  ? "failed"
                                                        : "cancelled";
    auto event = item_event(name, i, update.state);
    event["output"] = update.output_path;
    event["reason"] = update.reason;
    if (update.state == State::done) {
        event["bytes"] = update.output_size;
        event["notes"] = update.notes;
        event["warning"] = update.warning;
        // Only outputs made in this run count; the size of a skipped item's file is shown in its
        // event but not added.
        bytes_written_ += update.output_size;
    } else if (update.state == State::skipped) {
        event["bytes"] = file_size(update.output_path);
    } else if (update.state == State::failed) {
        event["retryable"] = update.retryable;
        event["log"] = update.log_path;
    }
    write(event);
}

void Writer::summary(const batch::Summary& summary, size_t problems, int exit_status) {
    this->summary(summary, problems, exit_status, extent(), start_);
}

// Counts come from the arguments and not from this writer's own items, so `summary` and `whole`
// must cover the same batches for "not_started" to be right.
void Writer::summary(const batch::Summary& summary, size_t problems, int exit_status,
                     const Extent& whole, Clock::time_point since) {
    write(json{{"event", "summary"},
               {"items", whole.items},
               {"converted", summary.converted},
               {"skipped", summary.skipped},
               {"failed", summary.failed},
               {"cancelled", summary.cancelled},
               {"not_started", batch::not_started(summary, whole.items)},
               {"warnings", summary.warnings},
               {"problems", problems},
               {"bytes", whole.bytes},
               {"seconds", seconds_since(since)},
               {"exit_status", exit_status}});
}

json verified_event(size_t index, const batch::Item& item, const batch_verify::Result& result,
                    double seconds) {
    // A missing value becomes null, so the key is present in every event.
    const auto or_null = [](const std::optional<double>& value) {
        return value ? json(*value) : json(nullptr);
    };
    return json{{"event", "verified"},
                {"index", index},
                {"input", item.source},
                {"name", item.display_name},
                {"finding", batch_verify::finding_name(result.finding)},
                {"good", result.good()},
                {"line", result.line},
                {"held_seconds", or_null(result.held_seconds)},
                {"made_seconds", or_null(result.made_seconds)},
                {"decode_error_at", or_null(result.decode_error_at)},
                {"seconds", seconds}};
}

// "bad" is derived, so 10 files with 8 good give 2. `good` must not exceed `files`, or the
// unsigned difference would wrap around.
json verify_summary(size_t files, size_t good, size_t problems, double seconds, int exit_status) {
    return json{{"event", "summary"},
                {"files", files},
                {"good", good},
                {"bad", files - good},
                {"problems", problems},
                {"seconds", seconds},
                {"exit_status", exit_status}};
}

}  // namespace cli_json
