// The header reader video-converter-probe against ffprobe itself on media generated here: its
// answer equals ffprobe's answer to source_look::command, entry for entry, for every kind of
// source the program meets; what it cannot answer is left to ffprobe; a missing, dying or
// stopped helper leaves files unanswered, never wrongly answered.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "footage.hpp"
#include "prober.hpp"
#include "process.hpp"
#include "source_look.hpp"
#include "test_support.hpp"
#include "paths.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string HELPER = VC_PROBE_HELPER;

// Sets (or unsets, for nullptr) an environment variable for the object's lifetime.
class EnvSet {
public:
    EnvSet(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvSet() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// What ffprobe answers to source_look::command for `path`, or null when it fails.
nlohmann::json ffprobe_answer(const std::string& path) {
    const paths::ToolInput input(path);
    const auto run = process::run_captured(source_look::command(input.argument()));
    if (!run.succeeded()) return nullptr;
    auto document = nlohmann::json::parse(run.out);
    // The list of programs comes with the stream entries asked for; no part of the program reads
    // it, and the helper leaves it out.
    document.erase("programs");
    return document;
}

// The helper's answer lines for `paths`, in one run.
std::vector<nlohmann::json> helper_answers(const std::vector<std::string>& paths) {
    std::vector<std::string> argv = {HELPER, "--packets", std::to_string(source_look::FIRST_PACKETS), "--"};
    std::vector<std::unique_ptr<paths::ToolInput>> inputs;
    for (const auto& path : paths) {
        inputs.push_back(std::make_unique<paths::ToolInput>(path));
        argv.push_back(inputs.back()->argument());
    }
    const auto run = process::run_captured(argv);
    EXPECT_TRUE(run.succeeded()) << run.reason << run.err;
    std::vector<nlohmann::json> answers;
    for (const auto& line : lines(run.out))
        if (!line.empty()) answers.push_back(nlohmann::json::parse(line));
    return answers;
}

void ffmpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    run_tool(argv);
}

class ProberTest : public TempDirTest {};

}  // namespace

