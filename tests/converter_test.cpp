/*
 * Runs converter::convert_video against real media and against shell scripts standing in for
 * ffprobe and ffmpeg, then checks the output files, the exact argument vectors, the text on stdout
 * and stderr, and the log. A typical test prepares input, puts scripts in a bin folder if needed,
 * captures the streams around the call, restores them, and then compares. PATH is process-wide
 * state that the fixture saves and puts back, and relative names such as ffmpeg_output.log count
 * on the working directory being the test's temporary one. Set-up order matters: real clips are
 * made before ffmpeg is faked or PATH is narrowed.
 */
#include "converter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_support.hpp"
#include "utils.hpp"

using namespace testing_support;

namespace {

// Gives each test its own in, out and bin folders. Scripts placed in bin shadow the real tools
// only once PATH is changed, which happens on the first fake() or record(), so a test that calls
// neither works with the installed ffmpeg and ffprobe.
class ConverterTest : public TempDirTest {
protected:
    void SetUp() override {
        // The base has to go first, because the folders below are created inside the directory
        // that path() points into.
        TempDirTest::SetUp();
        ::mkdir(path("in").c_str(), 0755);
        ::mkdir(path("out").c_str(), 0755);
        ::mkdir(path("bin").c_str(), 0755);
        // Copied into a string before anything edits PATH, since the pointer from getenv may no
        // longer be valid after a setenv.
        saved_path_ = std::getenv("PATH");
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        TempDirTest::TearDown();
    }
    // Puts a script named `tool` first on PATH.
    void fake(const std::string& tool, const std::string& body) {
        // Tests call this again for the same tool to change its behaviour from one case to the
        // next; PATH needs no second change for that.
        write_script(path("bin/" + tool), body);
        use_bin_first();
    }
    // Like fake(), but the script also notes the arguments of its calls in calls-<tool>, where
    // calls() finds them. `then` is shell code giving the script's answer, such as printing stream
    // JSON or writing the output file.
    void record(const std::string& tool, const std::string& then = "") {
        write_recording_script(path("bin/" + tool), path("calls-" + tool), then);
        use_bin_first();
    }
    // Gives one vector per call, holding the arguments without the tool's own name. No record file
    // means the tool was not started, and that comes back as an empty list, so tests can assert
    // "never ran" with empty().
    std::vector<std::vector<std::string>> calls(const std::string& tool) {
        return exists(path("calls-" + tool)) ? recorded_calls(path("calls-" + tool))
                                             : std::vector<std::vector<std::string>>{};
    }

private:
    // The saved PATH stays behind bin, so a tool without a script still resolves to the real one.
    // Tests rely on this to fake ffmpeg while the real ffprobe reads a real clip.
    void use_bin_first() {
        if (!bin_first_) ::setenv("PATH", (path("bin") + ":" + saved_path_).c_str(), 1);
        bin_first_ = true;
    }
    std::string saved_path_;
    bool bin_first_ = false;
};

// A script answering with this gives the same reply to the video and the audio probe. The audio
// probe therefore sees a stream as well, and the conversion maps audio and prints no warning.
// Height 1080 falls in the lower half of the quality table.
const std::string FAKE_STREAM_JSON =
    R"(echo '{"streams": [{"codec_name": "h264", "width": 1920, "height": 1080}]}')";
// A fake ffmpeg that succeeds writes something at the output path, its last argument.
const std::string WRITES_OUTPUT = R"(for last; do :; done; echo output > "$last")";

// Every cell of the quality table, on real media made at test time.
struct Cell {
    // One of low, medium, high or archive; together with the height it decides the profile.
    std::string quality;
    int height;
    bool audio;
    // Codec, profile and pixel format joined by commas, in the form describe_streams returns for a
    // stream.
    std::string expected_video;
};

class QualityTableTest : public ConverterTest, public ::testing::WithParamInterface<Cell> {};

TEST_P(QualityTableTest, ProducesTheProfileAndPixelFormatOfItsCell) {
    const Cell& cell = GetParam();
    // The height is what selects the profile, so the width can stay at 256, the encoder's minimum,
    // which avoids padding and keeps the encode short.
    make_clip(path("in/clip.mp4"),
              {.width = 256, .height = cell.height, .seconds = 0.2, .audio = cell.audio});
    CapturedStreams streams;
    const bool converted = converter::convert_video(path("in/clip.mp4"), path("out"), cell.quality);
    // Restored before the checks, so that a failure message goes to the real output and not into
    // the capture.
    streams.restore();
    ASSERT_TRUE(converted) << streams.err() << read_file("ffmpeg_output.log");

    std::vector<std::string> expected = {cell.expected_video};
    // Audio follows video in the output. PCM has no profile, hence "unknown" in the second field.
    if (cell.audio) expected.push_back("pcm_s16le,unknown");
    EXPECT_EQ(describe_streams(path("out/clip_DR_compatible.mov")), expected);
    // The comparison is exact: a clip with sound must leave stderr empty, and a silent one may add
    // this single warning and nothing else.
    EXPECT_EQ(streams.err(), cell.audio ? ""
                                        : "Warning: No audio stream found or parsed. Output will be "
                                          "video-only.\n");
    EXPECT_EQ(streams.out(), "Analyzing input file: " + path("in/clip.mp4") + "\nConverting '" +
                                 path("in/clip.mp4") + "' to '" +
                                 path("out/clip_DR_compatible.mov") + "'\n");
}

// Heights 1080 and 1081 sit on either side of the boundary. For example, low gives LB at 1080 and
// SQ at 1081, which is also what medium gives at 1080. The 2160 row shows that archive stays at
// 444 further up. HQX and 444 go with 10-bit pixel formats, the others with 8-bit.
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
        // GoogleTest accepts only letters, digits and underscores here and needs each name to be
        // unique; the first cell becomes low_1080_with_audio.
        return info.param.quality + "_" + std::to_string(info.param.height) +
               (info.param.audio ? "_with_audio" : "_silent");
    });

