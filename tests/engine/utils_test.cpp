#include "paths.hpp"
#include "process.hpp"
#include "source_look.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "test_support.hpp"

using namespace testing_support;

namespace {

class OutputPathTest : public TempDirTest {};

TEST_F(OutputPathTest, NamesFollowTheInputAndThePrefixMarksItsOwnDirectory) {
    ::mkdir(path("sub").c_str(), 0755);
    const std::string cwd = dir();
    const std::string parent = cwd.substr(0, cwd.rfind('/'));
    struct Case {
        std::string input;
        std::string output_dir;
        std::string expected;
    };
    const Case cases[] = {
        {"/videos/clip.mp4", "/exports", "/exports/clip_DR_compatible.mov"},
        {"/videos/clip.mp4", "/videos/", "/videos/recoded_clip_DR_compatible.mov"},
        {"/videos/clip.mp4", "/videos", "/videos/recoded_clip_DR_compatible.mov"},
        {"archive.tar.gz", cwd, cwd + "/recoded_archive.tar_DR_compatible.mov"},
        {"archive.tar.gz", ".", "./recoded_archive.tar_DR_compatible.mov"},
        {"archive.tar.gz", "/exports", "/exports/archive.tar_DR_compatible.mov"},
        {"/v/.hidden", "/out", "/out/.hidden_DR_compatible.mov"},
        {"/v/..hidden.mp4", "/out", "/out/..hidden_DR_compatible.mov"},
        {"/v/clip.final.mp4", "/out", "/out/clip.final_DR_compatible.mov"},
        {"/v/no_extension", "/out", "/out/no_extension_DR_compatible.mov"},
        {"/v.d/clip", "/out", "/out/clip_DR_compatible.mov"},
        // Relative directories resolve against the working directory.
        {"sub/clip.mp4", "sub", "sub/recoded_clip_DR_compatible.mov"},
        {"sub/clip.mp4", cwd + "/sub/", cwd + "/sub/recoded_clip_DR_compatible.mov"},
        {cwd + "/sub/clip.mp4", "./sub", "./sub/recoded_clip_DR_compatible.mov"},
        {"../clip.mp4", parent, parent + "/recoded_clip_DR_compatible.mov"},
        {"sub/clip.mp4", ".", "./clip_DR_compatible.mov"},
        // "." and ".." components and repeated separators are normalised away for the comparison,
        // while the result keeps the directory as given.
        {"/videos//clip.mp4", "/videos/./x/..", "/videos/./x/../recoded_clip_DR_compatible.mov"},
        {"/videos/a/../clip.mp4", "//videos", "//videos/recoded_clip_DR_compatible.mov"},
        {"/videos/clip.mp4", "/videos/x", "/videos/x/clip_DR_compatible.mov"},
        {"/clip.mp4", "/", "/recoded_clip_DR_compatible.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output_dir);
        EXPECT_EQ(paths::generate_output_path(c.input, c.output_dir), c.expected);
    }
}

TEST_F(OutputPathTest, SymbolicLinksAreNotFollowed) {
    ::mkdir(path("real").c_str(), 0755);
    ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(paths::generate_output_path(path("real/clip.mp4"), path("link")),
              path("link/clip_DR_compatible.mov"));
}

TEST_F(OutputPathTest, AffixesAndExtensionCanBeChosen) {
    EXPECT_EQ(paths::generate_output_path("/in/a.mp4", "/in", "_x", "pre_", ".mkv"),
              "/in/pre_a_x.mkv");
    EXPECT_EQ(paths::generate_output_path("/in/a.mp4", "/out", "_x", "pre_", ".mkv"),
              "/out/a_x.mkv");
}

// Whether `text` is whole UTF-8: every sequence complete, none cut off at the end.
bool whole_utf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// A name too long for the file system is shortened in its stem, at a character boundary, with
// room left for the free-name rule's "_N"; a name that fits with that room is left alone.
TEST_F(OutputPathTest, ALongStemIsShortenedToFitTheFileSystem) {
    ::mkdir(path("out").c_str(), 0755);
    const size_t limit = static_cast<size_t>(::pathconf(dir().c_str(), _PC_NAME_MAX));
    ASSERT_GE(limit, 64u);
    const size_t affixes = std::string("_DR_compatible.mov").size();
    const size_t room = 5;  // "_" and four digits
    const size_t fits = limit - affixes - room;
    std::string two_byte;  // "ü" is two bytes, so half of the cuts land inside one
    while (two_byte.size() < limit) two_byte += "ü";
    struct Case {
        std::string stem;
        std::string output_dir;
        size_t expected_stem;  // bytes of the stem kept
    };
    const Case cases[] = {
        {std::string(fits, 'a'), path("out"), fits},
        {std::string(fits + 1, 'a'), path("out"), fits},
        {std::string(limit - 4, 'a'), path("out"), fits},  // the input's own name fills the limit
        {std::string(fits - 1, 'a') + "ü", path("out"), fits - 1},
        {"a" + two_byte.substr(0, 246), path("out"), fits % 2 == 0 ? fits - 1 : fits},
        {std::string(fits - 2, 'a') + "\U0001F600", path("out"), fits - 2},  // four bytes
        {std::string(limit - 4, 'a'), dir(), fits - std::string("recoded_").size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stem.size()) + " bytes into " + c.output_dir);
        const std::string output = paths::generate_output_path(path(c.stem + ".mp4"), c.output_dir);
        const std::string name = paths::base_name(output);
        EXPECT_EQ(paths::dir_name(output), c.output_dir);
        EXPECT_LE(name.size() + room, limit);
        EXPECT_TRUE(whole_utf8(name));
        const std::string prefix = c.output_dir == dir() ? "recoded_" : "";
        EXPECT_EQ(name, prefix + c.stem.substr(0, c.expected_stem) + "_DR_compatible.mov");
    }
}

TEST(TextLines, EveryKindOfLineEndEndsALineAndIsKept) {
    EXPECT_EQ(text::split_lines_keep_ends("a\nb\r\nc\rd"),
              (std::vector<std::string>{"a\n", "b\r\n", "c\r", "d"}));
    EXPECT_EQ(text::split_lines_keep_ends("\n\r\n"), (std::vector<std::string>{"\n", "\r\n"}));
    EXPECT_TRUE(text::split_lines_keep_ends("").empty());
}

// The one size text, the window's and the command line's: decimal units as file managers show
// them, whole bytes below a kilobyte.
TEST(SizeText, DecimalUnitsWithOneDecimalAndWholeBytesBelowAKilobyte) {
    const std::pair<std::uintmax_t, const char*> cases[] = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1000, "1.0 kB"},
        {1500, "1.5 kB"},
        {12'345'678, "12.3 MB"},
        {1'400'000'000, "1.4 GB"},
        {2'000'000'000'000, "2.0 TB"},
        {3'000'000'000'000'000'000ull, "3.0 EB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(text::human_size(bytes), text) << bytes;
}

// The program's pause between polls ends as soon as a stop is asked, whatever its length.
TEST(StoppablePause, AStopEndsItAtOnce) {
    std::stop_source stop;
    std::optional<bool> slept_whole;
    std::jthread sleeper([&] {
        slept_whole = process::sleep_unless_stopped(std::chrono::hours(1), stop.get_token());
    });
    stop.request_stop();
    sleeper.join();  // a pause that ignored the stop would hold the test until its timeout
    EXPECT_EQ(slept_whole, false);
    EXPECT_TRUE(process::sleep_unless_stopped(std::chrono::milliseconds(1), {}));
}

// The look at a source against the real ffprobe, and against fakes for what the real one cannot
// be made to do.
class ProbeTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ::mkdir(path("bin").c_str(), 0755);
    }
    // Replaces ffprobe with a script for the rest of the test.
    void fake_ffprobe(const std::string& body) {
        write_script(path("bin/ffprobe"), body);
        path_.emplace(path("bin"));
    }

private:
    std::optional<PathPrepend> path_;
};

