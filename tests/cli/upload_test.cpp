// Upload outputs (H.264 + AAC in MP4) made from masters generated at test time, checked with
// ffprobe, ffmpeg's ebur128 meter and a real browser.

#include "upload.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "batch.hpp"
#include "converter.hpp"
#include "test_support.hpp"
#include "paths.hpp"
#include "text.hpp"

using namespace testing_support;

namespace {

class UploadTest : public TempDirTest {
public:
    using TempDirTest::path;

protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ::mkdir(path("in").c_str(), 0755);
        ::mkdir(path("out").c_str(), 0755);
    }

    // Makes `name` in "in/" with ffmpeg: `args` come between "ffmpeg -y" and the output.
    std::string make(const std::string& name, std::vector<std::string> args) {
        std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
        command.insert(command.end(), args.begin(), args.end());
        command.push_back(path("in/" + name));
        run_tool(command);
        return path("in/" + name);
    }

    converter::ConvertResult upload(const std::string& input, const std::string& quality = "low",
                                    std::optional<double> loudness = {},
                                    std::stop_token stop = {}) {
        converter::ConvertOptions options;
        options.settings = {converter::Target::upload, quality, false, loudness};
        options.log_path = path("conversion.log");
        options.progress_path = path("progress.txt");
        CapturedStreams streams;
        auto result = converter::convert_video(input, path("out"), options, stop);
        streams.restore();
        if (!result.succeeded && !result.cancelled)
            ADD_FAILURE() << streams.err() << read_log();
        return result;
    }

    std::string read_log() const {
        return exists(path("conversion.log")) ? read_file(path("conversion.log")) : "";
    }
};

double number(const std::string& text) {
    const auto value = text::parse_decimal<double>(text);
    if (!value) throw std::runtime_error("not a number: '" + text + "'");
    return *value;
}

// ffprobe's entries of the streams `selected` ("v:0", "a"), as CSV lines in ffprobe's order of
// the entries.
std::vector<std::string> probe_streams(const std::string& file, const std::string& selected,
                                       const std::string& entries) {
    auto rows = lines(run_tool({"ffprobe", "-v", "error", "-select_streams", selected,
                                "-show_entries", entries, "-of", "csv=p=0", file}));
    rows.erase(std::remove(rows.begin(), rows.end(), std::string()), rows.end());
    return rows;
}

std::vector<std::string> probe_video(const std::string& file, const std::string& entries) {
    return probe_streams(file, "v:0", entries);
}

double duration_of(const std::string& file) {
    return number(probe_entries(file, "format=duration").at(0));
}

// The top-level boxes of an MP4 file, in order.
std::vector<std::string> top_level_boxes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> boxes;
    unsigned char header[16];
    std::uint64_t offset = 0;
    while (in.seekg(static_cast<std::streamoff>(offset)) && in.read(reinterpret_cast<char*>(header), 8)) {
        std::uint64_t size = (std::uint64_t(header[0]) << 24) | (header[1] << 16) |
                             (header[2] << 8) | header[3];
        boxes.emplace_back(reinterpret_cast<char*>(header + 4), 4);
        if (size == 1) {
            if (!in.read(reinterpret_cast<char*>(header + 8), 8)) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
        }
        if (size < 8) break;  // "to the end of the file", or damage
        offset += size;
    }
    return boxes;
}

// The longest time without a key frame in the video of `file`, the end of the stream included.
double longest_key_frame_gap(const std::string& file) {
    const auto packets = probe_video(file, "packet=pts_time,flags");
    double previous = -1, longest = 0, last = 0;
    for (const auto& line : packets) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        const double time = number(line.substr(0, comma));
        last = std::max(last, time);
        if (line.find('K', comma) == std::string::npos) continue;
        if (previous >= 0) longest = std::max(longest, time - previous);
        previous = time;
    }
    return std::max(longest, duration_of(file) - previous);
}

