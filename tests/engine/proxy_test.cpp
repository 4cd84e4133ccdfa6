// Proxies made in the same pass as their outputs: what they hold against their outputs (real
// ffmpeg and ffprobe on small sources made at test time), one ffmpeg run for both, and both or
// neither at their names whatever ends the run.
#include "proxy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "converter.hpp"
#include "output_claims.hpp"
#include "test_support.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class ProxyTest : public TempDirTest {
protected:
    // The base set-up runs first because path() builds on its directory. out/Proxy is left out on
    // purpose: a conversion has to make it, and only the tests that plant a file there create it
    // themselves.
    void SetUp() override {
        TempDirTest::SetUp();
        for (const char* dir : {"in", "out", "bin"}) ::mkdir(path(dir).c_str(), 0755);
    }

    // Every ffmpeg run from now on is recorded (then runs the real one).
    void count_ffmpeg_runs() {
        // The real ffmpeg is looked up before bin/ goes on the PATH. Looked up afterwards, the
        // recording script would find itself and exec itself forever. The lookup's answer ends in
        // a newline, which is cut off before the path goes between the quotes.
        const std::string real = run_tool({"sh", "-c", "command -v ffmpeg"});
        write_recording_script(path("bin/ffmpeg"), path("calls-ffmpeg"),
                               "exec '" + real.substr(0, real.find('\n')) + "' \"$@\"");
        // Held in a member, not a local, so that the changed PATH outlasts this method and covers
        // the rest of the test.
        bin_first_ = std::make_unique<PathPrepend>(path("bin"));
    }
    // The calls file appears only with the first recorded run, so a missing file counts as zero.
    size_t ffmpeg_runs() {
        return exists(path("calls-ffmpeg")) ? recorded_calls(path("calls-ffmpeg")).size() : 0;
    }

    // The file goes last because ffmpeg applies output options to the file that follows them. The
    // arguments therefore name inputs and encoders but no output.
    static void make_source(const std::string& file, const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-nostdin"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.push_back(file);
        run_tool(command);
    }

    // A conversion into out/ with proxies.
    converter::ConvertResult convert(const std::string& input, std::stop_token stop = {}) {
        converter::ConvertOptions options;
        options.settings.quality = "low";
        options.settings.proxy = true;
        // What the conversion prints is captured and kept in last_err_, where a failing assertion
        // can show it. The streams are restored before the text is read and before the test prints
        // anything of its own.
        CapturedStreams streams;
        auto result = converter::convert_video(input, path("out"), options, stop);
        streams.restore();
        last_err_ = streams.err();
        return result;
    }

    // The files under `dir`, hidden ones too (the temporary names), relative to it.
    std::vector<std::string> files_under(const std::string& dir) {
        // Directories are skipped, so an empty out/Proxy does not count as something left behind.
        // The names are sorted because directory iteration has no set order, and expected lists
        // must follow that order: "Proxy/..." comes before lower-case names.
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(path(dir)))
            if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), path(dir)));
        std::sort(names.begin(), names.end());
        return names;
    }

    // Whether a temporary proxy is being written in out/Proxy.
    bool proxy_being_written() {
        // This is polled from before the conversion has made out/Proxy. With the error code, a
        // missing directory gives an empty iteration instead of an exception, and the answer is
        // simply false. An empty file does not count either, since it shows only that the name was
        // created, not that ffmpeg has written to it.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(path("out/Proxy"), error))
            if (entry.path().filename().string().starts_with(".vc-part~") &&
                entry.file_size() > 0)
                return true;
        return false;
    }

    // Standard error of the latest convert() call; the next call overwrites it.
    std::string last_err_;

private:
    std::unique_ptr<PathPrepend> bin_first_;
};

// ffprobe's streams and container of a file, as JSON.
nlohmann::json probed(const std::string& file) {
    return nlohmann::json::parse(run_tool(
        {"ffprobe", "-v", "error", "-of", "json", "-show_entries",
         "stream=codec_type,codec_name,profile,pix_fmt,width,height,r_frame_rate,nb_frames,"
         "color_primaries,color_transfer,color_space:stream_tags=timecode:format_tags="
         "creation_time",
         file}));
}

