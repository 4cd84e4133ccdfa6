#pragma once
// Many items in one go: files, scanned folders and web addresses, each converted through the same
// engine as a single job (download_video, then convert_video). The runner scans the inputs, sizes
// the outputs against the free disk space before anything starts, skips what an earlier run
// already converted, runs several items side by side and reports each item's state through a
// callback. Plain C++ without Qt: the window and the command-line program both drive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "output_claims.hpp"
#include "config.hpp"
#include "converter.hpp"

namespace batch {

enum class State { waiting, downloading, converting, done, failed, skipped, cancelled };

// The state's name for lists and lines: "waiting", "downloading" and so on.
const char* state_name(State state);

struct Item {
    std::string source;        // a file path (as given or as found in a scanned folder) or an address
    bool is_address = false;
    std::string output_dir;    // where its output goes: the batch's output directory, or the matching
                               // subfolder of it for a file found inside a scanned folder
    std::string display_name;  // for lists: path relative to the scanned folder, the file name, or
                               // the address
};

// Why a file a folder scan saw was left out, as the lines tell it.
inline constexpr const char* NOT_VIDEO = "not video";
inline constexpr const char* MADE_HERE = "made by this program";

struct Collected {
    std::vector<Item> items;             // in the order given, folders expanded in natural order
    std::vector<std::string> problems;   // one line per input that could not be used, e.g. a missing
                                         // path ("Not found: …") or a file that is not a video
    std::vector<std::string> left_out;   // files a folder scan saw and left out as not video (by
                                         // their name), to be told: "2 files left out: not video"
    std::vector<std::string> left_as_is; // sound files a folder scan saw whose format the editor
                                         // reads (PCM WAV/AIFF, FLAC, MP3), by their name, told:
                                         // "2 files left as they are: the editor reads them"
    std::vector<std::string> own_outputs; // files a folder scan saw and left out as this
                                          // program's own outputs (by their name, see
                                          // collect()), told: "1 file left out: made by this
                                          // program"; never converted again