bool has_note(const std::vector<std::string>& notes, const std::string& part) {
    return std::any_of(notes.begin(), notes.end(),
                       [&](const std::string& note) { return note.find(part) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// A master, the output expected of it and a note the result must carry.
struct Master {
    std::string name;
    std::string file;
    std::vector<std::string> make;
    long long width, height;
    int channels;  // of the AAC track; 0: no audio stream
    std::string note;
};

const std::vector<std::string> PICTURE_640 = {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=2.5"};
const std::vector<std::string> PICTURE_320 = {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=2.5"};
const std::vector<std::string> TONE = {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=2.5"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Master MASTERS[] = {
    {"DnxhrHqx10Bit", "hqx.mov",
     PICTURE_640 + TONE + std::vector<std::string>{"-c:v", "dnxhd", "-profile:v", "dnxhr_hqx",
                                                   "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s16le",
                                                   "-ac", "2"},
     640, 360, 2, "Dithered 10-bit video to 8 bits"},
    {"ProRes422With24BitPcmAndASecondTrack", "prores.mov",
     PICTURE_640 + TONE + std::vector<std::string>{"-f", "lavfi", "-i", "sine=f=880:d=2.5",
                                                   "-map", "0:v", "-map", "1:a", "-map", "2:a",
                                                   "-c:v", "prores_ks", "-profile:v", "2",
                                                   "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s24le",
                                                   "-ac", "2"},
     640, 360, 2, "Kept the first of 2 audio tracks; 1 track was left out"},
    {"OddSized1365x767", "odd.mkv",
     std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=s=1365x767:r=25:d=2.5"} + TONE +
         std::vector<std::string>{"-c:v", "ffv1", "-c:a", "flac"},
     1366, 768, 1, "Padded 1365×767 to 1366×768"},
    {"Portrait", "portrait.mp4",
     std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=s=360x640:r=30:d=2.5"} + TONE +
         std::vector<std::string>{"-c:v", "mpeg4", "-q:v", "3", "-c:a", "aac"},
     360, 640, 1, "AAC mono at 128 kb/s"},
    {"Surround51", "surround.mov",
     PICTURE_320 + TONE + std::vector<std::string>{"-c:v", "mpeg4", "-c:a", "pcm_s16le", "-ac", "6"},
     320, 180, 6, "AAC 5.1 at 512 kb/s"},
    {"EightChannelsDownMixed", "eight.mov",
     PICTURE_320 + TONE + std::vector<std::string>{"-c:v", "mpeg4", "-c:a", "pcm_s16le", "-ac", "8"},
     320, 180, 6, "Down-mixed 8 audio channels to 5.1"},
    {"NoAudio", "silent.mp4", PICTURE_320 + std::vector<std::string>{"-c:v", "mpeg4"}, 320, 180, 0,
     "No audio in the source, none in the output"},
    {"VariableRate", "vfr.mp4",
     std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=2.5"} + TONE +
         std::vector<std::string>{"-vf", "select='if(lt(t,1),1,not(mod(n,2)))'", "-fps_mode",
                                  "passthrough", "-c:v", "mpeg4", "-c:a", "aac"},
     320, 180, 1, "Made the variable frame rate constant at 30 fps"},
    {"HlgMaster", "hlg.mov",
     PICTURE_640 + TONE +
         std::vector<std::string>{"-vf",
                                  "setparams=color_primaries=bt2020:color_trc=arib-std-b67:"
                                  "colorspace=bt2020nc",
                                  "-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt",
                                  "yuv422p10le", "-c:a", "pcm_s16le"},
     640, 360, 1, "Tone-mapped HDR (HLG) to SDR BT.709"},
};

void PrintTo(const Master& master, std::ostream* out) { *out << master.name; }

class MasterTableTest : public UploadTest, public ::testing::WithParamInterface<Master> {};

TEST_P(MasterTableTest, GivesAnUploadReadyMp4) {
    const Master& master = GetParam();
    const std::string input = make(master.file, master.make);
    const auto result = upload(input);
    ASSERT_TRUE(result.succeeded);
    const auto [stem, extension] = paths::split_extension(master.file);
    EXPECT_EQ(result.output_path, path("out/" + stem + "_upload.mp4"));

    const auto video = probe_video(result.output_path,
                                   "stream=codec_name,profile,pix_fmt,width,height,"
                                   "color_primaries,color_transfer,color_space");
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0], "h264,High," + std::to_string(master.width) + "," +
                            std::to_string(master.height) + ",yuv420p,bt709,bt709,bt709")
        << "(codec, profile, size, pixels, colour tags)";
    EXPECT_EQ(master.width % 2 + master.height % 2, 0);

    EXPECT_LE(longest_key_frame_gap(result.output_path), 2.0 + 1e-3);

    const auto boxes = top_level_boxes(result.output_path);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat) << "the index must come before the media data";

    const auto audio_streams =
        probe_streams(result.output_path, "a", "stream=codec_name,profile,sample_rate,channels");
    if (master.channels == 0) {
        EXPECT_TRUE(audio_streams.empty());
    } else {
        ASSERT_EQ(audio_streams.size(), 1u);
        EXPECT_EQ(audio_streams[0], "aac,LC,48000," + std::to_string(master.channels));
    }

    const double frame =
        1.0 / footage::parse_rate(probe_video(result.output_path, "stream=avg_frame_rate").at(0))
                  .value_or(footage::Rate{1, 1})
                  .value();
    EXPECT_NEAR(duration_of(result.output_path), duration_of(input), frame + 1e-3);
    EXPECT_TRUE(has_note(result.notes, master.note)) << joined(result.notes);
}

INSTANTIATE_TEST_SUITE_P(Masters, MasterTableTest, ::testing::ValuesIn(MASTERS),
                         [](const auto& info) { return info.param.name; });

// Each quality is encoded at its speed preset, as x264 writes its settings into the stream:
// the sub-pixel search depth tells the presets apart (veryfast 2, faster 4, medium 7).
TEST_F(UploadTest, EachQualityIsEncodedAtItsSpeedPreset) {
    const std::string input = make("master.mov", PICTURE_320 + TONE +
                                                     std::vector<std::string>{"-t", "0.4", "-c:v",
                                                                              "mpeg4", "-c:a",
                                                                              "pcm_s16le"});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"low", "subme=2"}, {"medium", "subme=4"}, {"high", "subme=4"}, {"archive", "subme=7"}};
    for (const auto& [quality, settings] : cases) {
        SCOPED_TRACE(quality);
        const auto result = upload(input, quality);
        ASSERT_TRUE(result.succeeded) << result.error;
        const std::string stream = read_file(result.output_path);
        const size_t options = stream.find("options: ");
        ASSERT_NE(options, std::string::npos) << "no x264 settings in the stream";
        const std::string written = stream.substr(options, stream.find('\0', options) - options);
        EXPECT_NE((" " + written + " ").find(" " + settings + " "), std::string::npos) << written;
        std::remove(result.output_path.c_str());
    }
}

}  // namespace

