// The logs of failed items (batch_log): kept after the batch in the first folder that takes them
// whole, one for each item, or the reason says that none could be kept and why.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "batch.hpp"
#include "batch_support.hpp"
#include "test_support.hpp"
#include "paths.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class BatchLogTest : public StateHomeTest {};

}  // namespace

// A failed item's log goes to the first folder that takes it whole: with a file in the state
// folder's place it is kept in the cache folder; when no folder takes it, the reason says so and
// why, instead of the log vanishing without a word.
TEST_F(BatchLogTest, AFailedItemsLogFallsBackOrTheReasonSaysNoneCouldBeKept) {
    fs::create_directories("site");
    fs::create_directories("out");
    write_file("not-a-folder", "a file where a folder is expected");
    fs::create_directories("state/video-converter");
    write_file("state/video-converter/logs", "a file where the logs folder is expected");
    fs::create_directories("cache");
    LoopbackServer server(path("site"));
    const char* home = std::getenv("HOME");
    const std::optional<std::string> saved_home =
        home ? std::optional<std::string>(home) : std::nullopt;
    ::unsetenv("HOME");
    struct Case {
        const char* name;
        std::string state, cache;
        std::string kept_in;  // "": none could be kept
    };
    const Case cases[] = {
        {"state is a file", path("not-a-folder"), path("cache"),
         path("cache/video-converter/logs/")},
        {"no folder takes it", path("state"), path("not-a-folder"), ""},
    };
    ::setenv("TMPDIR", path("not-a-folder").c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("XDG_STATE_HOME", c.state.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", c.cache.c_str(), 1);
        batch::Options options;
        options.output_dir = "out";
        Recorder recorder;
        run_batch({server.url("missing.mp4")}, options, recorder);
        ASSERT_EQ(recorder.final_states(1), std::vector<batch::State>{batch::State::failed});
        const auto& failed = recorder.last[0];
        if (!c.kept_in.empty()) {
            EXPECT_EQ(failed.reason, "the server answered HTTP 404 (File not found)");
            EXPECT_TRUE(failed.log_path.starts_with(c.kept_in)) << failed.log_path;
            EXPECT_NE(read_file(failed.log_path).find("HTTP Error 404"), std::string::npos);
        } else {
            EXPECT_EQ(failed.log_path, "");
            EXPECT_TRUE(failed.reason.starts_with(
                "the server answered HTTP 404 (File not found) (no log could be kept: [Errno "))
                << failed.reason;
            EXPECT_NE(failed.reason.find(path("state/video-converter/logs")), std::string::npos)
                << failed.reason;
        }
    }
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_CACHE_HOME");
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
}

// Two items of the same name from two subfolders that fail at the same moment keep a log each
// after the batch, each with its own item's words.
TEST_F(BatchLogTest, TwoFailedItemsOfTheSameNameKeepALogEach) {
    fs::create_directories("in/a");
    fs::create_directories("in/b");
    fs::create_directories("out");
    make_clip("in/a/take.mp4");
    fs::copy_file("in/a/take.mp4", "in/b/take.mp4");
    // An ffmpeg that waits until both items have started (a minute at most), then fails with a
    // line naming its input.
    fs::create_directories("bin");
    fs::create_directories("started");
    write_script(path("bin/ffmpeg"),
                 ": > '" + path("started") + "/'$$\n"
                 "i=0\n"
                 "while [ $(ls '" + path("started") + "' | wc -l) -lt 2 ] && [ $i -lt 1200 ]; do\n"
                 "  sleep 0.05; i=$((i+1))\n"
                 "done\n"
                 "prev=\nfor a; do [ \"$prev\" = -i ] && input=$a; prev=$a; done\n"
                 "echo \"cannot convert [$input]\" >&2\nexit 1");
    PathPrepend fake(path("bin"));
    batch::Options options;
    options.output_dir = "out";
    options.jobs = 2;
    // The logs are named after the second they are kept in: tried again should the two fall in
    // two seconds, which would hide a clash of names.
    for (int attempt = 0; attempt < 3; ++attempt) {
        for (const auto& entry : fs::directory_iterator("started")) fs::remove(entry.path());
        Recorder recorder;
        run_batch({"in"}, options, recorder);
        std::string logs[2];
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(recorder.last.at(i).state, batch::State::failed);
            logs[i] = recorder.last.at(i).log_path;
            ASSERT_FALSE(logs[i].empty());
        }
        EXPECT_NE(logs[0], logs[1]);
        const std::string own[2] = {"a/take.mp4]", "b/take.mp4]"};
        for (size_t i = 0; i < 2; ++i) {
            const std::string text = read_file(logs[i]);
            EXPECT_NE(text.find(own[i]), std::string::npos) << text;
            EXPECT_EQ(text.find(own[1 - i]), std::string::npos) << text;
        }
        const auto second = [](const std::string& log) { return paths::base_name(log).substr(0, 19); };
        if (second(logs[0]) == second(logs[1])) break;
    }
}
