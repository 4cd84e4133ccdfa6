// A batch planned while it runs (batch::plan_and_run and the plan's LivePlan): the first item
// starts while the rest are still looked at, each item's plan told before its first update, and
// the free-space question asked before the planned total passes what the disk holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batch.hpp"
#include "batch_support.hpp"
#include "cli_runs.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// What a live batch told: the items planned in the order told, every update, and the space
// question when it came; `answer` is what the question gets.
struct LiveRecorder {
    std::mutex mutex;
    std::vector<size_t> told;
    std::vector<batch::ItemUpdate> updates;
    std::optional<batch::Shortfall> asked;
    size_t updates_before_last_told = SIZE_MAX;
    bool answer = false;
    batch::Live live(size_t count) {
        batch::Live live;
        live.on_planned = [this, count](size_t index, const batch::ItemPlan&) {
            std::lock_guard lock(mutex);
            for (const auto& update : updates)
                EXPECT_NE(update.index, index) << "item " << index << " had an update before its plan";
            told.push_back(index);
            if (index + 1 == count) updates_before_last_told = updates.size();
        };
        live.on_update = [this](const batch::ItemUpdate& update) {
            std::lock_guard lock(mutex);
            updates.push_back(update);
        };
        live.on_no_room = [this](const batch::Shortfall& shortfall) {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(asked.has_value()) << "asked twice";
            asked = shortfall;
            return answer;
        };
        return live;
    }
    bool started(size_t index) {
        std::lock_guard lock(mutex);
        return std::any_of(updates.begin(), updates.end(), [index](const auto& update) {
            return update.index == index && update.state == batch::State::converting;
        });
    }
    size_t told_count() {
        std::lock_guard lock(mutex);
        return told.size();
    }
    std::vector<size_t> updated_items() {
        std::lock_guard lock(mutex);
        std::set<size_t> items;
        for (const auto& update : updates) items.insert(update.index);
        return {items.begin(), items.end()};
    }
};

class LiveBatchTest : public StateHomeTest {
protected:
    void SetUp() override {
        StateHomeTest::SetUp();
        for (const char* folder : {"in", "out", "bin"}) fs::create_directories(folder);
        for (const char* name : {"in/a.mp4", "in/b.mp4", "in/c.mp4"}) make_clip(name);
        options_.output_dir = "out";
        options_.head_start = std::chrono::milliseconds(0);
        items_ = batch::collect({"in"}, "out").items;
    }
    batch::Options options_;
    std::vector<batch::Item> items_;
};

}  // namespace

// The first item converts while the later ones are still being looked at (their ffprobe is held);
// each item's plan is told once, in order, before its first update, and every item ends converted.
TEST_F(LiveBatchTest, TheFirstItemStartsWhileTheRestAreStillLookedAt) {
    GatedProbe probe(path("bin"));
    PathPrepend on_path(path("bin"));
    LiveRecorder recorder;
    const batch::Live live = recorder.live(items_.size());
    probe.let_through("a.mp4");
    batch::Summary summary;
    std::jthread runner([&] { summary = batch::plan_and_run(items_, options_, live); });
    ASSERT_TRUE(eventually([&] { return recorder.started(0); }, std::chrono::seconds(120)));
    EXPECT_EQ(recorder.told_count(), 1u) << "b.mp4 and c.mp4 are still held";
    probe.let_everything_through();
    runner.join();
    EXPECT_EQ(summary.converted, 3u);
    EXPECT_EQ(recorder.told, (std::vector<size_t>{0, 1, 2}));
    EXPECT_FALSE(recorder.asked.has_value());
    EXPECT_EQ(all_files("out"), (std::vector<std::string>{"a_DR_compatible.mov", "b_DR_compatible.mov",
                                                         "c_DR_compatible.mov"}));
}

