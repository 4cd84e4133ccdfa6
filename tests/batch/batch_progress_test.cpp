// The batch's progress model that the window and the command line both show: the bar's share by
// the work each item is, the time left from work really converted, the counts and their texts.

#include <gtest/gtest.h>

#include "batch_progress.hpp"

namespace {

using batch::ItemUpdate;
using batch::State;
using Clock = batch::Progress::Clock;
using std::chrono::seconds;

batch::ItemPlan sized(std::uintmax_t bytes, double duration) {
    batch::ItemPlan item;
    item.estimated_bytes = bytes;
    item.duration = duration;
    return item;
}

ItemUpdate update(size_t index, State state, double fraction = 0) {
    ItemUpdate u;
    u.index = index;
    u.state = state;
    u.fraction = fraction;
    return u;
}

}  // namespace

// A 4K clip is more work than a small one of the same length; a skipped item is none; an item the
// plan could not size weighs as its duration says, or as an average one.
TEST(BatchProgressTest, EachItemWeighsTheWorkItIs) {
    batch::Plan plan;
    plan.items = {sized(100, 10), sized(900, 10), sized(500, 10), {}, {}};
    plan.items[2].already_converted = true;
    plan.items[3].duration = 20;  // known length, not sized: 20 s at 50 bytes a second
    // items[4]: an address, nothing known: the average sized item, 500
    struct Case {
        size_t index;
        double expected;
    };
    const Case cases[] = {{0, 100.0 / 2500}, {1, 900.0 / 2500}, {3, 1000.0 / 2500},
                          {4, 500.0 / 2500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        batch::Progress progress(plan, false);
        progress.update(update(c.index, State::done));
        EXPECT_DOUBLE_EQ(progress.fraction(), c.expected);
    }
    batch::Progress again(plan, true);
    EXPECT_EQ(again.to_convert(), 5u);
    again.update(update(2, State::done));
    EXPECT_DOUBLE_EQ(again.fraction(), 500.0 / 3000);
}

// Instant failures and skips end items without converting anything, and a download converts
// nothing either: they move the bar but not the rate, and the time left is said only once
// converted work has been measured for a while.
TEST(BatchProgressTest, TimeLeftComesFromConvertedWorkOnly) {
    batch::Plan plan;
    for (int i = 0; i < 10; ++i) plan.items.push_back(sized(100, 10));
    batch::Progress progress(plan, false);
    const auto start = Clock::now();
    progress.update(update(0, State::failed), start);
    progress.update(update(1, State::failed), start);
    progress.update(update(2, State::skipped), start);
    EXPECT_DOUBLE_EQ(progress.fraction(), 0.3);
    EXPECT_EQ(progress.seconds_left(start + seconds(5)), std::nullopt);

    // A download before the first conversion is no converting: it does not slow the rate.
    progress.update(update(3, State::downloading), start - seconds(60));
    progress.update(update(3, State::converting, 0), start);
    progress.update(update(3, State::converting, 0.1), start + seconds(1));
    EXPECT_EQ(progress.seconds_left(start + seconds(1)), std::nullopt);  // not settled yet
    progress.update(update(3, State::converting, 0.5), start + seconds(5));
    // 50 bytes' worth in 5 s: the 650 left take 65 s.
    ASSERT_TRUE(progress.seconds_left(start + seconds(5)).has_value());
    EXPECT_DOUBLE_EQ(*progress.seconds_left(start + seconds(5)), 65.0);
    // A failure throws away what it converted: the rate falls, the work left with it.
    progress.update(update(3, State::failed), start + seconds(5));
    EXPECT_EQ(progress.seconds_left(start + seconds(6)), std::nullopt);
    progress.update(update(4, State::done), start + seconds(10));
    EXPECT_DOUBLE_EQ(*progress.seconds_left(start + seconds(10)), 500.0 / (100.0 / 10));
}

// An item resumed from the pieces of an earlier run: the bar counts them as done at once, the
// rate only what this run converts.
TEST(BatchProgressTest, AResumedItemsPiecesCountForTheBarNotTheRate) {
    batch::Plan plan;
    for (int i = 0; i < 2; ++i) plan.items.push_back(sized(100, 10));
    batch::Progress progress(plan, false);
    const auto start = Clock::now();
    progress.update(update(0, State::converting, 0), start);
    auto resumed = update(0, State::converting, 0.6);
    resumed.resumes_at = 6;
    progress.update(resumed, start);
    EXPECT_DOUBLE_EQ(progress.fraction(), 0.3);
    progress.update(update(0, State::converting, 0.8), start + seconds(10));
    // 20 bytes' worth in 10 s: the 120 left take 60 s.
    ASSERT_TRUE(progress.seconds_left(start + seconds(10)).has_value());
    EXPECT_DOUBLE_EQ(*progress.seconds_left(start + seconds(10)), 60.0);
    progress.update(update(0, State::done), start + seconds(20));
    EXPECT_DOUBLE_EQ(*progress.seconds_left(start + seconds(20)), 100.0 / (40.0 / 20));
}

// Files the plan could not read fail at once: they weigh nothing, so neither the bar nor the time
// left waits for them, and the bar does not jump when they fail.
TEST(BatchProgressTest, WhatTheProbeCouldNotReadWeighsNothing) {
    batch::Plan plan;
    plan.items = {sized(100, 10), sized(100, 10), {}, {}};
    plan.items[2].will_fail = true;
    plan.items[2].problem = "not a media file";
    plan.items[3].will_fail = true;  // an unreadable one with a known length
    plan.items[3].duration = 10;
    batch::Progress progress(plan, false);
    const auto start = Clock::now();
    progress.update(update(2, State::failed), start);
    progress.update(update(3, State::failed), start);
    EXPECT_DOUBLE_EQ(progress.fraction(), 0.0);
    progress.update(update(0, State::converting, 0), start);
    progress.update(update(0, State::converting, 0.5), start + seconds(5));
    EXPECT_DOUBLE_EQ(progress.fraction(), 0.25);
    // 50 bytes' worth in 5 s: the 150 left take 15 s.
    ASSERT_TRUE(progress.seconds_left(start + seconds(5)).has_value());
    EXPECT_DOUBLE_EQ(*progress.seconds_left(start + seconds(5)), 15.0);
}

// A batch stopped after some work was measured tells no time left ("about 0:00 left" would be
// the rate of the finished items over no work).
TEST(BatchProgressTest, AStoppedBatchHasNoTimeLeft) {
    batch::Plan plan;
    for (int i = 0; i < 3; ++i) plan.items.push_back(sized(100, 10));
    batch::Progress progress(plan, false);
    const auto start = Clock::now();
    progress.update(update(0, State::converting, 0), start);
    progress.update(update(0, State::done), start + seconds(5));
    progress.update(update(1, State::converting, 0.3), start + seconds(8));
    ASSERT_TRUE(progress.seconds_left(start + seconds(8)).has_value());
    progress.update(update(1, State::cancelled), start + seconds(9));
    progress.update(update(2, State::cancelled), start + seconds(9));
    EXPECT_EQ(progress.seconds_left(start + seconds(10)), std::nullopt);
}

// Cancel leaves the bar where it was and says what happened.
TEST(BatchProgressTest, CancelKeepsTheBarAndCountsWhatHappened) {
    batch::Plan plan;
    for (int i = 0; i < 6; ++i) plan.items.push_back(sized(100, 10));
    batch::Progress progress(plan, false);
    progress.update(update(0, State::converting));
    progress.update(update(0, State::done));
    progress.update(update(1, State::converting, 0.4));
    progress.update(update(2, State::failed));
    const double before = progress.fraction();
    EXPECT_DOUBLE_EQ(before, 2.4 / 6);
    for (size_t i = 1; i < 6; ++i) progress.update(update(i, State::cancelled));
    EXPECT_DOUBLE_EQ(progress.fraction(), before);
    EXPECT_EQ(progress.counts().cancelled, 4u);
    EXPECT_EQ(progress.counts().stopped, 1u);
    EXPECT_EQ(progress.counts().failed, 1u);  // an ended item stays ended
    EXPECT_EQ(progress.ended(), 6u);
    EXPECT_EQ(progress.cancelled_text(), "Cancelled: 1 converted, 1 failed, 1 stopped, 3 not started");
    EXPECT_EQ(progress.seconds_left(), std::nullopt);
}

TEST(BatchProgressTest, CountsByStateAndStartOrder) {
    batch::Plan plan;
    for (int i = 0; i < 4; ++i) plan.items.push_back(sized(100, 10));
    batch::Progress progress(plan, false);
    EXPECT_EQ(progress.counts().waiting, 4u);
    progress.update(update(2, State::downloading));
    progress.update(update(0, State::converting));
    progress.update(update(2, State::converting));
    ItemUpdate warned = update(0, State::done);
    warned.warning = "the source is damaged";
    progress.update(warned);
    EXPECT_EQ(progress.start_number(2), 1u);
    EXPECT_EQ(progress.start_number(0), 2u);
    EXPECT_EQ(progress.start_number(1), 0u);
    const auto& counts = progress.counts();
    EXPECT_EQ(counts.waiting, 2u);
    EXPECT_EQ(counts.downloading, 0u);
    EXPECT_EQ(counts.converting, 1u);
    EXPECT_EQ(counts.done, 1u);
    EXPECT_EQ(counts.warnings, 1u);
    EXPECT_EQ(progress.cancelled_text(), "Cancelled: 1 converted, 2 not started");
}

TEST(BatchProgressTest, SummaryTexts) {
    struct Case {
        batch::Summary summary;
        std::string text;
    };
    const Case cases[] = {
        {{2, 0, 1, 0, 0}, "2 converted, 0 skipped, 1 failed"},
        {{0, 0, 0, 3, 0}, "0 converted, 0 skipped, 0 failed, 3 cancelled"},
        {{3, 1, 0, 0, 1}, "3 converted, 1 skipped, 0 failed; 1 with a warning"},
        {{3, 0, 0, 0, 2}, "3 converted, 0 skipped, 0 failed; 2 with warnings"},
    };
    for (const auto& c : cases) EXPECT_EQ(batch::summary_text(c.summary), c.text);
}

// A plan that comes item by item while the batch runs: an item not planned yet weighs as an
// average planned one, the bar never moves back when a planned item turns out larger, the time
// left grows with the work the plan finds, and a skip found later leaves the items to convert.
TEST(BatchProgressTest, APlanThatGrowsNeverMovesTheBarBack) {
    const auto now = Clock::now();
    batch::Progress progress(3, false);
    EXPECT_EQ(progress.examined(), 0u);
    EXPECT_EQ(progress.to_convert(), 3u);
    progress.planned(0, sized(100, 10));
    progress.update(update(0, State::converting, 0), now);
    progress.update(update(0, State::done), now + seconds(10));
    // Items 1 and 2 stand in as average ones: one of three done.
    EXPECT_NEAR(progress.fraction(), 1.0 / 3, 1e-9);
    const auto left_before = progress.seconds_left(now + seconds(10));
    ASSERT_TRUE(left_before.has_value());
    EXPECT_NEAR(*left_before, 20, 1e-6);  // 200 bytes left at 10 bytes a second

    progress.planned(1, sized(700, 10));  // far more work than the average it stood in for
    EXPECT_NEAR(progress.fraction(), 1.0 / 3, 1e-9) << "the bar moved back";
    const auto left_after = progress.seconds_left(now + seconds(10));
    ASSERT_TRUE(left_after.has_value());
    EXPECT_GT(*left_after, *left_before);

    batch::ItemPlan skipped = sized(400, 10);
    skipped.already_converted = true;
    progress.planned(2, skipped);
    progress.planned(2, sized(400, 10));  // told once only: a second word changes nothing
    EXPECT_EQ(progress.examined(), 3u);
    EXPECT_EQ(progress.to_convert(), 2u);
    progress.update(update(1, State::converting, 0.5), now + seconds(20));
    EXPECT_NEAR(progress.fraction(), 450.0 / 800, 1e-9);
}

// An item that ends early (a cut file the plan took for whole) weighs from its end what it
// converted: the bar moves on by what it did not convert and never back, and the rate counts the
// work really done.
TEST(BatchProgressTest, AnItemThatEndsEarlyWeighsWhatItConverted) {
    struct Case {
        double reported;     // its last fraction while converting, that many tenths of 10 s in
        double made;         // the part of its planned length its output holds
        double fraction;     // the bar after its end
        double seconds_left;
    };
    const Case cases[] = {
        {0.4, 1.0, 100.0 / 400, 300.0 / (100.0 / 4)},  // it ran faster at the end: whole
        {0.4, 0.4, 40.0 / 340, 300.0 / (40.0 / 4)},    // read up to where it was: 40 of 100
        {0.9, 0.3, 90.0 / 400, 300.0 / (30.0 / 9)},    // less than told: the bar stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.made);
        batch::Plan plan;
        for (int i = 0; i < 4; ++i) plan.items.push_back(sized(100, 10));
        batch::Progress progress(plan, false);
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(c.reported * 10));
        progress.update(update(0, State::converting, 0), start);
        progress.update(update(0, State::converting, c.reported), end);
        const double before = progress.fraction();
        ItemUpdate done = update(0, State::done, 1);
        done.made = c.made;
        progress.update(done, end);
        EXPECT_DOUBLE_EQ(progress.fraction(), c.fraction);
        EXPECT_GE(progress.fraction(), before);
        ASSERT_TRUE(progress.seconds_left(end).has_value());
        EXPECT_NEAR(*progress.seconds_left(end), c.seconds_left, 1e-6);
    }
}

