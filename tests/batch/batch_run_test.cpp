// The batch runner (batch::run): items converted, skipped and failed as they should be, side by
// side as one by one, stopped with every tool, addresses downloaded, notes and warnings carried,
// sound files made WAV files; and the tools' lives bound to the program's (video-converter-cli as
// a real process). Real ffmpeg, ffprobe and yt-dlp on clips generated here.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch.hpp"
#include "batch_support.hpp"
#include "cli_runs.hpp"
#include "converter.hpp"
#include "test_support.hpp"
#include "paths.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class BatchRunTest : public StateHomeTest {};

std::uintmax_t file_size(const std::string& path) { return fs::file_size(path); }

// Processes this test process started that still run (the tools of a batch are its children).
std::vector<int> running_children() {
    std::vector<int> pids;
    for (const pid_t pid : host_support::process_ids()) {
        const auto stat = host_support::process_stat(pid);
        if (stat && stat->parent == ::getpid() && stat->state != 'Z') pids.push_back(pid);
    }
    return pids;
}

// Per-stream content hashes of a file, so outputs can be compared whatever their headers hold.
std::string stream_hashes(const std::string& file) {
    const auto result = process::run_captured({"ffmpeg", "-v", "error", "-nostdin", "-i", file,
                                               "-map", "0", "-c", "copy", "-f", "streamhash",
                                               "-hash", "md5", "-"});
    if (!result.succeeded()) throw std::runtime_error(result.reason + result.err);
    return result.out;
}

// ffmpeg processes writing into `dir`.
std::vector<int> tools_writing_into(const std::string& dir) {
    return processes_matching([&](const std::string& cmdline) {
        return cmdline.starts_with("ffmpeg") && cmdline.find(dir) != std::string::npos;
    });
}

char state_of(int pid) {
    const auto stat = host_support::process_stat(pid);
    return stat ? stat->state : '?';
}

class BatchToolLifeTest : public StateHomeTest {
protected:
    void SetUp() override {
        StateHomeTest::SetUp();
        fs::create_directories("in");
        fs::create_directories("out");
        make_clip("in/long1.mp4", {1280, 720, 30, true, 25});
        fs::copy_file("in/long1.mp4", "in/long2.mp4");
    }
    std::vector<std::string> args() const {
        return {"-q", "archive", "-j", "2", "-o", path("out"), path("in")};
    }
};

}  // namespace