TEST_F(ConverterTest, OddFileNamesReachTheRealToolsIntact) {
    // Spaces, both kinds of quote and a non-ASCII letter would be split or altered if the command
    // went through a shell unquoted. The dash is harmless here because the path in front of it is
    // absolute; the next test covers a bare leading dash.
    const std::string name = "-odd 'name' \"quoted\" ü.mp4";
    ::mkdir(path("out dir").c_str(), 0755);
    make_clip(path("in/" + name));
    CapturedStreams streams;
    const bool converted = converter::convert_video(path("in/" + name), path("out dir"), "low");
    streams.restore();
    ASSERT_TRUE(converted) << streams.err();
    // Two streams, video and audio, show that the whole clip was converted under the unaltered
    // name.
    EXPECT_EQ(describe_streams(path("out dir/-odd 'name' \"quoted\" ü_DR_compatible.mov")).size(),
              2u);
}

TEST_F(ConverterTest, ARelativeInputStartingWithADashIsConvertedBesideItself) {
    make_clip(path("-clip.mp4"));
    CapturedStreams streams;
    // The name is passed relative, so its dash comes first in the argument and ffmpeg or ffprobe
    // could take it for an option.
    const bool converted = converter::convert_video("-clip.mp4", "", "low");
    streams.restore();
    ASSERT_TRUE(converted) << streams.err();
    // With an empty output folder the result lands next to the input, and the name gets "recoded_"
    // in front in addition to the usual suffix.
    EXPECT_TRUE(exists(path("recoded_-clip_DR_compatible.mov")));
}

TEST_F(ConverterTest, ToolsGetExactlyTheseArgumentVectors) {
    record("ffprobe", FAKE_STREAM_JSON);
    // The loop in WRITES_OUTPUT leaves the last argument in `last`, and the echo puts bytes there.
    // Without them the run would count as failed despite exit status 0, because an output that is
    // missing or empty is an error.
    record("ffmpeg", WRITES_OUTPUT);
    const std::string input = path("in/my 'clip'.mkv");
    CapturedStreams streams;
    EXPECT_TRUE(converter::convert_video(input, path("out"), "high"));
    streams.restore();

    auto probes = calls("ffprobe");
    ASSERT_EQ(probes.size(), 2u);
    // The two stream probes run side by side, so either may be recorded first.
    std::sort(probes.begin(), probes.end(), [](const auto& a, const auto& b) { return a[3] > b[3]; });
    EXPECT_EQ(probes[0], (std::vector<std::string>{
                             "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=codec_name,width,height,avg_frame_rate,duration_ts,bit_rate,"
                             "pix_fmt",
                             "-of", "json", input}));
    EXPECT_EQ(probes[1], (std::vector<std::string>{"-v", "error", "-select_streams", "a:0",
                                                   "-show_entries",
                                                   "stream=codec_name,sample_rate,channels,bit_rate",
                                                   "-of", "json", input}));
    // The apostrophes in the input and output names must arrive as they are, with no escaping. The
    // fake 1080-line stream at quality high selects dnxhr_hq with yuv422p, and the reported audio
    // stream brings in "-map 0:a" and pcm_s16le.
    EXPECT_EQ(calls("ffmpeg"),
              (std::vector<std::vector<std::string>>{
                  {"-hide_banner", "-loglevel", "info", "-progress", "ffmpeg_progress.log", "-i",
                   input, "-map", "0:v:0", "-map", "0:a", "-map_metadata", "0", "-c:v", "dnxhd",
                   "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p", "-c:a", "pcm_s16le",
                   path("out/my 'clip'_DR_compatible.mov")}}));
    EXPECT_EQ(streams.err(), "");
}

