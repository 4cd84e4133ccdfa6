// The threads each ffmpeg of a batch gets, chosen as its item starts: the cores shared by the
// items that run side by side, ffmpeg's own choice for one that runs alone, under the cap.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch_threads.hpp"

namespace {

struct Step {
    enum Kind { start, end, settle } kind;
    size_t item = 0;
    int threads = 0;  // start: the threads the item is expected to get (0: ffmpeg's own choice)
};

Step start(size_t item, int threads) { return {Step::start, item, threads}; }
// The item's ffmpeg ended and the item is over.
std::vector<Step> finish(size_t item) { return {{Step::end, item}, {Step::settle}}; }

struct Case {
    std::string name;
    unsigned cores, jobs;
    size_t to_convert;
    int cap;
    std::vector<std::vector<Step>> steps;
};

TEST(BatchThreads, EachItemGetsTheCoresLeftForItWhenItStarts) {
    const std::vector<Case> cases = {
        {"a lone item", 2, 2, 1, 0, {{start(0, 0)}}},
        {"a lone item under the cap", 2, 2, 1, 3, {{start(0, 3)}}},
        {"two side by side", 2, 2, 2, 0, {{start(0, 1), start(1, 1)}}},
        {"the third of three beside one still running", 2, 2, 3, 0,
         {{start(0, 1), start(1, 1)}, finish(0), {start(2, 1)}}},
        {"the third of three once the others ended", 2, 2, 3, 0,
         {{start(0, 1), start(1, 1)}, finish(0), finish(1), {start(2, 0)}}},
        {"one job: every item alone", 2, 1, 3, 0,
         {{start(0, 0)}, finish(0), {start(1, 0)}, finish(1), {start(2, 0)}}},
        {"three on four cores: the last takes the core left over", 4, 4, 3, 0,
         {{start(0, 1), start(1, 1), start(2, 2)}}},
        {"four jobs on eight cores", 8, 4, 6, 0,
         {{start(0, 2), start(1, 2), start(2, 2), start(3, 2)}}},
        {"the share under the cap", 8, 2, 2, 3, {{start(0, 3), start(1, 3)}}},
        {"more jobs than items", 4, 4, 2, 0, {{start(0, 2), start(1, 2)}}},
        {"an item beside one that took every core", 2, 2, 1, 0, {{start(0, 0), start(1, 1)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        batch_threads::Shares shares(c.cores, c.jobs, c.to_convert, c.cap);
        for (const auto& group : c.steps) {
            for (const auto& step : group) {
                switch (step.kind) {
                    case Step::start:
                        EXPECT_EQ(shares.started(step.item), step.threads) << "item " << step.item;
                        break;
                    case Step::end:
                        shares.ended(step.item);
                        break;
                    case Step::settle:
                        shares.settled();
                        break;
                }
            }
        }
    }
}

}  // namespace