// Keeps the file's stream order, so the same index in an output and in its proxy means the same
// track.
std::vector<nlohmann::json> streams_of(const nlohmann::json& answer, const std::string& type) {
    std::vector<nlohmann::json> found;
    for (const auto& stream : answer["streams"])
        if (stream.value("codec_type", "") == type) found.push_back(stream);
    return found;
}

// Takes the first timecode tag on a stream of any type, since a MOV file can carry it on a data
// track as well as on the video. The empty string for none matches Case::timecode.
std::string timecode_of(const nlohmann::json& answer) {
    for (const auto& stream : answer["streams"])
        if (stream.contains("tags") && stream["tags"].contains("timecode"))
            return stream["tags"]["timecode"];
    return "";
}

// One source to convert and what its proxy must hold. The part of the name before the dot must
// differ between cases, since the output names are built from it.
struct Case {
    std::string name;
    std::vector<std::string> make;  // the source's ffmpeg arguments
    int proxy_width, proxy_height;
    int sound_tracks;
    std::string timecode;  // the source's, "" for none
};

// A test picture of 0.4 seconds, as ffmpeg input arguments: 10 frames at 25 per second, 12 at 30.
std::vector<std::string> picture(const std::string& size, const std::string& rate) {
    return {"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=" + rate + ":d=0.4"};
}

