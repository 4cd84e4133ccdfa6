#include "converter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "output_check.hpp"
#include "output_claims.hpp"
#include "footage.hpp"
#include "source_look.hpp"
#include "test_support.hpp"
#include "paths.hpp"

using namespace testing_support;

namespace {

// The file ffmpeg writes for `output`: a temporary name beside it, moved onto its name only when
// complete.
std::string writing(const std::string& output) { return output_claims::temporary_path(output); }

// The conversion's options with the output made at `quality`.
converter::ConvertOptions at(const std::string& quality, converter::ConvertOptions options = {}) {
    options.settings.quality = quality;
    return options;
}

class ConverterTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ::mkdir(path("in").c_str(), 0755);
        ::mkdir(path("out").c_str(), 0755);
        ::mkdir(path("bin").c_str(), 0755);
        saved_path_ = std::getenv("PATH");
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        TempDirTest::TearDown();
    }
    // Puts a script named `tool` first on PATH.
    void fake(const std::string& tool, const std::string& body) {
        write_script(path("bin/" + tool), body);
        use_bin_first();
    }
    void record(const std::string& tool, const std::string& then = "") {
        write_recording_script(path("bin/" + tool), path("calls-" + tool), then);
        use_bin_first();
    }
    std::vector<std::vector<std::string>> calls(const std::string& tool) {
        return exists(path("calls-" + tool)) ? recorded_calls(path("calls-" + tool))
                                             : std::vector<std::vector<std::string>>{};
    }
    // How many of ffprobe's runs from the `from`th on asked about the source `input` (the
    // output's measure before it is placed names the output).
    size_t looks_at(const std::string& input, size_t from) {
        const auto made = calls("ffprobe");
        return static_cast<size_t>(std::count_if(
            made.begin() + static_cast<long>(from), made.end(),
            [&](const std::vector<std::string>& call) { return !call.empty() && call.back() == input; }));
    }

private:
    void use_bin_first() {
        if (!bin_first_) ::setenv("PATH", (path("bin") + ":" + saved_path_).c_str(), 1);
        bin_first_ = true;
    }
    std::string saved_path_;
    bool bin_first_ = false;
};

// An answer to the look at a source: a video and a sound stream.
const std::string FAKE_STREAM_JSON =
    R"(echo '{"streams": [{"index": 0, "codec_type": "video", "codec_name": "h264", )"
    R"("width": 1920, "height": 1080}, {"index": 1, "codec_type": "audio", "codec_name": "aac"}]}')";
// The position marks the damage is placed by (footage::read_damage) on the streams of that answer.
std::vector<std::string> fake_stream_marks() {
    return {"-vf", footage::marked_filter("", 0, false), "-filter:a:0",
            footage::marked_filter("", 1, true)};
}
// A fake ffmpeg that succeeds writes something at the output path, its last argument.
const std::string WRITES_OUTPUT = R"(for last; do :; done; echo output > "$last")";

// Every cell of the quality table, on real media made at test time.
struct Cell {
    std::string quality;
    int height;
    bool audio;
    std::string expected_video;
};

class QualityTableTest : public ConverterTest, public ::testing::WithParamInterface<Cell> {};

TEST_P(QualityTableTest, ProducesTheProfileAndPixelFormatOfItsCell) {
    const Cell& cell = GetParam();
    make_clip(path("in/clip.mp4"),
              {.width = 256, .height = cell.height, .seconds = 0.2, .audio = cell.audio});
    CapturedStreams streams;
    const bool converted =
        converter::convert_video(path("in/clip.mp4"), path("out"), at(cell.quality)).succeeded;
    streams.restore();
    ASSERT_TRUE(converted) << streams.err() << read_file("ffmpeg_output.log");

    std::vector<std::string> expected = {cell.expected_video};
    if (cell.audio) expected.push_back("pcm_s16le,unknown");
    EXPECT_EQ(describe_streams(path("out/clip_DR_compatible.mov")), expected);
    EXPECT_EQ(streams.err(), cell.audio ? ""
                                        : "Warning: No audio stream found or parsed. Output will be "
                                          "video-only.\n");
    EXPECT_EQ(streams.out(), "Analyzing input file: " + path("in/clip.mp4") + "\nConverting '" +
                                 path("in/clip.mp4") + "' to '" +
                                 path("out/clip_DR_compatible.mov") + "'\n");
}

INSTANTIATE_TEST_SUITE_P(
    EveryCell, QualityTableTest,
    ::testing::Values(Cell{"low", 1080, true, "dnxhd,DNXHR LB,yuv422p"},
                      Cell{"low", 1081, false, "dnxhd,DNXHR SQ,yuv422p"},
                      Cell{"medium", 1080, false, "dnxhd,DNXHR SQ,yuv422p"},
                      Cell{"medium", 1081, true, "dnxhd,DNXHR HQ,yuv422p"},
                      Cell{"high", 1080, true, "dnxhd,DNXHR HQ,yuv422p"},
                      Cell{"high", 1081, false, "dnxhd,DNXHR HQX,yuv422p10le"},
                      Cell{"archive", 1080, false, "dnxhd,DNXHR HQX,yuv422p10le"},
                      Cell{"archive", 1081, true, "dnxhd,DNXHR 444,yuv444p10le"},
                      Cell{"archive", 2160, true, "dnxhd,DNXHR 444,yuv444p10le"}),
    [](const auto& info) {
        return info.param.quality + "_" + std::to_string(info.param.height) +
               (info.param.audio ? "_with_audio" : "_silent");
    });

TEST_F(ConverterTest, OddFileNamesReachTheRealToolsIntact) {
    const std::string name = "-odd 'name' \"quoted\" ü.mp4";
    ::mkdir(path("out dir").c_str(), 0755);
    make_clip(path("in/" + name));
    CapturedStreams streams;
    const bool converted =
        converter::convert_video(path("in/" + name), path("out dir"), at("low")).succeeded;
    streams.restore();
    ASSERT_TRUE(converted) << streams.err();
    EXPECT_EQ(describe_streams(path("out dir/-odd 'name' \"quoted\" ü_DR_compatible.mov")).size(),
              2u);
}

TEST_F(ConverterTest, ARelativeInputStartingWithADashIsConvertedBesideItself) {
    make_clip(path("-clip.mp4"));
    CapturedStreams streams;
    const bool converted = converter::convert_video("-clip.mp4", "", at("low")).succeeded;
    streams.restore();
    ASSERT_TRUE(converted) << streams.err();
    EXPECT_TRUE(exists(path("recoded_-clip_DR_compatible.mov")));
}

TEST_F(ConverterTest, ToolsGetExactlyTheseArgumentVectors) {
    record("ffprobe", FAKE_STREAM_JSON);
    record("ffmpeg", WRITES_OUTPUT);
    const std::string input = path("in/my 'clip'.mkv");
    CapturedStreams streams;
    EXPECT_TRUE(converter::convert_video(input, path("out"), at("high")).succeeded);
    streams.restore();

    // One look at the source, which every step of the conversion reads, and one measure of the
    // finished output before it takes its name.
    const auto look = source_look::command(input);
    const auto measure =
        output_check::command(writing(path("out/my 'clip'_DR_compatible.mov")));
    const auto marks = fake_stream_marks();
    EXPECT_EQ(calls("ffprobe"),
              (std::vector<std::vector<std::string>>{
                  std::vector<std::string>(look.begin() + 1, look.end()),
                  std::vector<std::string>(measure.begin() + 1, measure.end())}));
    EXPECT_EQ(calls("ffmpeg"),
              (std::vector<std::vector<std::string>>{
                  {"-hide_banner", "-loglevel", "info", "-progress", "ffmpeg_progress.log", "-i",
                   input, "-map", "0:v:0", "-map", "0:a", "-map_metadata", "0", "-c:v", "dnxhd",
                   "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p", marks[0], marks[1], marks[2],
                   marks[3], "-c:a", "pcm_s16le",
                   writing(path("out/my 'clip'_DR_compatible.mov"))}}));
    EXPECT_EQ(streams.err(), "");
}

TEST_F(ConverterTest, TakenNamesAreSkippedWithOneWarningPerCandidate) {
    record("ffprobe", FAKE_STREAM_JSON);
    record("ffmpeg", WRITES_OUTPUT);
    const std::string base = path("out/clip_DR_compatible");
    write_file(base + ".mov", "existing file");
    ::mkdir((base + "_1.mov").c_str(), 0755);
    write_file(path("target"), "target");
    ASSERT_EQ(::symlink(path("target").c_str(), (base + "_2.mov").c_str()), 0);
    ASSERT_EQ(::symlink(path("nowhere").c_str(), (base + "_3.mov").c_str()), 0);  // broken: free

    CapturedStreams streams;
    EXPECT_TRUE(converter::convert_video(path("in/clip.mp4"), path("out"), at("medium")).succeeded);
    streams.restore();
    const std::string warning = "Warning: Output file '" + base + ".mov' already exists. Trying '";
    EXPECT_EQ(streams.err(), warning + base + "_1.mov'.\n" + warning + base + "_2.mov'.\n" +
                                 warning + base + "_3.mov'.\n");
    ASSERT_EQ(calls("ffmpeg").size(), 1u);
    EXPECT_EQ(calls("ffmpeg")[0].back(), writing(base + "_3.mov"));
    EXPECT_EQ(read_file(base + ".mov"), "existing file");
}