const nlohmann::json* first_video(const std::optional<source_look::Look>& look) {
    return look ? source_look::first_stream(*look, "video") : nullptr;
}

TEST_F(ProbeTest, RealMediaIsDescribed) {
    make_clip(path("with audio.mp4"), {.width = 320, .height = 240, .seconds = 1.0, .audio = true});
    make_clip(path("silent.mp4"), {.width = 256, .height = 144, .seconds = 0.5, .audio = false});
    CapturedStreams streams;
    const auto with_audio = source_look::ask(path("with audio.mp4"));
    const auto silent = source_look::ask(path("silent.mp4"));
    const auto duration = with_audio ? source_look::duration(*with_audio) : std::nullopt;
    streams.restore();

    const auto* video = first_video(with_audio);
    ASSERT_TRUE(video);
    EXPECT_EQ((*video)["width"], 320);
    EXPECT_EQ((*video)["height"], 240);
    const auto* audio = source_look::first_stream(*with_audio, "audio");
    ASSERT_TRUE(audio);
    EXPECT_EQ((*audio)["codec_name"], "aac");
    ASSERT_TRUE(duration);
    EXPECT_NEAR(*duration, 1.0, 0.1);
    ASSERT_TRUE(silent);
    EXPECT_FALSE(source_look::first_stream(*silent, "audio"));
    EXPECT_EQ(streams.err(), "");
    EXPECT_EQ(streams.out(), "");
}