namespace {

// Integrated loudness (LUFS) and true peak (dBTP) of `file`'s first audio track, by ffmpeg's
// EBU R128 meter.
struct Loudness {
    double integrated;
    double true_peak;
};
Loudness measure(const std::string& file) {
    const auto result = process::run_captured({"ffmpeg", "-hide_banner", "-nostats", "-i", file,
                                               "-map", "0:a:0", "-af", "ebur128=peak=true",
                                               "-f", "null", "-"});
    if (!result.succeeded()) throw std::runtime_error(result.reason + "\n" + result.err);
    const std::string summary = result.err.substr(result.err.rfind("Summary:"));
    auto value_after = [&](const std::string& key) {
        const size_t at = summary.find(key);
        if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + summary);
        const size_t start = at + key.size();
        const size_t end = summary.find_first_of("LdD", start);  // "LUFS", "dBFS"
        return number(summary.substr(start, end - start));
    };
    return {value_after("I:"), value_after("Peak:")};
}

// A tone of `seconds` at exactly `lufs`, under a small picture.
std::string make_tone(UploadTest& test, const std::string& name, double lufs,
                      const std::string& source = "sine=f=997:r=48000") {
    const std::string raw = test.path("in/raw-" + name);
    run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "testsrc2=s=160x90:r=25:d=4", "-f", "lavfi", "-i", source + ":d=4", "-c:v",
              "mpeg4", "-c:a", "pcm_s16le", raw});
    const double gain = lufs - measure(raw).integrated;
    const std::string tone = test.path("in/" + name);
    run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", raw, "-c:v", "copy",
              "-af", "volume=" + std::to_string(gain) + "dB", "-c:a", "pcm_s24le", tone});
    return tone;
}

}  // namespace

class LoudnessTest : public UploadTest {};