TEST_F(ConverterTest, AFailedConversionReportsTheLogTail) {
    make_clip(path("in/clip.mp4"));
    struct Case {
        std::string log;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"  first line  \n\tsecond\r\nthird\n   fourth", {"first line", "second", "third", "fourth"}},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10 \r11\n12\n", {"3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        write_file(path("log.txt"), c.log);
        // Half of the log on each stream: both must land in it.
        fake("ffmpeg", "head -c 5 '" + path("log.txt") + "'\ntail -c +6 '" + path("log.txt") +
                           "' >&2\nexit 1");
        CapturedStreams streams;
        EXPECT_FALSE(
            converter::convert_video(path("in/clip.mp4"), path("out"), at("low")).succeeded);
        streams.restore();
        EXPECT_EQ(read_file("ffmpeg_output.log"), c.log);
        auto err = lines(streams.err());
        ASSERT_GE(err.size(), 3u);
        EXPECT_EQ(err[0], "Error during FFmpeg conversion: Command 'ffmpeg -hide_banner -loglevel "
                          "info -progress ffmpeg_progress.log -i " + path("in/clip.mp4") +
                          " -map 0:v:0 -map 0:a -map_metadata 0 -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p " +
                          // The position marks the damage is placed by (footage::read_damage).
                          process::command_line({"-vf", footage::marked_filter("", 0, false),
                                                 "-filter:a:0", footage::marked_filter("", 1, true)}) +
                          " -c:a pcm_s16le " +
                          process::command_line({writing(path("out/clip_DR_compatible.mov"))}) +
                          "' returned non-zero exit status 1.");
        EXPECT_EQ(err[1], "Check ffmpeg_output.log for details.");
        EXPECT_EQ(err[2], "Last 10 lines of FFmpeg log:");
        EXPECT_EQ(std::vector<std::string>(err.begin() + 3, err.end()), c.shown);
    }
}

TEST_F(ConverterTest, AMissingFfmpegLeavesAnEmptyLog) {
    write_file("ffmpeg_output.log", "from an earlier job\n");
    make_clip(path("in/clip.mp4"));
    ASSERT_EQ(::symlink(which("ffprobe").c_str(), path("bin/ffprobe").c_str()), 0);
    ::setenv("PATH", path("bin").c_str(), 1);
    CapturedStreams streams;
    EXPECT_FALSE(converter::convert_video(path("in/clip.mp4"), path("out"), at("low")).succeeded);
    streams.restore();
    EXPECT_EQ(read_file("ffmpeg_output.log"), "");
    EXPECT_EQ(streams.err(),
              "Error: FFmpeg not found. Please ensure FFmpeg is installed and in your PATH.\n");
}

TEST_F(ConverterTest, AnFfmpegThatCannotStartIsAnUnexpectedError) {
    make_clip(path("in/clip.mp4"));
    ASSERT_EQ(::symlink(which("ffprobe").c_str(), path("bin/ffprobe").c_str()), 0);
    write_file(path("bin/ffmpeg"), "#!/bin/sh\n");  // no execute bit
    ::setenv("PATH", path("bin").c_str(), 1);
    CapturedStreams streams;
    EXPECT_FALSE(converter::convert_video(path("in/clip.mp4"), path("out"), at("low")).succeeded);
    streams.restore();
    EXPECT_EQ(streams.err(), "An unexpected error occurred: [Errno 13] Permission denied: 'ffmpeg'\n");
}

TEST_F(ConverterTest, ALogThatCannotBeCreatedIsAnUnexpectedError) {
    make_clip(path("in/clip.mp4"));
    record("ffmpeg");
    ::mkdir("ffmpeg_output.log", 0755);
    CapturedStreams streams;
    EXPECT_FALSE(converter::convert_video(path("in/clip.mp4"), path("out"), at("low")).succeeded);
    streams.restore();
    EXPECT_EQ(streams.err(),
              "An unexpected error occurred: [Errno 21] Is a directory: 'ffmpeg_output.log'\n");
    EXPECT_TRUE(calls("ffmpeg").empty());
}

TEST_F(ConverterTest, AnInputFfprobeRejectsStopsBeforeFfmpegAndKeepsTheOldLog) {
    write_file("ffmpeg_output.log", "from an earlier job\n");
    write_file(path("in/notes.txt"), "not a video");
    record("ffmpeg");
    CapturedStreams streams;
    EXPECT_FALSE(converter::convert_video(path("in/notes.txt"), path("out"), at("low")).succeeded);
    streams.restore();
    EXPECT_TRUE(calls("ffmpeg").empty());
    EXPECT_EQ(read_file("ffmpeg_output.log"), "from an earlier job\n");
    const auto err = lines(streams.err());
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "Error: Could not retrieve video stream information. Aborting conversion.");
}

TEST_F(ConverterTest, IncompleteStreamInformationEndsTheConversion) {
    struct Case {
        std::string json;
        std::string line;
    };
    const Case cases[] = {
        {R"({"streams": []})",
         "Error: Could not retrieve video stream information. Aborting conversion."},
        {R"({"programs": []})",
         "Error: Could not retrieve video stream information. Aborting conversion."},
        {R"({"streams": [{"codec_type": "video", "codec_name": "h264"}]})",
         "Error parsing video stream info: 'width'"},
        {R"({"streams": [{"codec_type": "video", "height": 720}]})",
         "Error parsing video stream info: 'width'"},
        {R"({"streams": [{"codec_type": "video", "width": 1280}]})",
         "Error parsing video stream info: 'height'"},
    };
    record("ffmpeg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        fake("ffprobe", "echo '" + c.json + "'");
        CapturedStreams streams;
        EXPECT_FALSE(
            converter::convert_video(path("in/clip.mp4"), path("out"), at("low")).succeeded);
        streams.restore();
        EXPECT_EQ(lines(streams.err()).front(), c.line);
    }
    EXPECT_TRUE(calls("ffmpeg").empty());
}

TEST_F(ConverterTest, AnUnknownQualityLevelReachesTheCaller) {
    fake("ffprobe", FAKE_STREAM_JSON);
    record("ffmpeg");
    EXPECT_THROW(converter::convert_video(path("in/clip.mp4"), path("out"), at("ultra")),
                 std::invalid_argument);
    EXPECT_TRUE(calls("ffmpeg").empty());
}

TEST_F(ConverterTest, AStopEndsFfmpegAndRemovesOnlyItsPartialOutput) {
    make_clip(path("in/clip.mp4"), {.width = 640, .height = 360, .seconds = 60, .audio = false, .rate = 25});
    write_file(path("out/clip_DR_compatible.mov"), "an earlier result");
    std::stop_source source;
    std::atomic<bool> written = false;
    std::jthread stopper([&](std::stop_token conversion_ended) {
        // Stop once ffmpeg has really begun writing the output; give up when the conversion
        // ends first or after a minute.
        written = eventually(
            [&] {
                struct stat info;
                return conversion_ended.stop_requested() ||
                       (::stat(writing(path("out/clip_DR_compatible_1.mov")).c_str(), &info) == 0 &&
                        info.st_size > 0);
            },
            std::chrono::seconds(60)) &&
                  !conversion_ended.stop_requested();
        source.request_stop();
    });
    CapturedStreams streams;
    const bool converted =
        converter::convert_video(path("in/clip.mp4"), path("out"), at("low"), source.get_token())
            .succeeded;
    streams.restore();
    stopper.request_stop();
    stopper.join();
    EXPECT_TRUE(written) << "ffmpeg never wrote out/clip_DR_compatible_1.mov: "
                         << lines(streams.out()).back();
    EXPECT_FALSE(converted);
    EXPECT_FALSE(exists(path("out/clip_DR_compatible_1.mov")));
    EXPECT_FALSE(exists(writing(path("out/clip_DR_compatible_1.mov"))));
    EXPECT_EQ(read_file(path("out/clip_DR_compatible.mov")), "an earlier result");
    EXPECT_EQ(lines(streams.err()).back(), "Conversion cancelled.");
}

TEST_F(ConverterTest, NothingRunsAfterAnEarlyStop) {
    record("ffprobe", FAKE_STREAM_JSON);
    record("ffmpeg");
    std::stop_source source;
    source.request_stop();
    CapturedStreams streams;
    EXPECT_FALSE(
        converter::convert_video(path("in/clip.mp4"), path("out"), at("low"), source.get_token())
            .succeeded);
    streams.restore();
    EXPECT_TRUE(calls("ffmpeg").empty());
    EXPECT_FALSE(exists("ffmpeg_output.log"));
}

// The conversion's own files and thread counts -------------------------------------------------

TEST_F(ConverterTest, OwnLogAndProgressFilesAreUsedInPlaceOfTheWorkingDirectorysOnes) {
    make_clip(path("in/clip.mp4"));
    ::mkdir(path("job").c_str(), 0755);
    converter::ConvertOptions options;
    options.log_path = path("job/conversion.log");
    options.progress_path = path("job/progress.txt");
    options.decoder_threads = 1;
    options.encoder_threads = 2;
    CapturedStreams streams;
    const auto result =
        converter::convert_video(path("in/clip.mp4"), path("out"), at("low", options));
    streams.restore();
    ASSERT_TRUE(result.succeeded) << streams.err();
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.output_path, path("out/clip_DR_compatible.mov"));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(describe_streams(result.output_path).size(), 2u);
    EXPECT_NE(read_file(options.log_path).find("Output #0, mov"), std::string::npos);
    EXPECT_NE(read_file(options.progress_path).find("progress=end"), std::string::npos);
    EXPECT_FALSE(exists("ffmpeg_output.log"));
    EXPECT_FALSE(exists("ffmpeg_progress.log"));
}