TEST_F(ConverterTest, TheChosenCodecsAndAffixesAreUsed) {
    // The script looks for the audio selector a:0 anywhere in its arguments and answers that probe
    // with an empty stream list; the video probe gets the usual JSON.
    record("ffprobe", R"(case "$*" in *a:0*) echo '{"streams": []}';; *) )" + FAKE_STREAM_JSON +
                          ";; esac");
    record("ffmpeg", WRITES_OUTPUT);
    CapturedStreams streams;
    // The optional arguments are video codec, audio codec, suffix, prefix and extension, in that
    // order. The output name is prefix, stem, suffix, extension: "p_" + "a" + "_s" + ".mkv".
    EXPECT_TRUE(converter::convert_video(path("in/a.mp4"), path("in"), "low", "prores", "aac",
                                         "_s", "p_", ".mkv"));
    streams.restore();
    const auto ffmpeg = calls("ffmpeg");
    ASSERT_EQ(ffmpeg.size(), 1u);
    // Skips the seven arguments up to and including the input path. As no audio was found, "-an"
    // stands where the audio codec would go, so "aac" must not appear, nor must "-map 0:a".
    EXPECT_EQ(std::vector<std::string>(ffmpeg[0].begin() + 7, ffmpeg[0].end()),
              (std::vector<std::string>{"-map", "0:v:0", "-map_metadata", "0", "-c:v", "prores", "-profile:v", "dnxhr_lb", "-pix_fmt",
                                        "yuv422p", "-an", path("in/p_a_s.mkv")}));
    EXPECT_EQ(streams.err(), "Warning: No audio stream found or parsed. Output will be video-only.\n");
}

TEST_F(ConverterTest, TakenNamesAreSkippedWithOneWarningPerCandidate) {
    record("ffprobe", FAKE_STREAM_JSON);
    record("ffmpeg", WRITES_OUTPUT);
    const std::string base = path("out/clip_DR_compatible");
    // The base name and the first two numbered ones are taken in different ways: by a regular
    // file, by a directory and by a link to an existing file. The third number is a link whose
    // target doesn't exist, which counts as free.
    write_file(base + ".mov", "existing file");
    ::mkdir((base + "_1.mov").c_str(), 0755);
    write_file(path("target"), "target");
    ASSERT_EQ(::symlink(path("target").c_str(), (base + "_2.mov").c_str()), 0);
    ASSERT_EQ(::symlink(path("nowhere").c_str(), (base + "_3.mov").c_str()), 0);  // broken: free

    CapturedStreams streams;
    EXPECT_TRUE(converter::convert_video(path("in/clip.mp4"), path("out"), "medium"));
    streams.restore();
    // Each warning names the original file and the next candidate, not the candidate that was just
    // rejected, so three warnings lead up to _3.
    const std::string warning = "Warning: Output file '" + base + ".mov' already exists. Trying '";
    EXPECT_EQ(streams.err(), warning + base + "_1.mov'.\n" + warning + base + "_2.mov'.\n" +
                                 warning + base + "_3.mov'.\n");
    ASSERT_EQ(calls("ffmpeg").size(), 1u);
    // The script's write goes through the broken link and creates its target, so the converter
    // finds a non-empty output and reports success.
    EXPECT_EQ(calls("ffmpeg")[0].back(), base + "_3.mov");
    EXPECT_EQ(read_file(base + ".mov"), "existing file");
}

TEST_F(ConverterTest, AFailedConversionReportsTheLogTail) {
    make_clip(path("in/clip.mp4"));
    struct Case {
        std::string log;
        std::vector<std::string> shown;
    };
    // The first log checks that blanks, tabs and carriage returns are trimmed from both ends of a
    // line and that a missing final newline loses nothing. The second has twelve lines, of which
    // the last ten, 3 to 12, are shown.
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
        EXPECT_FALSE(converter::convert_video(path("in/clip.mp4"), path("out"), "low"));
        streams.restore();
        // The log file keeps the raw bytes; trimming applies only to the lines shown on stderr.
        EXPECT_EQ(read_file("ffmpeg_output.log"), c.log);
        auto err = lines(streams.err());
        // Stops the test before the indexing below could go past the end of a shorter list.
        ASSERT_GE(err.size(), 3u);
        // The command is shown with its arguments joined by plain spaces. Both cases expect the
        // same output name, since the failing script writes no file that would take it.
        EXPECT_EQ(err[0], "Error during FFmpeg conversion: Command 'ffmpeg -hide_banner -loglevel "
                          "info -progress ffmpeg_progress.log -i " + path("in/clip.mp4") +
                          " -map 0:v:0 -map 0:a -map_metadata 0 -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p -c:a pcm_s16le " +
                          path("out/clip_DR_compatible.mov") + "' returned non-zero exit status 1.");
        EXPECT_EQ(err[1], "Check ffmpeg_output.log for details.");
        EXPECT_EQ(err[2], "Last 10 lines of FFmpeg log:");
        EXPECT_EQ(std::vector<std::string>(err.begin() + 3, err.end()), c.shown);
    }
}

