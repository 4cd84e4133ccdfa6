// What a watch does next with a file whose item ended (watch_retry): a retryable failure after a
// pause that doubles up to the longest, a file another run converts when its claim goes (and not
// at all once that run's output is there), a file that failed for want of room as soon as there
// is room; anything else not until the file changes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "batch.hpp"
#include "test_support.hpp"
#include "watch_retry.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;
using watch_retry::Clock;

namespace {

batch::Item watched(const std::string& source) {
    batch::Item item;
    item.source = source;
    item.output_dir = "out";
    item.display_name = fs::path(source).filename();
    return item;
}

batch::ItemUpdate ended(batch::State state, bool retryable = false, bool no_room = false) {
    batch::ItemUpdate update;
    update.state = state;
    update.retryable = retryable;
    update.no_room = no_room;
    return update;
}

// Skipped as another run's: it writes `output`, and holds its claim.
batch::ItemUpdate taken(const std::string& output) {
    batch::ItemUpdate update = ended(batch::State::skipped);
    update.reason = batch::TAKEN_BY_ANOTHER_RUN;
    update.output_path = output;
    update.claim = "out/.claim-of-" + fs::path(output).filename().string();
    return update;
}

// The pause `again` asks for, told when it was asked between `before` and `after`: within it.
void expect_pause(const std::optional<watch_retry::Again>& again, Clock::time_point before,
                  Clock::time_point after, std::chrono::milliseconds pause) {
    ASSERT_TRUE(again.has_value());
    EXPECT_GE(again->at - before, pause);
    EXPECT_LE(again->at - after, pause);
}

// In a working directory of its own, with the outputs' folder "out".
class WatchRetryTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directory("out");
    }
};

}  // namespace

// Each retryable failure in a row waits twice as long as the one before, up to ten minutes; a
// file another run has taken waits as long, and for that run's claim to go. An ending that is
// not one of them asks for nothing and starts the pauses over.
TEST_F(WatchRetryTest, PausesDoubleUpToTheLongestAndStartOverAfterAnotherEnding) {
    watch_retry::Retries retries(watch_retry::Pauses{});
    const auto clip = watched("in/clip.mp4");
    const auto failed = ended(batch::State::failed, true);
    for (const auto pause : {30s, 60s, 120s, 240s, 480s, 600s, 600s}) {
        SCOPED_TRACE(pause.count());
        const auto before = Clock::now();
        const auto again = retries.ended(clip, failed, 0);
        expect_pause(again, before, Clock::now(), pause);
        EXPECT_EQ(again->when_gone, "");
    }
    const struct {
        const char* what;
        batch::ItemUpdate update;
    } endings[] = {
        {"converted", ended(batch::State::done)},
        {"already converted", ended(batch::State::skipped)},
        {"failed for good", ended(batch::State::failed, false)},
    };
    for (const auto& [what, update] : endings) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(retries.ended(clip, update, 0).has_value());
        const auto before = Clock::now();
        const auto again = retries.ended(clip, failed, 0);
        expect_pause(again, before, Clock::now(), 30s);
        retries.ended(clip, failed, 0);  // the next would wait a minute
    }
    // A stop ends the watch: nothing to look at again.
    EXPECT_FALSE(retries.ended(clip, ended(batch::State::cancelled), 0).has_value());

    const auto other = watched("in/other.mp4");
    const auto before = Clock::now();
    const auto again = retries.ended(other, taken("out/other_DR_compatible.mov"), 0);
    expect_pause(again, before, Clock::now(), 30s);
    EXPECT_EQ(again->when_gone, "out/.claim-of-other_DR_compatible.mov");
}

// A file another run took is converted here when it comes back without that run's output, and
// let be when the output is there; files the watch knows nothing of all go ahead.
TEST_F(WatchRetryTest, AFileAnotherRunTookIsLetBeOnceItsOutputIsThere) {
    watch_retry::Retries retries(watch_retry::Pauses{});
    const std::string made = "out/made.mov", unmade = "out/unmade.mov";
    retries.ended(watched("in/made.mp4"), taken(made), 0);
    retries.ended(watched("in/unmade.mp4"), taken(unmade), 0);
    write_file(made, "the other run's output");
    const std::vector<std::string> handed{"in/made.mp4", "in/unmade.mp4", "in/new.mp4"};
    EXPECT_EQ(retries.to_convert(handed), (std::vector<std::string>{"in/unmade.mp4", "in/new.mp4"}));
    // Forgotten once let be: a later version of it goes ahead.
    EXPECT_EQ(retries.to_convert({"in/made.mp4"}), std::vector<std::string>{"in/made.mp4"});
}

// A file that failed for want of room is looked at again as soon as its output folder has the
// room its output needs — once, and not while it is being looked at anyway; one that failed
// otherwise waits for its pause whatever the room.
TEST_F(WatchRetryTest, AFileThatFailedForWantOfRoomGoesWhenThereIsRoom) {
    std::optional<std::uintmax_t> free = 500;
    std::string asked;
    watch_retry::Retries retries(watch_retry::Pauses{}, [&](const std::string& dir) {
        asked = dir;
        return free;
    });
    retries.ended(watched("in/full.mp4"), ended(batch::State::failed, true, true), 1000);
    retries.ended(watched("in/killed.mp4"), ended(batch::State::failed, true, false), 10);
    EXPECT_EQ(retries.room_found({}), std::vector<std::string>{});
    EXPECT_EQ(asked, "out");
    free.reset();  // cannot be told
    EXPECT_EQ(retries.room_found({}), std::vector<std::string>{});
    free = 2000;
    EXPECT_EQ(retries.room_found({"in/full.mp4"}), std::vector<std::string>{});
    EXPECT_EQ(retries.room_found({"in/other.mp4"}), std::vector<std::string>{"in/full.mp4"});
    EXPECT_EQ(retries.room_found({}), std::vector<std::string>{});
}

// The pauses come from VIDEO_CONVERTER_RETRY_PAUSES ("FIRST,LONGEST" in milliseconds) when it
// is set and sensible, else 30 s and 10 minutes.
TEST_F(WatchRetryTest, PausesFromTheEnvironment) {
    const struct {
        const char* given;  // null: unset
        long long first, longest;
    } cases[] = {
        {nullptr, 30'000, 600'000}, {"", 30'000, 600'000},     {"250", 250, 600'000},
        {"250,1000", 250, 1000},    {"2000,1000", 2000, 2000}, {"none", 30'000, 600'000},
    };
    for (const auto& [given, first, longest] : cases) {
        SCOPED_TRACE(given ? given : "(unset)");
        if (given)
            ::setenv("VIDEO_CONVERTER_RETRY_PAUSES", given, 1);
        else
            ::unsetenv("VIDEO_CONVERTER_RETRY_PAUSES");
        const auto pauses = watch_retry::pauses_from_environment();
        EXPECT_EQ(pauses.first.count(), first);
        EXPECT_EQ(pauses.longest.count(), longest);
    }
}
