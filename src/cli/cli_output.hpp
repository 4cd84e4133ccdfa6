#pragma once
// What video-converter-cli writes while a batch runs: one line per item when it ends and, on a
// terminal, a line redrawn in place with the whole batch's progress. Elsewhere (a pipe, a file)
// only plain lines, without control characters.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "batch.hpp"
#include "batch_progress.hpp"
#include "text.hpp"

namespace cli_output {

using text::human_size;
// Left-out files named one by one before the rest are only counted.
constexpr size_t LEFT_OUT_NAMED = 10;

// "45 s", "3 min 5 s", "1 h 2 min".
std::string human_duration(double seconds);

// `text` cut to fit one line of the terminal at `fd` (its width less one column), so that a line
// redrawn in place with "\r" never wraps.
std::string fit_to_terminal(std::string text, int fd);

// The lines --dry-run prints: each item's fate and the estimate against the free space.
std::vector<std::string> plan_lines(const std::vector<batch::Item>& items, const batch::Plan& plan,
                                    const batch::Options& options);

// The files a folder scan left out for `reason` (batch::Collected::left_out, own_outputs), named
// one a line up to `limit` ("Left out, not video: in/notes.txt", "Left out, made by this
// program: in/a_upload.mp4"), then "…and 12 more left out"; none for none.
std::vector<std::string> left_out_lines(const std::vector<std::string>& paths,
                                        const char* reason = batch::NOT_VIDEO,
                                        size_t limit = LEFT_OUT_NAMED);
// The sound files a folder scan left as they are (the editor reads them), named as above.
std::vector<std::string> left_as_is_lines(const std::vector<std::string>& paths,
                                           size_t limit = LEFT_OUT_NAMED);
// What a folder scan left alone, told after a run or a dry run: the files left out as not video,
// then those left out as this program's own outputs, then those the editor reads as they are,
// each named (up to LEFT_OUT_NAMED) and then counted.
std::vector<std::string> left_alone_lines(const batch::Collected& collected);

// How many items the dry run says would fail: local files the plan could not read.
size_t would_fail(const std::vector<batch::Item>& items, const batch::Plan& plan,
                  const batch::Options& options);

// On a terminal, "Examining 120 of 2000…" redrawn in place while the plan examines the items
// (batch::Options::on_plan_progress), cleared when it goes. Elsewhere nothing.
class PlanProgress {
public:
    PlanProgress(int fd, bool terminal);
    ~PlanProgress();
    PlanProgress(const PlanProgress&) = delete;
    PlanProgress& operator=(const PlanProgress&) = delete;
    void operator()(size_t done, size_t total);

private:
    int fd_;
    bool terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
};

// A batch's lines: one for each item as it starts (not on a terminal) and ends, the live line
// on a terminal, the closing line.
class BatchLines {
public:
    // `fd` is where the lines go; `terminal` chooses the live line.
    BatchLines(const std::vector<batch::Item>& items, const batch::Plan& plan, bool again, int fd,
               bool terminal);
    // For a batch planned while it runs (batch::plan_and_run): the plan comes through planned().
    // Until the first item starts, the live line is the plan's "Examining 120 of 2000…", and
    // while the plan goes on beside the run it says how far it is.
    BatchLines(const std::vector<batch::Item>& items, bool again, int fd, bool terminal);
    // batch::Live::on_planned (called one at a time together with update()).
    void planned(size_t index, const batch::ItemPlan& planned);
    // The runner's callback (it never calls two at once).
    void update(const batch::ItemUpdate& update);
    // The closing line.
    void finish(const batch::Summary& summary);
    // Clears the live line, without a closing line (a watch's batch).
    void clear();

private:
    void line(const std::string& text);
    void redraw(bool force);
    std::string live_text() const;

    const std::vector<batch::Item>& items_;
    int fd_;
    bool terminal_;
    batch::Progress progress_;
    bool live_plan_ = false;
    bool live_shown_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace cli_output
