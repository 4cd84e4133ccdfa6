// The batch runner: scanning inputs, sizing outputs, skipping earlier conversions, running items
// side by side and stopping them — on real ffmpeg and ffprobe with clips generated here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "batch.hpp"
#include "output_claims.hpp"
#include "converter.hpp"
#include "footage.hpp"
#include "source_look.hpp"
#include "test_support.hpp"
#include "paths.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class BatchCollectTest : public TempDirTest {};

std::vector<std::string> sources(const batch::Collected& collected) {
    std::vector<std::string> result;
    for (const auto& item : collected.items) result.push_back(item.source);
    return result;
}

std::vector<std::string> display_names(const batch::Collected& collected) {
    std::vector<std::string> result;
    for (const auto& item : collected.items) result.push_back(item.display_name);
    return result;
}

}  // namespace

TEST(BatchNaturalOrder, OrdersNumbersByValueAndLettersWithoutCase) {
    struct Case {
        std::string a, b;
        bool less;
    };
    const std::vector<Case> cases = {
        {"clip2.mp4", "clip10.mp4", true},   {"clip10.mp4", "clip2.mp4", false},
        {"clip9", "clip10", true},           {"a1b2", "a1b10", true},
        {"Clip3", "clip20", true},           {"clip", "clip1", true},
        {"clip007", "clip8", true},          {"clip2", "clip02", true},
        {"b", "A", false},                   {"x99999999999999999999", "x100000000000000000000", true},
        {"same", "same", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(batch::natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(BatchInputKinds, TellsAddressesAndVideoExtensions) {
    struct Case {
        std::string text;
        bool address, video;
    };
    const std::vector<Case> cases = {
        {"https://example.com/v", true, false}, {"HTTP://example.com/a.mp4", true, true},
        {"http://", false, false},              {"ftp://example.com/a.mp4", false, true},
        {"clip.MP4", false, true},              {"dir/clip.Mts", false, true},
        {"notes.txt", false, false},            {".mp4", false, false},
        {"archive.mp4.part", false, false},     {"anim.gif", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(batch::is_address(c.text), c.address) << c.text;
        EXPECT_EQ(batch::has_video_extension(c.text), c.video) << c.text;
    }
}

// A folder with nested subfolders in natural order; hidden files and folders, non-video names,
// earlier outputs and links to folders left out; the same file reached twice kept once.
TEST_F(BatchCollectTest, ScansFoldersInNaturalOrderKeepingTheirStructure) {
    fs::create_directories("in/b/deep");
    fs::create_directories("in/.hidden");
    for (const char* name : {"in/clip10.mp4", "in/clip2.MOV", "in/b/deep/x.mkv", "in/b/a.webm",
                             "in/.secret.mp4", "in/.hidden/h.mp4", "in/notes.txt",
                             "in/clip2_DR_compatible.mov", "in/clip2_DR_compatible_3.mov",
                             "in/b/readme"})
        write_file(name, "x");
    fs::create_directory_symlink("..", "in/b/loop");       // would loop if followed
    fs::create_directory_symlink("../in", "in/b/back");
    fs::create_symlink("clip10.mp4", "in/alias.mp4");      // the same file by another name

    const auto collected = batch::collect({"in", "in/clip2.MOV", "in/"}, "out");
    EXPECT_EQ(sources(collected), (std::vector<std::string>{"in/alias.mp4", "in/b/a.webm",
                                                            "in/b/deep/x.mkv", "in/clip2.MOV"}));
    EXPECT_EQ(display_names(collected),
              (std::vector<std::string>{"alias.mp4", "b/a.webm", "b/deep/x.mkv", "clip2.MOV"}));
    std::vector<std::string> dirs;
    for (const auto& item : collected.items) dirs.push_back(item.output_dir);
    EXPECT_EQ(dirs, (std::vector<std::string>{"out", "out/b", "out/b/deep", "out"}));
    EXPECT_TRUE(collected.problems.empty());
}

TEST_F(BatchCollectTest, KeepsTheOrderGivenAndReportsWhatCannotBeUsed) {
    write_file("z.mp4", "x");
    write_file("a.bin", "x");  // named explicitly: used whatever its extension
    fs::create_directory("d");
    write_file("d/m.mp4", "x");
    ASSERT_EQ(::mkfifo("pipe.mp4", 0600), 0);

    const auto collected = batch::collect(
        {"z.mp4", "missing.mp4", "https://example.com/v?id=1", "a.bin", "d", "pipe.mp4",
         "https://example.com/v?id=1", "./z.mp4"},
        "/o");
    EXPECT_EQ(sources(collected), (std::vector<std::string>{"z.mp4", "https://example.com/v?id=1",
                                                            "a.bin", "d/m.mp4"}));
    EXPECT_TRUE(collected.items[1].is_address);
    EXPECT_EQ(collected.items[1].output_dir, "/o");
    EXPECT_EQ(collected.items[3].output_dir, "/o");
    EXPECT_EQ(collected.problems,
              (std::vector<std::string>{"Not found: missing.mp4", "Not a file or folder: pipe.mp4"}));
}

namespace {

class BatchPlanTest : public TempDirTest {};

std::uintmax_t file_size(const std::string& path) { return fs::file_size(path); }

batch::Item local_item(const std::string& path, const std::string& output_dir) {
    return batch::Item{path, false, output_dir, paths::base_name(path)};
}

}  // namespace

// The estimate against what the converter really writes, over frame sizes (below the encoder's
// minimum, odd, 1080 and 1440 lines), every profile, frame rates and clips with and without sound.
TEST_F(BatchPlanTest, EstimateIsWithinATenthOfTheRealSize) {
    struct Case {
        ClipSpec clip;
        std::string quality;
    };
    const std::vector<Case> cases = {
        {{256, 144, 2.0, true, 25}, "low"},
        {{333, 201, 1.0, true, 30}, "medium"},
        {{640, 360, 1.0, false, 24}, "high"},
        {{1920, 1080, 0.4, true, 25}, "archive"},
        {{2560, 1440, 0.3, true, 10}, "medium"},
        {{2560, 1440, 0.2, false, 10}, "archive"},
        {{160, 90, 1.0, true, 25}, "high"},  // padded up to the encoder's minimum
        {{640, 360, 1.0, true, 25}, "low"},  // with a second sound track (made below)
    };
    fs::create_directory("out");
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string input = "clip" + std::to_string(i) + ".mp4";
        make_clip(input, c.clip);
        if (i + 1 == cases.size()) {
            // Every sound track is kept as PCM: a 48 kHz stereo one beside the 44.1 kHz mono one.
            const auto made = process::run_captured(
                {"ffmpeg", "-v", "error", "-nostdin", "-i", input, "-f", "lavfi", "-i",
                 "sine=f=220:d=1:sample_rate=48000", "-map", "0", "-map", "1", "-c:v", "copy",
                 "-c:a", "aac", "-ac:a:1", "2", "two_tracks.mp4"});
            ASSERT_TRUE(made.succeeded()) << made.err;
            fs::rename("two_tracks.mp4", input);
        }
        batch::Options options;
        options.settings.quality = c.quality;
        options.output_dir = "out";
        const auto plan = batch::plan({local_item(input, "out")}, options);
        ASSERT_EQ(plan.items.size(), 1u);
        ASSERT_TRUE(plan.items[0].duration) << input;
        const auto output = paths::generate_output_path(input, "out");
        ASSERT_TRUE(
            converter::convert_video(input, "out", {.settings = options.settings}).succeeded)
            << input;
        const double real = static_cast<double>(file_size(output));
        const double estimate = static_cast<double>(plan.items[0].estimated_bytes);
        EXPECT_NEAR(estimate / real, 1.0, 0.10)
            << input << " " << c.clip.width << "x" << c.clip.height << " " << c.quality
            << ": estimated " << estimate << ", real " << real;
        EXPECT_EQ(plan.estimated_bytes, plan.items[0].estimated_bytes);
    }
}

// The plan's total counts only what will be converted: an item converted by an earlier run is
// left out of it (unless everything is converted again), though its own estimate is still known.
TEST_F(BatchPlanTest, TheTotalLeavesOutItemsAlreadyConverted) {
    fs::create_directory("out");
    make_clip("a.mp4", {256, 144, 0.4, true, 10});
    make_clip("b.mp4", {320, 180, 0.6, true, 10});
    const std::vector<batch::Item> items = {local_item("a.mp4", "out"), local_item("b.mp4", "out")};
    {
        batch::Options options;
        options.settings.quality = "low";
        options.output_dir = "out";
        const std::vector<batch::Item> first = {items[0]};
        ASSERT_EQ(batch::run(first, batch::plan(first, options), options, {}).converted, 1u);
    }
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "again" : "rerun");
        batch::Options options;
        options.settings.quality = "low";
        options.output_dir = "out";
        options.again = again;
        const auto plan = batch::plan(items, options);
        ASSERT_EQ(plan.items.size(), 2u);
        EXPECT_TRUE(plan.items[0].already_converted);
        EXPECT_FALSE(plan.items[1].already_converted);
        EXPECT_GT(plan.items[0].estimated_bytes, 0u);
        EXPECT_GT(plan.items[1].estimated_bytes, 0u);
        EXPECT_EQ(plan.estimated_bytes,
                  plan.items[1].estimated_bytes + (again ? plan.items[0].estimated_bytes : 0));
    }
}

// Only a DNxHR file counts as an earlier conversion: another file at the output's name, as long
// as the source (here an H.264 copy of it), is left alone and the item converted beside it.
TEST_F(BatchPlanTest, AFileAtTheOutputsNameThatIsNotDnxhrIsNoEarlierConversion) {
    fs::create_directory("out");
    make_clip("clip.mp4", {256, 144, 1.0, true, 10});
    const std::string copy = "out/clip_DR_compatible.mov";
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", "clip.mp4", "-c:v", "libx264", "-c:a",
              "copy", copy});
    const auto source_length = probe_entries("clip.mp4", "format=duration");
    const auto copy_length = probe_entries(copy, "format=duration");
    ASSERT_EQ(source_length.size(), 1u);
    ASSERT_EQ(copy_length.size(), 1u);
    ASSERT_NEAR(std::stod(copy_length[0]), std::stod(source_length[0]), 0.05);
    ASSERT_EQ(probe_entries(copy, "stream=codec_name")[0], "h264");
    const auto copy_bytes = read_file(copy);

    batch::Options options;
    options.settings.quality = "low";
    options.output_dir = "out";
    const std::vector<batch::Item> items = {local_item("clip.mp4", "out")};
    const auto plan = batch::plan(items, options);
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_FALSE(plan.items[0].already_converted) << plan.items[0].existing_output;
    std::vector<batch::ItemUpdate> updates;
    const auto summary = batch::run(items, plan, options,
                                    [&](const batch::ItemUpdate& u) { updates.push_back(u); });
    EXPECT_EQ(summary.converted, 1u);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().state, batch::State::done);
    EXPECT_EQ(updates.back().output_path, "out/clip_DR_compatible_1.mov");
    EXPECT_EQ(read_file(copy), copy_bytes);
}

