// One writer per output as a batch holds it (output_claims in a run): an item's claim kept fresh
// while it runs, a file dropped at its name never replaced, files beside an output named after its
// final name, and two programs at once on the same inputs converting each item exactly once.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch.hpp"
#include "batch_support.hpp"
#include "cli_runs.hpp"
#include "output_claims.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class BatchClaimsTest : public StateHomeTest {};

}  // namespace

// While an item's ffmpeg runs (held here): its claim (and the run's work folder), made to look
// an hour old, is touched again, time after time, so that a run on another host never takes it
// for dead; and a file another program drops at the output's name meanwhile is never replaced:
// the finished output goes to the next free name.
TEST_F(BatchClaimsTest, WhileAnItemRunsItsClaimIsKeptFreshAndAFileDroppedAtItsNameIsKept) {
    fs::create_directories("out");
    make_clip("clip.mp4");
    batch::Options options;
    options.output_dir = "out";
    output_claims::set_refresh_period(std::chrono::milliseconds(100));
    const std::shared_ptr<void> usual_period(nullptr, [](void*) {
        output_claims::set_refresh_period(output_claims::REFRESH_PERIOD);
    });
    const auto collected = batch::collect({"clip.mp4"}, "out");
    const auto plan = batch::plan(collected.items, options);
    const std::string claim = output_claims::claim_path("out/clip_DR_compatible.mov");
    const auto age_of = [](const std::string& file) {
        return std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                                fs::last_write_time(file));
    };
    Recorder recorder;
    std::jthread runner;
    GatedFfmpeg ffmpeg(dir());  // opened before the runner is joined, however the test ends
    runner = std::jthread([&] { batch::run(collected.items, plan, options, recorder.callback()); });
    const bool held = eventually([&] { return ffmpeg.started() == 1; }, std::chrono::seconds(60));
    std::string work_folder;
    for (const auto& entry : fs::directory_iterator(state_ + "/video-converter"))
        work_folder = entry.path();
    for (int round = 0; held && round < 3; ++round) {
        SCOPED_TRACE(round);
        for (const auto& file : {claim, work_folder}) {
            ASSERT_TRUE(exists(file)) << file;
            age_by(file, std::chrono::hours(1));
        }
        ASSERT_TRUE(eventually(
            [&] {
                return age_of(claim) < output_claims::STALE_AGE / 10 &&
                       age_of(work_folder) < output_claims::STALE_AGE / 10;
            },
            std::chrono::seconds(30)))
            << "left " << age_of(claim).count() << " s old while its item runs";
    }
    if (held) write_file("out/clip_DR_compatible.mov", "another program's file");
    ffmpeg.open();
    runner.join();
    ASSERT_TRUE(held) << "ffmpeg never started";
    EXPECT_EQ(recorder.last.at(0).state, batch::State::done) << recorder.last.at(0).reason;
    EXPECT_EQ(recorder.last.at(0).output_path, "out/clip_DR_compatible_1.mov");
    EXPECT_TRUE(read_file("out/clip_DR_compatible.mov") == "another program's file")
        << "the other program's file was replaced";
    EXPECT_EQ(describe_streams("out/clip_DR_compatible_1.mov").size(), 2u);
    EXPECT_FALSE(exists(claim));
}

// The files a conversion writes beside its output (subtitles) are named after the output's final
// name, not the temporary one it is written under, and nothing hidden stays behind.
TEST_F(BatchClaimsTest, FilesBesideTheOutputAreNamedAfterItsFinalName) {
    fs::create_directories("out");
    make_clip("plain.mp4", {256, 144, 1.0, true, 10});
    write_file("subs.srt", "1\n00:00:00,000 --> 00:00:00,800\nHello\n\n");
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", "plain.mp4", "-i", "subs.srt", "-map", "0",
              "-map", "1", "-c", "copy", "-c:s", "mov_text", "-metadata:s:s:0", "language=eng",
              "clip.mp4"});
    batch::Options options;
    options.output_dir = "out";
    Recorder recorder;
    run_batch({"clip.mp4"}, options, recorder);
    ASSERT_EQ(recorder.last.at(0).state, batch::State::done) << recorder.last.at(0).reason;
    EXPECT_EQ(all_files("out"),
              (std::vector<std::string>{"clip_DR_compatible.eng.srt", "clip_DR_compatible.mov"}));
}

// Two programs at once on the same inputs into the same folder: every item is converted exactly
// once, by one of them; the other reports it already converted (success) or claimed by the other
// run (a failure a retry cures: 75).
TEST_F(BatchClaimsTest, TwoRunsAtOnceConvertEachItemExactlyOnce) {
    fs::create_directories("in");
    for (int i = 1; i <= 3; ++i)
        make_clip("in/c" + std::to_string(i) + ".mp4", {320, 180, 1.0 + 0.2 * i, true, 25});
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const std::string out = path(std::string("out") + jobs);
        fs::create_directories(out);
        const std::vector<std::string> args = {"-q", "low", "-j", jobs, "-o", out, path("in")};
        std::optional<int> status[2];
        {
            CliProcess one(VC_CLI, args);
            CliProcess two(VC_CLI, args);
            status[0] = one.wait(std::chrono::seconds(240));
            status[1] = two.wait(std::chrono::seconds(240));
        }
        for (const auto& s : status) {
            ASSERT_TRUE(s) << "a run did not end";
            EXPECT_TRUE(WIFEXITED(*s) && (WEXITSTATUS(*s) == 0 || WEXITSTATUS(*s) == 75)) << *s;
        }
        EXPECT_EQ(all_files(out), (std::vector<std::string>{"c1_DR_compatible.mov", "c2_DR_compatible.mov",
                                                           "c3_DR_compatible.mov"}));
        for (int i = 1; i <= 3; ++i) {
            const std::string output = out + "/c" + std::to_string(i) + "_DR_compatible.mov";
            EXPECT_NE(made_from_of(output).find("c" + std::to_string(i) + ".mp4"), std::string::npos);
            EXPECT_EQ(describe_streams(output).size(), 2u);
        }
    }
}