// A job's look tells what went wrong; a batch's (look) tells nothing, the batch says it its way.
TEST_F(ProbeTest, AFileThatIsNotMediaFailsTheLookWithItsOwnLines) {
    write_file(path("notes.txt"), "not a video\n");
    const std::string file = path("notes.txt");
    CapturedStreams streams;
    EXPECT_FALSE(source_look::look(file));
    EXPECT_EQ(streams.err(), "");
    EXPECT_FALSE(source_look::ask(file));
    streams.restore();

    const std::string ffprobe_error = file + ": Invalid data found when processing input";
    EXPECT_EQ(streams.err(),
              "Error running ffprobe: Command '" +
                  process::command_line(source_look::command(file)) +
                  "' returned non-zero exit status 1.\n"
                  "ffprobe Stderr: " + ffprobe_error + "\n");
}

TEST_F(ProbeTest, MissingFfprobeIsReported) {
    const char* saved = std::getenv("PATH");
    const std::string saved_path = saved ? saved : "";
    ::setenv("PATH", path("bin").c_str(), 1);  // an empty directory
    CapturedStreams streams;
    EXPECT_FALSE(source_look::look("clip.mp4"));
    EXPECT_FALSE(source_look::ask("clip.mp4"));
    streams.restore();
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(streams.err(),
              "Error: ffprobe not found. Please ensure FFmpeg is installed and in your PATH.\n");
}