TEST_F(LoudnessTest, AToneAtMinus30ComesOutAtMinus14WithTheTruePeakBelowTheCeiling) {
    const std::string tone = make_tone(*this, "tone.mov", -30);
    ASSERT_NEAR(measure(tone).integrated, -30, 0.2);
    const auto result = upload(tone, "low", -14.0);
    ASSERT_TRUE(result.succeeded);
    const Loudness out = measure(result.output_path);
    EXPECT_NEAR(out.integrated, -14, 0.5);
    EXPECT_LE(out.true_peak, -1.0);
    EXPECT_TRUE(has_note(result.notes, "Loudness: measured -30.0 LUFS, now -14.0 LUFS"))
        << joined(result.notes);
}

TEST_F(LoudnessTest, AGainThatWouldLiftThePeaksAboveTheCeilingStopsShortOfTheTarget) {
    // A quiet hum with loud clicks: -14 LUFS would push the clicks far past -1 dBTP.
    const std::string clicks = make_tone(
        *this, "clicks.mov", -30,
        "aevalsrc='0.02*sin(2*PI*500*t)+0.9*lt(mod(t\\,0.25)\\,0.0004)':s=48000");
    const auto result = upload(clicks, "low", -14.0);
    ASSERT_TRUE(result.succeeded);
    const Loudness out = measure(result.output_path);
    EXPECT_LE(out.true_peak, -1.0);
    EXPECT_LT(out.integrated, -15);
    EXPECT_GT(out.integrated, -30);  // raised as far as the ceiling allows, still linear
    EXPECT_TRUE(has_note(result.notes, "so the true peak stays at or below -1.0 dBTP"))
        << joined(result.notes);
}

TEST_F(LoudnessTest, TheMeasuringPassCountsInTheProgressFileWhichOnlyMovesForward) {
    const std::string tone = make_tone(*this, "tone.mov", -24);
    const auto result = upload(tone, "low", -14.0);
    ASSERT_TRUE(result.succeeded);
    std::vector<double> seconds;
    for (const auto& line : lines(read_file(path("progress.txt")))) {
        if (line.starts_with("out_time_us=")) seconds.push_back(number(line.substr(12)) / 1e6);
    }
    ASSERT_FALSE(seconds.empty());
    EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end()));
    EXPECT_NEAR(seconds.back(), 4.0, 0.05);
    EXPECT_LE(seconds.front(), 4.0 * upload::TwoPassProgress::MEASURE_SHARE + 1e-6)
        << "the measurement's own progress comes first";
    EXPECT_TRUE(lines(read_file(path("progress.txt"))).back() == "progress=end");
    // Both passes are in the log: the measurement, then the encode.
    const std::string log = read_log();
    EXPECT_LT(log.find("Parsed_loudnorm"), log.find("libx264"));
}

TEST_F(LoudnessTest, AStopDuringTheMeasurementEndsItAndWritesNoOutput) {
    // Long enough sound that the measurement is still running when the stop comes.
    const std::string input = make("long.mkv", {"-f", "lavfi", "-i", "color=s=64x64:r=1:d=600",
                                                "-f", "lavfi", "-i", "sine=r=48000:d=600",
                                                "-c:v", "mpeg4", "-c:a", "flac"});
    std::stop_source source;
    std::jthread stopper([&] {
        // Stop once the measurement has reported progress.
        const bool measuring = eventually(
            [&] {
                return exists(path("progress.txt")) &&
                       read_file(path("progress.txt")).find("out_time_us=") != std::string::npos;
            },
            std::chrono::seconds(120));
        EXPECT_TRUE(measuring) << "no progress from the measurement";
        source.request_stop();
    });
    const auto result = upload(input, "low", -14.0, source.get_token());
    stopper.join();
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.error, "Conversion cancelled.");
    EXPECT_FALSE(exists(path("out/long_upload.mp4")));
    EXPECT_EQ(read_log().find("libx264"), std::string::npos) << "the encode never started";
}