namespace {

class BatchRunTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // The batch's own folder goes here, so the test can see it made and removed.
        state_home_ = path("state");
        fs::create_directory(state_home_);
        ::setenv("XDG_STATE_HOME", state_home_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_STATE_HOME");
        TempDirTest::TearDown();
    }
    std::string state_home_;
};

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

BatchRun run_batch(const std::vector<std::string>& inputs, batch::Options options,
                   Recorder& recorder, std::stop_token stop = {}) {
    BatchRun result;
    result.collected = batch::collect(inputs, options.output_dir);
    result.plan = batch::plan(result.collected.items, options, stop);
    result.summary = batch::run(result.collected.items, result.plan, options,
                                recorder.callback(), stop);
    return result;
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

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
    EXPECT_EQ(files_in("."), (std::vector<std::string>{
                                 "in/.hidden.mp4", "in/a1.mp4", "in/a2.mp4", "in/fake.mp4",
                                 "in/sub/b10.mp4", "in/sub/b9.mp4", "out/a1_DR_compatible.mov",
                                 "out/a2_DR_compatible.mov", "out/a2_DR_compatible_1.mov",
                                 "out/sub/b10_DR_compatible.mov", "out/sub/b9_DR_compatible.mov"}));

    Recorder second;
    const auto rerun = run_batch({"in"}, options, second);
    EXPECT_EQ(second.final_states(5),
              (std::vector<S>{S::skipped, S::skipped, S::failed, S::skipped, S::skipped}));
    EXPECT_EQ(second.last[1].output_path, "out/a2_DR_compatible_1.mov");
    EXPECT_EQ(files_in("out").size(), 5u);

    options.again = true;
    Recorder third;
    const auto again = run_batch({"in"}, options, third);
    EXPECT_EQ(third.final_states(5),
              (std::vector<S>{S::done, S::done, S::failed, S::done, S::done}));
    EXPECT_EQ(third.last[0].output_path, "out/a1_DR_compatible_1.mov");
    EXPECT_EQ(third.last[1].output_path, "out/a2_DR_compatible_2.mov");
    EXPECT_EQ(third.last[4].output_path, "out/sub/b10_DR_compatible_1.mov");
}

