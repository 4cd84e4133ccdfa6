/*
 * Words a batch for people to read, before, during and after its run. The functions for plans and
 * left-out files return finished lines for the caller to print, while PlanProgress and BatchLines
 * write to their descriptor themselves. On a terminal both keep one line that is redrawn in place,
 * and a flag remembers whether it is on the screen. BatchLines passes each update to its
 * batch::Progress first, prints any line the update calls for, which takes the live line away, and
 * then draws the live line again from the new state. Text that comes from names, paths or tools
 * goes through printable().
 */
#include "cli_output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "diag.hpp"
#include "footage.hpp"

namespace cli_output {

namespace {

// Frequent updates would otherwise cost a terminal write each; this allows about ten drawings a
// second.
constexpr auto REDRAW_PERIOD = std::chrono::milliseconds(100);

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

// Falls back to 80 when `fd` is no terminal or reports no columns. The result is at least 1, which
// fit_to_terminal() relies on when it subtracts one from this unsigned value.
size_t terminal_width(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// In UTF-8 the bytes after a character's first have the form 10xxxxxx. For "é", the bytes C3 A9,
// the mask gives C0 for the first and 80 for the second, so only the second continues a character.
bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Names and reasons as they can be shown: a control character in a name would break the lines'
// layout or drive the terminal.
std::string printable(const std::string& text) { return diag::escaped(text); }

// Up to `limit` of `paths` named after `head`, then how many more.
std::vector<std::string> named_lines(const std::string& head, const std::string& more,
                                     const std::vector<std::string>& paths, size_t limit) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < paths.size() && i < limit; ++i) lines.push_back(head + printable(paths[i]));
    // With 12 paths and a limit of 10, ten are named and the last line says 2 more. Exactly 10
    // paths get no such line.
    if (paths.size() > limit)
        lines.push_back("\u2026and " + std::to_string(paths.size() - limit) + more);
    return lines;
}

// An index the plan does not reach counts as not skipped, and `again` overrides an earlier
// conversion. left_as_is() takes no `again`, since such a file is left alone in any case.
bool skipped_by_plan(const batch::Plan& plan, size_t index, bool again) {
    return !again && index < plan.items.size() && plan.items[index].already_converted;
}

bool left_as_is(const batch::Plan& plan, size_t index) {
    return index < plan.items.size() && plan.items[index].left_as_is;
}

}  // namespace

std::string fit_to_terminal(std::string text, int fd) {
    // A line as wide as the terminal would wrap, and "\r" would then redraw only its last part.
    // Columns are counted by characters (UTF-8 sequences), and a character is never cut.
    const size_t room = terminal_width(fd) - 1;
    size_t columns = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (continues_character(text[i])) continue;
        // The comparison comes before the increment, so exactly `room` characters stay. At a width
        // of 80, room is 79 and the text is cut at the first byte of the 80th character, which
        // leaves whole sequences only.
        if (columns++ == room) {
            text.resize(i);
            break;
        }
    }
    return text;
}

std::string human_duration(double seconds) {
    // Rounding comes before the split into units, so 59.6 seconds become "1 min 0 s" and not "60
    // s". Negative values count as 0.
    const long long total = std::llround(std::max(seconds, 0.0));
    const long long hours = total / 3600, minutes = total / 60 % 60, rest = total % 60;
    // From an hour on the seconds are dropped: 3725 gives 1 hour, 62 % 60 = 2 minutes, and "1 h 2
    // min".
    if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    if (minutes > 0) return std::to_string(minutes) + " min " + std::to_string(rest) + " s";
    return std::to_string(rest) + " s";
}

std::vector<std::string> left_out_lines(const std::vector<std::string>& paths, const char* reason,
                                        size_t limit) {
    return named_lines(std::string("Left out, ") + reason + ": ", " more left out", paths, limit);
}

std::vector<std::string> left_as_is_lines(const std::vector<std::string>& paths, size_t limit) {
    return named_lines("Left as it is, the editor reads it: ", " more left as they are", paths,
                       limit);
}

std::vector<std::string> left_alone_lines(const batch::Collected& collected) {
    std::vector<std::string> lines;
    for (const auto& [paths, reason] : collected.left_out_by_reason()) {
        const auto named = left_out_lines(paths, reason);
        lines.insert(lines.end(), named.begin(), named.end());
        // The count covers all the paths of this reason, including those beyond the limit that
        // were not named.
        if (const auto count = batch::left_out_text(paths.size(), reason); !count.empty())
            lines.push_back(count);
    }
    const auto as_is = left_as_is_lines(collected.left_as_is);
    lines.insert(lines.end(), as_is.begin(), as_is.end());
    if (const auto count = batch::left_as_is_text(collected.left_as_is.size()); !count.empty())
        lines.push_back(count);
    return lines;
}