// A sound too short for a loudness measurement (under 0.4 s) is told as such, not as silence,
// however loud it is; a silent one stays silent. Both are left as they are.
TEST_F(LoudnessTest, ASoundTooShortToMeasureIsNotCalledSilent) {
    struct Case {
        const char* name;
        std::string sound;  // a lavfi audio source
        std::string seconds;
        std::string note;
    };
    const Case cases[] = {
        // A tone peaking at -16 dBFS (the sine source's own -18, raised by 2 dB).
        {"short.mov", "sine=f=997:r=48000", "0.2",
         "Loudness: the sound is too short to measure (under 0.4 s), left as it is"},
        {"quiet.mov", "anullsrc=r=48000:cl=mono", "1",
         "Loudness: the sound is silent, left as it is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input =
            make(c.name, {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=" + c.seconds, "-f",
                          "lavfi", "-i", c.sound + ":d=" + c.seconds, "-af", "volume=2dB", "-c:v",
                          "mpeg4", "-c:a", "pcm_s16le", "-t", c.seconds});
        const auto result = upload(input, "low", -14.0);
        ASSERT_TRUE(result.succeeded);
        EXPECT_TRUE(has_note(result.notes, c.note)) << joined(result.notes);
    }
}

TEST(UploadGain, FollowsTheTargetUnderTheTruePeakCeiling) {
    struct Case {
        upload::Measured measured;
        double target;
        double db;
        bool peak_limited;
        bool silent;
    };
    const Case cases[] = {
        {{-30, -20, 3, -40}, -14, 16, false, false},
        {{-8, -0.5, 5, -18}, -14, -6, false, false},          // loud: turned down
        {{-30, -3, 3, -40}, -14, 1.9, true, false},           // stops 0.1 dB under -1 dBTP
        {{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0,
          -70},
         -14, 0, false, true},                                // silence stays silence
    };
    for (const auto& c : cases) {
        const auto gain = upload::gain_for(c.measured, c.target);
        EXPECT_NEAR(gain.db, c.db, 1e-9) << c.measured.integrated;
        EXPECT_EQ(gain.peak_limited, c.peak_limited) << c.measured.integrated;
        EXPECT_EQ(gain.silent, c.silent) << c.measured.integrated;
    }
}

TEST(UploadMeasurement, IsReadFromTheLastLoudnormBlockOfTheLog) {
    const std::string log =
        "Input #0, mov\n[Parsed_loudnorm_0 @ 0x55] \n{\n\t\"input_i\" : \"-27.61\",\n"
        "\t\"input_tp\" : \"-4.47\",\n\t\"input_lra\" : \"18.06\",\n\t\"input_thresh\" : "
        "\"-39.20\",\n\t\"output_i\" : \"-16.58\",\n\t\"target_offset\" : \"0.58\"\n}\n"
        "[out#0 @ 0x56] video:0kB\n";
    const auto measured = upload::parse_measurement(log);
    ASSERT_TRUE(measured);
    EXPECT_DOUBLE_EQ(measured->integrated, -27.61);
    EXPECT_DOUBLE_EQ(measured->true_peak, -4.47);
    EXPECT_DOUBLE_EQ(measured->range, 18.06);
    EXPECT_DOUBLE_EQ(measured->threshold, -39.20);
    EXPECT_FALSE(measured->seconds) << "the log tells no time";
    // How much was measured: ffmpeg's last running figures before the block.
    const auto timed = upload::parse_measurement(
        "size=N/A time=00:00:00.00 bitrate=N/A\rsize=N/A time=01:02:03.25 bitrate=N/A\n" + log);
    ASSERT_TRUE(timed && timed->seconds);
    EXPECT_DOUBLE_EQ(*timed->seconds, 3723.25);
    EXPECT_FALSE(upload::parse_measurement("Input #0, mov\nno measurement\n"));
    EXPECT_FALSE(upload::parse_measurement("[Parsed_loudnorm_0 @ 0x1]\n{\n\"input_i\" : \"x\"\n"));
    const auto silent = upload::parse_measurement(
        "[Parsed_loudnorm_0 @ 0x1]\n{\"input_i\" : \"-inf\", \"input_tp\" : \"-inf\", "
        "\"input_lra\" : \"0.00\", \"input_thresh\" : \"-70.00\"}\n");
    ASSERT_TRUE(silent);
    EXPECT_TRUE(upload::gain_for(*silent, -14).silent);
}

namespace {

// The page the browser opens: it plays the video to its end in an HTML5 <video> element, then
// decodes the file's sound with WebAudio, and posts what it found to the server as JSON.
const char* const PLAYER_PAGE = R"(<!DOCTYPE html>
<html><body><video id="video" src="clip_upload.mp4" preload="auto"></video>
<script>
const found = {};
let sent = false;
function send() {
  if (sent) return;
  sent = true;
  fetch('/result', {method: 'POST', body: JSON.stringify(found)});
}
const video = document.getElementById('video');
video.addEventListener('loadedmetadata', () => {
  found.duration = video.duration;
  found.width = video.videoWidth;
  found.height = video.videoHeight;
});
video.addEventListener('ended', async () => {
  found.ended = true;
  found.position = video.currentTime;
  found.audioBytesDecoded = video.webkitAudioDecodedByteCount;
  try {
    const data = await (await fetch('clip_upload.mp4')).arrayBuffer();
    const sound = await new OfflineAudioContext(1, 1, 48000).decodeAudioData(data);
    let peak = 0;
    for (let c = 0; c < sound.numberOfChannels; ++c)
      for (const sample of sound.getChannelData(c)) peak = Math.max(peak, Math.abs(sample));
    found.channels = sound.numberOfChannels;
    found.soundDuration = sound.duration;
    found.soundPeak = peak;
  } catch (e) {
    found.soundError = String(e);
  }
  send();
});
video.addEventListener('error', () => {
  found.error = video.error ? video.error.code + ' ' + video.error.message : 'error';
  send();
});
video.play().catch(e => { found.playError = String(e); send(); });
</script></body></html>
)";

// Serves `root` on a free loopback port and writes the body of a POST to /result into
// `result_file`; the port is written into `port_file` once the server listens.
const char* const PAGE_SERVER = R"(
import functools, http.server, os, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        with open(sys.argv[2] + '.tmp', 'wb') as f: f.write(body)
        os.rename(sys.argv[2] + '.tmp', sys.argv[2])
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=sys.argv[1]))
with open(sys.argv[3] + '.tmp', 'w') as f: f.write(str(server.server_address[1]))
os.rename(sys.argv[3] + '.tmp', sys.argv[3])
server.serve_forever()
)";