// Takes head by value and appends to that copy, so shared lists such as TONE and H264 stay
// unchanged. Order matters: inputs have to come before the encoder options.
std::vector<std::string> joined(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// A second input as long as the picture. Without -map, ffmpeg picks one video and one audio
// stream, which suits these sources; the two-track case has to map each input by hand.
const std::vector<std::string> TONE = {"-f", "lavfi", "-i", "sine=d=0.4"};
const std::vector<std::string> H264 = {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"};

// Most checks compare the proxy with the output probed beside it instead of with fixed values, so
// they hold whatever the conversion chose for the output. Only size, format, track count and
// timecode are also fixed by the case.
TEST_F(ProxyTest, EachOutputsProxyHoldsItsFramesSoundTimecodeTimesAndColourAtHalfSize) {
    const Case cases[] = {
        {"hd.mp4", joined(joined(picture("1920x1080", "25"), TONE), H264), 960, 540, 1, ""},
        {"uhd.mp4", joined(joined(picture("3840x2160", "30000/1001"), TONE), H264), 1920, 1080, 1,
         ""},
        {"portrait.mp4", joined(joined(picture("1080x1920", "30"), TONE), H264), 540, 960, 1, ""},
        {"hlg.mkv",
         joined(joined(picture("1280x720", "25"), TONE),
                {"-pix_fmt", "yuv420p10le", "-c:v", "ffv1", "-color_primaries", "bt2020",
                 "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc", "-c:a", "aac"}),
         640, 360, 1, ""},
        {"two.mov",
         joined(joined(picture("640x360", "25"), {"-f", "lavfi", "-i", "sine=d=0.4", "-f",
                                                  "lavfi", "-i", "sine=f=880:d=0.4", "-map", "0",
                                                  "-map", "1", "-map", "2"}),
                H264),
         320, 180, 2, ""},
        {"timecode.mov",
         joined(joined(picture("640x360", "25"), TONE),
                joined(H264, {"-timecode", "10:00:00:12", "-metadata",
                              "creation_time=2021-06-01T12:00:00Z"})),
         320, 180, 1, "10:00:00:12"},
        // Half would fall below the encoder's smallest frame: as small as it takes, same aspect.
        {"small.mp4", joined(joined(picture("320x180", "25"), TONE), H264), 256, 144, 1, ""},
    };
    // Access time first, then modification time, as utimensat expects. They differ so that a proxy
    // given the wrong one of the two would fail the check on st_mtim below.
    const timespec source_time[2] = {{1'500'000'000, 0}, {1'600'000'000, 0}};
    count_ffmpeg_runs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = path("in/" + c.name);
        make_source(input, c.make);
        // Set after the source is written, as writing would move the modification time again, and
        // before the conversion reads it.
        ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), source_time, 0), 0);
        // Making the source runs ffmpeg too, so the count is taken after it and the difference
        // covers the conversion alone.
        const size_t runs_before = ffmpeg_runs();
        const auto result = convert(input);
        ASSERT_TRUE(result.succeeded) << last_err_ << read_file("ffmpeg_output.log");
        EXPECT_EQ(ffmpeg_runs() - runs_before, 1u) << "the output and its proxy in one run";
        const std::string stem = c.name.substr(0, c.name.find('.'));
        const std::string output = path("out/" + stem + "_DR_compatible.mov");
        const std::string proxy_file = path("out/Proxy/" + stem + "_DR_compatible.mov");
        EXPECT_EQ(result.output_path, output);
        EXPECT_EQ(result.proxy_path, proxy_file);
        ASSERT_TRUE(exists(proxy_file));

        const auto full = probed(output);
        const auto small = probed(proxy_file);
        // at() throws when there is no video stream, which fails the test instead of reading past
        // an empty vector.
        const auto full_video = streams_of(full, "video").at(0);
        const auto video = streams_of(small, "video").at(0);
        // ffprobe names the codec dnxhd for DNxHR as well; the profile tells them apart. The pixel
        // format is 8-bit even for the 10-bit HLG source.
        EXPECT_EQ(video["codec_name"], "dnxhd");
        EXPECT_EQ(video["profile"], "DNXHR LB");
        EXPECT_EQ(video["pix_fmt"], "yuv422p");
        EXPECT_EQ(video["width"], c.proxy_width);
        EXPECT_EQ(video["height"], c.proxy_height);
        EXPECT_EQ(video["r_frame_rate"], full_video["r_frame_rate"]);
        EXPECT_EQ(video["nb_frames"], full_video["nb_frames"]);
        for (const char* tag : {"color_primaries", "color_transfer", "color_space"})
            EXPECT_EQ(video.value(tag, ""), full_video.value(tag, "")) << tag;
        const auto sound = streams_of(small, "audio");
        // These are assertions, not expectations, because the loop below indexes both lists by the
        // same track number.
        ASSERT_EQ(sound.size(), static_cast<size_t>(c.sound_tracks));
        ASSERT_EQ(streams_of(full, "audio").size(), sound.size());
        for (size_t track = 0; track < sound.size(); ++track)
            EXPECT_EQ(sound[track]["codec_name"], streams_of(full, "audio")[track]["codec_name"]);
        EXPECT_EQ(timecode_of(small), timecode_of(full));
        // The line above would also pass if both files had lost the timecode, as "" equals "".
        // Comparing with the source's value rules that out.
        EXPECT_EQ(timecode_of(small), c.timecode);
        // A file without tags yields an empty object and then "", so two files that both lack a
        // creation time count as equal.
        EXPECT_EQ(small["format"].value("tags", nlohmann::json::object()).value("creation_time", ""),
                  full["format"].value("tags", nlohmann::json::object()).value("creation_time", ""));
        struct stat info;
        ASSERT_EQ(::stat(proxy_file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtim.tv_sec, source_time[1].tv_sec) << "the source's time";
    }
    // Seven cases give 14 files. Hidden temporary names are counted too, so one left behind would
    // raise the number.
    EXPECT_EQ(files_under("out").size(), 2 * std::size(cases)) << "nothing else left";
}

