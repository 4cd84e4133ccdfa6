#pragma once
// What video-converter-cli writes with --json: JSON Lines on standard output, one object per
// event, for schedulers and scripts. Every object has "event"; the item events also have "index"
// (the item's place in the batch), "input", "name", "output", "state", "reason", "bytes" and
// "seconds".
//
// Names are bytes on Linux and need not be UTF-8. Every line is valid JSON all the same: bytes
// that are not UTF-8 become U+FFFD, and everything beyond ASCII is written as \u escapes, so no
// name can put a control character on a terminal. A script that needs the exact bytes of a name
// finds the item by its "index" in the order of the plan's "items".

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch.hpp"
#include "batch_progress.hpp"
#include "batch_verify.hpp"

namespace cli_json {

// One JSON Lines line: the object without line breaks, ASCII only, then "\n".
std::string line(const nlohmann::json& event);

// --verify's events. "verified", one per file checked, in the order of the scan: "index", "input"
// (the path), "name" (as listed), "finding" (batch_verify::finding_name: "ok",
// "ok_without_digest", "not_made_here", "cut_short", "not_whole", "changed", "does_not_decode",
// "unreadable"), "good", "line" (the words the human line shows), "held_seconds" and
// "made_seconds" (a short output's length and the length it was made with, else null),
// "decode_error_at" (seconds, else null) and "seconds" (the check's own time).
nlohmann::json verified_event(size_t index, const batch::Item& item,
                              const batch_verify::Result& result, double seconds);
// --verify's closing "summary": "files", "good", "bad", "problems" (inputs that could not be
// used), "seconds" and "exit_status".
nlohmann::json verify_summary(size_t files, size_t good, size_t problems, double seconds,
                              int exit_status);

class Writer {
public:
    // `items` must outlive the writer; the lines go to `fd`.
    Writer(const std::vector<batch::Item>& items, int fd);

    // "plan": the items with their planned fate, the estimate, the free space, the inputs that
    // could not be used (`collected`'s problems) and how many files folder scans left out as not
    // video ("left_out"), as this program's own outputs ("own_outputs") and as the editor reads
    // them ("left_as_is").
    void plan(const batch::Plan& plan, const batch::Options& options,
              const batch::Collected& collected);
    // The runner's callback (it never calls two at once): start (an address's names the yt-dlp
    // that fetches it, "yt_dlp": {"path", "version"}), progress (at most one a second
    // per item), done, skipped, failed, cancelled.
    void update(const batch::ItemUpdate& update);
    // "summary": the counts (items = converted + skipped + failed + cancelled + not_started; a
    // dry run or a refused one starts none), the bytes written,
    // the seconds of the whole run and the exit status the program returns.
    void summary(const batch::Summary& summary, size_t problems, int exit_status);

    // A batch's items and the bytes its outputs hold: a watch adds its batches' up for its
    // closing summary, whose seconds count from the watch's own start.
    struct Extent {
        size_t items = 0;
        std::uintmax_t bytes = 0;
        Extent& operator+=(const Extent& other) {
            items += other.items;
            bytes += other.bytes;
            return *this;
        }
    };
    Extent extent() const { return {items_.size(), bytes_written_}; }
    void summary(const batch::Summary& summary, size_t problems, int exit_status,
                 const Extent& whole, std::chrono::steady_clock::time_point since);

private:
    struct Times {
        std::chrono::steady_clock::time_point start{};
        std::chrono::steady_clock::time_point last_progress{};
    };
    nlohmann::json item_event(const char* event, size_t index, batch::State state) const;
    nlohmann::json started_event(size_t index, batch::State state) const;
    void write(const nlohmann::json& event);

    const std::vector<batch::Item>& items_;
    int fd_;
    batch::Progress progress_;  // which items have started and ended
    std::vector<Times> times_;
    std::uintmax_t bytes_written_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace cli_json