// What each update was to its item, which both fronts tell from (a line or a status when a stage
// begins, an event per step, a failure listed once), and the stage's text: an item's place among
// those to convert, counted as they start.
TEST(BatchProgressTest, EachUpdateSaysWhatItWasToItsItem) {
    batch::Plan plan;
    for (int i = 0; i < 3; ++i) plan.items.push_back(sized(100, 10));
    plan.items[2].already_converted = true;  // skipped: not among those to convert
    batch::Progress progress(plan, false);
    struct Case {
        size_t index;
        State state;
        batch::Step step;
        std::string stage;  // the item's stage text after the update ("" when not asked)
    };
    const Case cases[] = {
        {1, State::waiting, batch::Step::went_on, ""},
        {1, State::downloading, batch::Step::started, "Downloading 1 of 2"},
        {1, State::downloading, batch::Step::went_on, "Downloading 1 of 2"},
        {0, State::converting, batch::Step::started, "Converting 2 of 2"},
        {1, State::converting, batch::Step::next_stage, "Converting 1 of 2"},
        {1, State::converting, batch::Step::went_on, "Converting 1 of 2"},
        {2, State::skipped, batch::Step::ended, ""},
        {2, State::converting, batch::Step::ignored, ""},  // a late report after its end
        {1, State::failed, batch::Step::ended, ""},
        {1, State::failed, batch::Step::ignored, ""},
        {0, State::done, batch::Step::ended, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " " + batch::state_name(c.state));
        EXPECT_EQ(progress.update(update(c.index, c.state)), c.step);
        if (!c.stage.empty()) EXPECT_EQ(progress.stage_text(c.index), c.stage);
    }
    // More items start than the plan expected to convert (it skipped one that then ran): the
    // count of items grows with them rather than say "3 of 2".
    batch::Progress again(plan, false);
    for (size_t i : {0, 1, 2}) again.update(update(i, State::converting));
    EXPECT_EQ(again.stage_text(2), "Converting 3 of 3");
}