TEST_F(ConverterTest, ThreadCountsGoBeforeTheInputAndBeforeTheOutput) {
    struct Case {
        int decoder;
        int encoder;
        std::vector<std::string> expected;
    };
    const std::string in = path("in/a.mp4");
    const std::string out = path("out/a_DR_compatible.mov");
    std::vector<std::string> codecs = {"-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt",
                                       "yuv422p"};
    const auto marks = fake_stream_marks();
    codecs.insert(codecs.end(), marks.begin(), marks.end());
    codecs.insert(codecs.end(), {"-c:a", "pcm_s16le"});
    auto args = [&](std::vector<std::string> before_input, std::vector<std::string> before_output) {
        std::vector<std::string> v = {"-hide_banner", "-loglevel", "info", "-progress", "p.txt"};
        v.insert(v.end(), before_input.begin(), before_input.end());
        v.insert(v.end(), {"-i", in, "-map", "0:v:0", "-map", "0:a", "-map_metadata", "0"});
        v.insert(v.end(), codecs.begin(), codecs.end());
        v.insert(v.end(), before_output.begin(), before_output.end());
        v.push_back(writing(out));
        return v;
    };
    const Case cases[] = {
        {0, 0, args({}, {})},
        {3, 0, args({"-threads", "3"}, {})},
        {0, 2, args({}, {"-threads", "2"})},
        {1, 4, args({"-threads", "1"}, {"-threads", "4"})},
    };
    record("ffprobe", FAKE_STREAM_JSON);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.decoder) + "/" + std::to_string(c.encoder));
        std::filesystem::remove_all(path("calls-ffmpeg"));
        std::filesystem::remove(out);
        record("ffmpeg", WRITES_OUTPUT);
        converter::ConvertOptions options;
        options.progress_path = "p.txt";
        options.decoder_threads = c.decoder;
        options.encoder_threads = c.encoder;
        CapturedStreams streams;
        EXPECT_TRUE(converter::convert_video(in, path("out"), at("low", options)).succeeded);
        streams.restore();
        EXPECT_EQ(calls("ffmpeg"), std::vector<std::vector<std::string>>{c.expected});
    }
}

// The result names the output and the line that tells why it failed, which is also on stderr.
TEST_F(ConverterTest, TheResultTellsWhereTheOutputWentAndWhyItFailed) {
    make_clip(path("in/clip.mp4"));
    write_file(path("in/notes.txt"), "not a video");
    fake("ffmpeg", "echo 'first'; echo 'broken' >&2; exit 1");
    const std::string log = path("own.log");
    struct Case {
        std::string input;
        std::string output_path;
        std::string error_start;
        std::vector<std::string> then;  // lines after the main one
    };
    const Case cases[] = {
        {path("in/clip.mp4"), path("out/clip_DR_compatible.mov"),
         "Error during FFmpeg conversion: Command 'ffmpeg ",
         {"Check " + log + " for details.", "Last 10 lines of FFmpeg log:", "first", "broken"}},
        {path("in/notes.txt"), "",
         "Error: Could not retrieve video stream information. Aborting conversion.", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        converter::ConvertOptions options;
        options.log_path = log;
        CapturedStreams streams;
        const auto result = converter::convert_video(c.input, path("out"), at("low", options));
        streams.restore();
        EXPECT_FALSE(result.succeeded);
        EXPECT_FALSE(result.cancelled);
        EXPECT_EQ(result.output_path, c.output_path);
        EXPECT_EQ(result.error.rfind(c.error_start, 0), 0u) << result.error;
        auto err = lines(streams.err());
        const auto main_line = std::find(err.begin(), err.end(), result.error);
        ASSERT_NE(main_line, err.end()) << streams.err();
        EXPECT_EQ(std::vector<std::string>(main_line + 1, err.end()), c.then);
    }
}

// A failed ffmpeg run is also told in one plain line for a batch's list, from the end of its
// log or how it ended, and marked retryable when a later try may cure it; the one-file flow's
// error line stays as it was.
TEST_F(ConverterTest, AFailedRunIsToldInOnePlainLineAndRetryableWhenALaterTryMayCureIt) {
    make_clip(path("in/clip.mp4"));
    struct Case {
        std::string ffmpeg;  // the fake's body
        std::string plain;
        bool retryable;
    };
    const std::string out = path("out");
    const Case cases[] = {
        {"echo '[mov @ 0x55d0c0a4b940] Error writing data: No space left on device' >&2\n"
         "echo 'av_interleaved_write_frame(): No space left on device' >&2\n"
         "echo 'Conversion failed!' >&2\nexit 1",
         "disk full: no space left in " + out, true},
        {"echo 'Error writing trailer: Disk quota exceeded' >&2\nexit 1",
         "disk full: the disk quota is used up in " + out, true},
        {"kill -KILL $$", "ffmpeg was ended by signal 9 (Killed)", true},
        {"echo 'Decoder (codec hevc) not found for input stream #0:0' >&2\nexit 1",
         "cannot decode the input: no decoder for hevc", false},
        {"echo '[mov,mp4,m4a @ 0x5581] stream 0: Invalid data found when processing input' >&2\n"
         "exit 1",
         "cannot decode the input: invalid data", false},
        // A damaged input stays damaged however often it is tried.
        {"echo '[mov,mp4,m4a @ 0x5581] moov atom not found' >&2\n"
         "echo 'in/clip.mp4: Invalid data found when processing input' >&2\nexit 1",
         "damaged or incomplete file (no index: 'moov atom not found')", false},
        {"echo 'frame=   10 fps=0.0 q=0.0 size=0kB' >&2\n"
         "echo '[dnxhd @ 0x5612] Error initializing output stream 0:0' >&2\n"
         "echo 'Conversion failed!' >&2\nexit 1",
         "ffmpeg failed (exit status 1): Error initializing output stream 0:0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        fake("ffmpeg", c.ffmpeg);
        converter::ConvertOptions options;
        options.log_path = path("own.log");
        CapturedStreams streams;
        const auto result = converter::convert_video(path("in/clip.mp4"), out, at("low", options));
        streams.restore();
        EXPECT_FALSE(result.succeeded);
        EXPECT_EQ(result.plain_error, c.plain);
        EXPECT_EQ(result.retryable, c.retryable);
        EXPECT_TRUE(result.error.starts_with("Error during FFmpeg conversion: Command 'ffmpeg "))
            << result.error;
    }
}

// An input that never answers (a FIFO nobody writes to) holds the probes; a stop ends the
// conversion, as cancelled, and ffmpeg never starts.
TEST_F(ConverterTest, AStopEndsTheProbesOfAnInputThatNeverAnswers) {
    const std::string fifo = path("in/never.mp4");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    record("ffmpeg");
    std::stop_source source;
    // Once ffprobe waits on the FIFO; should the stop not end it, a writer that comes and goes
    // lets it finish.
    StopWhenReady stopper(
        source, [&] { return !processes_mentioning(fifo).empty(); },
        [&] { ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); });
    CapturedStreams streams;
    const auto result = converter::convert_video(fifo, path("out"), at("low"), source.get_token());
    streams.restore();
    stopper.finish();
    EXPECT_TRUE(stopper.reached()) << "ffprobe never opened the FIFO";
    EXPECT_FALSE(stopper.released()) << "the stop did not end the probes";
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.error, "Conversion cancelled.");
    EXPECT_EQ(result.output_path, "");
    EXPECT_EQ(streams.err(), "Conversion cancelled.\n");
    EXPECT_TRUE(calls("ffmpeg").empty());
    EXPECT_FALSE(exists("ffmpeg_output.log"));
}

// Bad input and broken surroundings -----------------------------------------------------------

// ffmpeg's exit status 0 is no success when the file is not there: its folder removed while it
// wrote (real ffmpeg), or a tool that claims success and leaves nothing or an empty file.
TEST_F(ConverterTest, AFinishedRunWithoutItsOutputFileIsAFailure) {
    make_clip(path("in/clip.mp4"), {.width = 640, .height = 360, .seconds = 8, .audio = false, .rate = 25});
    const std::string output = path("out/clip_DR_compatible.mov");
    const std::string line =
        "Error: FFmpeg finished but the output file '" + output + "' is missing or empty.";
    struct Case {
        std::string name;
        std::string fake_ffmpeg;  // "" for the real one, whose folder goes while it writes
    };
    const Case cases[] = {
        {"folder removed during the run", ""},
        {"nothing written", "exit 0"},
        {"empty file", R"(for last; do :; done; : > "$last")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::mkdir(path("out").c_str(), 0755);
        std::jthread remover;
        if (c.fake_ffmpeg.empty()) {
            remover = std::jthread([&](std::stop_token stop) {
                struct stat info;
                while (!stop.stop_requested() &&
                       (::stat(writing(output).c_str(), &info) != 0 || info.st_size == 0))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::filesystem::remove_all(path("out"));
            });
        } else {
            fake("ffmpeg", c.fake_ffmpeg);
        }
        CapturedStreams streams;
        const auto result = converter::convert_video(path("in/clip.mp4"), path("out"), at("low"));
        streams.restore();
        if (remover.joinable()) {
            remover.request_stop();
            remover.join();
        }
        EXPECT_FALSE(result.succeeded);
        EXPECT_FALSE(result.cancelled);
        EXPECT_EQ(result.error, line);
        EXPECT_EQ(lines(streams.err()).back(), line) << streams.err();
        std::filesystem::remove_all(path("out"));
    }
}

// The output is whole or absent: ffmpeg writes under a temporary name, and what a failed run
// wrote goes with it (the log keeps the detail), while the messages stay as they are.
TEST_F(ConverterTest, AFailedConversionLeavesNothingBehind) {
    make_clip(path("in/clip.mp4"));
    fake("ffmpeg", R"(for last; do :; done; echo partial > "$last"; echo 'Broken pipe' >&2; exit 1)");
    CapturedStreams streams;
    const auto result = converter::convert_video(path("in/clip.mp4"), path("out"), at("low"));
    streams.restore();
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.output_path, path("out/clip_DR_compatible.mov"));
    EXPECT_TRUE(result.error.starts_with("Error during FFmpeg conversion: ")) << result.error;
    EXPECT_TRUE(std::filesystem::is_empty(path("out")));
    EXPECT_EQ(read_file("ffmpeg_output.log"), "Broken pipe\n");
}

