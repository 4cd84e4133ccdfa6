// video-converter-cli --watch as a real process on real folders: files moved in, written slowly,
// renamed from a temporary name, landing in a new subfolder, no media then replaced; a polled
// folder and one that goes away and comes back; two watchers on one folder; SIGTERM while idle and
// while converting. Every wait is for an event the watcher writes (its JSON Lines), with a bound.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli_runs.hpp"
#include "test_support.hpp"
#include "watch_folder.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string CLI = VC_CLI;

// One watcher, its JSON Lines in a file of its own.
class Watching {
public:
    Watching(const std::string& name, std::vector<std::string> args)
        : out_(name + ".out"), err_(name + ".err") {
        args.insert(args.begin(), {CLI, "--watch", "--json"});
        pid_ = spawn_to_files(args, out_, err_);
    }
    // What it told people (its lines go to the standard error with --json).
    std::string told() const { return read_file(err_); }
    ~Watching() {
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(pid_, 30s);
        }
    }
    std::vector<nlohmann::json> events() const {
        std::ifstream file(out_);
        std::string text((std::istreambuf_iterator<char>(file)), {}), whole;
        // Only whole lines: the last one may be half written.
        const size_t end = text.rfind('\n');
        return end == std::string::npos ? std::vector<nlohmann::json>{}
                                        : json_lines(text.substr(0, end + 1));
    }
    // Waits for an event for which `match` holds (at most two minutes, on a busy machine).
    bool wait_for(const std::function<bool(const nlohmann::json&)>& match) const {
        return eventually(
            [&] {
                for (const auto& event : events())
                    if (match(event)) return true;
                return false;
            },
            120s);
    }
    bool wait_for(const std::string& kind, const std::string& input = "") const {
        return wait_for([&](const nlohmann::json& event) {
            return event.value("event", "") == kind &&
                   (input.empty() || event.value("input", "") == input);
        });
    }
    size_t count(const std::string& kind, const std::string& input) const {
        size_t n = 0;
        for (const auto& event : events())
            n += event.value("event", "") == kind && event.value("input", "") == input;
        return n;
    }
    std::optional<int> stop(int sig) {
        ::kill(pid_, sig);
        auto status = wait_for_exit(pid_, 60s);
        ended_ = status.has_value();
        return status;
    }

private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

// Writes `source` to `target` in `pieces` appends, each opened and closed, a second apart: a
// slow copy as a card reader or a network gives it.
void write_slowly(const std::string& source, const std::string& target, int pieces) {
    const std::string data = read_file(source);
    const size_t step = data.size() / pieces + 1;
    for (size_t at = 0; at < data.size(); at += step) {
        std::ofstream out(target, std::ios::binary | std::ios::app);
        out << data.substr(at, step);
        out.close();
        if (at + step < data.size()) std::this_thread::sleep_for(1s);  // the writer's pace
    }
}

class WatchTest : public StateHomeTest {
protected:
    void SetUp() override {
        StateHomeTest::SetUp();
        fs::create_directories("in");
        fs::create_directories("out");
        fs::create_directories("stock");
    }
};

}  // namespace

TEST(WatchNames, TemporaryNamesOfCopyingAndSyncingToolsAreNeverTaken) {
    for (const char* name : {".clip.mp4.Xb3k9Q", "clip.mp4.part", "clip.mp4.crdownload",
                             "~syncthing~clip.mp4.tmp", ".syncthing.clip.mp4.tmp", ".hidden.mp4",
                             ".vc-part~host~1~2~clip_DR_compatible.mov"})
        EXPECT_TRUE(watch_folder::is_temporary_name(name)) << name;
    for (const char* name : {"clip.mp4", "part.mp4", "memo.m4a", "tmp.mov"})
        EXPECT_FALSE(watch_folder::is_temporary_name(name)) << name;
}