// The run's summary is the progress model's count of the items' ends: each item once, whatever
// comes after its end, the retryable failures apart; watches add their batches up.
TEST(BatchProgressTest, TheSummaryCountsEachItemsEndOnce) {
    batch::Progress progress(6, false);
    ItemUpdate warned = update(0, State::done);
    warned.warning = "the source is damaged";
    ItemUpdate retryable = update(2, State::failed);
    retryable.retryable = true;
    for (const auto& u : {warned, update(1, State::done), retryable, update(3, State::failed),
                          update(4, State::skipped), update(5, State::cancelled),
                          update(0, State::failed), retryable})
        progress.update(u);
    const batch::Summary summary = progress.summary();
    EXPECT_EQ(batch::summary_text(summary),
              "2 converted, 1 skipped, 2 failed, 1 cancelled; 1 with a warning");
    EXPECT_EQ(summary.retryable, 1u);
    EXPECT_EQ(batch::not_started(summary, 8), 2u);
    EXPECT_EQ(batch::not_started(summary, 4), 0u);
    batch::Summary total;
    total += summary;
    total += summary;
    EXPECT_EQ(batch::summary_text(total),
              "4 converted, 2 skipped, 4 failed, 2 cancelled; 2 with warnings");
    EXPECT_EQ(total.retryable, 2u);
    EXPECT_EQ(batch::watching_text(1, total), "Watching 1 folder \u2014 4 converted, 4 failed; waiting");
    EXPECT_EQ(batch::watching_text(2, {}), "Watching 2 folders \u2014 0 converted, 0 failed; waiting");
}