// A program run on a thread of its own until the object goes: its process group is then ended.
class Background {
public:
    explicit Background(std::vector<std::string> argv)
        : thread_([this, argv = std::move(argv)](std::stop_token stop) {
              outcome_ = process::run_captured(argv, stop);
              ended_ = true;
          }) {}
    bool ended() const { return ended_; }
    // Only once ended() holds.
    const process::Result& outcome() const { return outcome_; }

private:
    process::Result outcome_;
    std::atomic<bool> ended_{false};
    std::jthread thread_;
};

}  // namespace

TEST_F(UploadTest, PlaysToTheEndInChromiumWithItsSizeDurationAndSound) {
    const std::string chromium = which("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed; the playback check needs it";
    const std::string input = make(
        "clip.mov", PICTURE_640 + TONE +
                        std::vector<std::string>{"-c:v", "dnxhd", "-profile:v", "dnxhr_hqx",
                                                 "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s24le",
                                                 "-ac", "2"});
    const auto result = upload(input);
    ASSERT_TRUE(result.succeeded);
    write_file(path("out/page.html"), PLAYER_PAGE);

    Background server({"python3", "-c", PAGE_SERVER, path("out"), path("result.json"),
                       path("port")});
    ASSERT_TRUE(eventually([&] { return server.ended() || exists(path("port")); },
                           std::chrono::seconds(30)))
        << "the page server did not start";
    ASSERT_FALSE(server.ended()) << server.outcome().err;
    const std::string page = "http://127.0.0.1:" + read_file(path("port")) + "/page.html";

    // As root, chromium refuses to start without --no-sandbox; the page is our own.
    Background browser({chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                        "--no-first-run", "--autoplay-policy=no-user-gesture-required",
                        "--user-data-dir=" + path("profile"), page});
    const bool answered = eventually(
        [&] { return exists(path("result.json")) || browser.ended(); }, std::chrono::seconds(180));
    if (!exists(path("result.json")) && browser.ended())
        GTEST_SKIP() << "chromium could not start: " << browser.outcome().reason << "\n"
                     << browser.outcome().err.substr(0, 2000);
    ASSERT_TRUE(answered) << "no answer from the page within three minutes";

    const auto found = nlohmann::json::parse(read_file(path("result.json")));
    SCOPED_TRACE(found.dump());
    EXPECT_FALSE(found.contains("error"));
    EXPECT_FALSE(found.contains("playError"));
    EXPECT_TRUE(found.value("ended", false)) << "played to its end";
    const double frame = 1.0 / 25;
    EXPECT_NEAR(found.value("duration", 0.0), duration_of(input), frame);
    EXPECT_NEAR(found.value("position", 0.0), duration_of(input), frame);
    EXPECT_EQ(found.value("width", 0), 640);
    EXPECT_EQ(found.value("height", 0), 360);
    EXPECT_GT(found.value("audioBytesDecoded", 0), 0) << "the element decoded the sound";
    EXPECT_FALSE(found.contains("soundError"));
    EXPECT_EQ(found.value("channels", 0), 2);
    EXPECT_NEAR(found.value("soundDuration", 0.0), duration_of(input), frame);
    EXPECT_GT(found.value("soundPeak", 0.0), 0.05) << "the decoded sound is not silence";
}

// Each quality has its own constant quality, as x264 recorded it in the output's stream.
TEST_F(UploadTest, EachQualityEncodesAtItsOwnConstantQuality) {
    const std::string input =
        make("small.mp4", std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=0.3",
                                                   "-c:v", "mpeg4"});
    const std::pair<std::string, std::string> cases[] = {
        {"low", "23.0"}, {"medium", "20.0"}, {"high", "18.0"}, {"archive", "16.0"}};
    for (const auto& [quality, crf] : cases) {
        SCOPED_TRACE(quality);
        const auto result = upload(input, quality);
        ASSERT_TRUE(result.succeeded);
        // x264 writes its settings into the stream: "... rc=crf mbtree=1 crf=23.0 qcomp=...".
        const std::string bytes = read_file(result.output_path);
        const size_t at = bytes.find(" crf=");
        ASSERT_NE(at, std::string::npos) << "no x264 settings in the output";
        EXPECT_EQ(bytes.substr(at + 5, bytes.find(' ', at + 5) - at - 5), crf);
        std::filesystem::remove(result.output_path);
    }
}