// A folder with subfolders, a hidden clip, a text file named .mp4, a clip converted before and
// one whose earlier output is cut short: converted, skipped and failed as they should be; a
// second run converts nothing new, and "again" converts everything under free names.
TEST_F(BatchRunTest, ConvertsSkipsAndFailsTheRightItemsAndRerunsConvertNothingNew) {
    fs::create_directories("in/sub");
    fs::create_directories("out");
    make_clip("in/a1.mp4");
    make_clip("in/a2.mp4", {256, 144, 0.4});
    make_clip("in/sub/b10.mp4");
    make_clip("in/sub/b9.mp4");
    make_clip("in/.hidden.mp4");
    write_file("in/fake.mp4", "not a video\n");
    batch::Options options;
    options.output_dir = "out";
    options.settings.quality = "low";
    options.jobs = 2;
    Recorder before;
    run_batch({"in/a1.mp4", "in/a2.mp4"}, options, before);
    fs::resize_file("out/a2_DR_compatible.mov", file_size("out/a2_DR_compatible.mov") / 2);

    Recorder first;
    const auto run = run_batch({"in"}, options, first);
    const std::vector<std::string> names = {"a1.mp4", "a2.mp4", "fake.mp4", "sub/b9.mp4",
                                            "sub/b10.mp4"};
    std::vector<std::string> shown;
    for (const auto& item : run.collected.items) shown.push_back(item.display_name);
    ASSERT_EQ(shown, names);
    using S = batch::State;
    EXPECT_EQ(first.final_states(5),
              (std::vector<S>{S::skipped, S::done, S::failed, S::done, S::done}));
    EXPECT_EQ(first.last[0].output_path, "out/a1_DR_compatible.mov");
    EXPECT_EQ(first.last[0].reason, "already converted");
    EXPECT_EQ(first.last[1].output_path, "out/a2_DR_compatible_1.mov");
    EXPECT_EQ(first.last[1].output_size, file_size("out/a2_DR_compatible_1.mov"));
    EXPECT_EQ(first.last[2].reason, "not a media file");
    EXPECT_EQ(first.last[3].output_path, "out/sub/b9_DR_compatible.mov");
    EXPECT_EQ(describe_streams("out/sub/b10_DR_compatible.mov"),
              (std::vector<std::string>{"dnxhd,DNXHR LB,yuv422p", "pcm_s16le,unknown"}));
    EXPECT_EQ(run.summary.converted, 3u);
    EXPECT_EQ(run.summary.skipped, 1u);
    EXPECT_EQ(run.summary.failed, 1u);
    // Nothing in the working directory but what the test made, and the batch's folder is gone.
    EXPECT_EQ(all_files("."), (std::vector<std::string>{
                                 "in/.hidden.mp4", "in/a1.mp4", "in/a2.mp4", "in/fake.mp4",
                                 "in/sub/b10.mp4", "in/sub/b9.mp4", "out/a1_DR_compatible.mov",
                                 "out/a2_DR_compatible.mov", "out/a2_DR_compatible_1.mov",
                                 "out/sub/b10_DR_compatible.mov", "out/sub/b9_DR_compatible.mov"}));

    Recorder second;
    const auto rerun = run_batch({"in"}, options, second);
    EXPECT_EQ(second.final_states(5),
              (std::vector<S>{S::skipped, S::skipped, S::failed, S::skipped, S::skipped}));
    EXPECT_EQ(second.last[1].output_path, "out/a2_DR_compatible_1.mov");
    EXPECT_EQ(all_files("out").size(), 5u);

    options.again = true;
    Recorder third;
    const auto again = run_batch({"in"}, options, third);
    EXPECT_EQ(third.final_states(5),
              (std::vector<S>{S::done, S::done, S::failed, S::done, S::done}));
    EXPECT_EQ(third.last[0].output_path, "out/a1_DR_compatible_1.mov");
    EXPECT_EQ(third.last[1].output_path, "out/a2_DR_compatible_2.mov");
    EXPECT_EQ(third.last[4].output_path, "out/sub/b10_DR_compatible_1.mov");
}

// Two items at a time give the same files as one at a time, each item's log holds only its own
// conversion, each item's progress only rises, and the batch's folder is gone afterwards.
TEST_F(BatchRunTest, SideBySideGivesTheSameFilesAsOneByOneWithLogsKeptApart) {
    fs::create_directory("in");
    const std::vector<ClipSpec> clips = {{256, 144, 1.2, true, 25}, {320, 180, 0.4, true, 10},
                                         {256, 144, 0.8, false, 25}, {352, 288, 0.6, true, 30}};
    for (size_t i = 0; i < clips.size(); ++i)
        make_clip("in/c" + std::to_string(i + 1) + ".mp4", clips[i]);

    std::map<unsigned, std::vector<std::string>> hashes;
    for (const unsigned jobs : {1u, 2u}) {
        const std::string out = "out" + std::to_string(jobs);
        fs::create_directory(out);
        batch::Options options;
        options.output_dir = out;
        options.jobs = jobs;
        Recorder recorder;
        std::map<size_t, std::string> log_of;   // item -> the inputs its log names
        std::mutex logs_mutex;
        auto record = recorder.callback();
        const auto collected = batch::collect({"in"}, out);
        const auto plan = batch::plan(collected.items, options);
        const auto summary = batch::run(
            collected.items, plan, options, [&](const batch::ItemUpdate& update) {
                record(update);
                if (update.state != batch::State::done) return;
                // Its log is still in the batch's folder while the batch runs.
                std::lock_guard lock(logs_mutex);
                for (const auto& entry : fs::recursive_directory_iterator(state_)) {
                    const std::string name = entry.path().filename();
                    if (name != "item" + std::to_string(update.index + 1) + "_ffmpeg_output.log")
                        continue;
                    const std::string log = read_file(entry.path());
                    for (size_t i = 0; i < clips.size(); ++i) {
                        if (log.find("in/c" + std::to_string(i + 1) + ".mp4") != std::string::npos)
                            log_of[update.index] += std::to_string(i);
                    }
                }
            });
        EXPECT_EQ(summary.converted, clips.size());
        for (size_t i = 0; i < clips.size(); ++i)
            EXPECT_EQ(log_of[i], std::to_string(i)) << "log of item " << i << ", jobs " << jobs;
        std::map<size_t, double> progress;
        for (const auto& update : recorder.updates) {
            if (update.state != batch::State::converting) continue;
            EXPECT_GE(update.fraction, progress[update.index]);
            EXPECT_LE(update.fraction, 1.0);
            progress[update.index] = update.fraction;
        }
        for (size_t i = 0; i < clips.size(); ++i) {
            const std::string output = out + "/c" + std::to_string(i + 1) + "_DR_compatible.mov";
            EXPECT_EQ(recorder.last.at(i).output_path, output);
            hashes[jobs].push_back(stream_hashes(output));
        }
        EXPECT_TRUE(fs::is_empty(state_ + "/video-converter"));
    }
    EXPECT_EQ(hashes[1], hashes[2]);
    EXPECT_FALSE(exists("ffmpeg_output.log"));
    EXPECT_FALSE(exists("ffmpeg_progress.log"));
}