std::vector<std::string> plan_lines(const std::vector<batch::Item>& items, const batch::Plan& plan,
                                    const batch::Options& options) {
    std::vector<std::string> lines;
    size_t converting = 0, skipping = 0, failing = 0, sound_files = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        // at() throws if the plan has fewer entries than there are items, so this needs a plan
        // that covers the whole list.
        const auto& item_plan = plan.items.at(i);
        const std::string name = printable(items[i].display_name);
        // The order of the tests decides the fate: a file left as it is comes before one already
        // converted, and an address is never tested for a problem. Each item falls into exactly
        // one branch, so the three counts add up to the number of items.
        if (left_as_is(plan, i)) {
            ++skipping;
            lines.push_back("Would leave    " + name + " (" + batch::LEFT_AS_IS + ")");
        } else if (skipped_by_plan(plan, i, options.again)) {
            ++skipping;
            lines.push_back("Would skip     " + name + " (already converted: " +
                            printable(item_plan.existing_output) + ")");
        } else if (items[i].is_address) {
            ++converting;
            lines.push_back("Would download " + name + " (size known after the download)");
        } else if (!item_plan.problem.empty()) {
            ++failing;
            lines.push_back("Would fail     " + name + ": " + printable(item_plan.problem));
        } else {
            ++converting;
            sound_files += item_plan.sound;
            lines.push_back("Would convert  " + name + " (about " +
                            human_size(item_plan.estimated_bytes) + ")");
        }
    }
    // Sound files are counted apart: "15 to convert (12 videos, 3 sound files)".
    const std::string kinds =
        sound_files > 0 ? " (" + batch::kinds_text(converting - sound_files, sound_files) + ")" : "";
    // The needed bytes are the plan's own total and not a sum of the figures in the lines above.
    lines.push_back(std::to_string(converting) + " to convert" + kinds + ", " +
                    std::to_string(skipping) +
                    " to skip" + (failing > 0 ? ", " + std::to_string(failing) + " would fail" : "") +
                    "; about " + human_size(plan.estimated_bytes) + " needed, " +
                    human_size(plan.free_bytes) + " free in " +
                    printable(options.output_dir.empty() ? "." : options.output_dir) +
                    (plan.fits() ? "" : " - not enough space"));
    return lines;
}

// Applies the same conditions as the "Would fail" branch of plan_lines(), so the two must change
// together or the number and the printed lines will disagree. Items the plan does not reach are
// not counted.
size_t would_fail(const std::vector<batch::Item>& items, const batch::Plan& plan,
                  const batch::Options& options) {
    size_t failing = 0;
    for (size_t i = 0; i < items.size() && i < plan.items.size(); ++i) {
        failing += !items[i].is_address && !skipped_by_plan(plan, i, options.again) &&
                   !left_as_is(plan, i) && !plan.items[i].problem.empty();
    }
    return failing;
}

PlanProgress::PlanProgress(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}

// "\r" goes back to the first column and "\033[K" erases to the end of the line, so later output
// starts on an empty line. Nothing is written if nothing was drawn.
PlanProgress::~PlanProgress() {
    if (shown_) write_all(fd_, "\r\033[K");
}

void PlanProgress::operator()(size_t done, size_t total) {
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first call and the one where done reaches total are drawn whatever the time; those
    // between wait for the period to pass.
    if (shown_ && done < total && now - last_draw_ < REDRAW_PERIOD) return;
    last_draw_ = now;
    shown_ = true;
    write_all(fd_, "\r\033[KExamining " + std::to_string(done) + " of " + std::to_string(total) +
                       "\u2026");
}

// The plan is complete here, so live_plan_ stays false and the live line does not speak of
// examining.
BatchLines::BatchLines(const std::vector<batch::Item>& items, const batch::Plan& plan, bool again,
                   int fd, bool terminal)
    : items_(items), fd_(fd), terminal_(terminal), progress_(plan, again) {}

// Only the number of items is known yet; planned() hands progress_ each item's plan as it arrives.
BatchLines::BatchLines(const std::vector<batch::Item>& items, bool again, int fd, bool terminal)
    : items_(items), fd_(fd), terminal_(terminal), progress_(items.size(), again), live_plan_(true) {}