// A program killed in the middle of a conversion (SIGKILL) leaves nothing at the output's name;
// the next conversion into that folder removes what it left under its temporary name.
TEST_F(ConverterTest, AKilledConversionLeavesNothingAtTheOutputsName) {
    make_clip(path("in/clip.mp4"),
              {.width = 640, .height = 360, .seconds = 60, .audio = false, .rate = 25});
    const std::string output = path("out/clip_DR_compatible.mov");
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        converter::convert_video(path("in/clip.mp4"), path("out"), at("low"));
        ::_exit(0);
    }
    const auto partial = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(path("out")))
            if (entry.path().filename().string().starts_with(".vc-part~") && entry.file_size() > 0)
                return true;
        return false;
    };
    const bool writing_began = eventually(partial, std::chrono::seconds(60));
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ASSERT_TRUE(writing_began) << "ffmpeg never wrote";
    EXPECT_FALSE(exists(output)) << "a broken file at the output's name";

    make_clip(path("in/short.mp4"));
    CapturedStreams streams;
    EXPECT_TRUE(converter::convert_video(path("in/short.mp4"), path("out"), at("low")).succeeded);
    streams.restore();
    EXPECT_EQ(std::vector<std::string>{"short_DR_compatible.mov"},
              [&] {
                  std::vector<std::string> names;
                  for (const auto& entry : std::filesystem::directory_iterator(path("out")))
                      names.push_back(entry.path().filename());
                  return names;
              }())
        << "the killed run's temporary file is still there";
}

// The file the user chose is the file converted, whatever its name holds: FFmpeg would read
// "%d" as an image-sequence pattern and take the decoy, or find nothing at all.
TEST_F(ConverterTest, AnImageWithAPrintfPatternInItsNameIsTheOneConverted) {
    auto image = [&](const std::string& name, const std::string& size) {
        run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=s=" + size,
                  "-frames:v", "1", path("made.png")});
        std::filesystem::rename(path("made.png"), path("in/" + name));
    };
    struct Case {
        std::string name;
        std::string decoy;
        std::string output;
    };
    const Case cases[] = {
        {"pic%d.png", "pic1.png", "pic%d_DR_compatible.mov"},
        {"100%d.png", "", "100%d_DR_compatible.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image(c.name, "320x240");
        if (!c.decoy.empty()) image(c.decoy, "400x300");
        CapturedStreams streams;
        const bool converted =
            converter::convert_video(path("in/" + c.name), path("out"), at("low")).succeeded;
        streams.restore();
        ASSERT_TRUE(converted) << streams.err();
        EXPECT_EQ(probe_entries(path("out/" + c.output), "stream=codec_name,width,height"),
                  std::vector<std::string>{"dnxhd,320,240"});
    }
}

// A name long enough that the affixes would pass the file system's limit is shortened at a
// character boundary; a second conversion beside the first still finds a free name.
TEST_F(ConverterTest, AnInputWithAVeryLongNameIsConverted) {
    std::string stem;
    while (stem.size() < 246) stem += "é";  // 246 bytes, plus ".mp4": a 250-byte name
    make_clip(path("in/" + stem + ".mp4"));
    std::vector<std::string> outputs;
    for (int run = 0; run < 2; ++run) {
        CapturedStreams streams;
        const auto result =
            converter::convert_video(path("in/" + stem + ".mp4"), path("out"), at("low"));
        streams.restore();
        ASSERT_TRUE(result.succeeded) << streams.err();
        outputs.push_back(result.output_path);
    }
    const std::string base = paths::split_extension(outputs[0]).first;
    EXPECT_EQ(outputs[1], base + "_1.mov");
    const std::string name = paths::base_name(outputs[0]);
    EXPECT_EQ(name.rfind(stem.substr(0, 200), 0), 0u);
    EXPECT_TRUE(name.ends_with("é_DR_compatible.mov")) << name;
    for (const auto& output : outputs) EXPECT_EQ(describe_streams(output).size(), 2u);
}

// Pictures below the encoder's minimum of 256x120 are padded up to it, centred on black, at their
// own scale: a white 160x90 picture stays 160x90 white pixels in the middle.
TEST_F(ConverterTest, APictureSmallerThanTheEncodersMinimumIsPaddedNotScaled) {
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
              "color=c=white:s=160x90:d=0.3:r=10", "-c:v", "mpeg4", "-q:v", "2",
              path("in/small.mp4")});
    CapturedStreams streams;
    const bool converted =
        converter::convert_video(path("in/small.mp4"), path("out"), at("low")).succeeded;
    streams.restore();
    ASSERT_TRUE(converted) << streams.err() << read_file("ffmpeg_output.log");
    const std::string output = path("out/small_DR_compatible.mov");
    ASSERT_EQ(probe_entries(output, "stream=codec_name,width,height"),
              std::vector<std::string>{"dnxhd,256,120"});

    const std::string grey = first_frame_grey(output);
    ASSERT_EQ(grey.size(), 256u * 120u);
    auto white = [&](int x, int y) { return static_cast<unsigned char>(grey[y * 256 + x]) > 128; };
    int left = 0, width = 0, top = 0, height = 0;
    while (left < 256 && !white(left, 60)) ++left;
    while (left + width < 256 && white(left + width, 60)) ++width;
    while (top < 120 && !white(128, top)) ++top;
    while (top + height < 120 && white(128, top + height)) ++height;
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 90);
    EXPECT_LE(std::abs(left - (256 - 160 - left)), 2);
    EXPECT_LE(std::abs(top - (120 - 90 - top)), 2);
    EXPECT_FALSE(white(0, 0));
    EXPECT_FALSE(white(255, 119));
}

// A picture too small in one direction only is padded in that direction alone: the encoder
// refuses a frame below its minimum whichever side it is.
TEST_F(ConverterTest, APictureTooSmallInOneDirectionIsPaddedInThatDirection) {
    struct Case {
        int width, height;
        std::string expected;
    };
    const Case cases[] = {
        {200, 1080, "dnxhd,256,1080"},
        {1920, 100, "dnxhd,1920,120"},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(name);
        make_clip(path("in/" + name + ".mp4"),
                  {.width = c.width, .height = c.height, .seconds = 0.2, .audio = false});
        CapturedStreams streams;
        const bool converted =
            converter::convert_video(path("in/" + name + ".mp4"), path("out"), at("low")).succeeded;
        streams.restore();
        EXPECT_TRUE(converted) << streams.err() << read_file("ffmpeg_output.log");
        if (!converted) continue;
        EXPECT_EQ(probe_entries(path("out/" + name + "_DR_compatible.mov"),
                                "stream=codec_name,width,height"),
                  std::vector<std::string>{c.expected});
    }
}

// Every audio track comes along as PCM in its order, the video stream converted is the one the
// profile was chosen from (the first, though ffmpeg alone would take the larger second one), and
// the creation time and timecode stay.
TEST_F(ConverterTest, EveryAudioTrackCreationTimeAndTimecodeAreKept) {
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
              "testsrc=s=320x240:d=0.5:r=10", "-f", "lavfi", "-i", "testsrc=s=640x480:d=0.5:r=10",
              "-f", "lavfi", "-i", "sine=f=440:d=0.5:sample_rate=44100", "-f", "lavfi", "-i",
              "aevalsrc=0|0:d=0.5:s=48000", "-map", "0", "-map", "1", "-map", "2", "-map", "3",
              "-c:v", "mpeg4", "-c:a", "aac", "-metadata", "creation_time=2021-06-01T12:34:56Z",
              "-timecode", "01:02:03:04", path("in/camera.mov")});
    CapturedStreams streams;
    const bool converted =
        converter::convert_video(path("in/camera.mov"), path("out"), at("low")).succeeded;
    streams.restore();
    ASSERT_TRUE(converted) << streams.err() << read_file("ffmpeg_output.log");
    const std::string output = path("out/camera_DR_compatible.mov");
    EXPECT_EQ(probe_entries(output, "stream=codec_type,codec_name,width,height,sample_rate,channels"),
              (std::vector<std::string>{"dnxhd,video,320,240", "pcm_s16le,audio,44100,1",
                                        "pcm_s16le,audio,48000,2", "unknown,data"}));
    EXPECT_EQ(probe_entries(output, "format_tags=creation_time"),
              std::vector<std::string>{"2021-06-01T12:34:56.000000Z"});
    const auto timecode = probe_entries(path("in/camera.mov"), "stream_tags=timecode");
    ASSERT_FALSE(timecode.empty());
    // On the video stream and on its timecode track.
    EXPECT_EQ(probe_entries(output, "stream_tags=timecode"),
              std::vector<std::string>(2, timecode[0]));
}


// Faithful footage ------------------------------------------------------------------------------

namespace footage_cases {

// Makes a source from lavfi inputs and ffmpeg arguments, e.g. {"-f", "lavfi", "-i", "..."}.
void make_source(const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"ffmpeg", "-v", "error", "-nostdin"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(path);
    run_tool(command);
}

converter::ConvertResult convert(const std::string& input, const std::string& output_dir,
                                 const std::string& quality, bool sdr = false) {
    converter::ConvertOptions options;
    options.settings.sdr = sdr;
    CapturedStreams streams;
    auto result = converter::convert_video(input, output_dir, at(quality, options));
    streams.restore();
    EXPECT_TRUE(result.succeeded) << streams.err() << read_file("ffmpeg_output.log");
    return result;
}

// The highest luma sample of the first frame, read in the file's own 8-bit pixel format.
int luma_max(const std::string& path, const std::string& pix_fmt, int width, int height) {
    const std::string raw = run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-frames:v",
                                      "1", "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"});
    int highest = 0;
    for (int i = 0; i < width * height && i < static_cast<int>(raw.size()); ++i)
        highest = std::max(highest, static_cast<int>(static_cast<unsigned char>(raw[i])));
    return highest;
}

}  // namespace footage_cases