namespace {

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

}  // namespace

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
                for (const auto& entry : fs::recursive_directory_iterator(state_home_)) {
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
        EXPECT_TRUE(fs::is_empty(state_home_ + "/video-converter"));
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
    for (const auto& name : files_in("out"))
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
    EXPECT_EQ(files_in("out"), (std::vector<std::string>{"a_DR_compatible.mov"}));
    EXPECT_FALSE(exists("out/c")) << "the batch left an empty folder it made";
    EXPECT_TRUE(fs::is_empty(state_home_ + "/video-converter"));
}

// Too little space: the plan says so before anything starts, and an item that would not fit
// when its turn comes fails with the reason instead of filling the disk.
TEST_F(BatchRunTest, TooLittleFreeSpaceIsToldBeforeAndRefusedAtTheStart) {
    fs::create_directories("in");
    fs::create_directories("out");
    make_clip("in/a.mp4");
    make_clip("in/b.mp4");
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

// A failed item's log goes to the first folder that takes it whole: with a file in the state
// folder's place it is kept in the cache folder; when no folder takes it, the reason says so and
// why, instead of the log vanishing without a word.
TEST_F(BatchRunTest, AFailedItemsLogFallsBackOrTheReasonSaysNoneCouldBeKept) {
    fs::create_directories("site");
    fs::create_directories("out");
    write_file("not-a-folder", "a file where a folder is expected");
    fs::create_directories("state/video-converter");
    write_file("state/video-converter/logs", "a file where the logs folder is expected");
    fs::create_directories("cache");
    LoopbackServer server(path("site"));
    const char* home = std::getenv("HOME");
    const std::optional<std::string> saved_home =
        home ? std::optional<std::string>(home) : std::nullopt;
    ::unsetenv("HOME");
    struct Case {
        const char* name;
        std::string state, cache;
        std::string kept_in;  // "": none could be kept
    };
    const Case cases[] = {
        {"state is a file", path("not-a-folder"), path("cache"),
         path("cache/video-converter/logs/")},
        {"no folder takes it", path("state"), path("not-a-folder"), ""},
    };
    ::setenv("TMPDIR", path("not-a-folder").c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("XDG_STATE_HOME", c.state.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", c.cache.c_str(), 1);
        batch::Options options;
        options.output_dir = "out";
        Recorder recorder;
        run_batch({server.url("missing.mp4")}, options, recorder);
        ASSERT_EQ(recorder.final_states(1), std::vector<batch::State>{batch::State::failed});
        const auto& failed = recorder.last[0];
        if (!c.kept_in.empty()) {
            EXPECT_EQ(failed.reason, "the server answered HTTP 404 (File not found)");
            EXPECT_TRUE(failed.log_path.starts_with(c.kept_in)) << failed.log_path;
            EXPECT_NE(read_file(failed.log_path).find("HTTP Error 404"), std::string::npos);
        } else {
            EXPECT_EQ(failed.log_path, "");
            EXPECT_TRUE(failed.reason.starts_with(
                "the server answered HTTP 404 (File not found) (no log could be kept: [Errno "))
                << failed.reason;
            EXPECT_NE(failed.reason.find(path("state/video-converter/logs")), std::string::npos)
                << failed.reason;
        }
    }
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_CACHE_HOME");
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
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
    EXPECT_TRUE(recorder.last[0].log_path.starts_with(state_home_ + "/video-converter/logs/"))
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

namespace {

// The command-line program started with `args`, its standard streams sent to files in the
// working directory; killed (and reaped) when the object goes if still running.
class CliProcess {
public:
    explicit CliProcess(const std::vector<std::string>& args) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open("cli.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open("cli.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> argv = {const_cast<char*>(VC_CLI)};
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(VC_CLI, argv.data());
            ::_exit(127);
        }
    }
    ~CliProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Its exit status once it has ended within `limit`; empty otherwise.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        eventually(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
                return status_.has_value();
            },
            limit);
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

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

class BatchToolLifeTest : public BatchRunTest {
protected:
    void SetUp() override {
        BatchRunTest::SetUp();
        fs::create_directories("in");
        fs::create_directories("out");
        make_clip("in/long1.mp4", {1280, 720, 30, true, 25});
        fs::copy_file("in/long1.mp4", "in/long2.mp4");
    }
    std::vector<std::string> args() const {
        return {"-q", "archive", "-j", "2", "-o", path("out"), path("in")};
    }
};

// Puts an ffmpeg first on PATH that runs `before` (shell code, with the arguments in "$@"), marks
// its start in the folder `started`, then waits for the file `gate` before it runs the real
// ffmpeg: an item's tool held while the test looks at the batch. The gate opens when the object
// goes, so a failed assertion never leaves a tool waiting (the tool gives up after a minute too).
class GatedFfmpeg {
public:
    GatedFfmpeg(const std::string& dir, const std::string& before = "")
        : gate_(dir + "/gate"), started_(dir + "/started"), real_(which("ffmpeg")) {
        fs::create_directories(dir + "/bin");
        fs::create_directories(started_);
        write_script(dir + "/bin/ffmpeg",
                     before + "\n: > '" + started_ + "/'$$\n"
                     "i=0\n"
                     "while [ ! -e '" + gate_ + "' ] && [ $i -lt 1200 ]; do\n"
                     "  sleep 0.05; i=$((i+1))\n"
                     "done\n"
                     "exec '" + real_ + "' \"$@\"");
        path_.emplace(dir + "/bin");
    }
    ~GatedFfmpeg() { open(); }
    GatedFfmpeg(const GatedFfmpeg&) = delete;
    GatedFfmpeg& operator=(const GatedFfmpeg&) = delete;
    void open() {
        if (!exists(gate_)) write_file(gate_, "");
    }
    // How many of these ffmpeg runs have started.
    size_t started() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(started_),
                                                 fs::directory_iterator()));
    }

private:
    std::string gate_;
    std::string started_;
    std::string real_;
    std::optional<PathPrepend> path_;
};

}  // namespace

// A program killed with SIGKILL while it converts leaves no tool running (none would notice and
// they would go on writing).
TEST_F(BatchToolLifeTest, KillingTheProgramEndsItsTools) {
    CliProcess cli(args());
    ASSERT_TRUE(eventually([&] { return tools_writing_into(path("out")).size() == 2; },
                           std::chrono::seconds(60)))
        << read_file("cli.err");
    ::kill(cli.pid(), SIGKILL);
    ASSERT_TRUE(cli.wait(std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return tools_writing_into(path("out")).empty(); },
                           std::chrono::seconds(10)))
        << "tools outlived the program";
    // Nothing incomplete sits at a final name.
    for (const auto& name : files_in("out")) EXPECT_EQ(name[0], '.') << name;
}