void BatchLines::planned(size_t index, const batch::ItemPlan& planned) {
    progress_.planned(index, planned);
    redraw(false);
}

void BatchLines::update(const batch::ItemUpdate& update) {
    using batch::State;
    const size_t i = update.index;
    if (i >= items_.size()) return;
    // progress_ must take the update before anything is printed, because the stage text and the
    // live line are both read from it.
    const batch::Step step = progress_.update(update);
    if (step == batch::Step::ignored) return;
    const std::string name = printable(items_[i].display_name);
    switch (update.state) {
        case State::waiting: return;
        case State::downloading:
        case State::converting:
            // On a terminal the live line shows the activity. Elsewhere a line is written only
            // when a stage begins, so a log does not fill with progress.
            if (!terminal_ && batch::began_stage(step)) line(progress_.stage_text(i) + ": " + name);
            if (update.resumes_at)
                line("    " + name + ": resuming at " + footage::clock(*update.resumes_at));
            break;
        case State::done:
            line("Converted  " + name + " -> " + printable(update.output_path) + " (" +
                 human_size(update.output_size) + ")");
            for (const auto& note : update.notes) line("    " + printable(note));
            if (!update.warning.empty()) line("    warning: " + printable(update.warning));
            break;
        case State::skipped:
            line("Skipped    " + name + ": " + printable(update.reason) +
                 (update.output_path.empty() ? "" : " (" + printable(update.output_path) + ")"));
            break;
        case State::failed:
            // One line: the plain reason. The tool's own words stay in the item's log.
            line("Failed     " + name + ": " + printable(update.reason) +
                 (update.log_path.empty() ? "" : " (log: " + printable(update.log_path) + ")"));
            break;
        case State::cancelled:
            line("Cancelled  " + name);
            break;
    }
    // Where a line was printed above, the live line is gone and is drawn again at once. Plain
    // progress only redraws when the period has passed.
    redraw(step == batch::Step::ended);
}

void BatchLines::finish(const batch::Summary& summary) { line(batch::summary_text(summary)); }

void BatchLines::clear() {
    if (live_shown_) write_all(fd_, "\r\033[K");
    live_shown_ = false;
}

void BatchLines::line(const std::string& text) {
    // The live line is cleared first and drawn again below the new line.
    write_all(fd_, (live_shown_ ? "\r\033[K" : "") + text + "\n");
    // Besides recording that the screen has no live line, this lets the next redraw() pass its
    // time check.
    live_shown_ = false;
}

std::string BatchLines::live_text() const {
    // True only for a batch planned while it runs, and only until each item has been examined.
    const bool examining = live_plan_ && progress_.examined() < items_.size();
    const std::string examined = std::to_string(progress_.examined()) + " of " +
                                 std::to_string(items_.size());
    // With 120 of 2000 examined and nothing started, the line is "Examining 120 of 2000…". Once 3
    // have ended at a fraction of 0.25, it begins "[ 25%] 3 of 2000 done" and ends "; examining
    // 120 of 2000".
    if (examining && progress_.started() == 0 && progress_.ended() == 0)
        return "Examining " + examined + "\u2026";
    char percent[16];
    // The cast cuts off rather than rounds, so 0.999 shows as 99% and 100% has to be really
    // reached. The padding to three digits keeps the text after it from shifting.
    std::snprintf(percent, sizeof percent, "[%3d%%]", static_cast<int>(progress_.fraction() * 100));
    std::string text = std::string(percent) + " " + std::to_string(progress_.ended()) + " of " +
                       std::to_string(items_.size()) + " done";
    // While progress_ has no estimate, the time left is simply not mentioned.
    if (const auto left = progress_.seconds_left()) text += ", about " + human_duration(*left) + " left";
    if (examining) text += "; examining " + examined;
    return text;
}

void BatchLines::redraw(bool force) {
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && live_shown_ && now - last_draw_ < REDRAW_PERIOD) return;
    // When the last item has ended the live line is wiped and not drawn again, so the closing line
    // does not follow a stale one.
    if (progress_.ended() == items_.size()) {
        if (live_shown_) write_all(fd_, "\r\033[K");
        live_shown_ = false;
        return;
    }
    last_draw_ = now;
    // Only the visible text is fitted. The control sequence in front takes up no columns, and
    // counting it would cut the line too early.
    write_all(fd_, "\r\033[K" + fit_to_terminal(live_text(), fd_));
    live_shown_ = true;
}

}  // namespace cli_output