struct DepthCase {
    std::string pix_fmt;
    std::string quality;
    int height;
    std::string expected_video;  // codec, profile, pixel format of the output
    bool kept_note;              // "Kept 10-bit: DNxHR HQX"
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.pix_fmt << " " << c.quality; }

class BitDepthTest : public ConverterTest, public ::testing::WithParamInterface<DepthCase> {};

// Sources deeper than 8 bits keep 10 of them at every quality level; 8-bit sources keep the
// quality table, 4:2:2 ones included.
TEST_P(BitDepthTest, DeepSourcesKeepTenBitsAtEveryQuality) {
    const DepthCase& c = GetParam();
    const std::string input = path("in/deep.mkv");
    footage_cases::make_source(
        input, {"-f", "lavfi", "-i", "testsrc2=s=256x" + std::to_string(c.height) + ":d=0.2:r=10",
                "-pix_fmt", c.pix_fmt, "-c:v", "ffv1"});
    const auto result = footage_cases::convert(input, path("out"), c.quality);
    EXPECT_EQ(describe_streams(result.output_path), std::vector<std::string>{c.expected_video});
    EXPECT_EQ(result.notes, c.kept_note ? std::vector<std::string>{"Kept 10-bit: DNxHR HQX"}
                                        : std::vector<std::string>{});
    EXPECT_EQ(result.warning, "");
}

INSTANTIATE_TEST_SUITE_P(
    PixelFormats, BitDepthTest,
    ::testing::Values(DepthCase{"yuv420p", "low", 144, "dnxhd,DNXHR LB,yuv422p", false},
                      DepthCase{"yuv422p", "medium", 144, "dnxhd,DNXHR SQ,yuv422p", false},
                      DepthCase{"yuv420p", "archive", 144, "dnxhd,DNXHR HQX,yuv422p10le", false},
                      DepthCase{"yuv420p10le", "low", 144, "dnxhd,DNXHR HQX,yuv422p10le", true},
                      DepthCase{"yuv420p10le", "medium", 144, "dnxhd,DNXHR HQX,yuv422p10le", true},
                      DepthCase{"yuv420p10le", "high", 144, "dnxhd,DNXHR HQX,yuv422p10le", true},
                      DepthCase{"yuv420p10le", "archive", 144, "dnxhd,DNXHR HQX,yuv422p10le",
                                false},
                      DepthCase{"yuv420p10le", "archive", 1088, "dnxhd,DNXHR 444,yuv444p10le",
                                false},
                      DepthCase{"yuv422p10le", "low", 144, "dnxhd,DNXHR HQX,yuv422p10le", true},
                      DepthCase{"yuv420p12le", "medium", 144, "dnxhd,DNXHR HQX,yuv422p10le", true},
                      DepthCase{"yuv422p12le", "high", 144, "dnxhd,DNXHR HQX,yuv422p10le", true},
                      DepthCase{"yuv422p12le", "archive", 144, "dnxhd,DNXHR HQX,yuv422p10le",
                                false}),
    [](const auto& info) {
        return info.param.pix_fmt + "_" + info.param.quality + "_" +
               std::to_string(info.param.height);
    });

// Colour descriptions reach the output as the source has them; HDR is named.
TEST_F(ConverterTest, ColourTagsReachTheOutputAsTheSourceHasThem) {
    struct Case {
        std::string name;
        std::string pix_fmt;
        std::string primaries, transfer, matrix, range;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"pq", "yuv420p10le", "bt2020", "smpte2084", "bt2020nc", "tv",
         {"Kept 10-bit: DNxHR HQX", "HDR (PQ) kept: set the editor's project to match"}},
        {"hlg", "yuv420p10le", "bt2020", "arib-std-b67", "bt2020nc", "tv",
         {"Kept 10-bit: DNxHR HQX", "HDR (HLG) kept: set the editor's project to match"}},
        {"bt709", "yuv420p", "bt709", "bt709", "bt709", "tv", {}},
        {"bt601", "yuv420p", "smpte170m", "smpte170m", "smpte170m", "tv", {}},
        {"pal", "yuv420p", "bt470bg", "bt470bg", "bt470bg", "tv", {}},  // gamma 2.8
        {"full_range_phone", "yuv420p", "bt709", "bt709", "bt709", "pc", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = path("in/" + c.name + ".mkv");
        footage_cases::make_source(
            input, {"-f", "lavfi", "-i", "testsrc2=s=256x144:d=0.2:r=10", "-vf",
                    c.range == "pc" ? "scale=out_range=full" : "null", "-pix_fmt", c.pix_fmt,
                    "-c:v", "ffv1", "-color_primaries", c.primaries, "-color_trc",
                    c.transfer == "bt470bg" ? "gamma28" : c.transfer,
                    "-colorspace", c.matrix, "-color_range", c.range});
        const auto result = footage_cases::convert(input, path("out"), "low");
        EXPECT_EQ(probe_entries(result.output_path,
                                "stream=color_range,color_space,color_transfer,color_primaries"),
                  std::vector<std::string>{c.range + "," + c.matrix + "," + c.transfer + "," +
                                           c.primaries});
        EXPECT_EQ(result.notes, c.notes);
        // Full range stays full: white is not squeezed down to limited range's 235.
        if (c.range == "pc") {
            const std::string white = path("in/white.mkv");
            footage_cases::make_source(
                white, {"-f", "lavfi", "-i", "color=c=white:s=256x144:d=0.2:r=10", "-vf",
                        "scale=out_range=full", "-pix_fmt", "yuv420p", "-c:v", "ffv1",
                        "-color_range", "pc"});
            ASSERT_EQ(footage_cases::luma_max(white, "yuv420p", 256, 144), 255);
            const auto converted = footage_cases::convert(white, path("out"), "low");
            EXPECT_GE(footage_cases::luma_max(converted.output_path, "yuv422p", 256, 144), 250);
        }
    }
}

// For editors without HDR, a PQ source becomes 8-bit SDR BT.709, whatever its depth.
TEST_F(ConverterTest, AnHdrSourceIsToneMappedToSdrWhenAsked) {
    const std::string input = path("in/pq.mkv");
    footage_cases::make_source(
        input, {"-f", "lavfi", "-i", "testsrc2=s=256x144:d=0.2:r=10", "-vf",
                "zscale=tin=bt709:min=bt709:pin=bt709:t=smpte2084:p=bt2020:m=bt2020nc:npl=100",
                "-pix_fmt", "yuv420p10le", "-c:v", "ffv1", "-color_primaries", "bt2020",
                "-color_trc", "smpte2084", "-colorspace", "bt2020nc", "-color_range", "tv"});
    const auto result = footage_cases::convert(input, path("out"), "medium", true);
    EXPECT_EQ(describe_streams(result.output_path),
              std::vector<std::string>{"dnxhd,DNXHR SQ,yuv422p"});
    EXPECT_EQ(probe_entries(result.output_path,
                            "stream=color_range,color_space,color_transfer,color_primaries"),
              std::vector<std::string>{"tv,bt709,bt709,bt709"});
    EXPECT_EQ(result.notes, std::vector<std::string>{"HDR (PQ) tone-mapped to SDR BT.709"});
    // A picture, not black: the test pattern's average stays well above black.
    const std::string grey = first_frame_grey(result.output_path);
    double sum = 0;
    for (const unsigned char value : grey) sum += value;
    EXPECT_GT(sum / static_cast<double>(grey.size()), 40);
}

// A variable frame rate becomes the common rate nearest its nominal one, with the sound still in
// step; a constant odd rate stays. The sound is PCM, whose length is exact: AAC in Matroska
// decodes to up to one AAC frame (23 ms) more than the file says, whatever the picture does.
TEST_F(ConverterTest, VariableFrameRatesBecomeACommonRateInStepWithTheSound) {
    struct Case {
        std::string name;
        std::string grid;    // the rate frames are dropped from
        std::string select;  // which frames stay ("" for all)
        std::string rate;    // the output's rate
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"phone.mov", "30", "not(eq(mod(n,5),0))", "30/1",
         {"Variable frame rate made constant: 30 fps"}},
        {"camera.mkv", "25", "lt(mod(n,7),4)", "25/1",
         {"Variable frame rate made constant: 25 fps"}},
        {"screen.mkv", "60", "lt(mod(n,23),2)+eq(mod(n,37),0)", "60/1",
         {"Variable frame rate made constant: 60 fps"}},
        {"ntsc.mov", "30000/1001", "not(eq(mod(n,4),0))", "30000/1001",
         {"Variable frame rate made constant: 29.97 fps"}},
        {"odd.mov", "17", "", "17/1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = path("in/" + c.name);
        std::vector<std::string> make = {"-f", "lavfi", "-i", "testsrc=s=256x144:d=2:r=" + c.grid,
                                         "-f", "lavfi", "-i", "sine=d=2"};
        if (!c.select.empty())
            make.insert(make.end(), {"-vf", "select='" + c.select + "'", "-fps_mode", "passthrough"});
        make.insert(make.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le"});
        footage_cases::make_source(input, make);
        const auto result = footage_cases::convert(input, path("out"), "low");
        EXPECT_EQ(result.notes, c.notes);
        const auto streams =
            probe_entries(result.output_path, "stream=codec_type,r_frame_rate,avg_frame_rate,duration");
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0].substr(0, streams[0].rfind(',')), "video," + c.rate + "," + c.rate);
        const double video = std::stod(streams[0].substr(streams[0].rfind(',') + 1));
        const double audio = std::stod(streams[1].substr(streams[1].rfind(',') + 1));
        const auto rate = footage::parse_rate(c.rate);
        ASSERT_TRUE(rate);
        EXPECT_LE(std::abs(video - audio), 1.0 / rate->value() + 1e-3) << video << " " << audio;
    }
}