TEST_F(ConverterTest, AMissingFfmpegLeavesAnEmptyLog) {
    // Old content makes the check meaningful: the log has to be emptied even though ffmpeg can't
    // be started.
    write_file("ffmpeg_output.log", "from an earlier job\n");
    make_clip(path("in/clip.mp4"));
    // The clip is made and the real ffprobe located while PATH is still whole. Afterwards PATH
    // holds only bin, where ffprobe is a link and ffmpeg doesn't exist.
    ASSERT_EQ(::symlink(which("ffprobe").c_str(), path("bin/ffprobe").c_str()), 0);
    ::setenv("PATH", path("bin").c_str(), 1);
    CapturedStreams streams;
    EXPECT_FALSE(converter::convert_video(path("in/clip.mp4"), path("out"), "low"));
    streams.restore();
    EXPECT_EQ(read_file("ffmpeg_output.log"), "");
    EXPECT_EQ(streams.err(),
              "Error: FFmpeg not found. Please ensure FFmpeg is installed and in your PATH.\n");
}

TEST_F(ConverterTest, AnFfmpegThatCannotStartIsAnUnexpectedError) {
    make_clip(path("in/clip.mp4"));
    ASSERT_EQ(::symlink(which("ffprobe").c_str(), path("bin/ffprobe").c_str()), 0);
    // The file is found on PATH but can't be executed, which gives errno 13 (EACCES). That must be
    // told apart from a tool that isn't there, which has its own "not found" message.
    write_file(path("bin/ffmpeg"), "#!/bin/sh\n");  // no execute bit
    ::setenv("PATH", path("bin").c_str(), 1);
    CapturedStreams streams;
    EXPECT_FALSE(converter::convert_video(path("in/clip.mp4"), path("out"), "low"));
    streams.restore();
    EXPECT_EQ(streams.err(), "An unexpected error occurred: [Errno 13] Permission denied: 'ffmpeg'\n");
}

TEST_F(ConverterTest, ALogThatCannotBeCreatedIsAnUnexpectedError) {
    make_clip(path("in/clip.mp4"));
    // Recording without an answer is enough, since this script is expected not to run. The
    // directory created next occupies the log's name, so opening the log for writing fails with
    // errno 21.
    record("ffmpeg");
    ::mkdir("ffmpeg_output.log", 0755);
    CapturedStreams streams;
    EXPECT_FALSE(converter::convert_video(path("in/clip.mp4"), path("out"), "low"));
    streams.restore();
    EXPECT_EQ(streams.err(),
              "An unexpected error occurred: [Errno 21] Is a directory: 'ffmpeg_output.log'\n");
    // Shows the order inside the conversion: the log is opened before ffmpeg is started, so a
    // failure there leaves the tool untouched.
    EXPECT_TRUE(calls("ffmpeg").empty());
}

TEST_F(ConverterTest, AnInputFfprobeRejectsStopsBeforeFfmpegAndKeepsTheOldLog) {
    write_file("ffmpeg_output.log", "from an earlier job\n");
    write_file(path("in/notes.txt"), "not a video");
    record("ffmpeg");
    CapturedStreams streams;
    EXPECT_FALSE(converter::convert_video(path("in/notes.txt"), path("out"), "low"));
    streams.restore();
    EXPECT_TRUE(calls("ffmpeg").empty());
    // The log is emptied only once ffmpeg is about to run, so giving up after the probe leaves the
    // previous job's log readable.
    EXPECT_EQ(read_file("ffmpeg_output.log"), "from an earlier job\n");
    const auto err = lines(streams.err());
    ASSERT_FALSE(err.empty());
    // Only the last line is compared, which leaves room for messages about the rejected file ahead
    // of it.
    EXPECT_EQ(err.back(), "Error: Could not retrieve video stream information. Aborting conversion.");
}

