// The batch's plan (batch_plan): each item looked at (through ffprobe or the header reader), its
// output sized, an earlier conversion found, what would fail named — and the plan's look handed
// on to the conversion, so a planned file is asked about once. Real ffmpeg and ffprobe on clips
// generated here.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch.hpp"
#include "batch_support.hpp"
#include "converter.hpp"
#include "footage.hpp"
#include "output_check.hpp"
#include "test_support.hpp"
#include "paths.hpp"
#include "source_look.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Runs that convert keep their work folders in a state folder of the test's own.
class BatchPlanTest : public StateHomeTest {};

std::uintmax_t file_size(const std::string& path) { return fs::file_size(path); }

batch::Item local_item(const std::string& path, const std::string& output_dir) {
    return batch::Item{path, false, output_dir, paths::base_name(path)};
}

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
    // How many starts named each source (its last argument) since the last call; the measure
    // of an output before it is placed (output_check) asks about the output, not a source.
    std::map<std::string, int> since_last() {
        const auto calls = recorded_calls(calls_);
        std::map<std::string, int> per_file;
        for (size_t i = seen_; i < calls.size(); ++i)
            if (!calls[i].empty() && !measures_output(calls[i])) ++per_file[calls[i].back()];
        seen_ = calls.size();
        return per_file;
    }

private:
    static bool measures_output(const std::vector<std::string>& call) {
        auto measure = output_check::command(call.back());
        measure.erase(measure.begin());
        return call == measure;
    }
    std::string calls_;
    size_t seen_ = 0;
    std::optional<PathPrepend> path_;
};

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

// With proxies the estimate (and so the space check) covers the output and its proxy; over an
// output made without one, only the proxy a run will make.
TEST_F(BatchPlanTest, WithProxiesTheEstimateCoversTheOutputAndItsProxyOrTheProxyAlone) {
    struct Case {
        ClipSpec clip;
        std::string quality;
    };
    const std::vector<Case> cases = {
        {{640, 360, 1.0, true, 25}, "medium"},
        {{1920, 1080, 0.4, true, 25}, "high"},
        {{320, 180, 1.0, true, 25}, "low"},  // its proxy at the encoder's minimum
    };
    fs::create_directory("out");
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string input = "clip" + std::to_string(i) + ".mp4";
        SCOPED_TRACE(input);
        make_clip(input, c.clip);
        batch::Options options;
        options.settings.quality = c.quality;
        options.settings.proxy = true;
        options.output_dir = "out";
        const std::vector<batch::Item> items = {local_item(input, "out")};
        const auto plan = batch::plan(items, options);
        ASSERT_EQ(batch::run(items, plan, options, {}).converted, 1u);
        const std::string made = paths::generate_output_path(input, "out");
        const std::string made_proxy = "out/Proxy/" + paths::base_name(made);
        const double output = static_cast<double>(file_size(made));
        const double proxy = static_cast<double>(file_size(made_proxy));
        EXPECT_NEAR(static_cast<double>(plan.items[0].estimated_bytes) / (output + proxy), 1.0,
                    0.10);

        fs::remove(made_proxy);
        const auto again = batch::plan(items, options);
        EXPECT_FALSE(again.items[0].already_converted);
        EXPECT_NEAR(static_cast<double>(again.items[0].estimated_bytes) / proxy, 1.0, 0.10);
        fs::remove(made);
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

// An MP4 that ends inside its index (a copy or download that stopped, the index at the end or at
// the front) is told as damaged or incomplete, whatever the tool made of the rest ("invalid data",
// no streams at all), by the header reader and by ffprobe alike; a cut that leaves the index whole
// keeps its own reason, and the whole file none.
TEST_F(BatchPlanTest, AnMp4CutInsideItsIndexIsToldAsDamagedOrIncomplete) {
    make_clip("whole.mp4", {256, 144, 4.0, true, 25});
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", "whole.mp4", "-c", "copy", "-movflags",
              "+faststart", "front.mp4"});
    const std::string at_end = read_file("whole.mp4");
    const std::string at_front = read_file("front.mp4");
    const size_t index = at_end.rfind("moov") - 4;
    ASSERT_GT(at_end.size() - index, 400u);
    const std::string cut = "damaged or incomplete file (cut short inside its index)";
    struct Case {
        std::string name;
        std::string bytes;
        std::string problem;
    };
    const Case cases[] = {
        {"whole.mp4", at_end, ""},
        {"just_into_the_index.mp4", at_end.substr(0, index + 60), cut},
        {"index_at_the_front.mp4", at_front.substr(0, 300), cut},
        {"no_index.mp4", at_end.substr(0, index / 2),
         "damaged or incomplete file (no index: 'moov atom not found')"},
    };
    fs::create_directories("in");
    for (const auto& c : cases) write_file("in/" + c.name, c.bytes);
    for (const bool header_reader : {true, false}) {
        SCOPED_TRACE(header_reader ? "the header reader" : "ffprobe");
        ::setenv("VIDEO_CONVERTER_PROBE", header_reader ? VC_PROBE_HELPER : "", 1);
        batch::Options options;
        options.output_dir = "out";
        std::vector<batch::Item> items;
        for (const auto& c : cases) items.push_back(local_item("in/" + c.name, "out"));
        const auto plan = batch::plan(items, options);
        ::unsetenv("VIDEO_CONVERTER_PROBE");
        ASSERT_EQ(plan.items.size(), std::size(cases));
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(plan.items[i].problem, cases[i].problem);
            EXPECT_EQ(plan.items[i].will_fail, !cases[i].problem.empty());
        }
    }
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

// A planned file starts ffprobe once on its whole way, for its plan: its conversion, for an edit
// or an upload output (with the loudness pass), uses the plan's answer.
TEST_F(BatchPlanTest, APlannedFileStartsFfprobeOnceOnItsWholeWay) {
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
TEST_F(BatchPlanTest, AFileChangedAfterThePlanIsProbedAgain) {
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
