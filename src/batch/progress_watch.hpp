#pragma once
// A batch's progress watch: one thread reads every running item's ffmpeg progress file a few
// times a second and reports the fraction of the item done, never after the item stopped being
// watched.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace progress_watch {

class ProgressWatch {
public:
    // Called with an item and its fraction done (rising), from the watch's thread, while the
    // watch's lock is held: it must not call back into the watch.
    using Report = std::function<void(size_t index, double fraction)>;

    // `durations`: each item's length in seconds when known (an item's fraction needs it).
    ProgressWatch(std::vector<std::optional<double>> durations, Report report);
    ~ProgressWatch();  // stops the thread
    ProgressWatch(const ProgressWatch&) = delete;
    ProgressWatch& operator=(const ProgressWatch&) = delete;

    // Starts and stops (and joins) the watch's thread.
    void start();
    void stop();

    // Item `index` writes its progress to `path` from now on / has stopped: no report follows.
    void watch(size_t index, const std::string& path);
    void unwatch(size_t index);
    // Item `index`'s length, once known (an address's after its download).
    void set_duration(size_t index, std::optional<double> seconds);
    // Item `index`'s length as last set; empty when unknown.
    std::optional<double> duration(size_t index);
    // The fraction of item `index` done as last read, 0..1. Lock-free.
    double fraction(size_t index) const;

private:
    void monitor(std::stop_token end);

    const Report report_;
    std::unique_ptr<std::atomic<double>[]> fractions_;
    std::mutex mutex_;
    std::vector<std::optional<double>> durations_;
    std::map<size_t, std::string> paths_;
    std::jthread thread_;
};

}  // namespace progress_watch