TEST_F(ConverterTest, IncompleteStreamInformationEndsTheConversion) {
    struct Case {
        std::string json;
        std::string line;
    };
    // A missing "streams" key is treated like an empty list. For a stream that lacks fields, the
    // first missing key is named, and width is looked up before height: with both absent, or with
    // only the height given, the message says 'width'.
    const Case cases[] = {
        {R"({"streams": []})",
         "Error: Could not retrieve video stream information. Aborting conversion."},
        {R"({"programs": []})",
         "Error: Could not retrieve video stream information. Aborting conversion."},
        {R"({"streams": [{"codec_name": "h264"}]})", "Error parsing video stream info: 'width'"},
        {R"({"streams": [{"height": 720}]})", "Error parsing video stream info: 'width'"},
        {R"({"streams": [{"width": 1280}]})", "Error parsing video stream info: 'height'"},
    };
    record("ffmpeg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Single quotes are enough to protect the JSON from the shell, because none of the cases
        // contains one.
        fake("ffprobe", "echo '" + c.json + "'");
        CapturedStreams streams;
        EXPECT_FALSE(converter::convert_video(path("in/clip.mp4"), path("out"), "low"));
        streams.restore();
        EXPECT_EQ(lines(streams.err()).front(), c.line);
    }
    // Checked once after the loop: a call from any of the cases would have left the record file
    // behind.
    EXPECT_TRUE(calls("ffmpeg").empty());
}

TEST_F(ConverterTest, AnUnknownQualityLevelReachesTheCaller) {
    fake("ffprobe", FAKE_STREAM_JSON);
    record("ffmpeg");
    // An unknown level is not turned into a false return like the other failures; the exception
    // passes through, and it does so before ffmpeg is started.
    EXPECT_THROW(converter::convert_video(path("in/clip.mp4"), path("out"), "ultra"),
                 std::invalid_argument);
    EXPECT_TRUE(calls("ffmpeg").empty());
}

TEST_F(ConverterTest, AStopEndsFfmpegAndRemovesOnlyItsPartialOutput) {
    // A minute of video keeps the encoder busy long enough for the stop to arrive in the middle of
    // the run.
    make_clip(path("in/clip.mp4"), {.width = 640, .height = 360, .seconds = 60, .audio = false, .rate = 25});
    // Takes the first name, so the conversion writes to the one ending in _1. The clean-up must
    // remove that file and leave this one alone.
    write_file(path("out/clip_DR_compatible.mov"), "an earlier result");
    std::stop_source source;
    std::atomic<bool> written = false;
    // Two stop signals are in play. The thread's own token says that the conversion is over and
    // waiting is pointless; `source` is what cancels the conversion.
    std::jthread stopper([&](std::stop_token conversion_ended) {
        // Stop once ffmpeg has really begun writing the output; give up when the conversion
        // ends first or after a minute.
        written = eventually(
            [&] {
                struct stat info;
                return conversion_ended.stop_requested() ||
                       (::stat(path("out/clip_DR_compatible_1.mov").c_str(), &info) == 0 &&
                        info.st_size > 0);
            },
            std::chrono::seconds(60)) &&
                  !conversion_ended.stop_requested();
        // Requested even when the wait failed, so that a conversion which never writes anything is
        // still brought to an end.
        source.request_stop();
    });
    CapturedStreams streams;
    const bool converted = converter::convert_video(path("in/clip.mp4"), path("out"), "low",
                                                    source.get_token());
    streams.restore();
    // Releases the helper thread if it is still waiting. Joining it comes before `written` is
    // read, so the value is final by then.
    stopper.request_stop();
    stopper.join();
    EXPECT_TRUE(written) << "ffmpeg never wrote out/clip_DR_compatible_1.mov: "
                         << lines(streams.out()).back();
    EXPECT_FALSE(converted);
    EXPECT_FALSE(exists(path("out/clip_DR_compatible_1.mov")));
    EXPECT_EQ(read_file(path("out/clip_DR_compatible.mov")), "an earlier result");
    // The cancellation message has to be the last line.
    EXPECT_EQ(lines(streams.err()).back(), "Conversion cancelled.");
}