// Every kind of source the program meets: the helper answers exactly what ffprobe answers (the
// streams with their rates, colour, depth, tags and dispositions, the container, and the first
// packets' timestamps the frame-rate decision reads), and leaves unanswered the files ffprobe
// fails on or reports an error for.
TEST_F(ProberTest, AnswersWhatFfprobeAnswersForEveryKindOfSource) {
    const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25"};
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=r=48000"};
    write_file("cues.srt", "1\n00:00:00,000 --> 00:00:00,400\nHallo\n");
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=1", "-frames:v", "1", "cover.png"});
    struct Case {
        std::string name;
        std::vector<std::string> make;  // ffmpeg's arguments, the output last; empty: made otherwise
        bool answered;
    };
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"plain.mp4", with(with(picture, tone), {"-t", "0.6", "-c:v", "libx264", "-c:a", "aac",
                                                 "-metadata:s:a:0", "language=fre", "plain.mp4"}),
         true},
        // Frames dropped irregularly in Matroska, whose header has a nominal rate only.
        {"variable.mkv", with(picture, {"-t", "2", "-vf", "select='not(mod(n\\,3))+eq(mod(n\\,7)\\,1)'",
                                        "-fps_mode", "vfr", "-c:v", "libx264", "variable.mkv"}),
         true},
        {"deep.mov", with(picture, {"-t", "0.4", "-c:v", "libx264", "-pix_fmt", "yuv420p10le",
                                    "deep.mov"}),
         true},
        {"pq.mp4", with(picture, {"-t", "0.4", "-c:v", "libx265", "-x265-params", "log-level=error",
                                  "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020",
                                  "-color_trc", "smpte2084", "-colorspace", "bt2020nc",
                                  "-color_range", "tv", "pq.mp4"}),
         true},
        {"hlg.mkv", with(picture, {"-t", "0.4", "-c:v", "libx264", "-pix_fmt", "yuv420p10le",
                                   "-color_primaries", "bt2020", "-color_trc", "arib-std-b67",
                                   "-colorspace", "bt2020nc", "-color_range", "pc", "hlg.mkv"}),
         true},
        {"subtitled.mkv",
         with(with(picture, tone), {"-i", "cues.srt", "-t", "0.6", "-map", "0", "-map", "1", "-map",
                                    "2", "-c:v", "libx264", "-c:a", "flac", "-c:s", "srt",
                                    "-metadata:s:s:0", "language=ger", "-metadata:s:s:0",
                                    "title=Untertitel \u00fc", "-metadata:s:a:0", "title=Ton",
                                    "subtitled.mkv"}),
         true},
        {"cover.mp3", with(tone, {"-i", "cover.png", "-t", "0.6", "-map", "0", "-map", "1", "-c:a",
                                  "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic",
                                  "-metadata", "title=Lied", "cover.mp3"}),
         true},
        {"cover.m4a", with(tone, {"-i", "cover.png", "-t", "0.6", "-map", "0", "-map", "1", "-c:a",
                                  "aac", "-c:v", "png", "-disposition:v", "attached_pic",
                                  "cover.m4a"}),
         true},
        {"sound.wav", with(tone, {"-t", "0.4", "-c:a", "pcm_s24le", "sound.wav"}), true},
        {"sound.flac", with(tone, {"-t", "0.4", "-c:a", "flac", "-sample_fmt", "s32",
                                   "-bits_per_raw_sample", "24", "sound.flac"}),
         true},
        {"broadcast.ts", with(with(picture, tone), {"-t", "0.6", "-c:v", "mpeg2video", "-c:a", "mp2",
                                                    "broadcast.ts"}),
         true},
        // More packets than are read: the count stops where ffprobe's stops.
        {"-long name %d.mkv", with(with(picture, tone), {"-t", "10", "-c:v", "mpeg4", "-c:a", "pcm_s16le",
                                                         "./-long name %d.mkv"}),
         true},
        {"cut.mkv", {}, false},       // a damaged file: ffprobe reads it but reports an error
        {"no index.mp4", {}, false},  // ffprobe fails: no moov atom
        {"notes.txt", {}, false},     // not media
    };
    for (const auto& c : cases)
        if (!c.make.empty()) ffmpeg(c.make);
    const std::string whole = read_file("plain.mp4");
    write_file("no index.mp4", whole.substr(0, 3000));
    const std::string long_file = read_file("-long name %d.mkv");
    write_file("cut.mkv", long_file.substr(0, 20000));
    write_file("notes.txt", "a list of things\n");

    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(c.name);
    const auto answers = helper_answers(paths);
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto expected = ffprobe_answer(cases[i].name);
        if (!cases[i].answered) {
            EXPECT_TRUE(answers[i].is_null()) << answers[i].dump();
            continue;
        }
        ASSERT_FALSE(expected.is_null());
        EXPECT_EQ(answers[i], expected) << "helper: " << answers[i].dump() << "\nffprobe: "
                                        << expected.dump();
    }
    // The fixtures show what they are meant to: the analysis of ffprobe's answers tells these.
    const auto variable = footage::analyse(ffprobe_answer("variable.mkv"));
    EXPECT_TRUE(variable.timing.variable);
    EXPECT_EQ(footage::analyse(ffprobe_answer("pq.mp4")).hdr, footage::Hdr::pq);
    EXPECT_EQ(footage::analyse(ffprobe_answer("hlg.mkv")).hdr, footage::Hdr::hlg);
    EXPECT_EQ(footage::analyse(ffprobe_answer("deep.mov")).bit_depth, 10);
    EXPECT_EQ(ffprobe_answer("-long name %d.mkv")["packets"].size(),
              static_cast<size_t>(source_look::FIRST_PACKETS));
    EXPECT_FALSE(footage::is_picture(ffprobe_answer("cover.m4a")["streams"][1]));
    EXPECT_EQ(ffprobe_answer("sound.flac")["streams"][0].value("bits_per_raw_sample", ""), "24");
    EXPECT_EQ(footage::analyse(ffprobe_answer("subtitled.mkv")).subtitles.at(0).title,
              "Untertitel \u00fc");
}