// Ctrl-Z stops the program's tools with it, and they go on when it is continued.
TEST_F(BatchToolLifeTest, StoppingTheProgramStopsItsToolsAndContinuingContinuesThem) {
    CliProcess cli(args());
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

// Each item checks the free space beside what the running items have yet to write: with room
// for about one and a half outputs, of two items side by side one converts and one fails.
TEST_F(BatchRunTest, AnItemStartingBesideARunningOneCountsWhatThatOneHasYetToWrite) {
    fs::create_directories("in");
    fs::create_directories("out");
    make_clip("in/a.mp4");
    make_clip("in/b.mp4");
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
    EXPECT_EQ(files_in("out").size(), 1u);
}

// Progress comes from the newest block ffmpeg wrote to its progress file: at 45 s of a 60 s clip
// the item is three quarters done, though an older block said 30 s.
TEST_F(BatchRunTest, ProgressIsReadFromTheNewestBlockOfTheProgressFile) {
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

// A source deeper than 8 bits is converted with DNxHR HQX at every quality but archive, and the
// estimate counts that profile's frames.
TEST_F(BatchPlanTest, TheEstimateOfADeepSourceFollowsTheProfileReallyUsed) {
    fs::create_directory("out");
    ASSERT_TRUE(process::run_captured({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                       "testsrc2=s=640x360:d=1:r=25", "-pix_fmt", "yuv420p10le",
                                       "-c:v", "ffv1", "deep.mkv"})
                    .succeeded());
    batch::Options options;
    options.settings.quality = "medium";
    options.output_dir = "out";
    const auto plan = batch::plan({local_item("deep.mkv", "out")}, options);
    ASSERT_EQ(plan.items.size(), 1u);
    ASSERT_TRUE(
        converter::convert_video("deep.mkv", "out", {.settings = options.settings}).succeeded);
    const double real = static_cast<double>(file_size("out/deep_DR_compatible.mov"));
    EXPECT_NEAR(static_cast<double>(plan.items[0].estimated_bytes) / real, 1.0, 0.10)
        << "estimated " << plan.items[0].estimated_bytes << ", real " << real;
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

namespace {

// The made-from record an output carries.
std::string made_from_of(const std::string& output) {
    const auto tags = probe_entries(output, "format_tags=video_converter_made_from");
    return tags.empty() ? "" : tags.front();
}

}  // namespace

// "Already converted" means this input converted with these settings: another input's output at
// the name (same stem, other extension, other picture) or an output made with another quality is
// not done, and the item is converted under the next free name; the same settings again skip.
TEST_F(BatchRunTest, OnlyThisInputsOutputWithTheseSettingsCountsAsConverted) {
    fs::create_directories("in");
    fs::create_directories("out");
    make_clip("in/take.mov", {256, 144, 0.4, true, 10});
    make_clip("in/take.mp4", {320, 180, 0.6, false, 10});
    batch::Options options;
    options.output_dir = "out";
    options.settings.quality = "low";
    options.jobs = 1;  // the names are given in the items' order
    Recorder first;
    run_batch({"in"}, options, first);
    ASSERT_EQ(first.last.at(0).output_path, "out/take_DR_compatible.mov");
    ASSERT_EQ(first.last.at(1).output_path, "out/take_DR_compatible_1.mov");
    fs::remove("out/take_DR_compatible_1.mov");

    using S = batch::State;
    struct Case {
        std::string quality;
        std::vector<S> states;
        std::vector<std::string> outputs;
    };
    const std::vector<Case> cases = {
        // take.mp4 is not done: the output at its first name is take.mov's.
        {"low", {S::skipped, S::done}, {"out/take_DR_compatible.mov", "out/take_DR_compatible_1.mov"}},
        // Another quality: neither is done.
        {"archive", {S::done, S::done},
         {"out/take_DR_compatible_2.mov", "out/take_DR_compatible_3.mov"}},
        // The same quality again: both are.
        {"archive", {S::skipped, S::skipped},
         {"out/take_DR_compatible_2.mov", "out/take_DR_compatible_3.mov"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        options.settings.quality = c.quality;
        Recorder recorder;
        run_batch({"in"}, options, recorder);
        EXPECT_EQ(recorder.final_states(2), c.states);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(recorder.last.at(i).output_path, c.outputs[i]);
            const std::string made_from = made_from_of(c.outputs[i]);
            EXPECT_NE(made_from.find(i == 0 ? "take.mov" : "take.mp4"), std::string::npos) << made_from;
            EXPECT_NE(made_from.find("\"" + c.quality + "\""), std::string::npos) << made_from;
        }
    }
}

// Every setting that shapes an output counts in "already converted": an upload made without a
// loudness target is not done for a run that asks for -14 LUFS, nor that one for -16; an output
// tone-mapped with --sdr is not done for a run without, nor the other way round. The same
// settings again skip.
TEST_F(BatchRunTest, EverySettingThatShapesTheOutputCountsInAlreadyConverted) {
    fs::create_directories("out");
    make_clip("clip.mp4", {256, 144, 1.0, true, 10});
    using S = batch::State;
    const auto upload = converter::Target::upload;
    const auto edit = converter::Target::edit;
    struct Case {
        converter::Target target;
        bool sdr;
        std::optional<double> loudness;
        S state;
        std::string output;
    };
    const std::vector<Case> cases = {
        {upload, false, std::nullopt, S::done, "out/clip_upload.mp4"},
        {upload, false, -14.0, S::done, "out/clip_upload_1.mp4"},
        {upload, false, -14.0, S::skipped, "out/clip_upload_1.mp4"},
        {upload, false, -16.0, S::done, "out/clip_upload_2.mp4"},
        {edit, true, std::nullopt, S::done, "out/clip_DR_compatible.mov"},
        {edit, false, std::nullopt, S::done, "out/clip_DR_compatible_1.mov"},
        {edit, true, std::nullopt, S::skipped, "out/clip_DR_compatible.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output + (c.sdr ? " --sdr" : "") +
                     (c.loudness ? " --loudness " + std::to_string(*c.loudness) : ""));
        batch::Options options;
        options.output_dir = "out";
        options.settings.quality = "low";
        options.settings.target = c.target;
        options.settings.sdr = c.sdr;
        options.settings.loudness_lufs = c.loudness;
        Recorder recorder;
        run_batch({"clip.mp4"}, options, recorder);
        EXPECT_EQ(recorder.last.at(0).state, c.state) << recorder.last.at(0).reason;
        EXPECT_EQ(recorder.last.at(0).output_path, c.output);
    }
}

// Two items of the same name from two subfolders that fail at the same moment keep a log each
// after the batch, each with its own item's words.
TEST_F(BatchRunTest, TwoFailedItemsOfTheSameNameKeepALogEach) {
    fs::create_directories("in/a");
    fs::create_directories("in/b");
    fs::create_directories("out");
    make_clip("in/a/take.mp4");
    fs::copy_file("in/a/take.mp4", "in/b/take.mp4");
    // An ffmpeg that waits until both items have started (a minute at most), then fails with a
    // line naming its input.
    fs::create_directories("bin");
    fs::create_directories("started");
    write_script(path("bin/ffmpeg"),
                 ": > '" + path("started") + "/'$$\n"
                 "i=0\n"
                 "while [ $(ls '" + path("started") + "' | wc -l) -lt 2 ] && [ $i -lt 1200 ]; do\n"
                 "  sleep 0.05; i=$((i+1))\n"
                 "done\n"
                 "prev=\nfor a; do [ \"$prev\" = -i ] && input=$a; prev=$a; done\n"
                 "echo \"cannot convert [$input]\" >&2\nexit 1");
    PathPrepend fake(path("bin"));
    batch::Options options;
    options.output_dir = "out";
    options.jobs = 2;
    // The logs are named after the second they are kept in: tried again should the two fall in
    // two seconds, which would hide a clash of names.
    for (int attempt = 0; attempt < 3; ++attempt) {
        for (const auto& entry : fs::directory_iterator("started")) fs::remove(entry.path());
        Recorder recorder;
        run_batch({"in"}, options, recorder);
        std::string logs[2];
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(recorder.last.at(i).state, batch::State::failed);
            logs[i] = recorder.last.at(i).log_path;
            ASSERT_FALSE(logs[i].empty());
        }
        EXPECT_NE(logs[0], logs[1]);
        const std::string own[2] = {"a/take.mp4]", "b/take.mp4]"};
        for (size_t i = 0; i < 2; ++i) {
            const std::string text = read_file(logs[i]);
            EXPECT_NE(text.find(own[i]), std::string::npos) << text;
            EXPECT_EQ(text.find(own[1 - i]), std::string::npos) << text;
        }
        const auto second = [](const std::string& log) { return paths::base_name(log).substr(0, 19); };
        if (second(logs[0]) == second(logs[1])) break;
    }
}

// Two programs at once on the same inputs into the same folder: every item is converted exactly
// once, by one of them; the other reports it already converted (success) or claimed by the other
// run (a failure a retry cures: 75).
TEST_F(BatchRunTest, TwoRunsAtOnceConvertEachItemExactlyOnce) {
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
            CliProcess one(args);
            CliProcess two(args);
            status[0] = one.wait(std::chrono::seconds(240));
            status[1] = two.wait(std::chrono::seconds(240));
        }
        for (const auto& s : status) {
            ASSERT_TRUE(s) << "a run did not end";
            EXPECT_TRUE(WIFEXITED(*s) && (WEXITSTATUS(*s) == 0 || WEXITSTATUS(*s) == 75)) << *s;
        }
        EXPECT_EQ(files_in(out), (std::vector<std::string>{"c1_DR_compatible.mov", "c2_DR_compatible.mov",
                                                           "c3_DR_compatible.mov"}));
        for (int i = 1; i <= 3; ++i) {
            const std::string output = out + "/c" + std::to_string(i) + "_DR_compatible.mov";
            EXPECT_NE(made_from_of(output).find("c" + std::to_string(i) + ".mp4"), std::string::npos);
            EXPECT_EQ(describe_streams(output).size(), 2u);
        }
    }
}

namespace {

// The pid of a process that has ended (and been reaped).
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

void age_by(const std::string& path, std::chrono::seconds age) {
    const auto when = fs::last_write_time(path) - age;
    fs::last_write_time(path, when);
}

// A process of this host's boot and PID namespace with this pid and start time.
output_claims::Owner here_as(pid_t pid, long long start) {
    output_claims::Owner owner = output_claims::self();
    owner.pid = pid;
    owner.start = start;
    return owner;
}

}  // namespace

// What a run that is gone left behind (a temporary output, a claim, a download folder) is removed
// by a later run; what a live run holds is left alone: a process of this host that runs, or
// another host's that was touched lately.
TEST_F(BatchRunTest, LeftoversOfRunsThatAreGoneAreRemovedAndLiveOnesKept) {
    fs::create_directories("out");
    const std::string dead = output_claims::owner_tag(here_as(dead_pid(), 12345));
    const std::string live = output_claims::owner_tag();
    struct Case {
        std::string name;
        bool folder;
        std::string claim_owner;   // a claim file's first line when not empty
        std::chrono::seconds age;
        bool kept;
    };
    const std::vector<Case> cases = {
        {".vc-part~" + dead + "x_DR_compatible.mov", false, "", std::chrono::seconds(0), false},
        {".vc-part~" + live + "y_DR_compatible.mov", false, "", std::chrono::seconds(0), true},
        {".vc-part~elsewhere~77~1~z_DR_compatible.mov", false, "", std::chrono::seconds(60), true},
        {".vc-part~elsewhere~77~1~w_DR_compatible.mov", false, "", std::chrono::seconds(3600), false},
        {".yt_dlp_download~" + dead + "abcdef", true, "", std::chrono::seconds(0), false},
        {".a_DR_compatible.mov.claim", false, output_claims::owner_line(here_as(dead_pid(), 1)),
         std::chrono::seconds(0), false},
        {".b_DR_compatible.mov.claim", false, "elsewhere 77 1", std::chrono::seconds(60), true},
        {".c_DR_compatible.mov.claim", false, "elsewhere 77 1", std::chrono::seconds(3600), false},
        {".notes", false, "", std::chrono::seconds(3600), true},  // not the program's
    };
    for (const auto& c : cases) {
        const std::string file = "out/" + c.name;
        if (c.folder) {
            fs::create_directories(file);
            write_file(file + "/part", "x");
        } else {
            write_file(file, c.claim_owner.empty() ? "x" : c.claim_owner + "\nkey\n");
        }
        age_by(file, c.age);
    }
    output_claims::remove_leftovers("out");
    for (const auto& c : cases) EXPECT_EQ(exists("out/" + c.name), c.kept) << c.name;
}

namespace {

// When process `pid` started (field 22 of /proc/PID/stat), as the program reads it.
long long start_of(pid_t pid) {
    return static_cast<long long>(host_support::process_stat(pid).value().start);
}

}  // namespace

// The work folders of runs that were killed are removed when a batch starts once their owner is
// gone: a process of this host that ended or whose pid now belongs to another process, another
// host's once untouched for long. A live run's folder, and folders not named by the program, stay.
TEST_F(BatchRunTest, WorkFoldersOfRunsThatAreGoneAreRemovedWhenABatchStarts) {
    const std::string parent = state_home_ + "/video-converter";
    fs::create_directories(parent);
    const std::string here = output_claims::self().host;
    const auto tag = [&here](const std::string& host, pid_t pid, long long start) {
        if (host == here) return "batch~" + output_claims::owner_tag(here_as(pid, start));
        return "batch~" + host + "~" + std::to_string(pid) + "~" + std::to_string(start) + "~";
    };
    const pid_t live = ::getppid();
    struct Case {
        std::string name;
        std::chrono::seconds age;
        bool kept;
    };
    const std::vector<Case> cases = {
        {tag(here, dead_pid(), 12345) + "a1b2c3", std::chrono::seconds(0), false},
        {tag(here, live, start_of(live) + 1) + "d4e5f6", std::chrono::seconds(0), false},
        {tag(here, live, start_of(live)) + "g7h8i9", std::chrono::seconds(3600), true},
        {tag("elsewhere", 77, 1) + "j1k2l3", std::chrono::seconds(60), true},
        {tag("elsewhere", 77, 1) + "m4n5o6", std::chrono::seconds(3600), false},
        {"batch-p7q8r9", std::chrono::seconds(3600), true},
        {"notes", std::chrono::seconds(3600), true},
    };
    for (const auto& c : cases) {
        fs::create_directories(parent + "/" + c.name);
        write_file(parent + "/" + c.name + "/item1_ffmpeg_output.log", "x");
        age_by(parent + "/" + c.name, c.age);
    }
    Recorder recorder;
    batch::Options options;
    options.output_dir = path("out");
    batch::run({}, batch::Plan{}, options, recorder.callback());
    std::vector<std::string> expected, left;
    for (const auto& c : cases) {
        if (c.kept) expected.push_back(c.name);
    }
    for (const auto& entry : fs::directory_iterator(parent))
        left.push_back(entry.path().filename().string());
    std::sort(expected.begin(), expected.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected) << "the batch's own folder stays only while it runs";
}

// A claim is exclusive: held for the same work by a live run it says so, held for other work it
// sends the item to another name, a dead run's claim is taken over, and giving it back removes
// only this run's own claim file.
TEST_F(BatchRunTest, ClaimsAreExclusiveAndTakenOverOnlyFromRunsThatAreGone) {
    fs::create_directories("out");
    const std::string output = "out/x_DR_compatible.mov";
    const std::string claim = output_claims::claim_path(output);
    const std::string here = output_claims::self().host;
    using O = output_claims::Outcome;
    struct Case {
        std::string held_by;   // the existing claim's first line ("" for none)
        std::chrono::seconds age;
        O outcome;
    };
    const std::vector<Case> cases = {
        {"", std::chrono::seconds(0), O::claimed},
        {output_claims::owner_line(here_as(1, 0)), std::chrono::seconds(0), O::same_work},  // init: alive
        {output_claims::owner_line(here_as(dead_pid(), 0)), std::chrono::seconds(0), O::claimed},
        {"elsewhere 77 1", std::chrono::seconds(60), O::same_work},
        {"elsewhere 77 1", std::chrono::seconds(3600), O::claimed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held_by);
        fs::remove(claim);
        if (!c.held_by.empty()) {
            write_file(claim, c.held_by + "\nthe work\n");
            age_by(claim, c.age);
        }
        output_claims::Claims claims;
        EXPECT_EQ(claims.claim(output, "the work"), c.outcome);
        if (c.outcome == O::same_work) {
            EXPECT_EQ(claims.claim(output, "other work"), O::other_work);
            claims.release(output);
            EXPECT_TRUE(exists(claim)) << "another run's claim was removed";
        } else {
            EXPECT_NE(read_file(claim).find(output_claims::owner_tag().substr(0, here.size())),
                      std::string::npos);
            output_claims::Claims other;  // another item of the same run
            EXPECT_EQ(other.claim(output, "the work"), O::other_work);
            claims.release(output);
            EXPECT_FALSE(exists(claim));
        }
    }
    // Taken over by another run while this one held it (this run was taken for gone): giving
    // it back leaves the other run's claim as it is.
    {
        output_claims::Claims claims;
        ASSERT_EQ(claims.claim(output, "the work"), O::claimed);
        write_file(claim, "elsewhere 77 1\nthe work\n");
        claims.release(output);
        ASSERT_TRUE(exists(claim)) << "the other run's claim was removed";
        EXPECT_EQ(read_file(claim), "elsewhere 77 1\nthe work\n");
        fs::remove(claim);
    }
    for (const auto& entry : fs::directory_iterator("out"))
        ADD_FAILURE() << "left behind: " << entry.path();
}

// While an item's ffmpeg runs (held here): its claim (and the run's work folder), made to look
// an hour old, is touched again, time after time, so that a run on another host never takes it
// for dead; and a file another program drops at the output's name meanwhile is never replaced:
// the finished output goes to the next free name.
TEST_F(BatchRunTest, WhileAnItemRunsItsClaimIsKeptFreshAndAFileDroppedAtItsNameIsKept) {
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
    for (const auto& entry : fs::directory_iterator(state_home_ + "/video-converter"))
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
TEST_F(BatchRunTest, FilesBesideTheOutputAreNamedAfterItsFinalName) {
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
    EXPECT_EQ(files_in("out"),
              (std::vector<std::string>{"clip_DR_compatible.eng.srt", "clip_DR_compatible.mov"}));
}

// The plan tells the truth: each file that cannot be converted is marked with one plain reason
// (most without starting a tool), a folder scan names the files it left out, and the plan's
// progress is told item by item.
TEST_F(BatchPlanTest, ItemsThatWouldFailAreMarkedWithAPlainReason) {
    fs::create_directories("in");
    make_clip("in/good.mp4");
    make_clip("in/cut.mp4", {256, 144, 1.0, true, 10});
    fs::resize_file("in/cut.mp4", file_size("in/cut.mp4") / 2);  // the index is at the end
    write_file("in/text.mp4", "just some words\n");
    write_file("in/empty.mov", "");
    std::string noise(5000, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    write_file("in/noise.mkv", noise);
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac",
              "in/sound.m4a"});
    write_file("in/notes.txt", "x");

    const auto collected = batch::collect({"in", "in/sound.m4a"}, "out");
    EXPECT_EQ(collected.left_out, (std::vector<std::string>{"in/notes.txt"}));
    batch::Options options;
    options.output_dir = "out";
    std::vector<std::pair<size_t, size_t>> progress;
    options.on_plan_progress = [&](size_t done, size_t total) { progress.emplace_back(done, total); };
    const auto plan = batch::plan(collected.items, options);
    const std::map<std::string, std::string> expected = {
        {"cut.mp4", "damaged or incomplete file (no index: 'moov atom not found')"},
        {"empty.mov", "empty file"},
        {"good.mp4", ""},
        {"noise.mkv", "not a media file"},
        {"text.mp4", "not a media file"},
        {"sound.m4a", ""},  // a sound file, converted to WAV
    };
    ASSERT_EQ(collected.items.size(), expected.size());
    for (size_t i = 0; i < collected.items.size(); ++i) {
        const std::string name = collected.items[i].display_name;
        SCOPED_TRACE(name);
        EXPECT_EQ(plan.items[i].problem, expected.at(name));
        EXPECT_EQ(plan.items[i].will_fail, !expected.at(name).empty());
    }
    EXPECT_EQ(plan.will_fail(), 4u);
    ASSERT_EQ(progress.size(), expected.size());
    for (size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], std::make_pair(i + 1, expected.size()));
}

