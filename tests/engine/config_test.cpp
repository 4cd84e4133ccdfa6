#include <cstdlib>

#include "process.hpp"
#include "test_support.hpp"

using namespace testing_support;

namespace {

// The fake ffmpeg succeeds the way the real one does: with a file at its last argument.
const std::string WRITES_OUTPUT = R"(for last; do :; done; echo output > "$last")";

class ToolPathsTest : public TempDirTest {};

TEST_F(ToolPathsTest, EnvironmentNamesTheToolsOnceAtStart) {
    const std::string stream =
        R"(echo '{"streams": [{"codec_type": "video", "width": 320, "height": 240}]}')";
    write_recording_script(path("my ffprobe"), path("probe-calls"), stream);
    write_recording_script(path("my ffmpeg"), path("ffmpeg-calls"), WRITES_OUTPUT);
    ::setenv("FFPROBE_PATH", path("my ffprobe").c_str(), 1);
    ::setenv("FFMPEG_PATH", path("my ffmpeg").c_str(), 1);
    const auto result = process::run_captured({CONFIG_ENV_CHILD});
    ::unsetenv("FFPROBE_PATH");
    ::unsetenv("FFMPEG_PATH");

    ASSERT_TRUE(result.succeeded()) << result.reason << result.err;
    EXPECT_EQ(lines(result.out)[0], path("my ffmpeg"));
    EXPECT_EQ(lines(result.out)[1], path("my ffprobe"));
    // Every look at the source went to the ffprobe named, the conversion to the ffmpeg named.
    EXPECT_FALSE(recorded_calls(path("probe-calls")).empty());
    EXPECT_EQ(recorded_calls(path("ffmpeg-calls")).size(), 1u);
}

TEST_F(ToolPathsTest, BareNamesAreTheDefault) {
    ::unsetenv("FFPROBE_PATH");
    ::unsetenv("FFMPEG_PATH");
    ::mkdir(path("bin").c_str(), 0755);
    write_recording_script(path("bin/ffprobe"), path("probe-calls"),
                           R"(echo '{"streams": [{"codec_type": "video", "width": 320, "height": 240}]}')");
    write_recording_script(path("bin/ffmpeg"), path("ffmpeg-calls"), WRITES_OUTPUT);
    PathPrepend on_path(path("bin"));
    const auto result = process::run_captured({CONFIG_ENV_CHILD});
    ASSERT_TRUE(result.succeeded()) << result.reason << result.err;
    EXPECT_EQ(lines(result.out), (std::vector<std::string>{"ffmpeg", "ffprobe", "Analyzing input file: clip.mp4",
                                                           "Converting 'clip.mp4' to './recoded_clip_DR_compatible.mov'"}));
    // Every look at the source went to the ffprobe named, the conversion to the ffmpeg named.
    EXPECT_FALSE(recorded_calls(path("probe-calls")).empty());
    EXPECT_EQ(recorded_calls(path("ffmpeg-calls")).size(), 1u);
}

}  // namespace