// What ffprobe said beside its answer is told when the job asks, and again when a look taken
// earlier (a batch's plan, the one-file job's) is handed to the conversion.
TEST_F(ProbeTest, TheLookDropsPlatformNoiseFromWhatFfprobeSaid) {
    struct Case {
        std::string stderr_text;
        std::string expected;
    };
    const Case cases[] = {
        {"mpp_soc: rk3588\nmpp_platform: v2\n", ""},
        {"mpp_soc: rk3588\nreal warning\r\nmpp_platform: v2\nsecond\n",
         "ffprobe Stderr: real warning\nsecond\n"},
        {"MPP_SOC is not filtered\n", "ffprobe Stderr: MPP_SOC is not filtered\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stderr_text);
        write_file(path("stderr.txt"), c.stderr_text);
        fake_ffprobe("cat '" + path("stderr.txt") +
                     "' >&2\necho '{\"streams\": [{\"codec_type\": \"video\", \"width\": 8, "
                     "\"height\": 6}]}'");
        CapturedStreams streams;
        const auto asked = source_look::ask("clip.mp4");
        streams.restore();
        ASSERT_TRUE(first_video(asked));
        EXPECT_EQ((*first_video(asked))["height"], 6);
        EXPECT_EQ(streams.err(), c.expected);

        CapturedStreams handed;
        const auto kept = source_look::look("clip.mp4");
        ASSERT_TRUE(kept);
        source_look::say(*kept);
        handed.restore();
        EXPECT_EQ(handed.err(), c.expected);
    }
}

TEST_F(ProbeTest, AFailedLookFiltersWhatFfprobeSaidBeforeEchoingIt) {
    fake_ffprobe("printf 'mpp_soc: x\\nbroken  \\n' >&2\nexit 2");
    CapturedStreams streams;
    EXPECT_FALSE(source_look::ask("clip.mp4"));
    streams.restore();
    const auto err = lines(streams.err());
    ASSERT_EQ(err.size(), 2u) << streams.err();
    EXPECT_EQ(err[0].rfind("Error running ffprobe: Command '", 0), 0u);
    EXPECT_NE(err[0].find("' returned non-zero exit status 2."), std::string::npos);
    EXPECT_EQ(err[1], "ffprobe Stderr: broken  ");
}

TEST_F(ProbeTest, DurationIsReadAsANumberOrReportedOnce) {
    struct Case {
        std::string printed;
        std::optional<double> expected;
        std::string err;
    };
    const Case cases[] = {
        {"12.480000\n", 12.48, ""},
        {"  7\n", 7.0, ""},
        {"+1e1\n", 10.0, ""},
        {"0.000000\n", 0.0, ""},
        {"N/A\n", std::nullopt, "Error getting video duration: could not convert string to float: 'N/A'\n"},
        {"", std::nullopt, "Error getting video duration: could not convert string to float: ''\n"},
        {"12,5\n", std::nullopt,
         "Error getting video duration: could not convert string to float: '12,5'\n"},
        // Numbers that are no length of time never reach the progress bar.
        {"nan\n", std::nullopt,
         "Error getting video duration: not a finite, non-negative number: 'nan'\n"},
        {"inf\n", std::nullopt,
         "Error getting video duration: not a finite, non-negative number: 'inf'\n"},
        {"-inf\n", std::nullopt,
         "Error getting video duration: not a finite, non-negative number: '-inf'\n"},
        {"-0.5\n", std::nullopt,
         "Error getting video duration: not a finite, non-negative number: '-0.5'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        // The container's duration as the look's answer holds it: a string.
        write_file(path("answer.json"),
                   nlohmann::json{{"format", {{"duration", c.printed}}}}.dump());
        fake_ffprobe("cat '" + path("answer.json") + "'");
        CapturedStreams streams;
        const auto look = source_look::ask("clip.mp4");
        const auto duration = look ? source_look::duration(*look) : std::nullopt;
        streams.restore();
        ASSERT_TRUE(look);
        EXPECT_EQ(duration, c.expected);
        EXPECT_EQ(streams.err(), c.err);
    }
}

TEST_F(ProbeTest, UnexpectedFailuresReachTheCaller) {
    fake_ffprobe("echo 'this is not json'");
    EXPECT_THROW(source_look::ask("clip.mp4"), nlohmann::json::parse_error);

    // Without any execute bit it cannot be started; PATH holds nothing else to fall back on.
    write_file(path("bin/ffprobe"), "#!/bin/sh\n");
    ::chmod(path("bin/ffprobe").c_str(), 0644);
    const std::string saved_path = std::getenv("PATH");
    ::setenv("PATH", path("bin").c_str(), 1);
    EXPECT_THROW(source_look::ask("clip.mp4"), std::runtime_error);
    ::setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(ProbeTest, AFileNameThatLooksLikeAnOptionOrAProtocolIsStillAFile) {
    for (const std::string name : {"-clip.mp4", "concat:clip.mp4", "file:clip.mp4"}) {
        SCOPED_TRACE(name);
        make_clip(path(name), {.seconds = 0.5});
        CapturedStreams streams;
        const auto look = source_look::ask(name);
        streams.restore();
        const auto* video = first_video(look);
        ASSERT_TRUE(video) << streams.err();
        EXPECT_EQ((*video)["codec_name"], "mpeg4");
        EXPECT_TRUE(look->footage.duration);
    }
}

// FFmpeg reads "%d" in an image's name as a sequence pattern; the look must still describe the
// very file named, not a decoy the pattern matches, nor report it missing.
TEST_F(ProbeTest, AFileNameWithAPrintfPatternIsTheFileProbed) {
    ::mkdir(path("tmp").c_str(), 0755);
    ::setenv("TMPDIR", path("tmp").c_str(), 1);
    auto image = [&](const std::string& name, const std::string& size) {
        run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=s=" + size,
                  "-frames:v", "1", path("made.png")});
        std::filesystem::rename(path("made.png"), path(name));
    };
    struct Case {
        std::string name;
        std::string decoy;  // what the name would read as a pattern, or ""
    };
    const Case cases[] = {
        {"pic%d.png", "pic1.png"},
        {"100%d.png", ""},
        {"50%%.png", "50%.png"},
        {"shot%03d.jpg", "shot001.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image(c.name, "64x48");
        if (!c.decoy.empty()) image(c.decoy, "32x32");
        for (const std::string& file : {path(c.name), c.name}) {
            CapturedStreams streams;
            const auto asked = source_look::ask(file);
            const auto kept = source_look::look(file);
            const auto duration = asked ? source_look::duration(*asked) : std::nullopt;
            streams.restore();
            ASSERT_TRUE(first_video(asked)) << streams.err();
            EXPECT_EQ((*first_video(asked))["width"], 64);
            ASSERT_TRUE(first_video(kept));
            EXPECT_EQ((*first_video(kept))["width"], 64);
            // A still image has no duration, but ffprobe found and opened it.
            EXPECT_FALSE(duration);
            EXPECT_EQ(streams.err(),
                      "Error getting video duration: could not convert string to float: 'N/A'\n");
        }
    }
    // The private links are gone again.
    EXPECT_TRUE(std::filesystem::is_empty(path("tmp")));
    ::unsetenv("TMPDIR");
}

// A look that never gets an answer ends soon after the stop, empty and without a line of its own:
// the real ffprobe blocked opening a FIFO nobody writes to, and an ffprobe that hangs by itself.
TEST_F(ProbeTest, AStopEndsAProbeThatNeverAnswers) {
    ASSERT_EQ(::mkfifo(path("never.fifo").c_str(), 0644), 0);
    using Probe = std::function<bool(const std::string&, std::stop_token)>;
    const std::pair<std::string, Probe> probes[] = {
        {"look", [](auto& f, auto s) { return source_look::look(f, s).has_value(); }},
        {"ask", [](auto& f, auto s) { return source_look::ask(f, s).has_value(); }},
    };
    const std::string fifo = path("never.fifo");
    const std::string hanging_pid = path("hanging.pid");
    for (const bool hanging_tool : {false, true}) {
        if (hanging_tool)
            fake_ffprobe("echo $$ > '" + hanging_pid + ".tmp'; mv '" + hanging_pid + ".tmp' '" +
                         hanging_pid + "'\nexec sleep 300");
        for (const auto& [name, probe] : probes) {
            SCOPED_TRACE(name + (hanging_tool ? " with a hanging ffprobe" : " on a FIFO"));
            std::filesystem::remove(hanging_pid);
            std::stop_source source;
            // Once ffprobe waits; should the stop not end it, it is made to end another way: a
            // writer that comes and goes on the FIFO, or a kill.
            StopWhenReady stopper(
                source,
                [&] {
                    return hanging_tool ? exists(hanging_pid)
                                        : !processes_mentioning(fifo).empty();
                },
                [&] {
                    if (hanging_tool)
                        ::kill(std::stoi(read_file(hanging_pid)), SIGKILL);
                    else
                        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                });
            CapturedStreams streams;
            const bool answered = probe(fifo, source.get_token());
            streams.restore();
            stopper.finish();
            EXPECT_TRUE(stopper.reached()) << "ffprobe never started waiting";
            EXPECT_FALSE(stopper.released()) << "the stop did not end the probe";
            EXPECT_FALSE(answered);
            EXPECT_EQ(streams.err(), "");
        }
    }
}

}  // namespace