// Within its head start the plan goes on alone: a batch planned within it is answered on space
// before anything starts, as one planned first. Declined, nothing starts and nothing is written.
TEST_F(LiveBatchTest, ABatchPlannedWithinTheHeadStartIsAskedBeforeAnythingStarts) {
    GatedProbe probe(path("bin"));
    PathPrepend on_path(path("bin"));
    options_.head_start = std::chrono::hours(1);
    options_.free_space = [](const std::string&) { return std::optional<std::uintmax_t>(10); };
    LiveRecorder recorder;
    const batch::Live live = recorder.live(items_.size());
    probe.let_through("a.mp4");
    probe.let_through("b.mp4");
    batch::Summary summary;
    std::jthread runner([&] { summary = batch::plan_and_run(items_, options_, live); });
    ASSERT_TRUE(eventually([&] { return recorder.told_count() == 2; }, std::chrono::seconds(120)));
    probe.let_everything_through();
    runner.join();
    EXPECT_EQ(recorder.updates_before_last_told, 0u) << "an item started before the plan ended";
    ASSERT_TRUE(recorder.asked.has_value());
    EXPECT_EQ(recorder.asked->planned, 3u);
    EXPECT_EQ(recorder.asked->total, 3u);
    EXPECT_EQ(recorder.asked->started, 0u);
    EXPECT_EQ(recorder.asked->free_bytes, 10u);
    EXPECT_TRUE(recorder.updated_items().empty());
    EXPECT_EQ(summary.converted + summary.failed + summary.cancelled + summary.skipped, 0u);
    EXPECT_TRUE(fs::is_empty("out"));
}

struct RoomAnswer {
    const char* name;
    bool go_on;
};
void PrintTo(const RoomAnswer& c, std::ostream* out) { *out << c.name; }
class LiveRoomTest : public LiveBatchTest, public ::testing::WithParamInterface<RoomAnswer> {};

// The first item fits and starts; once the second is planned the total passes the free space, and
// no further item starts until the question is answered: declined, the running one ends and the
// rest never start; accepted, all are converted.
TEST_P(LiveRoomTest, NoFurtherItemStartsOnceThePlannedTotalPassesTheFreeSpace) {
    const std::uintmax_t one = batch::plan({items_[0]}, options_).items.at(0).estimated_bytes;
    ASSERT_GT(one, 0u);
    // The plan's figure is one item's room; the disk itself has room for all when they start.
    auto calls = std::make_shared<std::atomic<int>>(0);
    options_.free_space = [calls, one](const std::string&) -> std::optional<std::uintmax_t> {
        return (*calls)++ == 0 ? 2 * one - 1 : std::uintmax_t{1} << 40;
    };
    GatedProbe probe(path("bin"));
    PathPrepend on_path(path("bin"));
    LiveRecorder recorder;
    recorder.answer = GetParam().go_on;
    const batch::Live live = recorder.live(items_.size());
    probe.let_through("a.mp4");
    batch::Summary summary;
    std::jthread runner([&] { summary = batch::plan_and_run(items_, options_, live); });
    ASSERT_TRUE(eventually([&] { return recorder.started(0); }, std::chrono::seconds(120)));
    probe.let_through("b.mp4");
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(recorder.mutex);
            return recorder.asked.has_value();
        },
        std::chrono::seconds(120)));
    if (GetParam().go_on) probe.let_everything_through();
    runner.join();

    ASSERT_TRUE(recorder.asked.has_value());
    EXPECT_EQ(recorder.asked->estimated_bytes, 2 * one);
    EXPECT_EQ(recorder.asked->free_bytes, 2 * one - 1);
    EXPECT_EQ(recorder.asked->planned, 2u);
    EXPECT_EQ(recorder.asked->total, 3u);
    EXPECT_EQ(recorder.asked->started, 1u);
    if (GetParam().go_on) {
        EXPECT_EQ(summary.converted, 3u);
    } else {
        EXPECT_EQ(summary.converted, 1u);
        EXPECT_EQ(recorder.updated_items(), (std::vector<size_t>{0}));
        EXPECT_EQ(all_files("out"), (std::vector<std::string>{"a_DR_compatible.mov"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, LiveRoomTest,
                         ::testing::Values(RoomAnswer{"declined", false}, RoomAnswer{"accepted", true}),
                         [](const auto& info) { return std::string(info.param.name); });