// Stop while two items convert: every tool ends at once, their partial outputs go, the item
// that finished before keeps its file and the one that never started is cancelled; the output
// folders the batch made for an item two folders deep go at every depth.
TEST_F(BatchRunTest, StopEndsEveryToolRemovesPartialOutputsAndCancelsTheRest) {
    fs::create_directories("in");
    fs::create_directories("out");
    make_clip("in/a.mp4", {256, 144, 0.2, true, 10});
    make_clip("in/b.mp4", {1280, 720, 30, true, 25});
    fs::create_directories("in/c/d");  // its output folders are made when it starts
    fs::copy_file("in/b.mp4", "in/c/d/c.mp4");
    fs::copy_file("in/b.mp4", "in/d.mp4");
    batch::Options options;
    options.output_dir = "out";
    options.settings.quality = "archive";
    options.jobs = 2;
    const auto collected = batch::collect({"in"}, "out");
    const auto plan = batch::plan(collected.items, options);
    Recorder recorder;
    std::stop_source stop;
    std::atomic<bool> ended = false;
    std::jthread runner([&] {
        batch::run(collected.items, plan, options, recorder.callback(), stop.get_token());
        ended = true;
    });
    // Both long items have written output, so there is something partial to remove.
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(recorder.mutex);
            return recorder.last.contains(0) && recorder.last[0].state == batch::State::done &&
                   recorder.last.contains(1) && recorder.last[1].fraction > 0 &&
                   recorder.last.contains(2) && recorder.last[2].fraction > 0;
        },
        std::chrono::seconds(120)));
    // They write under temporary hidden names, never at their final names.
    EXPECT_FALSE(exists("out/b_DR_compatible.mov"));
    EXPECT_FALSE(exists("out/c/d/c_DR_compatible.mov"));
    ASSERT_TRUE(fs::is_directory("out/c/d"));
    size_t partial = 0;
    for (const auto& name : all_files("out"))
        partial += fs::path(name).filename().string().starts_with(".vc-part~");
    ASSERT_EQ(partial, 2u);
    ASSERT_EQ(running_children().size(), 2u);
    stop.request_stop();
    EXPECT_TRUE(eventually([] { return running_children().empty(); }, std::chrono::seconds(30)))
        << "tools still run after the stop";
    ASSERT_TRUE(eventually([&] { return ended.load(); }, std::chrono::seconds(30)))
        << "the batch did not end after the stop";
    runner.join();
    using S = batch::State;
    EXPECT_EQ(recorder.final_states(4),
              (std::vector<S>{S::done, S::cancelled, S::cancelled, S::cancelled}));
    EXPECT_EQ(all_files("out"), (std::vector<std::string>{"a_DR_compatible.mov"}));
    EXPECT_FALSE(exists("out/c")) << "the batch left an empty folder it made";
    EXPECT_TRUE(fs::is_empty(state_ + "/video-converter"));
}