TEST_F(ProxyTest, AStopLeavesNeitherTheOutputNorItsProxy) {
    // A minute of video, 1500 frames, so that the conversion is still at work when the stop
    // arrives.
    make_source(path("in/clip.mp4"),
                {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=60", "-c:v", "libx264",
                 "-preset", "ultrafast"});
    std::stop_source source;
    std::atomic<bool> written = false;
    // The thread's own token means that the conversion has already returned. It ends the wait
    // early if convert() fails at once, instead of polling for the full minute.
    std::jthread stopper([&](std::stop_token conversion_ended) {
        // The wait succeeds on either condition, so the token is checked again: written is true
        // only if the proxy was seen while the conversion still ran. After a timeout the stop is
        // requested all the same, so convert() does not go on to the end.
        written = eventually(
                      [&] { return conversion_ended.stop_requested() || proxy_being_written(); },
                      std::chrono::seconds(60)) &&
                  !conversion_ended.stop_requested();
        source.request_stop();
    });
    const auto result = convert(path("in/clip.mp4"), source.get_token());
    stopper.request_stop();
    // Joined before written is read, so that its value is final.
    stopper.join();
    EXPECT_TRUE(written) << "ffmpeg never wrote the proxy";
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(files_under("out"), std::vector<std::string>{});
}

TEST_F(ProxyTest, AKilledConversionLeavesNeitherAndTheNextRunClearsWhatItLeft) {
    make_source(path("in/clip.mp4"),
                {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=60", "-c:v", "libx264",
                 "-preset", "ultrafast"});
    // The conversion runs in a child process because SIGKILL gives it no chance to clean up. The
    // child leaves through _exit, so it never runs the fixture's teardown on the directory it
    // shares with the test.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        convert(path("in/clip.mp4"));
        ::_exit(0);
    }
    // The result is kept and asserted only after the child is killed and reaped; an assertion
    // failing here would return with the child still converting.
    const bool writing_began =
        eventually([&] { return proxy_being_written(); }, std::chrono::seconds(60));
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ASSERT_TRUE(writing_began) << "ffmpeg never wrote the proxy";
    // The temporary names may be there after a kill, but no file may have reached a final name, in
    // out/ or in out/Proxy.
    for (const auto& name : files_under("out"))
        EXPECT_TRUE(name.starts_with(".vc-part~") || name.starts_with("Proxy/.vc-part~")) << name;

    // A different source, so the clearing cannot depend on converting the same input again. The
    // exact list below allows only this run's two files.
    make_source(path("in/short.mp4"), joined(picture("320x180", "25"), H264));
    ASSERT_TRUE(convert(path("in/short.mp4")).succeeded) << last_err_;
    EXPECT_EQ(files_under("out"), (std::vector<std::string>{"Proxy/short_DR_compatible.mov",
                                                            "short_DR_compatible.mov"}))
        << "the killed run's temporary files are still there";
}

TEST_F(ProxyTest, AProxysNameTakenSendsBothToTheNextFreeName) {
    make_source(path("in/clip.mp4"), joined(picture("320x180", "25"), H264));
    ::mkdir(path("out/Proxy").c_str(), 0755);
    // Only the proxy's name is taken; the output's own name in out/ is free. The output must still
    // move to _1, because a pair shares one file name.
    write_file(path("out/Proxy/clip_DR_compatible.mov"), "someone else's");
    const auto result = convert(path("in/clip.mp4"));
    ASSERT_TRUE(result.succeeded) << last_err_;
    EXPECT_EQ(result.output_path, path("out/clip_DR_compatible_1.mov"));
    EXPECT_EQ(result.proxy_path, path("out/Proxy/clip_DR_compatible_1.mov"));
    EXPECT_EQ(read_file(path("out/Proxy/clip_DR_compatible.mov")), "someone else's");
    EXPECT_EQ(files_under("out"),
              (std::vector<std::string>{"Proxy/clip_DR_compatible.mov",
                                        "Proxy/clip_DR_compatible_1.mov",
                                        "clip_DR_compatible_1.mov"}));
}