// What the folder holds is converted first; then a file moved in, one written slowly, one renamed
// from a temporary name, one in a new subfolder, and one that is no media and is then replaced
// by a good one: each converted once, whole, after it is complete. SIGTERM ends the idle watch
// with status 0.
TEST_F(WatchTest, EachFileThatLandsIsConvertedOnceWholeAfterItIsComplete) {
    make_clip("in/early.mp4");
    make_clip("stock/moved.mp4");
    make_clip("stock/slow.mp4", {256, 144, 1.0});
    make_clip("stock/renamed.mp4");
    make_clip("stock/deep.mp4");
    make_clip("stock/good.mp4");
    // Whole clips under the temporary names of a download and a sync that never finish: they
    // stay unchanged far longer than the settle time, and are never taken.
    make_clip("stock/stalled.mp4");
    make_clip("stock/synced.mp4");
    fs::rename("stock/stalled.mp4", "in/stalled.mp4.part");
    fs::rename("stock/synced.mp4", "in/~syncthing~synced.mp4.tmp");
    Watching watcher("w", {"--settle", "2", "-q", "low", "-o", "out", "in"});
    ASSERT_TRUE(watcher.wait_for("done", "in/early.mp4"));
    ASSERT_TRUE(watcher.wait_for("watching"));

    fs::rename("stock/moved.mp4", "in/moved.mp4");
    ASSERT_TRUE(watcher.wait_for("done", "in/moved.mp4"));

    write_slowly("stock/slow.mp4", "in/slow.mp4", 4);
    ASSERT_TRUE(watcher.wait_for("done", "in/slow.mp4"));
    EXPECT_TRUE(watcher.wait_for("seen", "in/slow.mp4"));  // told while it was still coming
    EXPECT_TRUE(complete_media("out/slow_DR_compatible.mov", 1.0));

    fs::copy_file("stock/renamed.mp4", "in/renamed.mp4.part");
    fs::rename("in/renamed.mp4.part", "in/renamed.mp4");
    ASSERT_TRUE(watcher.wait_for("done", "in/renamed.mp4"));

    fs::create_directories("in/new/sub");
    fs::copy_file("stock/deep.mp4", "in/new/sub/deep.mp4");
    ASSERT_TRUE(watcher.wait_for("done", "in/new/sub/deep.mp4"));
    EXPECT_TRUE(complete_media("out/new/sub/deep_DR_compatible.mov", 0.2));

    write_file("in/notes.mp4", "not a video at all\n");
    ASSERT_TRUE(watcher.wait_for("failed", "in/notes.mp4"));
    fs::copy_file("stock/good.mp4", "in/.notes.mp4.tmp");
    fs::rename("in/.notes.mp4.tmp", "in/notes.mp4");
    ASSERT_TRUE(watcher.wait_for("done", "in/notes.mp4"));

    EXPECT_EQ(watcher.stop(SIGTERM), std::optional<int>(0));
    for (const char* input : {"in/early.mp4", "in/moved.mp4", "in/slow.mp4", "in/renamed.mp4",
                              "in/new/sub/deep.mp4", "in/notes.mp4"})
        EXPECT_EQ(watcher.count("done", input), 1u) << input;
    // Nothing was taken before it was complete: a piece of a file would have failed.
    for (const char* input : {"in/moved.mp4", "in/slow.mp4", "in/renamed.mp4", "in/new/sub/deep.mp4"})
        EXPECT_EQ(watcher.count("failed", input), 0u) << input;
    EXPECT_EQ(watcher.count("failed", "in/notes.mp4"), 1u);  // told once, not in a loop
    for (const char* temporary : {"stalled", "synced", ".part"})
        EXPECT_EQ(watcher.told().find(temporary), std::string::npos) << temporary << "\n" << watcher.told();
    EXPECT_EQ(all_files("out"),
              (std::vector<std::string>{"early_DR_compatible.mov", "moved_DR_compatible.mov",
                                        "new/sub/deep_DR_compatible.mov",
                                        "notes_DR_compatible.mov", "renamed_DR_compatible.mov",
                                        "slow_DR_compatible.mov"}));
    const auto events = watcher.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("event", ""), "summary");
}

