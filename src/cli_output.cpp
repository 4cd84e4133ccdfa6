/*
 * Turns a batch's plan, updates and summary into lines of text. plan_lines describes what a run
 * would do, while a Reporter follows a real run: its constructor weighs the items, update records
 * each change of state and finish writes the totals. Lasting lines go through line(), and on a
 * terminal redraw() keeps one live progress line below them; both share live_shown_, which tells
 * whether that line has to be wiped first. The Reporter's state is changed here without a lock, so
 * its calls must come one at a time.
 */
#include "cli_output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "diag.hpp"
#include "utils.hpp"

namespace cli_output {

namespace {

// Unforced redraws of a live line that is already shown come at most ten times a second.
constexpr auto REDRAW_PERIOD = std::chrono::milliseconds(100);

// write() may take only part of the text, so the loop goes on from the first unwritten byte. An
// interrupted call is repeated; after another error the rest is dropped without a report.
void write_all(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed pipe: nothing left to tell
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

// Asked again at each draw, so a resized window is followed. The fallback of 80 serves a
// descriptor that is no terminal or reports zero columns.
size_t terminal_width(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Names and reasons as they can be shown: a control character in a name would break the lines'
// layout or drive the terminal.
std::string printable(const std::string& text) { return diag::escaped(text); }

// An index beyond the plan counts as not skipped. The constructor calls this in both of its
// passes, so the same items are counted and weighed.
bool skipped_by_plan(const batch::Plan& plan, size_t index, bool again) {
    return !again && index < plan.items.size() && plan.items[index].already_converted;
}

}  // namespace

// Rounding comes before the split, so 59.6 gives "1 min 0 s" and never "60 s". Negative input
// counts as 0, and from one hour on the seconds are dropped: 3725 gives "1 h 2 min".
std::string human_duration(double seconds) {
    const long long total = std::llround(std::max(seconds, 0.0));
    const long long hours = total / 3600, minutes = total / 60 % 60, rest = total % 60;
    if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    if (minutes > 0) return std::to_string(minutes) + " min " + std::to_string(rest) + " s";
    return std::to_string(rest) + " s";
}

std::vector<std::string> plan_lines(const std::vector<batch::Item>& items, const batch::Plan& plan,
                                    const batch::Options& options) {
    std::vector<std::string> lines;
    size_t converting = 0, skipping = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        // The plan needs an entry for each item; at() throws when it is shorter.
        const auto& item_plan = plan.items.at(i);
        const std::string name = printable(items[i].display_name);
        if (skipped_by_plan(plan, i, options.again)) {
            ++skipping;
            lines.push_back("Would skip     " + name + " (already converted: " +
                            printable(item_plan.existing_output) + ")");
        } else if (items[i].is_address) {
            ++converting;
            lines.push_back("Would download " + name + " (size known after the download)");
        } else if (!item_plan.problem.empty()) {
            // An unreadable item still counts as one to convert, because only an existing output
            // makes an item a skip here.
            ++converting;
            lines.push_back("Would convert  " + name + " (cannot be read: " +
                            printable(item_plan.problem) + ")");
        } else {
            ++converting;
            lines.push_back("Would convert  " + name + " (about " +
                            human_size(item_plan.estimated_bytes) + ")");
        }
    }
    lines.push_back(std::to_string(converting) + " to convert, " + std::to_string(skipping) +
                    " to skip; about " + human_size(plan.estimated_bytes) + " needed, " +
                    human_size(plan.free_bytes) + " free in " +
                    printable(options.output_dir.empty() ? "." : options.output_dir) +
                    (plan.fits() ? "" : " - not enough space"));
    return lines;
}

Reporter::Reporter(const std::vector<batch::Item>& items, const batch::Plan& plan, bool again,
                   int fd, bool terminal)
    : items_(items), fd_(fd), terminal_(terminal), weights_(items.size(), 0),
      fractions_(items.size(), 0), ended_(items.size(), false) {
    // Each item weighs its duration in the batch's progress; one whose duration is not known
    // yet (an address) weighs as much as the average known one.
    double known = 0;
    size_t known_count = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (skipped_by_plan(plan, i, again)) continue;
        ++to_convert_;
        if (i < plan.items.size() && plan.items[i].duration && *plan.items[i].duration > 0) {
            weights_[i] = *plan.items[i].duration;
            known += weights_[i];
            ++known_count;
        }
    }
    // Known durations of 60 and 120 give an address the weight 90. With none known, the weight is
    // 1 for each item, so all count alike.
    const double average = known_count > 0 ? known / static_cast<double>(known_count) : 1.0;
    for (size_t i = 0; i < items.size(); ++i) {
        // Planned skips keep the weight 0 and so never move the percentage.
        if (!skipped_by_plan(plan, i, again) && weights_[i] == 0) weights_[i] = average;
    }
}

void Reporter::update(const batch::ItemUpdate& update) {
    using batch::State;
    const size_t i = update.index;
    // Once an item has ended, later updates for it are ignored, which keeps ended_count_ from
    // counting it twice.
    if (i >= items_.size() || ended_[i]) return;
    const std::string name = printable(items_[i].display_name);
    switch (update.state) {
        case State::waiting: return;
        case State::downloading:
            if (!terminal_) line("Downloading " + name);
            break;
        case State::converting:
            if (update.fraction == 0 && fractions_[i] == 0) {
                ++started_count_;
                // The number shown is the order of starting, not the item's index, and to_convert_
                // leaves out the planned skips.
                if (!terminal_)
                    line("Converting " + std::to_string(started_count_) + " of " +
                         std::to_string(to_convert_) + ": " + name);
            }
            // Progress never runs backwards: 0.4 reported after 0.5 leaves 0.5.
            fractions_[i] = std::max(fractions_[i], update.fraction);
            break;
        case State::done:
        case State::failed:
        case State::skipped:
        case State::cancelled: {
            ended_[i] = true;
            ++ended_count_;
            // Failed and cancelled items count as complete too, so the batch can still reach 100%.
            fractions_[i] = 1;
            if (update.state == State::done) {
                line("Converted  " + name + " -> " + printable(update.output_path) + " (" +
                     human_size(update.output_size) + ")");
            } else if (update.state == State::skipped) {
                line("Skipped    " + name + ": " + printable(update.reason) +
                     (update.output_path.empty() ? "" : " (" + printable(update.output_path) + ")"));
            } else if (update.state == State::failed) {
                line("Failed     " + name + ": " + printable(update.reason));
                for (const auto& tail_line : utils::split_lines_keep_ends(update.log_tail)) {
                    const std::string shown = printable(std::string(utils::trim(tail_line)));
                    if (!shown.empty()) line("    " + shown);
                }
            } else {
                line("Cancelled  " + name);
            }
            break;
        }
    }
    // This relies on the order of State: a state that ends an item must compare at or above done
    // to force the redraw.
    redraw(update.state >= State::done);
}

void Reporter::finish(const batch::Summary& summary) {
    std::string text = std::to_string(summary.converted) + " converted, " +
                       std::to_string(summary.skipped) + " skipped, " +
                       std::to_string(summary.failed) + " failed";
    if (summary.cancelled > 0) text += ", " + std::to_string(summary.cancelled) + " cancelled";
    line(text);
}

void Reporter::line(const std::string& text) {
    // The live line is cleared first and drawn again below the new line.
    write_all(fd_, (live_shown_ ? "\r\033[K" : "") + text + "\n");
    // Clearing the flag also lifts the redraw period, so the next redraw() draws at once.
    live_shown_ = false;
}

// Weights 60 and 120 with fractions 1 and 0.5 give 120 / 180, about 0.67. A total of 0 means
// nothing is to be converted and counts as complete.
double Reporter::batch_fraction() const {
    double total = 0, done = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
        total += weights_[i];
        done += weights_[i] * fractions_[i];
    }
    return total > 0 ? std::clamp(done / total, 0.0, 1.0) : 1.0;
}