namespace {

// ffprobe's starts, each with its argument vector, through a recording wrapper in front of the
// real ffprobe on PATH for the object's lifetime.
class CountedFfprobe {
public:
    explicit CountedFfprobe(const std::string& dir) : calls_(dir + "/ffprobe-calls") {
        fs::create_directories(dir + "/bin");
        write_recording_script(dir + "/bin/ffprobe", calls_,
                               "exec '" + which("ffprobe") + "' \"$@\"\n");
        path_.emplace(dir + "/bin");
    }
    // How many starts named each file (its last argument) since the last call.
    std::map<std::string, int> since_last() {
        const auto calls = recorded_calls(calls_);
        std::map<std::string, int> per_file;
        for (size_t i = seen_; i < calls.size(); ++i)
            if (!calls[i].empty()) ++per_file[calls[i].back()];
        seen_ = calls.size();
        return per_file;
    }

private:
    std::string calls_;
    size_t seen_ = 0;
    std::optional<PathPrepend> path_;
};

}  // namespace

// A planned file starts ffprobe once on its whole way, for its plan: its conversion, for an edit
// or an upload output (with the loudness pass), uses the plan's answer.
TEST_F(BatchRunTest, APlannedFileStartsFfprobeOnceOnItsWholeWay) {
    fs::create_directories("in");
    make_clip("in/a.mp4");
    make_clip("in/b.mp4", {320, 240, 0.4});
    make_clip("in/c.mp4", {256, 144, 0.2, false});
    CountedFfprobe ffprobe(dir());
    struct Case {
        converter::Target target;
        std::optional<double> loudness;
    };
    for (const Case& c : {Case{converter::Target::edit, {}}, Case{converter::Target::upload, -14.0}}) {
        SCOPED_TRACE(c.target == converter::Target::edit ? "edit" : "upload");
        fs::remove_all("out");
        batch::Options options;
        options.output_dir = "out";
        options.settings.target = c.target;
        options.settings.loudness_lufs = c.loudness;
        options.jobs = 2;
        Recorder recorder;
        const auto run = run_batch({"in"}, options, recorder);
        EXPECT_EQ(run.summary.converted, 3u);
        EXPECT_EQ(ffprobe.since_last(),
                  (std::map<std::string, int>{{"in/a.mp4", 1}, {"in/b.mp4", 1}, {"in/c.mp4", 1}}));
    }
}

