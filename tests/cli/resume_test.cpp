// A long source's conversion killed part-way and run again: the rerun converts only the pieces
// the killed run had not finished, says where it resumes, and makes the whole conversion's
// output; nothing of the pieces stays once it is in place.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli_runs.hpp"
#include "pieces.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::string CLI = VC_CLI;
constexpr int PIECES = 5;  // a 10-second source in pieces of 2 seconds

class ResumeTest : public StateHomeTest {
protected:
    void SetUp() override {
        StateHomeTest::SetUp();
        for (const char* folder : {"out", "whole", "bin"}) fs::create_directories(folder);
        saved_path_ = std::getenv("PATH");
        run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                  "testsrc2=s=256x144:d=10:r=25", "-f", "lavfi", "-i", "sine=d=10", "-c:v",
                  "libx264", "-g", "25", "-c:a", "aac", path("long.mp4")});
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        StateHomeTest::TearDown();
    }

    // Starts the command line on the source with every ffmpeg run recorded in `calls`.
    pid_t start(const std::string& calls) {
        write_recording_script(path("bin/ffmpeg"), path(calls),
                               "exec '" + which("ffmpeg") + "' \"$@\"\n");
        PathPrepend recorded(path("bin"));
        return spawn_to_files({CLI, "--pieces", "2", "-o", "out", path("long.mp4")},
                              path(calls + ".out"), path(calls + ".err"));
    }

    // The finished pieces in the output's pieces folder.
    size_t finished() {
        const std::string home = pieces::home_for(path("out/long_DR_compatible.mov"));
        size_t count = 0;
        if (!fs::is_directory(home)) return 0;
        for (const auto& entry : fs::directory_iterator(home)) {
            const std::string name = entry.path().filename();
            count += name.ends_with(".mov") && name.find("draft~") == std::string::npos;
        }
        return count;
    }

    // Starts a run, kills it (SIGKILL) once `pieces` pieces are finished, and tells how many
    // were finished when it died.
    size_t killed_after(size_t pieces) {
        const pid_t killed = start("first");
        EXPECT_TRUE(eventually([&] { return finished() >= pieces; }, std::chrono::minutes(3)));
        ::kill(killed, SIGKILL);
        EXPECT_EQ(wait_for_exit(killed, std::chrono::minutes(1)), 128 + SIGKILL);
        return finished();
    }

    // Which pieces the recorded runs converted: each piece run's frame-keeping filter.
    std::vector<std::string> piece_runs(const std::string& calls) {
        std::vector<std::string> trims;
        for (const auto& call : recorded_calls(path(calls))) {
            bool picture_only = false;
            for (const auto& argument : call) picture_only |= argument == "-an";
            for (const auto& argument : call)
                if (picture_only && argument.find("trim=") != std::string::npos)
                    trims.push_back(argument.substr(argument.rfind("trim=")));
        }
        return trims;
    }

private:
    std::string saved_path_;
};

TEST_F(ResumeTest, AKilledRunIsResumedWithoutConvertingFinishedPiecesAgain) {
    const size_t kept = killed_after(3);
    ASSERT_GE(kept, 3u);
    ASSERT_LT(kept, static_cast<size_t>(PIECES));
    EXPECT_FALSE(fs::exists(path("out/long_DR_compatible.mov")));
    // The pieces were converted in order: the finished ones are the first the killed run made.
    const auto before = piece_runs("first");
    ASSERT_GE(before.size(), kept);
    const std::set<std::string> done(before.begin(), before.begin() + static_cast<long>(kept));

    const pid_t rerun = start("second");
    ASSERT_EQ(wait_for_exit(rerun, std::chrono::minutes(3)), 0) << read_file(path("second.err"));
    const auto again = piece_runs("second");
    EXPECT_EQ(again.size(), PIECES - kept);
    for (const auto& trim : again) EXPECT_EQ(done.count(trim), 0u) << trim;
    const std::string from = kept * 2 < 10 ? "0" + std::to_string(kept * 2) : "10";
    EXPECT_NE(read_file(path("second.out")).find("resuming at 00:00:" + from),
              std::string::npos)
        << read_file(path("second.out"));

    // The output is the whole conversion's, and the pieces are gone.
    const auto whole = process::run_captured({CLI, "--pieces", "0", "-o", "whole",
                                              path("long.mp4")});
    ASSERT_EQ(whole.code, 0) << whole.err;
    for (int stream = 0; stream < 2; ++stream)
        EXPECT_EQ(stream_frames(path("out/long_DR_compatible.mov"), stream),
                  stream_frames(path("whole/long_DR_compatible.mov"), stream));
    EXPECT_FALSE(fs::exists(pieces::home_for(path("out/long_DR_compatible.mov"))));
}

// A piece changed since it was made (here: cut short) is never joined: the rerun converts it
// again.
TEST_F(ResumeTest, AChangedPieceIsConvertedAgain) {
    const size_t kept = killed_after(2);
    ASSERT_GE(kept, 2u);
    const std::string home = pieces::home_for(path("out/long_DR_compatible.mov"));
    std::string first_piece;
    for (const auto& entry : fs::directory_iterator(home))
        if (entry.path().filename().string().find(".0.") != std::string::npos)
            first_piece = entry.path();
    ASSERT_FALSE(first_piece.empty());
    fs::resize_file(first_piece, fs::file_size(first_piece) / 2);

    const pid_t rerun = start("second");
    ASSERT_EQ(wait_for_exit(rerun, std::chrono::minutes(3)), 0) << read_file(path("second.err"));
    EXPECT_EQ(piece_runs("second").size(), PIECES - kept + 1);
    EXPECT_TRUE(complete_media(path("out/long_DR_compatible.mov"), 10));
}

}  // namespace