// prober::look runs the helper once for many files and hands back source_look::Look answers that
// describe their files; it uses no helper while the ffprobe to run is another one than the helper
// was built beside, and none that is missing.
TEST_F(ProberTest, LooksAtManyFilesInOneRunOfTheHelper) {
    make_clip("a.mp4");
    make_clip("b.mp4", {320, 240, 0.4, false});
    write_file("c.txt", "not media\n");
    fs::create_directories("calls");
    write_recording_script(path("helper"), path("calls"), "exec '" + HELPER + "' \"$@\"");
    EnvSet named("VIDEO_CONVERTER_PROBE", path("helper").c_str());
    const auto answers = prober::look({"a.mp4", "b.mp4", "c.txt"});
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_TRUE(answers[0] && answers[1]);
    EXPECT_FALSE(answers[2]);
    EXPECT_EQ(recorded_calls(path("calls")).size(), 1u);
    for (const std::string name : {"a.mp4", "b.mp4"}) {
        SCOPED_TRACE(name);
        const auto& answer = *answers[name == "a.mp4" ? 0 : 1];
        const auto expected = ffprobe_answer(name);
        EXPECT_TRUE(answer.describes(name));
        EXPECT_EQ(answer.streams, expected["streams"]);
        EXPECT_EQ(answer.format, expected["format"]);
        EXPECT_EQ(answer.footage.timing.base, footage::analyse(expected).timing.base);
        EXPECT_TRUE(answer.said.empty());
    }
    EXPECT_EQ(answers[1]->streams.size(), 1u);

    // Another ffprobe first on PATH: its answers count, so the helper stands aside.
    {
        fs::create_directories("bin");
        write_script(path("bin/ffprobe"), "exec '" + which("ffprobe") + "' \"$@\"");
        PathPrepend other(path("bin"));
        EXPECT_EQ(prober::helper(), "");
        const auto none = prober::look({"a.mp4"});
        EXPECT_FALSE(none.at(0));
        EXPECT_EQ(recorded_calls(path("calls")).size(), 1u);
    }
    EnvSet missing("VIDEO_CONVERTER_PROBE", path("nowhere").c_str());
    EXPECT_EQ(prober::helper(), "");
    EXPECT_FALSE(prober::look({"a.mp4"}).at(0));
}

// A helper that dies part way through leaves the files it had not answered to the caller, and a
// stopped look answers nothing.
TEST_F(ProberTest, AHelperThatDiesOrIsStoppedLeavesTheRestUnanswered) {
    make_clip("a.mp4");
    make_clip("b.mp4");
    make_clip("c.mp4");
    // Answers the first file whole, begins the second one's line, and dies.
    write_script(path("dying"), "'" + HELPER + "' --packets 600 -- \"$4\"\nprintf '{\"streams\": ['\n"
                                "kill -KILL $$\n");
    {
        EnvSet named("VIDEO_CONVERTER_PROBE", path("dying").c_str());
        const auto answers = prober::look({"a.mp4", "b.mp4", "c.mp4"});
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_TRUE(answers[0]);
        EXPECT_FALSE(answers[1]);
        EXPECT_FALSE(answers[2]);
    }
    // A helper that never ends is ended by the stop.
    fs::create_directories("calls");
    write_recording_script(path("hanging"), path("calls"), "exec sleep 1000");
    EnvSet named("VIDEO_CONVERTER_PROBE", path("hanging").c_str());
    std::stop_source stop;
    StopWhenReady stopper(stop, [&] { return !recorded_calls(path("calls")).empty(); }, [&] {});
    const auto answers = prober::look({"a.mp4", "b.mp4"}, stop.get_token());
    stopper.finish();
    EXPECT_TRUE(stopper.reached());
    EXPECT_FALSE(answers.at(0));
    EXPECT_FALSE(answers.at(1));
}