// A file changed between the plan and its conversion is probed again, however it was changed,
// size and modification time kept included: the plan saw it without sound, and the output
// carries the sound it has now.
TEST_F(BatchRunTest, AFileChangedAfterThePlanIsProbedAgain) {
    fs::create_directories("in");
    make_clip("silent.mp4", {256, 144, 0.4, false});
    make_clip("sound.mp4", {256, 144, 0.4, true});
    // The silent clip padded with a free box to the other's size: one size for both.
    const std::string sound = read_file("sound.mp4");
    std::string silent = read_file("silent.mp4");
    ASSERT_GE(sound.size(), silent.size() + 8);
    const size_t pad = sound.size() - silent.size();
    for (int shift : {24, 16, 8, 0}) silent.push_back(static_cast<char>((pad >> shift) & 0xff));
    silent += "free" + std::string(pad - 8, '\0');
    ASSERT_EQ(silent.size(), sound.size());
    const auto set_modified = [](const std::string& file, const timespec& time) {
        const timespec times[2] = {{0, UTIME_OMIT}, time};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    struct Case {
        std::string name;
        std::function<void(const std::string& file, const timespec& planned)> change;
    };
    const Case cases[] = {
        {"rewritten", [&](const std::string& file, const timespec&) { write_file(file, sound); }},
        {"written in place, its time set back",
         [&](const std::string& file, const timespec& planned) {
             const int fd = ::open(file.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, sound.data(), sound.size()), static_cast<ssize_t>(sound.size()));
             ::close(fd);
             set_modified(file, planned);
         }},
        {"another file with its time renamed over it",
         [&](const std::string& file, const timespec& planned) {
             write_file(file + ".new", sound);
             set_modified(file + ".new", planned);
             ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("out");
        write_file("in/clip.mp4", silent);
        batch::Options options;
        options.output_dir = "out";
        options.jobs = 1;
        const auto collected = batch::collect({"in/clip.mp4"}, "out");
        const auto plan = batch::plan(collected.items, options);
        ASSERT_EQ(plan.items.size(), 1u);
        ASSERT_TRUE(plan.items[0].problem.empty()) << plan.items[0].problem;
        struct stat planned;
        ASSERT_EQ(::stat("in/clip.mp4", &planned), 0);
        c.change("in/clip.mp4", planned.st_mtim);
        ASSERT_EQ(file_size("in/clip.mp4"), static_cast<std::uintmax_t>(planned.st_size));
        Recorder recorder;
        const auto summary = batch::run(collected.items, plan, options, recorder.callback());
        ASSERT_EQ(summary.converted, 1u) << recorder.last[0].reason;
        EXPECT_EQ(describe_streams(recorder.last[0].output_path),
                  (std::vector<std::string>{"dnxhd,DNXHR SQ,yuv422p", "pcm_s16le,unknown"}));
    }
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

// An upload output is made from an edited master: a sound file has no picture for one.
TEST_F(BatchPlanTest, ASoundFileHasNoPictureForAnUploadOutput) {
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac",
              "memo.m4a"});
    batch::Options options;
    options.output_dir = ".";
    options.settings.target = converter::Target::upload;
    const auto collected = batch::collect({"memo.m4a"}, ".");
    const auto plan = batch::plan(collected.items, options);
    EXPECT_EQ(plan.items.at(0).problem, "audio only \u2014 no picture to convert");
    EXPECT_FALSE(plan.items.at(0).sound);
}
// ---------------------------------------------------------------------------------------------
// A batch planned while it runs (plan_and_run)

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

class LiveBatchTest : public BatchRunTest {
protected:
    void SetUp() override {
        BatchRunTest::SetUp();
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
    EXPECT_EQ(files_in("out"), (std::vector<std::string>{"a_DR_compatible.mov", "b_DR_compatible.mov",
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
        EXPECT_EQ(files_in("out"), (std::vector<std::string>{"a_DR_compatible.mov"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, LiveRoomTest,
                         ::testing::Values(RoomAnswer{"declined", false}, RoomAnswer{"accepted", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The plan looks at a folder's files through the header reader, in runs that grow from one file
// (so the first is planned at once), and decides every item as it does with ffprobe alone: the
// same estimates, lengths, sound files, problems (a file the reader cannot answer is asked of
// ffprobe, whose words are shown) and the same answer handed on to the conversion.
TEST_F(BatchPlanTest, LooksThroughTheHeaderReaderAndDecidesAsWithFfprobe) {
    fs::create_directories("in");
    make_clip("in/a.mp4");
    make_clip("in/b.mp4", {320, 240, 0.4, false});
    make_clip("in/c.mp4", {160, 120, 0.6, true, 25});
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac",
              "in/d.m4a"});
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=0.5", "in/e.wav"});
    write_file("in/f.mp4", read_file("in/a.mp4").substr(0, 1000));  // no index: ffprobe fails
    make_clip("in/g.mp4", {256, 144, 0.3});
    const std::string helper = VC_PROBE_HELPER;
    fs::create_directories("calls");
    write_recording_script(path("helper"), path("calls"), "exec '" + helper + "' \"$@\"");
    const auto items = batch::collect({"in/a.mp4", "in/b.mp4", "in/c.mp4", "in/d.m4a", "in/e.wav",
                                       "in/f.mp4", "in/g.mp4"},
                                      "out")
                           .items;
    ASSERT_EQ(items.size(), 7u);
    batch::Options options;
    options.output_dir = "out";
    options.jobs = 2;

    ::setenv("VIDEO_CONVERTER_PROBE", path("helper").c_str(), 1);
    const auto looked = batch::plan(items, options);
    ::setenv("VIDEO_CONVERTER_PROBE", "", 1);
    const auto probed = batch::plan(items, options);
    ::unsetenv("VIDEO_CONVERTER_PROBE");

    std::multiset<size_t> runs;
    for (const auto& call : recorded_calls(path("calls"))) {
        const auto files = std::find(call.begin(), call.end(), "--");
        ASSERT_NE(files, call.end());
        runs.insert(static_cast<size_t>(call.end() - files - 1));
    }
    EXPECT_EQ(runs, (std::multiset<size_t>{1, 2, 4}));
    ASSERT_EQ(looked.items.size(), probed.items.size());
    EXPECT_EQ(looked.estimated_bytes, probed.estimated_bytes);
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].display_name);
        const auto& a = looked.items[i];
        const auto& b = probed.items[i];
        EXPECT_EQ(a.problem, b.problem);
        EXPECT_EQ(a.will_fail, b.will_fail);
        EXPECT_EQ(a.estimated_bytes, b.estimated_bytes);
        EXPECT_EQ(a.duration, b.duration);
        EXPECT_EQ(a.sound, b.sound);
        EXPECT_EQ(a.left_as_is, b.left_as_is);
        ASSERT_EQ(a.probed == nullptr, b.probed == nullptr);
        if (a.probed) {
            EXPECT_EQ(a.probed->streams, b.probed->streams);
            EXPECT_EQ(a.probed->format, b.probed->format);
            EXPECT_TRUE(a.probed->describes(items[i].source));
        }
    }
    EXPECT_NE(looked.items[5].problem, "");
    EXPECT_TRUE(looked.items[4].left_as_is);
    EXPECT_TRUE(looked.items[3].sound);
}

// A cut file whose header still claims its whole length is planned as far as it can be read:
// its length and estimate follow what its conversion really makes, so that it weighs in the
// batch's progress what it will be. MP4's index tells where the file ends; a Matroska file that
// lost its cues with its end, by its last packets; a transport stream's length is worked out from
// its last packets by FFmpeg itself.
TEST_F(BatchPlanTest, ACutFileIsPlannedAsFarAsItCanBeRead) {
    // More packets before the cut than the header reader counts, as a real file has.
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
              "testsrc=s=128x72:d=30:r=25", "-f", "lavfi", "-i", "sine=d=30", "-c:v", "libx264",
              "-preset", "ultrafast", "-c:a", "aac", "-movflags", "+faststart", "whole.mp4"});
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", "whole.mp4", "-c", "copy", "whole.mkv"});
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", "whole.mp4", "-c", "copy", "whole.ts"});
    struct Case {
        std::string name;
        std::string from;  // the whole file it is the first half of; "" itself
    };
    const Case cases[] = {
        {"whole.mp4", ""}, {"cut.mp4", "whole.mp4"}, {"cut.mkv", "whole.mkv"}, {"cut.ts", "whole.ts"}};
    fs::create_directory("out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.from.empty()) {
            const std::string bytes = read_file(c.from);
            write_file(c.name, bytes.substr(0, bytes.size() / 2));
        }
        batch::Options options;
        options.settings.quality = "low";
        options.output_dir = "out";
        ::setenv("VIDEO_CONVERTER_PROBE", VC_PROBE_HELPER, 1);
        const auto plan = batch::plan({local_item(c.name, "out")}, options);
        ::unsetenv("VIDEO_CONVERTER_PROBE");
        ASSERT_EQ(plan.items.size(), 1u);
        ASSERT_TRUE(plan.items[0].duration);
        CapturedStreams streams;
        converter::ConvertOptions low;
        low.settings.quality = "low";
        const auto result = converter::convert_video(c.name, "out", low);
        streams.restore();
        ASSERT_TRUE(result.succeeded) << streams.err();
        const auto made = probe_entries(result.output_path, "format=duration");
        ASSERT_EQ(made.size(), 1u);
        EXPECT_NEAR(*plan.items[0].duration, std::stod(made[0]), 0.5);
        const double real = static_cast<double>(file_size(result.output_path));
        EXPECT_NEAR(static_cast<double>(plan.items[0].estimated_bytes) / real, 1.0, 0.10)
            << "estimated " << plan.items[0].estimated_bytes << ", real " << real;
    }
}