// Addresses are downloaded into the output folder and converted like files; one that cannot be
// fetched fails with yt-dlp's reason and the others go on.
TEST_F(BatchRunTest, AddressesAreDownloadedAndConvertedAndAFailedOneStopsNothing) {
    fs::create_directories("site");
    fs::create_directories("out");
    make_clip("site/clip.mp4");
    make_clip("local.mp4");
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac",
              "site/song.m4a"});
    LoopbackServer server(path("site"));
    batch::Options options;
    options.output_dir = "out";
    options.cookies_from_browser = "none";
    Recorder recorder;
    const auto run = run_batch({server.url("missing.mp4"), server.url("clip.mp4"), "local.mp4",
                                server.url("song.m4a")},
                               options, recorder);
    using S = batch::State;
    EXPECT_EQ(recorder.final_states(4), (std::vector<S>{S::failed, S::done, S::done, S::done}));
    // A downloaded sound file becomes a WAV file, as a local one does.
    EXPECT_EQ(describe_streams(recorder.last[3].output_path),
              (std::vector<std::string>{"pcm_s16le,unknown"}));
    EXPECT_TRUE(recorder.last[3].output_path.ends_with("_DR_compatible.wav"))
        << recorder.last[3].output_path;
    EXPECT_EQ(recorder.last[0].reason, "the server answered HTTP 404 (File not found)");
    EXPECT_FALSE(recorder.last[0].retryable);
    EXPECT_NE(recorder.last[0].log_tail.find("404"), std::string::npos) << recorder.last[0].log_tail;
    // yt-dlp's own words are kept in the item's log after the batch.
    EXPECT_TRUE(recorder.last[0].log_path.starts_with(state_ + "/video-converter/logs/"))
        << recorder.last[0].log_path;
    EXPECT_NE(read_file(recorder.last[0].log_path).find("HTTP Error 404"), std::string::npos);
    EXPECT_TRUE(std::any_of(recorder.updates.begin(), recorder.updates.end(), [](const auto& u) {
        return u.index == 1 && u.state == S::downloading;
    }));
    EXPECT_EQ(describe_streams(recorder.last[1].output_path),
              (std::vector<std::string>{"dnxhd,DNXHR SQ,yuv422p", "pcm_s16le,unknown"}));
    EXPECT_EQ(paths::dir_name(recorder.last[1].output_path), "out");
    EXPECT_EQ(recorder.last[2].output_path, "out/local_DR_compatible.mov");
}

// A done item brings the conversion's notes and warning; the summary counts the warnings apart.
TEST_F(BatchRunTest, DoneItemsCarryNotesAndWarningsAndTheSummaryCountsWarnings) {
    fs::create_directories("in");
    fs::create_directories("out");
    const auto made = [](const std::vector<std::string>& args) {
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-nostdin"};
        command.insert(command.end(), args.begin(), args.end());
        const auto result = process::run_captured(command);
        ASSERT_TRUE(result.succeeded()) << result.err;
    };
    made({"-f", "lavfi", "-i", "testsrc2=s=256x144:d=0.3:r=10", "-pix_fmt", "yuv420p10le", "-c:v",
          "ffv1", "in/a_deep.mkv"});
    made({"-f", "lavfi", "-i", "testsrc=s=256x144:d=4:r=25", "-f", "lavfi", "-i", "sine=d=4",
          "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-movflags", "+faststart",
          "whole.mp4"});
    const std::string whole = read_file("whole.mp4");
    write_file("in/b_cut.mp4", whole.substr(0, whole.size() * 4 / 10));
    make_clip("in/c_clean.mp4");

    batch::Options options;
    options.settings.quality = "low";
    options.output_dir = "out";
    Recorder recorder;
    const auto run = run_batch({"in"}, options, recorder);
    EXPECT_EQ(run.summary.converted, 3u);
    EXPECT_EQ(run.summary.warnings, 1u);
    EXPECT_EQ(recorder.final_states(3), std::vector<batch::State>(3, batch::State::done));
    EXPECT_EQ(recorder.last.at(0).notes, std::vector<std::string>{"Kept 10-bit: DNxHR HQX"});
    EXPECT_EQ(recorder.last.at(0).warning, "");
    EXPECT_TRUE(recorder.last.at(1).warning.starts_with("The source is damaged: "))
        << recorder.last.at(1).warning;
    EXPECT_TRUE(recorder.last.at(2).notes.empty());
    EXPECT_EQ(recorder.last.at(2).warning, "");
}