// Audio tracks keep language and title (as QuickTime's handler name, which is what is read back).
TEST_F(ConverterTest, EveryAudioTrackKeepsItsLanguageAndTitle) {
    const std::string input = path("in/tracks.mkv");
    footage_cases::make_source(
        input, {"-f", "lavfi", "-i", "testsrc=s=256x144:d=0.5:r=10", "-f", "lavfi", "-i",
                "sine=d=0.5", "-f", "lavfi", "-i", "sine=f=880:d=0.5", "-f", "lavfi", "-i",
                "sine=f=220:d=0.5", "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v",
                "mpeg4", "-c:a", "aac", "-metadata:s:a:0", "language=eng", "-metadata:s:a:0",
                "title=Director's commentary", "-metadata:s:a:1", "language=ger",
                "-metadata:s:a:1", "title=Deutsch, Stereo", "-metadata:s:a:2", "language=fre"});
    const auto result = footage_cases::convert(input, path("out"), "low");
    EXPECT_EQ(probe_entries(result.output_path, "stream=codec_type:stream_tags=language,handler_name"),
              (std::vector<std::string>{"video,VideoHandler",
                                        "audio,eng,Director's commentary",
                                        "audio,ger,\"Deutsch, Stereo\"", "audio,fra,SoundHandler"}));
}

namespace footage_cases {

// A PGS (Blu-ray) subtitle stream in its own ".sup" form: one display set that shows a 4x1
// picture at 0.5 s and one that clears it at 1 s.
std::string pgs_stream() {
    auto be = [](uint64_t value, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        return out;
    };
    auto segment = [&](uint32_t pts, int type, const std::string& payload) {
        return "PG" + be(pts, 4) + be(0, 4) + be(type, 1) + be(payload.size(), 2) + payload;
    };
    auto display = [&](uint32_t pts, bool show) {
        std::string out = segment(pts, 0x16, be(256, 2) + be(144, 2) + be(0x10, 1) + be(show ? 0 : 1, 2) +
                                                 be(show ? 0x80 : 0, 1) + be(0, 2) +
                                                 be(show ? 1 : 0, 1) +
                                                 (show ? be(0, 2) + be(0, 2) + be(10, 2) + be(10, 2) : ""));
        out += segment(pts, 0x17, be(1, 1) + be(0, 1) + be(10, 2) + be(10, 2) + be(4, 2) + be(1, 2));
        if (show) {
            out += segment(pts, 0x14, be(0, 2) + be(1, 1) + be(235, 1) + be(128, 1) + be(128, 1) + be(255, 1));
            const std::string rle = be(0x01010101, 4) + be(0, 2);
            out += segment(pts, 0x15, be(0, 2) + be(0, 1) + be(0xC0, 1) + be(4 + rle.size(), 3) +
                                          be(4, 2) + be(1, 2) + rle);
        }
        return out + segment(pts, 0x80, "");
    };
    return display(45000, true) + display(90000, false);
}

}  // namespace footage_cases

// Text subtitles go beside the output as SubRip files named after it and their language; image
// subtitles are named as not carried; nothing is overwritten.
TEST_F(ConverterTest, TextSubtitlesAreSavedBesideTheOutputAndImageOnesNamed) {
    write_file(path("in/a.srt"), "1\n00:00:00,200 --> 00:00:00,800\nHello there\n\n"
                                 "2\n00:00:01,000 --> 00:00:01,500\nSecond cue\n");
    write_file(path("in/b.srt"), "1\n00:00:00,300 --> 00:00:00,900\nHallo\n");
    write_file(path("in/img.sup"), footage_cases::pgs_stream());
    struct Case {
        std::string name;
        std::string first_language, second_language;  // "" for none
        std::vector<std::string> existing;  // files already beside the output
        std::string first_file, second_file;
        std::string note;
    };
    const std::string not_carried = "; image subtitles not carried: track 3 (PGS, eng)";
    const Case cases[] = {
        {"two_languages", "eng", "ger", {}, "clip_DR_compatible.eng.srt",
         "clip_DR_compatible.ger.srt",
         "Subtitles saved beside the output: clip_DR_compatible.eng.srt, "
         "clip_DR_compatible.ger.srt" + not_carried},
        {"one_language_twice", "eng", "eng", {}, "clip_DR_compatible.eng.1.srt",
         "clip_DR_compatible.eng.2.srt",
         "Subtitles saved beside the output: clip_DR_compatible.eng.1.srt, "
         "clip_DR_compatible.eng.2.srt" + not_carried},
        {"no_language_and_a_taken_name", "", "fre", {"clip_DR_compatible.fre.srt"},
         "clip_DR_compatible.1.srt", "clip_DR_compatible.fre_1.srt",
         "Subtitles saved beside the output: clip_DR_compatible.1.srt, "
         "clip_DR_compatible.fre_1.srt" + not_carried},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path("out"));
        ::mkdir(path("out").c_str(), 0755);
        for (const auto& name : c.existing) write_file(path("out/" + name), "keep me");
        const std::string input = path("in/clip.mkv");
        std::filesystem::remove(input);
        footage_cases::make_source(
            input, {"-f", "lavfi", "-i", "testsrc=s=256x144:d=2:r=10", "-i", path("in/a.srt"),
                    "-i", path("in/b.srt"), "-i", path("in/img.sup"), "-map", "0", "-map", "1",
                    "-map", "2", "-map", "3", "-c:v", "mpeg4", "-c:s:0", "srt", "-c:s:1", "ass",
                    "-c:s:2", "copy", "-metadata:s:s:0", "language=" + c.first_language,
                    "-metadata:s:s:1", "language=" + c.second_language, "-metadata:s:s:2",
                    "language=eng"});
        const auto result = footage_cases::convert(input, path("out"), "low");
        EXPECT_EQ(result.output_path, path("out/clip_DR_compatible.mov"));
        EXPECT_EQ(result.notes, std::vector<std::string>{c.note});
        EXPECT_EQ(read_file(path("out/" + c.first_file)),
                  "1\n00:00:00,200 --> 00:00:00,800\nHello there\n\n"
                  "2\n00:00:01,000 --> 00:00:01,500\nSecond cue\n\n");
        EXPECT_EQ(read_file(path("out/" + c.second_file)),
                  "1\n00:00:00,300 --> 00:00:00,900\nHallo\n\n");
        for (const auto& name : c.existing) EXPECT_EQ(read_file(path("out/" + name)), "keep me");
        EXPECT_EQ(describe_streams(result.output_path).size(), 1u);
    }
}

// A cut file converts as far as it can be read, and the result says so.
TEST_F(ConverterTest, ATruncatedSourceSucceedsWithTheDamageWarning) {
    const std::string whole = path("whole.mp4");
    footage_cases::make_source(whole, {"-f", "lavfi", "-i", "testsrc=s=256x144:d=4:r=25", "-f",
                                       "lavfi", "-i", "sine=d=4", "-c:v", "libx264", "-preset",
                                       "ultrafast", "-c:a", "aac", "-movflags", "+faststart"});
    const std::string bytes = read_file(whole);
    write_file(path("in/cut.mp4"), bytes.substr(0, bytes.size() * 4 / 10));
    converter::ConvertOptions options;
    CapturedStreams streams;
    const auto result =
        converter::convert_video(path("in/cut.mp4"), path("out"), at("low", options));
    streams.restore();
    ASSERT_TRUE(result.succeeded) << streams.err();
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.warning.starts_with("The source is damaged: ")) << result.warning;
    EXPECT_NE(result.warning.find("it could be read only up to 00:00:01 of 00:00:04"),
              std::string::npos)
        << result.warning;
    EXPECT_TRUE(result.warning.ends_with("; the output holds what could be read"));
    EXPECT_EQ(lines(streams.err()).back(), "Warning: " + result.warning);
    EXPECT_EQ(describe_streams(result.output_path).size(), 2u);
}

// Broken packets in the middle of a stream are counted from ffmpeg's log of the one run.
TEST_F(ConverterTest, DecodingErrorsInTheSourceAreCountedInTheWarning) {
    const std::string whole = path("whole.ts");
    footage_cases::make_source(whole, {"-f", "lavfi", "-i", "testsrc=s=256x144:d=4:r=25", "-c:v",
                                       "mpeg2video", "-g", "10", "-q:v", "4"});
    std::string bytes = read_file(whole);
    // Noise over the payload (not the packet headers) of 3000 bytes at a third and at half way.
    std::mt19937 noise(1);
    for (const size_t start : {bytes.size() / 3, bytes.size() / 2})
        for (size_t i = start; i < start + 3000 && i < bytes.size(); ++i)
            if (i % 188 >= 8) bytes[i] = static_cast<char>(noise() & 0xff);
    write_file(path("in/broken.ts"), bytes);
    converter::ConvertOptions options;
    CapturedStreams streams;
    const auto result =
        converter::convert_video(path("in/broken.ts"), path("out"), at("low", options));
    streams.restore();
    ASSERT_TRUE(result.succeeded) << streams.err();
    EXPECT_TRUE(result.warning.starts_with("The source is damaged: ")) << result.warning;
    EXPECT_NE(result.warning.find(" unreadable spot"), std::string::npos) << result.warning;
}