TEST_F(ConverterTest, NothingRunsAfterAnEarlyStop) {
    record("ffprobe", FAKE_STREAM_JSON);
    record("ffmpeg");
    std::stop_source source;
    // The stop is already requested when the conversion begins. It must then end without starting
    // ffmpeg and without creating the log file.
    source.request_stop();
    CapturedStreams streams;
    EXPECT_FALSE(converter::convert_video(path("in/clip.mp4"), path("out"), "low", source.get_token()));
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
    // This overload takes the options and a stop token and returns a result object instead of a
    // bool. The empty braces give a token that can never request a stop.
    const auto result = converter::convert_video(path("in/clip.mp4"), path("out"), "low", options, {});
    streams.restore();
    ASSERT_TRUE(result.succeeded) << streams.err();
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.output_path, path("out/clip_DR_compatible.mov"));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(describe_streams(result.output_path).size(), 2u);
    // ffmpeg prints this heading when it sets up the output, and ends its progress report with
    // progress=end, so both files must have been filled by this run.
    EXPECT_NE(read_file(options.log_path).find("Output #0, mov"), std::string::npos);
    EXPECT_NE(read_file(options.progress_path).find("progress=end"), std::string::npos);
    // Nothing may appear under the default names, or conversions running side by side in one
    // directory would share those files.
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
    const std::vector<std::string> codecs = {"-c:v", "dnxhd", "-profile:v", "dnxhr_lb",
                                             "-pix_fmt", "yuv422p", "-c:a", "pcm_s16le"};
    // Builds the full expected vector around two gaps. ffmpeg applies an option to the file that
    // follows it, so "-threads" before "-i" governs decoding and before the output path governs
    // encoding.
    auto args = [&](std::vector<std::string> before_input, std::vector<std::string> before_output) {
        std::vector<std::string> v = {"-hide_banner", "-loglevel", "info", "-progress", "p.txt"};
        v.insert(v.end(), before_input.begin(), before_input.end());
        v.insert(v.end(), {"-i", in, "-map", "0:v:0", "-map", "0:a", "-map_metadata", "0"});
        v.insert(v.end(), codecs.begin(), codecs.end());
        v.insert(v.end(), before_output.begin(), before_output.end());
        v.push_back(out);
        return v;
    };
    // A count of 0 leaves the option out altogether instead of passing "-threads 0".
    const Case cases[] = {
        {0, 0, args({}, {})},
        {3, 0, args({"-threads", "3"}, {})},
        {0, 2, args({}, {"-threads", "2"})},
        {1, 4, args({"-threads", "1"}, {"-threads", "4"})},
    };
    record("ffprobe", FAKE_STREAM_JSON);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.decoder) + "/" + std::to_string(c.encoder));
        // The record and the output of the previous case have to go. Old calls would otherwise be
        // counted again, and an existing output would push this case to the _1 name, which the
        // expected vector doesn't have.
        std::filesystem::remove_all(path("calls-ffmpeg"));
        std::filesystem::remove(out);
        record("ffmpeg", WRITES_OUTPUT);
        converter::ConvertOptions options;
        options.progress_path = "p.txt";
        options.decoder_threads = c.decoder;
        options.encoder_threads = c.encoder;
        CapturedStreams streams;
        EXPECT_TRUE(converter::convert_video(in, path("out"), "low", options, {}).succeeded);
        streams.restore();
        EXPECT_EQ(calls("ffmpeg"), std::vector<std::vector<std::string>>{c.expected});
    }
}

// The result names the output and the line that tells why it failed, which is also on stderr.
TEST_F(ConverterTest, TheResultTellsWhereTheOutputWentAndWhyItFailed) {
    make_clip(path("in/clip.mp4"));
    write_file(path("in/notes.txt"), "not a video");
    // Faked only after the clip exists, since making it needs the real encoder. ffprobe stays
    // real, which is why notes.txt fails at the probe.
    fake("ffmpeg", "echo 'first'; echo 'broken' >&2; exit 1");
    const std::string log = path("own.log");
    struct Case {
        std::string input;
        // Empty when the conversion fails at the probe, before an output name is settled. Once
        // ffmpeg has been launched the path is given even though the run failed.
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
        const auto result = converter::convert_video(c.input, path("out"), "low", options, {});
        streams.restore();
        EXPECT_FALSE(result.succeeded);
        EXPECT_FALSE(result.cancelled);
        EXPECT_EQ(result.output_path, c.output_path);
        // rfind with position 0 tests for a prefix. The first case compares just the start because
        // the rest of the line is the full command.
        EXPECT_EQ(result.error.rfind(c.error_start, 0), 0u) << result.error;
        auto err = lines(streams.err());
        // The error must be a complete line on stderr. It is searched for instead of being taken
        // from the front, as ffprobe may have complained first.
        const auto main_line = std::find(err.begin(), err.end(), result.error);
        ASSERT_NE(main_line, err.end()) << streams.err();
        // Everything after that line has to match, so an unexpected extra line fails the test too.
        EXPECT_EQ(std::vector<std::string>(main_line + 1, err.end()), c.then);
    }
}

