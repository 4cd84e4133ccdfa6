#pragma once
// How many threads each ffmpeg of a batch gets. An ffmpeg keeps the threads it was started with,
// so the count is chosen as its item starts, from what runs beside it then and what is yet to
// come: an item that will run alone gets ffmpeg's own choice (every core), items side by side
// share the cores, and the last ones of a batch take what the others leave.

#include <cstddef>
#include <map>
#include <mutex>

namespace batch_threads {

class Shares {
public:
    // `cores`: the processor cores to share; `jobs`: the most items side by side; `to_convert`:
    // the items of the batch expected to run ffmpeg (not those the plan skips or fails); `cap`:
    // > 0, the most threads any one tool may use (0: none).
    Shares(unsigned cores, unsigned jobs, size_t to_convert, int cap);

    // The threads for the ffmpeg of item `index`, which starts now (0: ffmpeg's own choice, which
    // uses every core); the item counts as running until ended().
    int started(size_t index);
    // The item's ffmpeg has ended: its threads are free again.
    void ended(size_t index);
    // An item counted in `to_convert` is over, converted or not: it no longer waits for cores.
    void settled();

private:
    std::mutex mutex_;
    unsigned cores_;
    unsigned jobs_;
    size_t unsettled_;
    int cap_;
    std::map<size_t, int> running_;  // item → its threads (0: ffmpeg's own choice)
};

}  // namespace batch_threads
