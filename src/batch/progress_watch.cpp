/*
 * One thread, pausing 200 ms between passes, turns the progress files of the watched items into
 * fractions of their lengths and passes on increases. The mutex guards the paths and lengths that
 * callers change meanwhile; fractions are atomics, read without it. Both arrays are sized at
 * construction, so an index must be below the count given there.
 */
#include "progress_watch.hpp"

#include <algorithm>

#include "progress_file.hpp"
#include "process.hpp"

namespace progress_watch {

namespace {

constexpr auto MONITOR_PERIOD = std::chrono::milliseconds(200);

// Seconds of output ffmpeg reported in its progress file so far; empty when it cannot be read.
std::optional<double> progress_seconds(const std::string& path) {
    try {
        return progress_file::read_progress_seconds(path);
    } catch (const std::exception&) {
        // An unreadable file only skips the item for this pass; the next one tries again.
        return std::nullopt;
    }
}

}  // namespace

ProgressWatch::ProgressWatch(std::vector<std::optional<double>> durations, Report report)
    : report_(std::move(report)),
      fractions_(std::make_unique<std::atomic<double>[]>(durations.size())),
      durations_(std::move(durations)) {}

ProgressWatch::~ProgressWatch() { stop(); }

void ProgressWatch::start() {
    thread_ = std::jthread([this](std::stop_token end) { monitor(end); });
}

void ProgressWatch::stop() {
    // The destructor calls this too, so a second call, or one without a start, does nothing.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void ProgressWatch::watch(size_t index, const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_[index] = path;
}

void ProgressWatch::unwatch(size_t index) {
    // Waits out a report in progress, so none for this item follows the return.
    std::lock_guard lock(mutex_);
    paths_.erase(index);
}

void ProgressWatch::set_duration(size_t index, std::optional<double> seconds) {
    std::lock_guard lock(mutex_);
    durations_[index] = seconds;
}

std::optional<double> ProgressWatch::duration(size_t index) {
    std::lock_guard lock(mutex_);
    return durations_[index];
}

double ProgressWatch::fraction(size_t index) const { return fractions_[index].load(); }

void ProgressWatch::monitor(std::stop_token end) {
    for (; !end.stop_requested(); process::sleep_unless_stopped(MONITOR_PERIOD, end)) {
        // Copied under the lock so that the slow file reads below don't hold up callers.
        std::map<size_t, std::pair<std::string, std::optional<double>>> running;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [index, path] : paths_) running[index] = {path, durations_[index]};
        }
        for (const auto& [index, entry] : running) {
            const auto& [path, duration] = entry;
            const auto seconds = progress_seconds(path);
            if (!seconds || !duration || *duration <= 0) continue;
            // 90 s of 120 gives 0.75; 121 s of 120 is held at 1.
            const double fraction = std::clamp(*seconds / *duration, 0.0, 1.0);
            if (fraction <= fractions_[index].load()) continue;
            fractions_[index] = fraction;
            std::lock_guard lock(mutex_);
            // Reported only while the item still runs: a late value must not follow its end.
            if (!paths_.contains(index)) continue;
            report_(index, fraction);
        }
    }
}

}  // namespace progress_watch