// A conversion handed an earlier probe of its input starts no ffprobe and does exactly what it
// does after probing the input itself: the same ffmpeg command lines, messages and result, for
// edit and upload outputs, of footage with much to keep and of a small silent clip.
TEST_F(ConverterTest, AnEarlierProbeOfTheInputServesInPlaceOfProbingAgain) {
    write_file(path("in/cues.srt"), "1\n00:00:00,200 --> 00:00:00,800\nHello\n");
    // A variable frame rate, 10 bits, colour tags, two audio tracks with language and title and
    // a text subtitle track.
    footage_cases::make_source(
        path("in/rich.mkv"),
        {"-f", "lavfi", "-i", "testsrc=s=256x144:d=1:r=25", "-f", "lavfi", "-i", "sine=d=1", "-f",
         "lavfi", "-i", "sine=f=880:d=1", "-i", path("in/cues.srt"), "-map", "0", "-map", "1",
         "-map", "2", "-map", "3", "-vf", "select='not(eq(mod(n,5),0))'", "-fps_mode",
         "passthrough", "-pix_fmt", "yuv420p10le", "-c:v", "ffv1", "-color_primaries", "bt709",
         "-color_trc", "bt709", "-colorspace", "bt709", "-c:a", "aac", "-metadata:s:a:0",
         "language=fre", "-metadata:s:a:0", "title=Commentaire", "-c:s", "srt",
         "-metadata:s:s:0", "language=eng"});
    // Smaller than the encoder takes, without sound.
    make_clip(path("in/small.mp4"), {160, 90, 0.5, false});
    // A sound file, which becomes a WAV file.
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac",
              "-metadata", "title=Song", path("in/song.m4a")});
    const std::string real_ffprobe = which("ffprobe"), real_ffmpeg = which("ffmpeg");
    record("ffprobe", "exec '" + real_ffprobe + "' \"$@\"");
    record("ffmpeg", "exec '" + real_ffmpeg + "' \"$@\"");

    struct Run {
        converter::ConvertResult result;
        std::string out, err;
        size_t probes = 0;
        std::vector<std::vector<std::string>> ffmpeg;
    };
    struct Case {
        std::string input;
        converter::Target target;
        std::optional<double> loudness;
    };
    const Case cases[] = {{"in/rich.mkv", converter::Target::edit, {}},
                          {"in/rich.mkv", converter::Target::upload, -14.0},
                          {"in/small.mp4", converter::Target::edit, {}},
                          {"in/small.mp4", converter::Target::upload, {}},
                          {"in/song.m4a", converter::Target::edit, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + (c.target == converter::Target::edit ? " edit" : " upload"));
        const std::string input = path(c.input);
        // Both runs write the same names into an emptied folder.
        const auto run = [&](std::shared_ptr<const source_look::Look> probed) {
            std::filesystem::remove_all(path("out"));
            std::filesystem::create_directories(path("out"));
            converter::ConvertOptions options;
            options.settings.target = c.target;
            options.settings.loudness_lufs = c.loudness;
            options.probed = std::move(probed);
            const size_t probes = calls("ffprobe").size(), runs = calls("ffmpeg").size();
            Run done;
            CapturedStreams streams;
            done.result = converter::convert_video(input, path("out"), at("high", options));
            streams.restore();
            done.out = streams.out();
            done.err = streams.err();
            done.probes = looks_at(input, probes);
            const auto ffmpeg = calls("ffmpeg");
            done.ffmpeg.assign(ffmpeg.begin() + static_cast<long>(runs), ffmpeg.end());
            return done;
        };
        const Run fresh = run(nullptr);
        ASSERT_TRUE(fresh.result.succeeded) << fresh.err;
        EXPECT_GT(fresh.probes, 0u);
        const auto probed = source_look::look(input);
        ASSERT_TRUE(probed);
        const Run kept = run(std::make_shared<const source_look::Look>(*probed));
        EXPECT_EQ(kept.probes, 0u);
        EXPECT_EQ(kept.ffmpeg, fresh.ffmpeg);
        EXPECT_EQ(kept.out, fresh.out);
        EXPECT_EQ(kept.err, fresh.err);
        EXPECT_TRUE(kept.result.succeeded);
        EXPECT_EQ(kept.result.output_path, fresh.result.output_path);
        EXPECT_EQ(kept.result.notes, fresh.result.notes);
        EXPECT_EQ(kept.result.warning, fresh.result.warning);
    }
}

// Sound files for the editor: every codec it cannot read becomes PCM WAV, keeping the channels,
// the rate, the length (to within one frame of the codec) and the tags; a cover picture does not
// make a sound file a video.

// An AMR-NB file of `frames` frames of 20 ms at 12.2 kbit/s: the storage format's magic, then each
// frame's header byte and its 31 bytes. FFmpeg decodes AMR but Debian's has no encoder for it.
void write_amr(const std::string& path, int frames) {
    std::string data = "#!AMR\n";
    for (int i = 0; i < frames; ++i) {
        data += static_cast<char>(0x3C);
        for (int j = 0; j < 31; ++j) data += static_cast<char>((i * 31 + j) * 37 % 251);
    }
    write_file(path, data);
}

struct SoundCase {
    std::string name;
    std::vector<std::string> encode;  // ffmpeg's output options for the source, or {} for AMR
    std::string codec;                // of the WAV file
    std::string rate, channels;
    double frame_seconds;             // one frame of the source's codec
    bool tags = true;                 // the source's format keeps title, artist and date
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class SoundFileTest : public ConverterTest, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(SoundFileTest, BecomesPcmWavWithItsChannelsRateLengthAndTags) {
    const SoundCase& c = GetParam();
    const std::string source = path("in/" + c.name);
    if (c.encode.empty()) {
        write_amr(source, 100);  // 2 s
    } else {
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi",
                                            "-i", "sine=f=440:d=2:r=" + c.rate};
        command.insert(command.end(), c.encode.begin(), c.encode.end());
        command.insert(command.end(), {"-ac", c.channels, "-metadata", "title=Morning take",
                                       "-metadata", "artist=Ana", "-metadata", "date=2024",
                                       source});
        run_tool(command);
    }
    CapturedStreams streams;
    const auto result = converter::convert_video(source, path("out"), at("high"));
    streams.restore();
    ASSERT_TRUE(result.succeeded) << streams.err();
    const std::string stem = paths::split_extension(c.name).first;
    EXPECT_EQ(result.output_path, path("out/" + stem + "_DR_compatible.wav"));
    EXPECT_EQ(probe_entries(result.output_path, "format=format_name"),
              (std::vector<std::string>{"wav"}));
    EXPECT_EQ(probe_entries(result.output_path, "stream=codec_name,sample_rate,channels"),
              (std::vector<std::string>{c.codec + "," + c.rate + "," + c.channels}));
    const double length = std::stod(probe_entries(result.output_path, "format=duration").at(0));
    EXPECT_NEAR(length, 2.0, c.frame_seconds);
    if (c.tags) {
        for (const auto& [tag, value] : std::map<std::string, std::string>{
                 {"title", "Morning take"}, {"artist", "Ana"}, {"date", "2024"}})
            EXPECT_EQ(probe_entries(result.output_path, "format_tags=" + tag),
                      (std::vector<std::string>{value}));
    }
    EXPECT_EQ(result.notes, (std::vector<std::string>{
                                "Sound converted to " +
                                std::string(c.codec == "pcm_s24le" ? "24" : "16") +
                                "-bit PCM WAV"}));
}

INSTANTIATE_TEST_SUITE_P(
    EachCodecTheEditorCannotRead, SoundFileTest,
    ::testing::Values(
        SoundCase{"memo.m4a", {"-c:a", "aac"}, "pcm_s16le", "44100", "1", 1024 / 44100.0},
        // Raw AAC (ADTS) keeps no record of the encoder's delay: every decoder, and so the WAV
        // file, plays it with that frame in front, and the last frame padded.
        SoundCase{"raw.aac", {"-c:a", "aac"}, "pcm_s16le", "48000", "2", 2 * 1024 / 48000.0, false},
        SoundCase{"call.opus", {"-c:a", "libopus"}, "pcm_s16le", "48000", "2", 0.02},
        SoundCase{"tune.ogg", {"-c:a", "libvorbis"}, "pcm_s16le", "44100", "2", 2048 / 44100.0},
        SoundCase{"old.wma", {"-c:a", "wmav2"}, "pcm_s16le", "22050", "2", 2048 / 22050.0},
        SoundCase{"voice.amr", {}, "pcm_s16le", "8000", "1", 0.02, false},
        // 24-bit lossless stays 24-bit.
        SoundCase{"master.mka", {"-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"},
                  "pcm_s24le", "96000", "2", 4608 / 96000.0}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

// A recording whose PCM passes WAV's 4 GiB limit becomes an RF64 file, which keeps its whole
// length where a WAV file's sizes would wrap. The source is 470 s of 24-bit silence, 8 channels at
// 384 kHz, in FLAC in Matroska (which the editor does not read): 4.33 GB as PCM, yet made in a
// moment by joining a ten-second piece to itself without encoding it again, and decoded as fast as
// the disk takes the output. The output is removed as soon as it is checked.
TEST_F(ConverterTest, ASoundFilePastWavsFourGigabyteLimitBecomesRf64) {
    const std::uintmax_t output_bytes = 470ull * 384000 * 8 * 3;
    const std::uintmax_t spare = 1ull << 30;
    const auto space = std::filesystem::space(path("out"));
    if (space.available < output_bytes + spare)
        GTEST_SKIP() << "needs " << (output_bytes + spare) / 1000000 << " MB free in "
                     << path("out") << " for a WAV file past 4 GiB; only "
                     << space.available / 1000000 << " MB are";
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "anullsrc=r=384000:cl=7.1",
              "-t", "10", "-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24",
              "-compression_level", "0", path("piece.mka")});
    std::string pieces;
    for (int i = 0; i < 47; ++i) pieces += "file 'piece.mka'\n";
    write_file(path("pieces.txt"), pieces);
    const std::string source = path("in/long.mka");
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "concat", "-safe", "0", "-i",
              path("pieces.txt"), "-c", "copy", source});
    ASSERT_EQ(probe_entries(source, "format=duration"), (std::vector<std::string>{"470.000000"}));

    CapturedStreams streams;
    const auto result = converter::convert_video(source, path("out"), at("high"));
    streams.restore();
    ASSERT_TRUE(result.succeeded) << streams.err();
    EXPECT_EQ(result.output_path, path("out/long_DR_compatible.wav"));
    EXPECT_GT(std::filesystem::file_size(result.output_path), 1ull << 32);
    std::string magic(4, '\0');
    std::ifstream(result.output_path, std::ios::binary).read(magic.data(), 4);
    EXPECT_EQ(magic, "RF64");
    EXPECT_EQ(probe_entries(result.output_path, "format=format_name"),
              (std::vector<std::string>{"wav"}));
    EXPECT_EQ(probe_entries(result.output_path, "stream=codec_name,sample_rate,channels"),
              (std::vector<std::string>{"pcm_s24le,384000,8"}));
    const double length = std::stod(probe_entries(result.output_path, "format=duration").at(0));
    EXPECT_NEAR(length, 470.0, 4608 / 384000.0);  // one FLAC frame
    std::filesystem::remove(result.output_path);
}

