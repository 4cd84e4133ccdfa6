#pragma once
// A batch's plan: each local item looked at before it runs (what it is, how big its output
// will be, whether an earlier run already converted it), either all at once (batch::plan) or
// beside the running items (LivePlan, for batch::plan_and_run). The run (batch.cpp) uses the same
// look for a downloaded file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "batch_report.hpp"
#include "sound.hpp"

namespace batch_plan {

// What the estimate and the "already converted" check need from a media file.
struct MediaFacts {
    // The container's, in seconds; for a cut file whose index tells how far it can be read (the
    // header reader's "readable_duration"), that part's: what a conversion will really make.
    std::optional<double> duration;
    std::string video_codec;
    long long width = 0, height = 0;
    double frame_rate = 0;
    int bit_depth = 8;           // of the video's samples
    bool hdr = false;            // PQ or HLG
    double video_seconds = 0;
    std::vector<std::pair<long long, long long>> audio;  // sample rate, channels per track
    std::optional<sound::Source> sound;  // a sound file (no picture) whose output is a WAV file
};

// Probes a source with the conversion's own probe, whose answer `kept` receives for the
// conversion to use; empty with `problem` filled (one plain line) when the file cannot be
// converted or the look was stopped.
std::optional<MediaFacts> probe(const std::string& path, converter::Target target,
                                std::stop_token stop, std::string* problem = nullptr,
                                std::shared_ptr<const source_look::Look>* kept = nullptr);

// The output's size in bytes for these facts and settings (an upload's: its upper bound).
std::uintmax_t estimate(const MediaFacts& facts, const converter::Settings& settings);

// A proxy's size in bytes for these facts (proxy::size_for's frame, DNxHR LB), part of an edit
// estimate with proxies.
std::uintmax_t proxy_estimate(const MediaFacts& facts);

// Items side by side: the options' count, or default_jobs().
unsigned jobs_of(const batch::Options& options);

// The free space of the file system holding `dir`: the options' own figure when they give one.
std::optional<std::uintmax_t> free_space(const batch::Options& options, const std::string& dir);

// The items a plan worker looks at next: runs of growing length (1, 2, 4, … up to LONGEST)
// while there is a header reader (prober::helper), so that the first item is planned at once and
// later ones share one start of the reader; one item at a time without it, each with an ffprobe
// of its own.
class LookRuns {
public:
    explicit LookRuns(size_t count);
    // The next run [first, last); empty once every item has been handed out.
    std::pair<size_t, size_t> next();

private:
    static constexpr size_t LONGEST = 32;
    std::mutex mutex_;
    const size_t count_;
    const bool grow_;
    size_t next_ = 0;
    size_t length_ = 1;
};

// The plan of a batch that runs while it is planned: plan workers examine the items in order
// beside the running ones, tell the front each item's plan in order (through the runner's
// reporter, so together with the updates), and hold every item back until it is planned, the head
// start is over, and the space is answered for.
class LivePlan {
public:
    enum class Turn { go, stopped, refused };

    LivePlan(const std::vector<batch::Item>& items, const batch::Options& options,
             const batch::Live& live, batch_report::Reporter& reporter, std::stop_token stop);
    ~LivePlan() { finish(); }
    LivePlan(const LivePlan&) = delete;
    LivePlan& operator=(const LivePlan&) = delete;

    void start();

    // Stops the plan workers (when they have not ended) and waits for them.
    void finish();

    // Waits until item `index` may start: it has been planned and told, the head start is over
    // (or the whole batch planned), and the planned total fits or the front said to go on.
    Turn wait_turn(size_t index);

    // Item `index`'s plan, once wait_turn() has said go.
    const batch::ItemPlan& item(size_t index) const { return plan_.items[index]; }

    // The plan as far as it went.
    batch::Plan so_far();

private:
    enum class Room { open, asking, agreed, refused };
    using Item = batch::Item;
    using ItemPlan = batch::ItemPlan;
    using Options = batch::Options;
    using Live = batch::Live;
    using Plan = batch::Plan;

    void work();

    // Tells the front the items planned so far, in order, each once.
    void tell();

    const std::vector<Item>& items_;
    const Options& options_;
    const Live& live_;
    batch_report::Reporter& reporter_;
    std::stop_token stop_;
    std::stop_source planning_;
    std::stop_callback<std::function<void()>> stop_planning_;
    LookRuns runs_;
    std::mutex tell_mutex_;                 // one teller at a time, so the front hears in order
    std::mutex mutex_;                      // the rest below
    std::condition_variable_any changed_;
    Plan plan_;                             // an entry is written once, before it is ready
    std::vector<char> ready_;
    size_t planned_ = 0;
    size_t told_ = 0;                       // items 0 to told_ - 1 have been told
    size_t started_ = 0;
    std::uint64_t version_ = 0;             // rises with every change the waiters look at
    std::uintmax_t total_ = 0;
    std::uintmax_t free_ = 0;
    Room room_ = Room::open;
    std::chrono::steady_clock::time_point head_start_end_{};
    std::vector<std::jthread> workers_;
};

}  // namespace batch_plan