// Forced polling finds a file without change events; a folder that goes away and comes back (a
// card unmounted and mounted again) is scanned until it is back, then its files are converted.
TEST_F(WatchTest, APolledFolderAndAFolderThatVanishesAndComesBackMissNothing) {
    fs::create_directories("polled");
    make_clip("stock/a.mp4");
    make_clip("stock/b.mp4");
    make_clip("stock/c.mp4");
    Watching polled("p", {"--poll", "0.5", "--settle", "1", "-q", "low", "-o", "out", "polled"});
    ASSERT_TRUE(polled.wait_for("polling"));
    // A file that is no media fails once, however many scans find it unchanged: a file that
    // lands after it has been found by later scans.
    write_file("polled/notes.mp4", "not a video at all\n");
    ASSERT_TRUE(polled.wait_for("failed", "polled/notes.mp4"));
    fs::copy_file("stock/a.mp4", "polled/a.mp4");
    ASSERT_TRUE(polled.wait_for("done", "polled/a.mp4"));
    fs::copy_file("stock/c.mp4", "polled/c.mp4");
    ASSERT_TRUE(polled.wait_for("done", "polled/c.mp4"));
    EXPECT_EQ(polled.count("failed", "polled/notes.mp4"), 1u);
    EXPECT_EQ(polled.stop(SIGINT), std::optional<int>(130));

    // Unmounted and mounted again: the folder that comes back is another directory (a new inode),
    // which no change watch follows.
    Watching vanishing("v", {"--settle", "1", "-q", "low", "-o", "out", "in"});
    ASSERT_TRUE(vanishing.wait_for("watching"));
    fs::rename("in", "in.away");
    ASSERT_TRUE(vanishing.wait_for([](const nlohmann::json& event) {
        return event.value("event", "") == "polling" &&
               event.value("reason", "").find("gone") != std::string::npos;
    }));
    fs::create_directory("in");
    fs::copy_file("stock/b.mp4", "in/b.mp4");
    ASSERT_TRUE(vanishing.wait_for("done", "in/b.mp4"));
    // Watched through change events again once back, not scanned for ever.
    EXPECT_TRUE(eventually([&] { return events_of(vanishing.events(), "watching").size() == 2; }, 120s));
    EXPECT_EQ(vanishing.stop(SIGTERM), std::optional<int>(0));
}

// Two watchers on one folder convert each file exactly once, through the batch's claims.
TEST_F(WatchTest, TwoWatchersOnOneFolderConvertEachFileOnce) {
    for (int i = 0; i < 3; ++i) make_clip("stock/c" + std::to_string(i) + ".mp4");
    Watching first("1", {"--settle", "1", "-q", "low", "-o", "out", "in"});
    Watching second("2", {"--settle", "1", "-q", "low", "-o", "out", "in"});
    ASSERT_TRUE(first.wait_for("watching"));
    ASSERT_TRUE(second.wait_for("watching"));
    for (int i = 0; i < 3; ++i)
        fs::rename("stock/c" + std::to_string(i) + ".mp4", "in/c" + std::to_string(i) + ".mp4");
    for (int i = 0; i < 3; ++i) {
        const std::string input = "in/c" + std::to_string(i) + ".mp4";
        const auto ended = [&](const Watching& w) {
            return w.count("done", input) + w.count("skipped", input) + w.count("failed", input);
        };
        ASSERT_TRUE(eventually([&] { return ended(first) > 0 && ended(second) > 0; }, 120s))
            << input;
        EXPECT_EQ(first.count("done", input) + second.count("done", input), 1u) << input;
    }
    EXPECT_EQ(all_files("out"), (std::vector<std::string>{"c0_DR_compatible.mov",
                                                          "c1_DR_compatible.mov",
                                                          "c2_DR_compatible.mov"}));
    EXPECT_EQ(first.stop(SIGTERM), std::optional<int>(0));
    EXPECT_EQ(second.stop(SIGTERM), std::optional<int>(0));
}

// SIGTERM while a file converts: the tool is stopped, its partial file removed, status 0.
TEST_F(WatchTest, SigtermWhileConvertingLeavesNoPartialFile) {
    make_clip("stock/long.mp4", {640, 360, 20.0});
    // ffmpeg reads its input at the clip's own pace, so the conversion is still under way when
    // the signal comes, however fast the machine.
    fs::create_directory("bin");
    write_script(path("bin/ffmpeg"), "exec '" + which("ffmpeg") + "' -re \"$@\"");
    PathPrepend paced(path("bin"));
    Watching watcher("w", {"--settle", "0", "-q", "archive", "-j", "1", "-o", "out", "in"});
    ASSERT_TRUE(watcher.wait_for("watching"));
    fs::rename("stock/long.mp4", "in/long.mp4");
    ASSERT_TRUE(watcher.wait_for("progress", "in/long.mp4"));
    EXPECT_EQ(watcher.stop(SIGTERM), std::optional<int>(0));
    EXPECT_EQ(all_files("out"), std::vector<std::string>{});
    EXPECT_EQ(watcher.count("cancelled", "in/long.mp4"), 1u);
}
