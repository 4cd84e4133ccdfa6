#pragma once
// What the batch suites share: every update of a run recorded, a whole batch (collect, plan,
// run), an ffmpeg held at its start, the command-line program as a process of its own, and the
// made-from record an output carries.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "batch.hpp"
#include "test_support.hpp"

namespace testing_support {

// Every update of a run, and each item's last one.
struct Recorder {
    std::mutex mutex;
    std::vector<batch::ItemUpdate> updates;
    std::map<size_t, batch::ItemUpdate> last;
    std::function<void(const batch::ItemUpdate&)> callback() {
        return [this](const batch::ItemUpdate& update) {
            std::lock_guard lock(mutex);
            updates.push_back(update);
            last[update.index] = update;
        };
    }
    std::vector<batch::State> final_states(size_t count) {
        std::vector<batch::State> states;
        for (size_t i = 0; i < count; ++i) states.push_back(last.at(i).state);
        return states;
    }
    // The order in which items ended.
    std::vector<size_t> end_order() {
        std::vector<size_t> order;
        for (const auto& update : updates) {
            if (update.state >= batch::State::done) order.push_back(update.index);
        }
        return order;
    }
};

struct BatchRun {
    batch::Collected collected;
    batch::Plan plan;
    batch::Summary summary;
};

// `inputs` collected, planned and run as one batch, every update told to `recorder`.
BatchRun run_batch(const std::vector<std::string>& inputs, batch::Options options,
                   Recorder& recorder, std::stop_token stop = {});

// The names the batch shows for its items, in their order.
std::vector<std::string> display_names(const batch::Collected& collected);

// The made-from record an output carries ("" without one).
std::string made_from_of(const std::string& output);

// Puts an ffmpeg first on PATH that runs `before` (shell code, with the arguments in "$@"), marks
// its start in the folder `started`, then waits for the file `gate` before it runs the real
// ffmpeg: an item's tool held while the test looks at the batch. The gate opens when the object
// goes, so a failed assertion never leaves a tool waiting (the tool gives up after a minute too).
class GatedFfmpeg {
public:
    GatedFfmpeg(const std::string& dir, const std::string& before = "");
    ~GatedFfmpeg() { open(); }
    GatedFfmpeg(const GatedFfmpeg&) = delete;
    GatedFfmpeg& operator=(const GatedFfmpeg&) = delete;
    void open();
    // How many of these ffmpeg runs have started.
    size_t started() const;

private:
    std::string gate_;
    std::string started_;
    std::string real_;
    std::optional<PathPrepend> path_;
};

// The command-line program `program` started with `args`, its standard streams sent to the files
// cli.out and cli.err in the working directory; killed (and reaped) when the object goes if still
// running.
class CliProcess {
public:
    CliProcess(const std::string& program, const std::vector<std::string>& args);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;
    pid_t pid() const { return pid_; }
    // Its wait status (as waitpid gives it) once it has ended within `limit`; empty otherwise.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace testing_support
