#pragma once
// What a watch does next with a file whose batch item ended neither converted nor skipped for
// good. A file another run is converting (skipped as "taken by another run") is looked at again
// once that run lets go of it — its claim gone — and converted here unless that run's output is
// there; a retryable failure (a full disk, a tool killed) is tried again after a pause that grows
// (30 s, doubling up to 10 minutes), and at once when there is room again for one that failed for
// want of room. A failure that is not retryable waits for the file to change, which the watcher
// tells by itself. Plain C++, no Qt: the fronts hand the looks to their watch_folder::Watcher.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch.hpp"

namespace watch_retry {

using Clock = std::chrono::steady_clock;

struct Pauses {
    std::chrono::milliseconds first{30'000};     // before the first try again
    std::chrono::milliseconds longest{600'000};  // the pause doubles up to this
};

// 30 s to 10 minutes, or as VIDEO_CONVERTER_RETRY_PAUSES gives them ("FIRST,LONGEST" in
// milliseconds; for tests, which cannot wait half a minute).
Pauses pauses_from_environment();

// When to look at a file again: at `at`, or as soon as `when_gone` (if given) is gone.
struct Again {
    Clock::time_point at;
    std::string when_gone;
};

class Retries {
public:
    // The free bytes of the file system holding a folder, empty when they cannot be told.
    using FreeSpace = std::function<std::optional<std::uintmax_t>(const std::string& dir)>;

    explicit Retries(Pauses pauses, FreeSpace free_space = {});

    // `item` (its source a watched file) ended as `update` tells, `need`: the bytes its output
    // was estimated at. When to look at the file again, or nothing (converted, skipped for good,
    // or failed in a way only a change of the file cures; an update of an item under way, or
    // of one cancelled).
    std::optional<Again> ended(const batch::Item& item, const batch::ItemUpdate& update,
                               std::uintmax_t need);

    // Of the files the watcher hands over, those to convert: a file another run was converting
    // is let be, and forgotten, once that run's output is there.
    std::vector<std::string> to_convert(const std::vector<std::string>& files);

    // The files that failed for want of room and whose output folder has the room now (but
    // those of `handed`, which are being looked at already), no longer waiting for room: to be
    // looked at at once.
    std::vector<std::string> room_found(const std::vector<std::string>& handed);

private:
    struct Waiting {
        unsigned tries = 0;          // looks so far that ended the same way
        bool taken = false;          // another run was converting it
        std::string output;          // taken: the output that run writes
        bool no_room = false;        // failed for want of room
        std::string output_dir;      // no_room: where its output goes
        std::uintmax_t need = 0;     // no_room: the bytes it needs there
    };
    std::chrono::milliseconds pause_after(unsigned tries) const;

    Pauses pauses_;
    FreeSpace free_space_;
    std::map<std::string, Waiting> waiting_;
};

}  // namespace watch_retry
