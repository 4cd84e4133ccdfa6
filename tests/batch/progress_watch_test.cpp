// The run's progress watch (progress_watch): an item's progress read from the newest block ffmpeg
// wrote to its progress file.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "batch.hpp"
#include "batch_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class ProgressWatchTest : public StateHomeTest {};

}  // namespace

// Progress comes from the newest block ffmpeg wrote to its progress file: at 45 s of a 60 s clip
// the item is three quarters done, though an older block said 30 s.
TEST_F(ProgressWatchTest, ProgressIsReadFromTheNewestBlockOfTheProgressFile) {
    fs::create_directories("out");
    make_clip("long.mp4", {256, 144, 60, false, 1});
    batch::Options options;
    options.output_dir = "out";
    options.jobs = 1;
    const auto collected = batch::collect({"long.mp4"}, "out");
    const auto plan = batch::plan(collected.items, options);
    ASSERT_EQ(plan.items.size(), 1u);
    ASSERT_TRUE(plan.items[0].duration);
    ASSERT_NEAR(*plan.items[0].duration, 60, 0.01);

    auto block = [](int seconds, const char* state) {
        const std::string us = std::to_string(seconds) + "000000";
        return "frame=" + std::to_string(seconds) + "\\nout_time_us=" + us + "\\nout_time_ms=" +
               us + "\\nout_time=00:00:" + std::to_string(seconds) + ".000000\\nprogress=" +
               state + "\\n";
    };
    // Both blocks land in the file at once, as a reader may find them after any pause.
    const std::string write_progress =
        "prev=\nfor a; do [ \"$prev\" = -progress ] && progress=$a; prev=$a; done\n"
        "printf '" + block(30, "continue") + block(45, "continue") + "' > \"$progress.tmp\"\n"
        "mv \"$progress.tmp\" \"$progress\"";
    Recorder recorder;
    std::jthread runner;
    GatedFfmpeg ffmpeg(dir(), write_progress);
    runner = std::jthread([&] { batch::run(collected.items, plan, options, recorder.callback()); });
    std::optional<double> first;
    const bool reported = eventually(
        [&] {
            std::lock_guard lock(recorder.mutex);
            for (const auto& update : recorder.updates) {
                if (update.state == batch::State::converting && update.fraction > 0) {
                    first = update.fraction;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(60));
    ffmpeg.open();
    runner.join();
    ASSERT_TRUE(reported) << "no progress was reported while ffmpeg was held";
    EXPECT_NEAR(*first, 0.75, 0.001);
    EXPECT_EQ(recorder.last.at(0).state, batch::State::done);
}