    // The files left out with their reason, in the order they are told: not video, then this
    // program's own outputs.
    struct LeftOut {
        const std::vector<std::string>& paths;
        const char* reason;
    };
    std::vector<LeftOut> left_out_by_reason() const {
        return {{left_out, NOT_VIDEO}, {own_outputs, MADE_HERE}};
    }
};

// Expands inputs (files, folders, http(s) addresses) against `output_dir`. No tool runs here.
// A folder is scanned recursively for files with a video extension or the extension of a sound
// format the editor cannot read (case-insensitive; see sound::has_sound_extension); hidden
// files and folders are left out and links to folders are not followed. This program's own
// outputs ("<stem>_DR_compatible.mov", "…_DR_compatible.wav", "<stem>_upload.mp4", each also
// with "_<n>" before the extension) are left out of a scan whatever the target, so a folder that
// also receives the outputs never converts them again. A file reached twice (by the same or
// another path) is kept once, at its first place.
Collected collect(const std::vector<std::string>& inputs, const std::string& output_dir);

// Files found inside `folder` (a watched folder's new arrivals) taken as collect() would take
// them in a scan of that folder: the same rules (hidden, own outputs, sound files, left out), the
// same output subfolders and names relative to it. Files outside it are ignored.
Collected collect_found(const std::string& folder, const std::vector<std::string>& files,
                        const std::string& output_dir);

// The outputs to check (see batch_verify): each file as given, and in each folder, scanned as
// collect() scans, every file of a video or sound format, this program's outputs included (which
// a batch's scan leaves out) and sound files the editor reads alike. Addresses are problems.
Collected collect_outputs(const std::vector<std::string>& inputs);

// Whether `name` ends in one of the video extensions a folder scan picks up.
bool has_video_extension(const std::string& name);

// Whether `text` is an http or https address.
bool is_address(const std::string& text);

// "clip2" before "clip10": runs of digits compare by their value, the rest byte by byte.
bool natural_less(const std::string& a, const std::string& b);
// Paths in a folder scan's order: folder by folder, each name in natural order ("b/x" before
// "b10", "day2/a" before "day10/a").
bool natural_path_less(const std::string& a, const std::string& b);

struct Options {
    converter::Settings settings;      // what to make: one batch makes every item alike
    std::string output_dir;
    std::string cookies_from_browser;  // "" or "none": no cookies
    unsigned jobs = 0;                 // items side by side; 0 means default_jobs()
    bool again = false;                // convert even what is already converted
    // An output another live run is making for the same work: the item is skipped with the
    // reason TAKEN_BY_ANOTHER_RUN (a watch beside other watchers, which looks at it again once
    // that run lets go) instead of failed as "claimed by another run" (a batch, which a retry
    // cures).
    bool skip_taken = false;
    int threads = 0;                   // > 0: cap on the threads of each tool
    // A long item's edit output is made in pieces of this many seconds (0: whole).
    double piece_seconds = pieces::DEFAULT_SECONDS;
    // Called while plan() examines the items (done of total), from the planning thread; in
    // plan_and_run() one call at a time together with the items' updates.
    std::function<void(size_t done, size_t total)> on_plan_progress;
    // plan_and_run(): how long the plan may go on alone before the first item starts, so that a
    // batch planned within it is answered on space before anything starts. 0: at once.
    std::chrono::milliseconds head_start{500};
    // ffmpeg's thread counts for each item (0: ffmpeg's own choice), under the cap.
    int decoder_threads = -1;          // -1: the item's share of the cores (batch_threads)
    int encoder_threads = -1;
    // The free space of the file system holding `dir`, or empty when it cannot be told. Empty
    // function: the system's own figure (statvfs). Tests put a smaller disk here.
    std::function<std::optional<std::uintmax_t>(const std::string& dir)> free_space;
};
unsigned default_jobs();               // processor cores, at most 4

struct ItemPlan {
    bool already_converted = false;    // will be skipped (unless Options::again)
    std::string existing_output;       // the complete earlier conversion, when already_converted
    std::optional<double> duration;    // seconds, when known (addresses: unknown before download)
    std::uintmax_t estimated_bytes = 0;
    std::string problem;               // why the probe could not size it ("" when it could), one
                                       // plain line: "not a media file", "audio only — no
                                       // picture to convert", "damaged or incomplete file (…)"
    bool will_fail = false;            // the file cannot be converted (`problem` says why): the
                                       // run fails it at once; a plan counts it apart
    bool sound = false;                // a sound file (no picture): its output is a PCM WAV file
    bool left_as_is = false;           // a sound file the editor reads as it is: the run skips it
                                       // with the reason LEFT_AS_IS
    // The probe's answer, handed to the item's conversion so that the file is not probed again
    // (which it still is when the file has changed since); null when there is none.
    std::shared_ptr<const source_look::Look> probed;
};
struct Plan {
    std::vector<ItemPlan> items;       // one per Item, same order
    std::uintmax_t estimated_bytes = 0;   // sum for the items that will be converted
    std::uintmax_t free_bytes = 0;        // free space of the output directory's file system
    bool fits() const { return estimated_bytes <= free_bytes; }
    size_t will_fail() const {
        size_t count = 0;
        for (const auto& item : items) count += item.will_fail;
        return count;
    }
    // Sound files to convert (not those left as they are), for "12 videos, 3 sound files".
    size_t sound_files() const {
        size_t count = 0;
        for (const auto& item : items) count += item.sound && !item.left_as_is && !item.will_fail;
        return count;
    }
};
// Probes every local item (stoppable). Addresses get no estimate before their download.
Plan plan(const std::vector<Item>& items, const Options& options, std::stop_token stop = {});

// The reason an item the editor reads as it is (a sound file) is skipped with.
inline constexpr const char* LEFT_AS_IS = "left as it is: the editor reads it";
// The reason an item another run is converting is skipped with (Options::skip_taken).
inline constexpr const char* TAKEN_BY_ANOTHER_RUN = "taken by another run";

struct ItemUpdate {
    size_t index = 0;                  // the item's position in `items`
    State state = State::waiting;
    double fraction = 0;               // converting: 0..1 of this item
    std::optional<double> resumes_at;  // converting: a long item resumed from the finished
                                       // pieces of an earlier run, at this second of its source
    std::string output_path;           // done (the new file), skipped (the existing conversion)
    std::uintmax_t output_size = 0;    // done
    std::string reason;                // failed: why; skipped: why
    std::string log_tail;              // failed: last lines of its conversion log
    std::string log_path;              // failed: its log with the tools' own words, kept after
                                       // the batch (see batch_log); "" when no tool ran for it
    std::vector<std::string> notes;    // done: what the output keeps or changes, one plain line each
    std::string warning;               // done: succeeded with a warning (a damaged source)
    double made = 1;                   // done: the part of the planned length the output holds
                                       // (below 1: the source could not be read to its end)
    bool retryable = false;            // failed: of a kind a later retry can cure (disk full, a
                                       // tool killed by a signal, a network error, a claim held)
    bool no_room = false;              // failed: for want of room on the output's disk (retryable:
                                       // worth trying again as soon as there is room)
    std::string claim;                 // skipped as TAKEN_BY_ANOTHER_RUN: the other run's claim
                                       // file (`output_path`: the name it writes), which goes
                                       // when that run lets go of the output
};
struct Summary {
    size_t converted = 0, skipped = 0, failed = 0, cancelled = 0;
    size_t warnings = 0;               // of `converted`, those that ended with a warning
    size_t retryable = 0;              // of `failed`, those of a kind a later try may cure
};
// Runs the batch and returns when every item has ended. `on_update` is called from worker threads,
// never two calls at once (the runner serialises them), and must not block for long. Items run up to
// Options::jobs at a time; each keeps its own conversion log and progress file in a folder of the
// batch's own (not the working directory). A stop request ends every running tool, removes their
// partial outputs and reports the items that never started as cancelled.
Summary run(const std::vector<Item>& items, const Plan& plan, const Options& options,
            const std::function<void(const ItemUpdate&)>& on_update, std::stop_token stop = {});

// What the items a plan_and_run() has planned so far need against the free space.
struct Shortfall {
    std::uintmax_t estimated_bytes = 0;  // of the items planned so far that will be converted
    std::uintmax_t free_bytes = 0;       // the output folder's free space before the batch began
    size_t planned = 0;                  // items planned so far
    size_t total = 0;                    // items in the batch
    size_t started = 0;                  // items that have started (none: nothing was converted)
};

// What a batch that runs while it is planned tells its front.
struct Live {
    // As run()'s: one call at a time, from worker threads.
    std::function<void(const ItemUpdate&)> on_update;
    // Item `index` has been planned: each item once, in rising order, before its first update;
    // called one at a time together with on_update.
    std::function<void(size_t index, const ItemPlan& planned)> on_planned;
    // The items planned so far need more than the free space: true starts further items, false
    // starts none (the items not started then get no update at all). Called at most once, from a
    // worker thread, while no further item starts; may block (a question to the user). Empty:
    // none starts.
    std::function<bool(const Shortfall&)> on_no_room;
};

// The plan and the run at once: an item starts as soon as it is planned (after the head start),
// while the plan goes on beside the running items, so a batch of thousands of files starts at
// once. The items' updates are run()'s; the plan's answers come through Live::on_planned. When
// the planned total passes the free space, no further item starts until Live::on_no_room says.
// `planned`, when given, receives the plan as far as it went.
Summary plan_and_run(const std::vector<Item>& items, const Options& options, const Live& live,
                     std::stop_token stop = {}, Plan* planned = nullptr);

}  // namespace batch