// An input that never answers (a FIFO nobody writes to) holds the probes; a stop ends the
// conversion, as cancelled, and ffmpeg never starts.
TEST_F(ConverterTest, AStopEndsTheProbesOfAnInputThatNeverAnswers) {
    const std::string fifo = path("in/never.mp4");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    record("ffmpeg");
    // The last callback below opens the FIFO for writing without blocking and closes it at once. A
    // waiting reader then gets end of file, so the test can finish even if the stop has no effect.
    std::stop_source source;
    // Once ffprobe waits on the FIFO; should the stop not end it, a writer that comes and goes
    // lets it finish.
    StopWhenReady stopper(
        source, [&] { return !processes_mentioning(fifo).empty(); },
        [&] { ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); });
    CapturedStreams streams;
    const auto result = converter::convert_video(fifo, path("out"), "low",
                                                 converter::ConvertOptions{}, source.get_token());
    streams.restore();
    // Has to come before reached() and released() are read, so that the helper has settled.
    stopper.finish();
    EXPECT_TRUE(stopper.reached()) << "ffprobe never opened the FIFO";
    EXPECT_FALSE(stopper.released()) << "the stop did not end the probes";
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.error, "Conversion cancelled.");
    // No output name was chosen yet, as the stop arrived during the probes.
    EXPECT_EQ(result.output_path, "");
    EXPECT_EQ(streams.err(), "Conversion cancelled.\n");
    EXPECT_TRUE(calls("ffmpeg").empty());
    EXPECT_FALSE(exists("ffmpeg_output.log"));
}

// Bad input and broken surroundings -----------------------------------------------------------

// ffmpeg's exit status 0 is no success when the file is not there: its folder removed while it
// wrote (real ffmpeg), or a tool that claims success and leaves nothing or an empty file.
TEST_F(ConverterTest, AFinishedRunWithoutItsOutputFileIsAFailure) {
    // Eight seconds of video leave time to remove the folder while ffmpeg is still writing.
    make_clip(path("in/clip.mp4"), {.width = 640, .height = 360, .seconds = 8, .audio = false, .rate = 25});
    const std::string output = path("out/clip_DR_compatible.mov");
    const std::string line =
        "Error: FFmpeg finished but the output file '" + output + "' is missing or empty.";
    struct Case {
        std::string name;
        std::string fake_ffmpeg;  // "" for the real one, whose folder goes while it writes
    };
    // The real tool must come first: once fake() has put a script in bin, it shadows ffmpeg for
    // the rest of the test.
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
                // Waits until the output holds bytes, so the folder vanishes during the write and
                // not before ffmpeg has opened the file. On Linux an open file can still be
                // written after its name is gone, so ffmpeg can finish with status 0.
                while (!stop.stop_requested() &&
                       (::stat(output.c_str(), &info) != 0 || info.st_size == 0))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::filesystem::remove_all(path("out"));
            });
        } else {
            fake("ffmpeg", c.fake_ffmpeg);
        }
        CapturedStreams streams;
        const auto result = converter::convert_video(path("in/clip.mp4"), path("out"), "low",
                                                     converter::ConvertOptions{}, {});
        streams.restore();
        // Only the first case starts a thread. The stop request ends its polling if the output
        // never appeared, so the join can't hang.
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