// A proxy short of its output's frames (which a real encoder does not make: a wrapper cuts it
// after the run) fails the conversion, and neither file takes its name.
TEST_F(ProxyTest, AProxyShortOfItsOutputsFramesFailsAndNeitherIsPlaced) {
    make_source(path("in/clip.mp4"), joined(picture("320x180", "25"), H264));
    // Looked up while the PATH still leads to the real ffmpeg, as the script written below calls
    // it by its full path.
    const std::string real = run_tool({"sh", "-c", "command -v ffmpeg"});
    const std::string ffmpeg = "'" + real.substr(0, real.find('\n')) + "'";
    // The script runs the real ffmpeg and passes on its failure. The empty loop leaves the last
    // argument in $last, and if that lies in a Proxy directory the file is rewritten with its
    // first 3 frames. This relies on the proxy being the last output on the command line.
    write_script(path("bin/ffmpeg"),
                 ffmpeg + " \"$@\" || exit $?\n"
                          "for last; do :; done\n"
                          "case \"$last\" in */Proxy/*)\n"
                          "  " + ffmpeg + " -v error -nostdin -y -i \"$last\" -map 0 -frames:v 3 "
                          "-c copy \"$last.short.mov\" && mv \"$last.short.mov\" \"$last\";;\n"
                          "esac\n");
    const PathPrepend bin_first(path("bin"));
    const auto result = convert(path("in/clip.mp4"));
    EXPECT_FALSE(result.succeeded);
    EXPECT_TRUE(result.retryable);
    // The output keeps all its frames, 0.4 seconds at 25 per second, while the proxy was cut to 3.
    EXPECT_EQ(result.plain_error, "the proxy holds 3 frames of the output's 10");
    EXPECT_EQ(files_under("out"), std::vector<std::string>{});
}

// Both or neither: a proxy that cannot take its name takes its output back.
TEST_F(ProxyTest, PlacingAnOutputWhoseProxyCannotTakeItsNamePlacesNeither) {
    ::mkdir(path("out/Proxy").c_str(), 0755);
    const std::string output = path("out/clip.mov");
    // Calls the placing step directly on small text files, with no conversion, so that the
    // contents show which file ended up where.
    const std::string output_temporary = output_claims::temporary_path(output);
    const std::string proxy_temporary = output_claims::temporary_path(proxy::path_for(output));
    write_file(output_temporary, "output");
    write_file(proxy_temporary, "proxy");
    write_file(proxy::path_for(output), "in the way");
    // Cleared first so that EEXIST can only come from this call, and checked before the file
    // helpers below have a chance to change it.
    errno = 0;
    EXPECT_FALSE(converter::place_with_proxy(output_temporary, proxy_temporary, output));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(exists(output));
    // The output is back under its temporary name with its contents, which is what lets the second
    // attempt below use the same two paths.
    EXPECT_EQ(read_file(output_temporary), "output");
    EXPECT_EQ(read_file(proxy::path_for(output)), "in the way");

    ::unlink(proxy::path_for(output).c_str());
    EXPECT_TRUE(converter::place_with_proxy(output_temporary, proxy_temporary, output));
    EXPECT_EQ(read_file(output), "output");
    EXPECT_EQ(read_file(path("out/Proxy/clip.mov")), "proxy");
}

TEST(ProxySize, HalfEvenAndNeverBelowTheEncodersSmallestFrameAtTheSameAspect) {
    struct Row {
        long long width, height, proxy_width, proxy_height;
    };
    // Worked through: half of 1918x1078 is 959x539, rounded up to 960x540. Half of 320 is 160,
    // under the smallest width of 256, so the scale becomes 256/320 = 0.8 and 180 gives 144. Half
    // of 200 is 100, under the smallest height of 120, so the scale is 120/200 = 0.6 and 1280
    // gives 768.
    const Row rows[] = {
        {1920, 1080, 960, 540}, {3840, 2160, 1920, 1080}, {1080, 1920, 540, 960},
        {1918, 1078, 960, 540},  // odd halves round up to even
        {320, 180, 256, 144},    // half would be too narrow: the width's minimum sets the scale
        {1280, 200, 768, 120},   // half would be too low: the height's minimum sets it
        {256, 120, 256, 120},    // the smallest frame stays as it is
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        const auto size = proxy::size_for(row.width, row.height);
        EXPECT_EQ(size.width, row.proxy_width);
        EXPECT_EQ(size.height, row.proxy_height);
    }
}

}  // namespace
