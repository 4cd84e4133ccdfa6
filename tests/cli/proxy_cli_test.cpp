// video-converter-cli --proxy as a real process over a folder: each output's proxy beside it in
// its own folder's Proxy/, only the missing proxies made over outputs made without them (from
// the outputs, not the sources), and what makes none told once a run.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "cli_runs.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::string CLI = VC_CLI;

// Tests run the program through cli(), then judge it by two traces: the files under out, and the
// ffmpeg command lines the script in bin records in calls-ffmpeg. That record grows through a
// whole test, so a test that cares about one run notes where the record stood before it.
class ProxyCliTest : public StateHomeTest {
protected:
    void SetUp() override {
        StateHomeTest::SetUp();
        // mkdir makes one level at a time, so "in" has to come before "in/day2".
        for (const char* dir : {"in", "in/day2", "out", "bin"}) ::mkdir(path(dir).c_str(), 0755);
        // Looked up before bin goes on PATH, so the script gets the real program's path; a script
        // that ran plain "ffmpeg" would find itself again.
        const std::string real = run_tool({"sh", "-c", "command -v ffmpeg"});
        // The path is cut at its newline, which would otherwise end up inside the quotes. "$@"
        // hands every argument on unchanged, and exec makes the exit status the real ffmpeg's own.
        write_recording_script(path("bin/ffmpeg"), path("calls-ffmpeg"),
                               "exec '" + real.substr(0, real.find('\n')) + "' \"$@\"");
    }
    // The command line with the recording ffmpeg first on PATH.
    process::Result cli(std::vector<std::string> args) {
        // Needs a name: an unnamed temporary would be destroyed at the end of this statement,
        // before the program starts.
        const PathPrepend bin_first(path("bin"));
        args.insert(args.begin(), CLI);
        return process::run_captured(args);
    }
    // The input of each ffmpeg run recorded so far after the first `from`.
    std::vector<std::string> ffmpeg_inputs(size_t from = 0) {
        std::vector<std::string> inputs;
        if (!exists(path("calls-ffmpeg"))) return inputs;
        const auto calls = recorded_calls(path("calls-ffmpeg"));
        for (size_t call = from; call < calls.size(); ++call) {
            // Only the first -i counts, so a run with several inputs adds one entry; a run without
            // -i, or with nothing after it, adds none.
            const auto input = std::find(calls[call].begin(), calls[call].end(), "-i");
            if (input != calls[call].end() && std::next(input) != calls[call].end())
                inputs.push_back(*std::next(input));
        }
        return inputs;
    }
    // A new file written while the old one still exists has another inode, so an output replaced
    // by renaming shows up; one rewritten in place would not. A file that can't be examined gives
    // 0.
    static ino_t inode_of(const std::string& file) {
        struct stat info;
        return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
    }
    // Compares whole lines: a line with anything before or after the text is not counted.
    static size_t count_of(const std::string& text, const std::string& line) {
        size_t count = 0;
        for (const auto& each : lines(text)) count += each == line;
        return count;
    }
};

// 0.4 seconds at 25 frames a second is 10 frames, with a tone as sound. Without -y and with
// -nostdin, ffmpeg refuses a file that already exists, so each name can be made once.
void make_video(const std::string& file) {
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
              "testsrc2=s=320x180:r=25:d=0.4", "-f", "lavfi", "-i", "sine=d=0.4", "-c:v",
              "libx264", "-preset", "ultrafast", "-c:a", "aac", file});
}

void make_sound(const std::string& file) {
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=0.4", "-c:a",
              "aac", file});
}

TEST_F(ProxyCliTest, ARerunWithProxiesOverOutputsMadeWithoutMakesOnlyTheProxiesFromTheOutputs) {
    make_video(path("in/a.mp4"));
    make_video(path("in/day2/b.mp4"));
    const auto first = cli({"-q", "low", "-o", path("out"), path("in")});
    ASSERT_EQ(first.code, 0) << first.err;
    const ino_t a = inode_of(path("out/a_DR_compatible.mov"));
    const ino_t b = inode_of(path("out/day2/b_DR_compatible.mov"));
    const size_t runs_before = ffmpeg_inputs().size();

    const auto second = cli({"-q", "low", "--proxy", "-o", path("out"), path("in")});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    // The full listing is compared, so a stray file fails too. Order matters: the capital P of
    // Proxy sorts before the small letters.
    EXPECT_EQ(all_files(path("out")),
              (std::vector<std::string>{"Proxy/a_DR_compatible.mov", "a_DR_compatible.mov",
                                        "day2/Proxy/b_DR_compatible.mov",
                                        "day2/b_DR_compatible.mov"}));
    EXPECT_EQ(inode_of(path("out/a_DR_compatible.mov")), a) << "the output made again";
    EXPECT_EQ(inode_of(path("out/day2/b_DR_compatible.mov")), b) << "the output made again";
    auto inputs = ffmpeg_inputs(runs_before);
    // Sorted because the test doesn't fix which proxy comes first. Duplicates stay, so an output
    // read twice would fail.
    std::sort(inputs.begin(), inputs.end());
    EXPECT_EQ(inputs, (std::vector<std::string>{path("out/a_DR_compatible.mov"),
                                                path("out/day2/b_DR_compatible.mov")}))
        << "each proxy made in one run from its output";

    const size_t runs_after = ffmpeg_inputs().size();
    const auto third = cli({"-q", "low", "--proxy", "-o", path("out"), path("in")});
    ASSERT_EQ(third.code, 0) << third.err;
    EXPECT_NE(third.out.find("0 converted, 2 skipped, 0 failed"), std::string::npos) << third.out;
    EXPECT_EQ(ffmpeg_inputs(runs_after).size(), 0u);
}

// Two sound files in two folders tell a line given once a run from one given per file or per
// folder.
TEST_F(ProxyCliTest, WhatMakesNoProxyIsToldOnceARun) {
    make_video(path("in/a.mp4"));
    make_sound(path("in/one.m4a"));
    make_sound(path("in/day2/two.m4a"));
    const std::string sound_line = "No proxies for sound files";
    const std::string upload_line = "No proxies for upload outputs";
    const auto edit = cli({"-q", "low", "--proxy", "-o", path("out"), path("in")});
    ASSERT_EQ(edit.code, 0) << edit.err;
    EXPECT_EQ(count_of(edit.out, sound_line), 1u) << edit.out;
    EXPECT_EQ(count_of(edit.out, upload_line), 0u) << edit.out;
    // The clip beside the sound files still gets its proxy.
    EXPECT_TRUE(exists(path("out/Proxy/a_DR_compatible.mov")));
    EXPECT_FALSE(exists(path("out/Proxy/one_DR_compatible.wav")));

    const auto upload = cli({"--to", "upload", "--proxy", "-o", path("out"), path("in/a.mp4")});
    ASSERT_EQ(upload.code, 0) << upload.err;
    EXPECT_EQ(count_of(upload.out, upload_line), 1u) << upload.out;
    EXPECT_FALSE(exists(path("out/Proxy/a_upload.mp4")));

    // The same sound files without --proxy: the line must depend on the option, not just on the
    // files.
    const auto without = cli({"-q", "low", "--again", "-o", path("out"), path("in")});
    EXPECT_EQ(count_of(without.out, sound_line), 0u) << without.out;
}

}  // namespace