// The file the user chose is the file converted, whatever its name holds: FFmpeg would read
// "%d" as an image-sequence pattern and take the decoy, or find nothing at all.
TEST_F(ConverterTest, AnImageWithAPrintfPatternInItsNameIsTheOneConverted) {
    // The picture is made under a plain name and then renamed, because ffmpeg would also read "%d"
    // in an output name as a pattern.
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
    // In the first case "pic%d.png" read as a pattern would match pic1.png, the decoy. In the
    // second no file matches the pattern, so such a reading would find nothing.
    const Case cases[] = {
        {"pic%d.png", "pic1.png", "pic%d_DR_compatible.mov"},
        {"100%d.png", "", "100%d_DR_compatible.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image(c.name, "320x240");
        if (!c.decoy.empty()) image(c.decoy, "400x300");
        CapturedStreams streams;
        const bool converted = converter::convert_video(path("in/" + c.name), path("out"), "low");
        streams.restore();
        ASSERT_TRUE(converted) << streams.err();
        // The size tells which picture was used: 320x240 is the chosen one, 400x300 would be the
        // decoy.
        EXPECT_EQ(probe_entries(path("out/" + c.output), "stream=codec_name,width,height"),
                  std::vector<std::string>{"dnxhd,320,240"});
    }
}

// A name long enough that the affixes would pass the file system's limit is shortened at a
// character boundary; a second conversion beside the first still finds a free name.
TEST_F(ConverterTest, AnInputWithAVeryLongNameIsConverted) {
    // "é" takes two bytes in UTF-8, so the stem has 123 characters. Adding "_DR_compatible.mov",
    // 18 bytes, would make 264, above the usual limit of 255 bytes for a name.
    std::string stem;
    while (stem.size() < 246) stem += "é";  // 246 bytes, plus ".mp4": a 250-byte name
    make_clip(path("in/" + stem + ".mp4"));
    std::vector<std::string> outputs;
    for (int run = 0; run < 2; ++run) {
        CapturedStreams streams;
        const auto result = converter::convert_video(path("in/" + stem + ".mp4"), path("out"),
                                                     "low", converter::ConvertOptions{}, {});
        streams.restore();
        ASSERT_TRUE(result.succeeded) << streams.err();
        outputs.push_back(result.output_path);
    }
    const std::string base = utils::split_extension(outputs[0]).first;
    // The second run must shorten the stem to the same length as the first and add only the
    // counter.
    EXPECT_EQ(outputs[1], base + "_1.mov");
    const std::string name = utils::base_name(outputs[0]);
    // At least the first 200 bytes of the stem must survive. 200 is even, so the comparison
    // doesn't cut a two-byte character.
    EXPECT_EQ(name.rfind(stem.substr(0, 200), 0), 0u);
    // A cut in the middle of a character would leave half an "é" in front of the suffix.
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
    const bool converted = converter::convert_video(path("in/small.mp4"), path("out"), "low");
    streams.restore();
    ASSERT_TRUE(converted) << streams.err() << read_file("ffmpeg_output.log");
    const std::string output = path("out/small_DR_compatible.mov");
    ASSERT_EQ(probe_entries(output, "stream=codec_name,width,height"),
              std::vector<std::string>{"dnxhd,256,120"});

    // One byte per pixel, row after row, so the pixel at x, y is at y * 256 + x.
    const std::string grey = first_frame_grey(output);
    ASSERT_EQ(grey.size(), 256u * 120u);
    // The cast matters where char is signed: a white value of 255 would otherwise read as -1 and
    // count as dark.
    auto white = [&](int x, int y) { return static_cast<unsigned char>(grey[y * 256 + x]) > 128; };
    // Measures the white area along row 60 and column 128, both through the middle of the frame.
    // Exact centring gives left = (256 - 160) / 2 = 48 and top = (120 - 90) / 2 = 15.
    int left = 0, width = 0, top = 0, height = 0;
    while (left < 256 && !white(left, 60)) ++left;
    while (left + width < 256 && white(left + width, 60)) ++width;
    while (top < 120 && !white(128, top)) ++top;
    while (top + height < 120 && white(128, top + height)) ++height;
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 90);
    // Compares the margins on opposite sides. A difference of 2 allows a shift of one pixel: left
    // 47 leaves 49 on the right.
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
    // In the first case only the width grows, from 200 to 256; in the second only the height, from
    // 100 to 120. The other side must keep its size.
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
            converter::convert_video(path("in/" + name + ".mp4"), path("out"), "low");
        streams.restore();
        EXPECT_TRUE(converted) << streams.err() << read_file("ffmpeg_output.log");
        // Moves on to the next case instead of ending the test, and skips probing a file that may
        // not exist.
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
    // Four generated inputs become four streams in this order: a 320x240 video, a larger 640x480
    // one, a mono tone at 44100 Hz and stereo silence at 48000 Hz. The differing rates and channel
    // counts make a swapped or dropped audio track visible.
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
              "testsrc=s=320x240:d=0.5:r=10", "-f", "lavfi", "-i", "testsrc=s=640x480:d=0.5:r=10",
              "-f", "lavfi", "-i", "sine=f=440:d=0.5:sample_rate=44100", "-f", "lavfi", "-i",
              "aevalsrc=0|0:d=0.5:s=48000", "-map", "0", "-map", "1", "-map", "2", "-map", "3",
              "-c:v", "mpeg4", "-c:a", "aac", "-metadata", "creation_time=2021-06-01T12:34:56Z",
              "-timecode", "01:02:03:04", path("in/camera.mov")});
    CapturedStreams streams;
    const bool converted = converter::convert_video(path("in/camera.mov"), path("out"), "low");
    streams.restore();
    ASSERT_TRUE(converted) << streams.err() << read_file("ffmpeg_output.log");
    const std::string output = path("out/camera_DR_compatible.mov");
    // ffprobe prints fields in its own order, so the codec name comes before the type although it
    // was requested second. The last stream is the timecode track, a data stream without a known
    // codec. The 640x480 video must be absent.
    EXPECT_EQ(probe_entries(output, "stream=codec_type,codec_name,width,height,sample_rate,channels"),
              (std::vector<std::string>{"dnxhd,video,320,240", "pcm_s16le,audio,44100,1",
                                        "pcm_s16le,audio,48000,2", "unknown,data"}));
    EXPECT_EQ(probe_entries(output, "format_tags=creation_time"),
              std::vector<std::string>{"2021-06-01T12:34:56.000000Z"});
    // The expected timecode is read back from the input, so the test compares like with like
    // however ffprobe formats it.
    const auto timecode = probe_entries(path("in/camera.mov"), "stream_tags=timecode");
    ASSERT_FALSE(timecode.empty());
    // On the video stream and on its timecode track.
    EXPECT_EQ(probe_entries(output, "stream_tags=timecode"),
              std::vector<std::string>(2, timecode[0]));
}

}  // namespace