// Sound files in a folder: those the editor cannot read become WAV files beside the videos, with
// what they were made from kept in them so that the next run skips them; those it reads are told
// by name and left as they are, whether found in a folder or named; the outputs are never taken
// for new input.
TEST_F(BatchRunTest, SoundFilesBecomeWavFilesAndTheOnesTheEditorReadsAreLeftAsTheyAre) {
    fs::create_directories("in/voice");
    make_clip("in/clip.mp4");
    const auto tone = [](const std::vector<std::string>& encode, const std::string& file) {
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi",
                                            "-i", "sine=d=0.5"};
        command.insert(command.end(), encode.begin(), encode.end());
        command.push_back(file);
        run_tool(command);
    };
    tone({"-c:a", "aac"}, "in/voice/memo.m4a");
    tone({"-c:a", "libopus"}, "in/call.opus");
    tone({"-c:a", "libmp3lame"}, "in/song.mp3");
    tone({"-c:a", "flac"}, "in/take.flac");
    tone({"-c:a", "pcm_s24le"}, "in/field.wav");
    tone({"-c:a", "libmp3lame", "-f", "mp3"}, "named.bin");  // an MP3 by what it holds
    batch::Options options;
    options.output_dir = "in";  // the outputs land among the inputs
    options.jobs = 2;

    Recorder first;
    const auto run = run_batch({"in", "named.bin"}, options, first);
    EXPECT_EQ(display_names(run.collected),
              (std::vector<std::string>{"call.opus", "clip.mp4", "voice/memo.m4a", "named.bin"}));
    EXPECT_EQ(run.collected.left_as_is,
              (std::vector<std::string>{"in/field.wav", "in/song.mp3", "in/take.flac"}));
    EXPECT_TRUE(run.collected.left_out.empty());
    EXPECT_EQ(run.plan.sound_files(), 2u);
    using S = batch::State;
    EXPECT_EQ(first.final_states(4), (std::vector<S>{S::done, S::done, S::done, S::skipped}));
    EXPECT_EQ(first.last[0].output_path, "in/recoded_call_DR_compatible.wav");
    EXPECT_EQ(first.last[2].output_path, "in/voice/recoded_memo_DR_compatible.wav");
    EXPECT_EQ(describe_streams(first.last[2].output_path),
              (std::vector<std::string>{"pcm_s16le,unknown"}));
    EXPECT_EQ(first.last[3].reason, batch::LEFT_AS_IS);
    EXPECT_EQ(first.last[3].output_path, "named.bin");
    const auto record = probe_entries(first.last[0].output_path, "format_tags=ISRF");
    ASSERT_EQ(record.size(), 1u);
    EXPECT_NE(record[0].find("call.opus"), std::string::npos) << record[0];

    Recorder second;
    const auto rerun = run_batch({"in", "named.bin"}, options, second);
    // The WAV outputs are no new input, nor sound files to leave as they are.
    EXPECT_EQ(rerun.collected.items.size(), 4u);
    EXPECT_EQ(rerun.collected.left_as_is, run.collected.left_as_is);
    EXPECT_EQ(second.final_states(4), (std::vector<S>{S::skipped, S::skipped, S::skipped, S::skipped}));
    EXPECT_EQ(second.last[0].reason, "already converted");
    EXPECT_EQ(second.last[0].output_path, "in/recoded_call_DR_compatible.wav");
    EXPECT_TRUE(rerun.plan.items[0].already_converted);
}

// A failed item's reason in the list is the converter's own failure without the "Error: " that
// starts its line for a message box: ffmpeg missing, and a loudness the measuring pass never told.
TEST_F(BatchRunTest, AFailedItemsReasonIsTheConvertersFailureWithoutItsErrorHead) {
    make_clip("clip.mp4");
    fs::create_directories("no-ffmpeg");
    fs::create_symlink(which("ffprobe"), "no-ffmpeg/ffprobe");
    fs::create_directories("silent");
    write_script(path("silent/ffmpeg"), "exit 0");
    const std::string usual = std::getenv("PATH");
    struct Case {
        const char* name;
        std::string path;
        std::optional<double> loudness;
        std::string reason;
    };
    const Case cases[] = {
        {"ffmpeg missing", path("no-ffmpeg"), std::nullopt,
         "FFmpeg not found. Please ensure FFmpeg is installed and in your PATH."},
        {"loudness never told", path("silent") + ":" + usual, -14.0,
         "Could not measure the loudness of the audio."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("out");
        fs::create_directories("out");
        batch::Options options;
        options.output_dir = "out";
        options.settings.target = c.loudness ? converter::Target::upload : converter::Target::edit;
        options.settings.loudness_lufs = c.loudness;
        Recorder recorder;
        ::setenv("PATH", c.path.c_str(), 1);
        run_batch({"clip.mp4"}, options, recorder);
        ::setenv("PATH", usual.c_str(), 1);
        ASSERT_EQ(recorder.final_states(1), std::vector<batch::State>{batch::State::failed});
        EXPECT_EQ(recorder.last.at(0).reason, c.reason);
        EXPECT_TRUE(all_files("out").empty());
    }
}

// A program killed with SIGKILL while it converts leaves no tool running (none would notice and
// they would go on writing).
TEST_F(BatchToolLifeTest, KillingTheProgramEndsItsTools) {
    CliProcess cli(VC_CLI, args());
    ASSERT_TRUE(eventually([&] { return tools_writing_into(path("out")).size() == 2; },
                           std::chrono::seconds(60)))
        << read_file("cli.err");
    ::kill(cli.pid(), SIGKILL);
    ASSERT_TRUE(cli.wait(std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return tools_writing_into(path("out")).empty(); },
                           std::chrono::seconds(10)))
        << "tools outlived the program";
    // Nothing incomplete sits at a final name.
    for (const auto& name : all_files("out")) EXPECT_EQ(name[0], '.') << name;
}