TEST_F(UploadTest, ABatchFromTheCommandLineMakesUploadOutputsAndSkipsThemTheNextTime) {
    for (const char* name : {"a.mov", "b.mov"})
        make(name, PICTURE_640 + TONE + std::vector<std::string>{"-c:v", "mpeg4", "-c:a",
                                                                 "pcm_s16le"});
    // The estimate is an upper bound, and far below what a DNxHR output of the same clip takes.
    batch::Options options;
    options.output_dir = path("out");
    options.settings.target = converter::Target::upload;
    const auto items = batch::collect({path("in")}, path("out")).items;
    ASSERT_EQ(items.size(), 2u);
    const auto upload_plan = batch::plan(items, options);
    options.settings.target = converter::Target::edit;
    const auto edit_plan = batch::plan(items, options);

    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), VC_CLI);
        return process::run_captured(args);
    };
    const auto first = run({"--to", "upload", "-o", path("out"), path("in")});
    ASSERT_TRUE(first.succeeded()) << first.out << first.err;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string output = path("out/" + std::string(i == 0 ? "a" : "b") + "_upload.mp4");
        ASSERT_TRUE(exists(output)) << first.out;
        struct stat info;
        ASSERT_EQ(::stat(output.c_str(), &info), 0);
        EXPECT_GE(upload_plan.items[i].estimated_bytes, static_cast<std::uintmax_t>(info.st_size));
        EXPECT_LT(upload_plan.items[i].estimated_bytes, edit_plan.items[i].estimated_bytes / 2);
    }

    // Its own outputs are not taken for new masters, and the done ones are skipped.
    const auto second = run({"--to", "upload", "-o", path("out"), path("in"), path("out")});
    EXPECT_TRUE(second.succeeded()) << second.out << second.err;
    EXPECT_NE(second.out.find("0 converted, 2 skipped"), std::string::npos) << second.out;
    EXPECT_FALSE(exists(path("out/a_upload_1.mp4")));
    EXPECT_FALSE(exists(path("out/a_upload_upload.mp4")));
}