std::string Reporter::live_text() const {
    const double fraction = batch_fraction();
    char percent[16];
    std::snprintf(percent, sizeof percent, "[%3d%%]", static_cast<int>(fraction * 100));
    std::string text = std::string(percent) + " " + std::to_string(ended_count_) + " of " +
                       std::to_string(items_.size()) + " done";
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // The estimate assumes a steady pace: 30 s elapsed at 0.25 gives 30 * 0.75 / 0.25 = 90 s left.
    // Very small fractions and the first second are left out, where it would swing wildly.
    if (fraction >= 0.01 && fraction < 1 && elapsed >= 1)
        text += ", about " + human_duration(elapsed * (1 - fraction) / fraction) + " left";
    return text;
}

void Reporter::redraw(bool force) {
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && live_shown_ && now - last_draw_ < REDRAW_PERIOD) return;
    // After the last item the live line is wiped and not drawn again, which leaves the screen to
    // the lasting lines.
    if (ended_count_ == items_.size()) {
        if (live_shown_) write_all(fd_, "\r\033[K");
        live_shown_ = false;
        return;
    }
    last_draw_ = now;
    std::string text = live_text();
    // A line wider than the terminal would wrap, and "\r" would then redraw only its last part.
    const size_t width = terminal_width(fd_);
    // live_text() is plain ASCII, so its bytes equal its columns. One column stays free.
    if (text.size() >= width) text.resize(width > 1 ? width - 1 : 0);
    write_all(fd_, "\r\033[K" + text);
    live_shown_ = true;
}

}  // namespace cli_output