TEST_F(ConverterTest, ACoverPictureDoesNotMakeASoundFileAVideo) {
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi",
              "-i", "color=red:s=64x64:d=1", "-map", "0", "-map", "1", "-frames:v", "1", "-c:v",
              "png", "-disposition:v:0", "attached_pic", "-c:a", "aac", path("in/album.m4a")});
    CapturedStreams streams;
    EXPECT_TRUE(converter::convert_video(path("in/album.m4a"), path("in"), at("high")).succeeded);
    streams.restore();
    EXPECT_EQ(probe_entries(path("in/recoded_album_DR_compatible.wav"), "stream=codec_type"),
              (std::vector<std::string>{"audio"}));
    EXPECT_NE(streams.out().find("to '" + path("in/recoded_album_DR_compatible.wav") + "'"),
              std::string::npos)
        << streams.out();
}

// A file with neither picture nor sound (subtitles alone) ends with the video-stream error.
TEST_F(ConverterTest, AFileWithNeitherPictureNorSoundStillEndsWithTheVideoStreamError) {
    write_file(path("in/cues.srt"), "1\n00:00:00,200 --> 00:00:00,800\nHello\n");
    record("ffmpeg");
    CapturedStreams streams;
    EXPECT_FALSE(converter::convert_video(path("in/cues.srt"), path("out"), at("high")).succeeded);
    streams.restore();
    EXPECT_NE(streams.err().find(
                  "Error: Could not retrieve video stream information. Aborting conversion."),
              std::string::npos)
        << streams.err();
    EXPECT_TRUE(calls("ffmpeg").empty());
}

// Checked before it is placed -----------------------------------------------------------------

// The real ffmpeg (`real`) behind a wrapper (a script first on PATH) that changes its arguments
// and exits as it does: `step` runs once for every argument `a`, rebuilding the list after the
// originals.
std::string wrapped_ffmpeg(const std::string& real, const std::string& step) {
    return "n=$#\nfor a in \"$@\"; do\n" + step + "\ndone\nshift $n\nexec '" + real + "' \"$@\"";
}

// What goes wrong in an ffmpeg that still exits with 0: half the frames written (-frames:v
// before the output), the source read only to 2 s of its 4 (-t before the input), the sound
// tracks left out (-map 0:a dropped). The conversion fails with one plain line, retryable where a
// later run may read the source whole, and leaves nothing in the output folder.
TEST_F(ConverterTest, AnIncompleteOutputFailsInOnePlainLineAndIsNeverPlaced) {
    footage_cases::make_source(
        path("in/clip.mp4"),
        {"-f", "lavfi", "-i", "testsrc=s=256x144:d=4:r=25", "-f", "lavfi", "-i", "sine=d=4", "-f",
         "lavfi", "-i", "sine=f=880:d=4", "-map", "0", "-map", "1", "-map", "2", "-c:v",
         "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    struct Case {
        std::string fault;
        std::string step;  // see wrapped_ffmpeg
        std::string line;
        bool retryable;
    };
    const Case cases[] = {
        {"half the frames",
         "i=$((i+1)); [ \"$i\" -eq \"$n\" ] && set -- \"$@\" -frames:v 50; set -- \"$@\" \"$a\"",
         "the output holds 00:00:02 of 00:00:04: the source could not be read to its end", true},
        {"the source read short", "[ \"$a\" = -i ] && set -- \"$@\" -t 2; set -- \"$@\" \"$a\"",
         "the output holds 00:00:02 of 00:00:04: the source could not be read to its end", true},
        {"the sound dropped",
         "if [ -n \"$held\" ]; then held=; [ \"$a\" = 0:a ] && continue; set -- \"$@\" -map; fi\n"
         "[ \"$a\" = -map ] && { held=1; continue; }; set -- \"$@\" \"$a\"",
         "the output holds 1 video stream and no sound tracks where 1 video stream and 2 sound "
         "tracks were planned",
         false},
    };
    const std::string real_ffmpeg = which("ffmpeg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        fake("ffmpeg", wrapped_ffmpeg(real_ffmpeg, c.step));
        CapturedStreams streams;
        const auto result = converter::convert_video(path("in/clip.mp4"), path("out"), at("low"));
        streams.restore();
        EXPECT_FALSE(result.succeeded);
        EXPECT_EQ(result.plain_error, c.line) << streams.err();
        EXPECT_EQ(result.retryable, c.retryable);
        EXPECT_EQ(result.error, "Error: The output is not whole: " + c.line + ".");
        EXPECT_EQ(lines(streams.err()).back(), result.error);
        EXPECT_TRUE(std::filesystem::is_empty(path("out")));
    }
}

// The modification time of a file, to the nanosecond.
long long modified_ns(const std::string& file) {
    struct stat info;
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec;
}

// Every kind of source the program takes passes the check with the output it really makes, and
// every output (and the subtitle files beside it) carries its source's modification time to the
// nanosecond.
TEST_F(ConverterTest, EveryWholeOutputPassesTheCheckAndKeepsItsSourcesTime) {
    write_file(path("in/cues.srt"), "1\n00:00:00,200 --> 00:00:00,800\nHello\n");
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=d=3"};
    auto with_tone = [&](std::vector<std::string> video) {
        video.insert(video.end(), tone.begin(), tone.end());
        return video;
    };
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"};
    auto joined = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        std::string name;
        std::vector<std::string> make;  // the source's ffmpeg arguments ({} for the cut file)
        converter::Target target;
        std::string warning;    // how the warning starts ("" for none)
        std::string beside;     // a file the output has beside it
    };
    const Case cases[] = {
        {"vfr.mp4",
         joined(with_tone({"-f", "lavfi", "-i", "testsrc=s=256x144:d=3:r=30"}),
                {"-vf", "select='not(eq(mod(n,5),0))'", "-fps_mode", "passthrough", "-c:v",
                 "libx264", "-preset", "ultrafast", "-c:a", "aac"}),
         converter::Target::edit, "", ""},
        {"ntsc.mp4", joined(with_tone({"-f", "lavfi", "-i", "testsrc=s=256x144:d=3:r=30000/1001"}), h264),
         converter::Target::edit, "", ""},
        {"film.mov", joined(with_tone({"-f", "lavfi", "-i", "testsrc=s=256x144:d=3:r=24000/1001"}), h264),
         converter::Target::edit, "", ""},
        {"hlg.mkv",
         joined(with_tone({"-f", "lavfi", "-i", "testsrc2=s=256x144:d=3:r=25"}),
                {"-pix_fmt", "yuv420p10le", "-c:v", "ffv1", "-color_primaries", "bt2020",
                 "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc", "-c:a", "aac"}),
         converter::Target::edit, "", ""},
        {"cut.mp4", {}, converter::Target::edit, "The source is damaged: ", ""},
        {"song.m4a", {"-f", "lavfi", "-i", "sine=d=3", "-c:a", "aac"}, converter::Target::edit,
         "", ""},
        {"master.mp4", joined(with_tone({"-f", "lavfi", "-i", "testsrc=s=256x144:d=3:r=25"}), h264),
         converter::Target::upload, "", ""},
        {"two.mkv",
         {"-f", "lavfi", "-i", "testsrc=s=256x144:d=3:r=25", "-f", "lavfi", "-i", "sine=d=3",
          "-f", "lavfi", "-i", "sine=f=880:d=3", "-i", path("in/cues.srt"), "-map", "0", "-map",
          "1", "-map", "2", "-map", "3", "-c:v", "mpeg4", "-c:a", "aac", "-c:s", "srt",
          "-metadata:s:s:0", "language=eng"},
         converter::Target::edit, "", "two_DR_compatible.eng.srt"},
    };
    // A time of its own, with nanoseconds, that no file made now has.
    const timespec source_time[2] = {{1'500'000'000, 123'456'789}, {1'600'000'000, 987'654'321}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = path("in/" + c.name);
        if (c.make.empty()) {
            footage_cases::make_source(path("whole.mp4"),
                                       joined(with_tone({"-f", "lavfi", "-i",
                                                         "testsrc=s=256x144:d=3:r=25"}),
                                              {"-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                                               "aac", "-movflags", "+faststart"}));
            const std::string bytes = read_file(path("whole.mp4"));
            write_file(input, bytes.substr(0, bytes.size() * 4 / 10));
        } else {
            footage_cases::make_source(input, c.make);
        }
        ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), source_time, 0), 0);
        converter::ConvertOptions options;
        options.settings.target = c.target;
        CapturedStreams streams;
        const auto result = converter::convert_video(input, path("out"), at("low", options));
        streams.restore();
        ASSERT_TRUE(result.succeeded) << streams.err();
        EXPECT_TRUE(result.warning.starts_with(c.warning)) << result.warning;
        EXPECT_EQ(result.warning.empty(), c.warning.empty()) << result.warning;
        EXPECT_EQ(modified_ns(result.output_path), modified_ns(input));
        if (!c.beside.empty()) {
            EXPECT_EQ(modified_ns(path("out/" + c.beside)), modified_ns(input));
        }
    }
}

}  // namespace