// Ctrl-Z stops the program's tools with it, and they go on when it is continued.
TEST_F(BatchToolLifeTest, StoppingTheProgramStopsItsToolsAndContinuingContinuesThem) {
    CliProcess cli(VC_CLI, args());
    std::vector<int> tools;
    ASSERT_TRUE(eventually(
        [&] {
            tools = tools_writing_into(path("out"));
            return tools.size() == 2;
        },
        std::chrono::seconds(60)))
        << read_file("cli.err");
    ::kill(cli.pid(), SIGTSTP);
    EXPECT_TRUE(eventually([&] { return state_of(cli.pid()) == 'T'; }, std::chrono::seconds(10)));
    for (const int tool : tools)
        EXPECT_TRUE(eventually([&] { return state_of(tool) == 'T'; }, std::chrono::seconds(10)));
    ::kill(cli.pid(), SIGCONT);
    for (const int tool : tools)
        EXPECT_TRUE(eventually([&] { return state_of(tool) != 'T'; }, std::chrono::seconds(10)));
    EXPECT_NE(state_of(cli.pid()), 'T');
    ::kill(cli.pid(), SIGINT);
    const auto status = cli.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 130) << *status;
}

// Items whose end the plan knows before any tool runs for them (converted by an earlier run, left
// as they are, failing by the plan) are told in the batch's order however many run side by side,
// as a restart's "Skipped" lines must be.
TEST_F(BatchRunTest, EndsThePlanKnowsAreToldInTheBatchsOrder) {
    fs::create_directories("out");
    constexpr size_t COUNT = 60;
    std::vector<batch::Item> items;
    batch::Plan plan;
    for (size_t i = 0; i < COUNT; ++i) {
        const std::string name = "take" + std::to_string(i) + ".mp4";
        items.push_back(batch::Item{"in/" + name, false, "out", name});
        batch::ItemPlan planned;
        switch (i % 3) {
            case 0:
                planned.already_converted = true;
                planned.existing_output = "out/take" + std::to_string(i) + "_DR_compatible.mov";
                break;
            case 1: planned.left_as_is = true; break;
            case 2:
                planned.will_fail = true;
                planned.problem = "not a media file";
                break;
        }
        plan.items.push_back(planned);
    }
    batch::Options options;
    options.output_dir = "out";
    options.jobs = 4;
    std::vector<size_t> in_order(COUNT);
    for (size_t i = 0; i < COUNT; ++i) in_order[i] = i;
    // Workers that raced would tell some out of order in one of these runs.
    for (int run = 0; run < 20; ++run) {
        Recorder told;
        const auto summary = batch::run(items, plan, options, told.callback());
        ASSERT_EQ(told.end_order(), in_order) << "run " << run;
        EXPECT_EQ(summary.skipped, 2 * COUNT / 3);
        EXPECT_EQ(summary.failed, COUNT / 3);
    }

    // Planned while it runs, as the command line runs a batch: the workers wait for the plan
    // side by side and are woken together.
    fs::create_directories("in");
    for (const auto& item : items) write_file(item.source, "not a video\n");
    for (int run = 0; run < 5; ++run) {
        Recorder told;
        batch::Live live;
        live.on_update = told.callback();
        const auto summary = batch::plan_and_run(items, options, live);
        ASSERT_EQ(told.end_order(), in_order) << "run " << run;
        EXPECT_EQ(summary.failed, COUNT);
    }
}
