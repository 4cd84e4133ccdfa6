// Free space in a batch (batch_space): told by the plan before anything starts, and checked by each
// item as it starts against what the running items have yet to write.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "batch.hpp"
#include "batch_support.hpp"
#include "cli_runs.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Two like clips to convert into an empty output folder.
class BatchSpaceTest : public StateHomeTest {
protected:
    void SetUp() override {
        StateHomeTest::SetUp();
        fs::create_directories("in");
        fs::create_directories("out");
        make_clip("in/a.mp4");
        make_clip("in/b.mp4");
    }
};

}  // namespace

// Too little space: the plan says so before anything starts, and an item that would not fit
// when its turn comes fails with the reason instead of filling the disk.
TEST_F(BatchSpaceTest, TooLittleFreeSpaceIsToldBeforeAndRefusedAtTheStart) {
    batch::Options options;
    options.output_dir = "out";
    std::atomic<std::uintmax_t> free_bytes = 10'000'000;
    options.free_space = [&](const std::string&) { return std::optional(free_bytes.load()); };
    const auto collected = batch::collect({"in"}, "out");
    const auto plan = batch::plan(collected.items, options);
    EXPECT_TRUE(plan.fits());
    EXPECT_EQ(plan.free_bytes, 10'000'000u);
    EXPECT_EQ(plan.estimated_bytes,
              plan.items[0].estimated_bytes + plan.items[1].estimated_bytes);

    free_bytes = plan.items[0].estimated_bytes - 1;
    const auto tight = batch::plan(collected.items, options);
    EXPECT_FALSE(tight.fits());
    Recorder recorder;
    const auto summary = batch::run(collected.items, tight, options, recorder.callback());
    EXPECT_EQ(summary.failed, 2u);
    EXPECT_NE(recorder.last.at(0).reason.find("Not enough free space"), std::string::npos)
        << recorder.last.at(0).reason;
    // Space that may be freed later: a retry may cure it.
    EXPECT_TRUE(recorder.last.at(0).retryable);
    EXPECT_TRUE(recorder.last.at(1).retryable);
    EXPECT_TRUE(fs::is_empty("out"));
}

// Each item checks the free space beside what the running items have yet to write: with room
// for about one and a half outputs, of two items side by side one converts and one fails.
TEST_F(BatchSpaceTest, AnItemStartingBesideARunningOneCountsWhatThatOneHasYetToWrite) {
    batch::Options options;
    options.output_dir = "out";
    options.jobs = 2;
    const auto collected = batch::collect({"in"}, "out");
    const auto plan = batch::plan(collected.items, options);
    ASSERT_EQ(plan.items.size(), 2u);
    ASSERT_EQ(plan.items[0].estimated_bytes, plan.items[1].estimated_bytes);
    const std::uintmax_t free_bytes = plan.items[0].estimated_bytes * 3 / 2;
    options.free_space = [&](const std::string&) { return std::optional(free_bytes); };

    Recorder recorder;
    std::optional<batch::Summary> summary;
    std::jthread runner;
    GatedFfmpeg ffmpeg(dir());  // opened before the runner is joined, however the test ends
    runner = std::jthread([&] {
        summary = batch::run(collected.items, plan, options, recorder.callback());
    });
    // Both items have had their turn: a conversion is held at its start, the other failed (or,
    // were the running item's bytes forgotten, started as well).
    const bool both_decided = eventually(
        [&] {
            std::lock_guard lock(recorder.mutex);
            size_t failed = 0;
            for (const auto& [index, update] : recorder.last)
                failed += update.state == batch::State::failed;
            return ffmpeg.started() + failed >= 2;
        },
        std::chrono::seconds(60));
    ffmpeg.open();
    runner.join();
    ASSERT_TRUE(both_decided) << "the items never both reached their start";
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->converted, 1u);
    EXPECT_EQ(summary->failed, 1u);
    EXPECT_EQ(ffmpeg.started(), 1u);
    for (const auto& [index, update] : recorder.last) {
        if (update.state != batch::State::failed) continue;
        EXPECT_TRUE(update.reason.starts_with("Not enough free space")) << update.reason;
    }
    EXPECT_EQ(all_files("out").size(), 1u);
}
