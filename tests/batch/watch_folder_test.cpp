// video-converter-cli --watch as a real process on real folders: files moved in, written slowly,
// renamed from a temporary name, landing in a new subfolder, no media then replaced; a polled
// folder and one that goes away and comes back; two watchers on one folder; SIGTERM while idle and
// while converting. Every wait is for an event the watcher writes (its JSON Lines), with a bound.

#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cli_runs.hpp"
#include "host_support.hpp"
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
    // `wrapper`: a command the watcher runs under (`unshare -u …`), which ends up exec'ing it.
    Watching(const std::string& name, std::vector<std::string> args,
             std::vector<std::string> wrapper = {})
        : out_(name + ".out"), err_(name + ".err") {
        args.insert(args.begin(), {CLI, "--watch", "--json"});
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        pid_ = spawn_to_files(args, out_, err_);
    }
    // What it told people (its lines go to the standard error with --json).
    std::string told() const { return read_file(err_); }
    pid_t pid() const { return pid_; }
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
    // Items of `input` left to another run ("taken by another run").
    size_t taken(const std::string& input) const {
        size_t n = 0;
        for (const auto& event : events())
            n += event.value("event", "") == "skipped" && event.value("input", "") == input &&
                 event.value("reason", "") == "taken by another run";
        return n;
    }
    size_t count(const std::string& kind) const {
        size_t n = 0;
        for (const auto& event : events()) n += event.value("event", "") == kind;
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

// Appends `data` to the open `file` in `pieces`, each flushed, half a second apart: a writer still
// at work, never pausing for as long as a settle time of two seconds.
void write_in_pieces(std::ofstream& file, const std::string& data, int pieces) {
    const size_t step = data.size() / pieces + 1;
    for (size_t at = 0; at < data.size(); at += step) {
        std::this_thread::sleep_for(500ms);  // the writer's pace
        file << data.substr(at, step);
        file.flush();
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
    void two_watchers_convert_each_file_once(const std::vector<std::string>& second_wrapper);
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
    // The closing summary adds up the whole watch: its items, the bytes of every output, its time.
    const auto& summary = events.back();
    EXPECT_EQ(summary.value("event", ""), "summary");
    const auto count = [&](const char* key) { return summary.value(key, size_t{0}); };
    EXPECT_EQ(count("converted"), 6u) << summary.dump();
    EXPECT_EQ(count("failed"), 1u) << summary.dump();
    EXPECT_EQ(count("items"), count("converted") + count("skipped") + count("failed") +
                                  count("cancelled") + count("not_started"))
        << summary.dump();
    std::uintmax_t bytes = 0;
    for (const auto& output : all_files("out")) bytes += fs::file_size("out/" + output);
    EXPECT_EQ(summary.value("bytes", std::uintmax_t{0}), bytes);
    // It ran past several settle times of a second each.
    EXPECT_GT(summary.value("seconds", 0.0), 3.0) << summary.dump();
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
    // A file linked in: no writer closes it in the folder, so no change event tells that it is
    // complete; only a scan finds it.
    fs::create_hard_link("stock/a.mp4", "polled/a.mp4");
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

// A card unmounted and mounted again, its folder watched: on the same mount point, and on one the
// desktop's automounter removes at the unmount and makes again at the mount. Change watches end
// with the file system they were on, and the one mounted again is a new directory: its files are
// converted all the same, and so are the files a card already holds when it is mounted. Mounting
// needs a mount namespace of the test's own (root, or a user namespace), in which a tmpfs plays
// the card.
TEST_F(WatchTest, AFolderUnmountedAndMountedAgainMissesNothing) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "a mount namespace of the test's own could not be made: "
                     << std::strerror(errno);
    make_clip("stock/first.mp4");
    for (const bool folder_removed : {false, true}) {
        SCOPED_TRACE(folder_removed ? "mount point removed and made again" : "same mount point");
        const std::string card = folder_removed ? "card-removed" : "card";
        fs::create_directory(card);
        const auto mount_card = [&] { return ::mount("card", card.c_str(), "tmpfs", 0, "size=64m") == 0; };
        ASSERT_TRUE(mount_card()) << std::strerror(errno);
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{card};
        Watching watcher("m" + card, {"--settle", "1", "-q", "low", "-o", "out", card});
        ASSERT_TRUE(watcher.wait_for("watching"));
        fs::copy_file("stock/first.mp4", card + "/first.mp4");
        ASSERT_TRUE(watcher.wait_for("done", card + "/first.mp4"));

        ASSERT_EQ(::umount(card.c_str()), 0) << std::strerror(errno);
        if (folder_removed) fs::remove(card);
        make_clip("stock/later.mp4");
        if (folder_removed) fs::create_directory(card);
        ASSERT_TRUE(mount_card()) << std::strerror(errno);
        fs::copy_file("stock/later.mp4", card + "/later.mp4");
        ASSERT_TRUE(watcher.wait_for("done", card + "/later.mp4"));
        EXPECT_EQ(watcher.count("done", card + "/later.mp4"), 1u);

        // A card that comes back already filled: its files were written elsewhere, and nothing
        // is written after the mount, so no change event tells of them: the mount itself must.
        ASSERT_EQ(::umount(card.c_str()), 0) << std::strerror(errno);
        if (folder_removed) fs::remove(card);
        const std::string filled = card + "-filled";
        fs::create_directory(filled);
        ASSERT_EQ(::mount("card", filled.c_str(), "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
        fs::copy_file("stock/first.mp4", filled + "/shot.mp4");
        if (folder_removed) fs::create_directory(card);
        ASSERT_EQ(::mount(filled.c_str(), card.c_str(), nullptr, MS_MOVE, nullptr), 0)
            << std::strerror(errno);
        ASSERT_TRUE(watcher.wait_for("done", card + "/shot.mp4"));
        EXPECT_EQ(watcher.count("done", card + "/shot.mp4"), 1u);
        EXPECT_EQ(watcher.stop(SIGTERM), std::optional<int>(0));
        fs::remove("stock/later.mp4");
    }
}

// Two watchers on one folder convert each file exactly once, through the batch's claims. Each
// ffmpeg waits at a gate of its input's own that opens only once both watchers have either started
// converting that input or given it up to the other: however the two are timed, neither can find
// the other's output already made and skip it, so a claim that let both through would show. The
// one that gives a file up tells it quietly, as taken by another run: no failure, no failure
// event, and nothing more of it once the other's output is there. `second_wrapper`: what the
// second watcher runs under.
void WatchTest::two_watchers_convert_each_file_once(const std::vector<std::string>& second_wrapper) {
    // A file given up is looked at again when the other's claim goes, not after a pause.
    ::setenv("VIDEO_CONVERTER_RETRY_PAUSES", "3600000", 1);
    const int files = 3;
    for (int i = 0; i < files; ++i) make_clip("stock/c" + std::to_string(i) + ".mp4");
    fs::create_directories("bin");
    fs::create_directories("started");
    fs::create_directories("gate");
    write_script(path("bin/ffmpeg"),
                 "input=; previous=\n"
                 "for arg; do [ \"$previous\" = -i ] && input=$(basename \"$arg\" .mp4); previous=$arg; done\n"
                 ": > '" + path("started") + "'/\"$input.$$\"\n"
                 "while [ ! -e '" + path("gate") + "'/\"$input\" ]; do sleep 0.05; done\n"
                 "exec '" + which("ffmpeg") + "' \"$@\"");
    PathPrepend gated(path("bin"));
    Watching first("1", {"--settle", "1", "-q", "low", "-o", "out", "in"});
    Watching second("2", {"--settle", "1", "-q", "low", "-o", "out", "in"}, second_wrapper);
    ASSERT_TRUE(first.wait_for("watching"));
    ASSERT_TRUE(second.wait_for("watching"));
    for (int i = 0; i < files; ++i)
        fs::rename("stock/c" + std::to_string(i) + ".mp4", "in/c" + std::to_string(i) + ".mp4");
    const auto started = [&](const std::string& stem) {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator("started"))
            n += entry.path().stem().string() == stem;
        return n;
    };
    // A gate opens once both watchers have settled its input: two ffmpeg runs for it, or one
    // and the other watcher's "taken by another run".
    std::set<int> open;
    ASSERT_TRUE(eventually(
        [&] {
            for (int i = 0; i < files; ++i) {
                const std::string stem = "c" + std::to_string(i);
                const std::string input = "in/" + stem + ".mp4";
                if (!open.contains(i) && started(stem) + first.taken(input) +
                                                 second.taken(input) >= 2) {
                    write_file("gate/" + stem, "");
                    open.insert(i);
                }
            }
            return open.size() == files;
        },
        120s))
        << open.size();
    for (int i = 0; i < files; ++i) {
        const std::string stem = "c" + std::to_string(i);
        const std::string input = "in/" + stem + ".mp4";
        const auto ended = [&](const Watching& w) {
            return w.count("done", input) + w.count("skipped", input) + w.count("failed", input);
        };
        ASSERT_TRUE(eventually([&] { return ended(first) > 0 && ended(second) > 0; }, 120s))
            << input;
        EXPECT_EQ(first.count("done", input) + second.count("done", input), 1u) << input;
        EXPECT_EQ(started(stem), 1u) << input;
        EXPECT_EQ(first.taken(input) + second.taken(input), 1u) << input;
    }
    EXPECT_EQ(all_files("out"), (std::vector<std::string>{"c0_DR_compatible.mov",
                                                          "c1_DR_compatible.mov",
                                                          "c2_DR_compatible.mov"}));
    EXPECT_EQ(first.stop(SIGTERM), std::optional<int>(0));
    EXPECT_EQ(second.stop(SIGTERM), std::optional<int>(0));
    for (const Watching* watcher : {&first, &second}) {
        EXPECT_EQ(watcher->count("failed"), 0u) << watcher->told();
        EXPECT_EQ(watcher->told().find("Failed"), std::string::npos) << watcher->told();
        // Given up once, and looked at no more once the other's output was there.
        EXPECT_EQ(watcher->count("done") + watcher->count("skipped"), 3u) << watcher->told();
        const auto events = watcher->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().value("event", ""), "summary") << events.back().dump();
        EXPECT_EQ(events.back()["failed"], 0) << events.back().dump();
    }
    EXPECT_NE((first.told() + second.told()).find(": taken by another run"), std::string::npos);
}

TEST_F(WatchTest, TwoWatchersOnOneFolderConvertEachFileOnce) {
    two_watchers_convert_each_file_once({});
}

// The second watcher in a UTS namespace of its own with another host name: the claims of the
// first look like another machine's, whose life cannot be seen from here. Still no failure.
TEST_F(WatchTest, TwoWatchersOnTwoHostsConvertEachFileOnce) {
    if (::system("unshare -u true 2>/dev/null") != 0)
        GTEST_SKIP() << "no UTS namespace of the test's own can be made here";
    two_watchers_convert_each_file_once(
        {"unshare", "-u", "sh", "-c", "hostname other-host && exec \"$0\" \"$@\""});
}

// One of two watchers stopped while it converts a file the other has left to it: the other
// converts it. Stopped by SIGTERM, the watcher gives its claim back on its way out, and the other
// takes the file up as the claim goes (its pause before looking again is far longer than the
// test's bound); killed, it leaves its claim, which the other takes over, its owner gone, when it
// looks again after its pause.
TEST_F(WatchTest, AFileLeftToAWatcherThatStopsIsConvertedByTheOther) {
    make_clip("stock/long.mp4", {320, 180, 8.0});
    // ffmpeg reads its input at the clip's own pace: the first watcher is still converting when
    // the second comes and when the first is stopped.
    fs::create_directory("bin");
    write_script(path("bin/ffmpeg"), "exec '" + which("ffmpeg") + "' -re \"$@\"");
    PathPrepend paced(path("bin"));
    const struct Case {
        int sig;
        const char* pauses;
    } cases[] = {{SIGTERM, "3600000"}, {SIGKILL, "500,1000"}};
    for (const auto& [sig, pauses] : cases) {
        SCOPED_TRACE(strsignal(sig));
        ::setenv("VIDEO_CONVERTER_RETRY_PAUSES", pauses, 1);
        fs::remove_all("in");
        fs::remove_all("out");
        fs::create_directories("in");
        fs::create_directories("out");
        const std::string tag = std::to_string(sig);
        Watching first("first" + tag, {"--settle", "0", "-q", "low", "-j", "1", "-o", "out", "in"});
        ASSERT_TRUE(first.wait_for("watching"));
        fs::copy_file("stock/long.mp4", "in/long.mp4");
        ASSERT_TRUE(first.wait_for("progress", "in/long.mp4"));
        Watching second("second" + tag, {"--settle", "0", "-q", "low", "-j", "1", "-o", "out", "in"});
        ASSERT_TRUE(second.wait_for([](const nlohmann::json& event) {
            return event.value("event", "") == "skipped" && event.value("input", "") == "in/long.mp4";
        })) << second.told();
        EXPECT_EQ(second.taken("in/long.mp4"), 1u) << second.told();

        const auto status = first.stop(sig);
        if (sig == SIGTERM) {
            EXPECT_EQ(status, std::optional<int>(0));
            // Its claim went with it: gone, or the second watcher's own by now.
            const std::string claim = "out/.long_DR_compatible.mov.claim";
            if (fs::exists(claim)) {
                EXPECT_EQ(read_file(claim).find(" " + std::to_string(first.pid()) + " "),
                          std::string::npos)
                    << read_file(claim);
            }
        }
        ASSERT_TRUE(second.wait_for("done", "in/long.mp4")) << second.told();
        EXPECT_TRUE(complete_media("out/long_DR_compatible.mov", 8.0));
        EXPECT_EQ(second.count("failed"), 0u) << second.told();
        EXPECT_EQ(second.stop(SIGTERM), std::optional<int>(0));
        EXPECT_EQ(all_files("out"), std::vector<std::string>{"long_DR_compatible.mov"});
    }
}

// A retryable failure (a full disk) is tried again after a pause, with the file unchanged, the
// pause growing; a failure a retry cannot cure (data no decoder reads) is tried again only once
// the file changes. An ffmpeg in front of the real one fails each file's first tries, as it is
// told by a file of its own: "full" twice with a full disk, "bad" once with bad data.
TEST_F(WatchTest, RetryableFailuresAreTriedAgainAndOthersWaitForAChange) {
    for (const char* name : {"full", "bad", "more"}) make_clip("stock/" + std::string(name) + ".mp4");
    fs::create_directory("bin");
    fs::create_directory("tries");
    write_file("tries/full.fail", "2 No space left on device");
    write_file("tries/bad.fail", "1 Invalid data found when processing input");
    write_script(path("bin/ffmpeg"),
                 "input=; previous=\n"
                 "for arg; do [ \"$previous\" = -i ] && input=$(basename \"$arg\" .mp4); previous=$arg; done\n"
                 "tries='" + path("tries") + "'/$input\n"
                 "echo x >> \"$tries.tried\"\n"
                 "if [ -e \"$tries.fail\" ]; then\n"
                 "  read count words < \"$tries.fail\"\n"
                 "  if [ \"$(wc -l < \"$tries.tried\")\" -le \"$count\" ]; then echo \"$words\" >&2; exit 1; fi\n"
                 "fi\n"
                 "exec '" + which("ffmpeg") + "' \"$@\"");
    PathPrepend failing(path("bin"));
    const auto tries = [&](const std::string& name) {
        return lines(read_file("tries/" + name + ".tried")).size();
    };

    // Pauses of a quarter and half a second, then a second: the full disk's two retries come
    // after three quarters of a second in all, long after a retry of the bad file would have.
    ::setenv("VIDEO_CONVERTER_RETRY_PAUSES", "250,1000", 1);
    {
        Watching watcher("w", {"--settle", "0", "-q", "low", "-j", "1", "-o", "out", "in"});
        ASSERT_TRUE(watcher.wait_for("watching"));
        fs::rename("stock/bad.mp4", "in/bad.mp4");
        ASSERT_TRUE(watcher.wait_for("failed", "in/bad.mp4"));
        fs::copy_file("stock/full.mp4", "in/full.mp4");
        ASSERT_TRUE(watcher.wait_for("done", "in/full.mp4")) << watcher.told();
        EXPECT_EQ(tries("full"), 3u);
        EXPECT_EQ(watcher.count("failed", "in/full.mp4"), 2u);
        for (const auto& failed : events_of(watcher.events(), "failed")) {
            if (failed.value("input", "") != "in/full.mp4") continue;
            EXPECT_TRUE(failed.value("retryable", false)) << failed.dump();
            EXPECT_EQ(failed.value("reason", ""), "disk full: no space left in out") << failed.dump();
        }
        EXPECT_EQ(tries("bad"), 1u);
        EXPECT_EQ(watcher.count("failed", "in/bad.mp4"), 1u) << watcher.told();
        // Replaced (the same clip again, so its next try succeeds): tried again.
        fs::copy_file("stock/full.mp4", "in/.bad.mp4.tmp");
        fs::rename("in/.bad.mp4.tmp", "in/bad.mp4");
        ASSERT_TRUE(watcher.wait_for("done", "in/bad.mp4")) << watcher.told();
        EXPECT_EQ(tries("bad"), 2u);
        EXPECT_EQ(watcher.stop(SIGTERM), std::optional<int>(0));
    }

    // A pause of an hour: the full disk's file is tried again as soon as the watch finds room
    // for it, when the next file lands.
    ::setenv("VIDEO_CONVERTER_RETRY_PAUSES", "3600000", 1);
    fs::remove_all("tries");
    fs::create_directory("tries");
    write_file("tries/full.fail", "1 No space left on device");
    fs::remove_all("out");
    fs::create_directory("out");
    fs::remove_all("in");
    fs::create_directory("in");
    fs::rename("stock/full.mp4", "in/full.mp4");
    Watching watcher("room", {"--settle", "0", "-q", "low", "-j", "1", "-o", "out", "in"});
    ASSERT_TRUE(watcher.wait_for("failed", "in/full.mp4"));
    ASSERT_TRUE(watcher.wait_for("watching"));
    fs::rename("stock/more.mp4", "in/more.mp4");
    ASSERT_TRUE(watcher.wait_for("done", "in/more.mp4")) << watcher.told();
    ASSERT_TRUE(watcher.wait_for("done", "in/full.mp4")) << watcher.told();
    EXPECT_EQ(tries("full"), 2u);
    EXPECT_EQ(watcher.stop(SIGTERM), std::optional<int>(0));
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

// Started before its folder is there (a share mounted later at boot, a service started early), a
// watch waits for the folder as for one that went away, and converts what it holds once it is
// there; something there that is no folder is a usage error.
TEST_F(WatchTest, AFolderNotThereYetIsWaitedFor) {
    make_clip("stock/a.mp4");
    Watching watcher("late", {"--settle", "1", "-q", "low", "-o", "out", "later"});
    ASSERT_TRUE(watcher.wait_for([](const nlohmann::json& event) {
        return event.value("event", "") == "polling" && event.value("folder", "") == "later" &&
               event.value("reason", "") == "the folder is gone; waiting for it to come back";
    })) << watcher.told();
    fs::create_directory("later.mounting");
    fs::copy_file("stock/a.mp4", "later.mounting/a.mp4");
    fs::rename("later.mounting", "later");
    ASSERT_TRUE(watcher.wait_for("done", "later/a.mp4")) << watcher.told();
    EXPECT_EQ(watcher.stop(SIGTERM), std::optional<int>(0));

    write_file("notes.txt", "not a folder\n");
    const pid_t usage = spawn_to_files({CLI, "--watch", "-o", "out", "notes.txt"}, "usage.out",
                                       "usage.err");
    EXPECT_EQ(wait_for_exit(usage, 60s), std::optional<int>(2)) << read_file("usage.err");
}

// On a terminal the watch's status line is redrawn in place, so it must never wrap: on a narrow
// terminal it is cut to the width less one column, counting characters, never cutting one.
TEST_F(WatchTest, TheStatusLineFitsANarrowTerminal) {
    fs::create_directories("in");
    winsize size{};
    size.ws_row = 10;
    size.ws_col = 20;  // "Watching 1 folder —" fills 19 columns; the dash is 3 bytes
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        ::execl(CLI.c_str(), CLI.c_str(), "--watch", "-o", "out", "in", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string shown;
    // Reads what the program has shown until `enough` holds or the terminal closes.
    const auto read_until = [&](auto enough) {
        char buffer[4096];
        while (!enough()) {
            pollfd ready{terminal, POLLIN, 0};
            if (::poll(&ready, 1, 60000) <= 0) return false;
            const ssize_t got = ::read(terminal, buffer, sizeof buffer);
            if (got <= 0) return false;  // EIO: the program has ended
            shown.append(buffer, static_cast<size_t>(got));
        }
        return true;
    };
    const std::string redraw = "\r\033[K";
    const bool drawn = read_until([&] { return shown.find(redraw + "Watching 1") != std::string::npos; });
    ::kill(pid, SIGTERM);
    read_until([] { return false; });
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(terminal);
    ASSERT_TRUE(drawn) << shown;
    for (size_t at = shown.find(redraw); at != std::string::npos; at = shown.find(redraw, at + 1)) {
        const size_t begin = at + redraw.size();
        const std::string line = shown.substr(begin, shown.find_first_of("\r\n", begin) - begin);
        if (!line.starts_with("Watching 1 f")) continue;  // a line told above the status
        EXPECT_EQ(line, "Watching 1 folder \u2014");
    }
}

// What the watched folder holds and what lands in it later are told as a batch tells them: each
// file left alone by name with its reason, the program's own outputs too (never converted
// again), each kind in natural order whatever order the folder lists them in.
TEST_F(WatchTest, FilesLeftAloneAreToldByNameInNaturalOrder) {
    for (const char* name : {"take10.flac", "take2.flac", "Take3.mp3", "song.mp3", "notes10.txt",
                             "notes9.txt", "clip_upload.mp4", "b_DR_compatible.mov"})
        write_file(std::string("in/") + name, "x");
    Watching watcher("alone", {"--settle", "0.2", "-q", "low", "-o", "out", "in"});
    const std::string as_is = "Left as it is, the editor reads it: ";
    const std::string not_video = "Left out, not video: ";
    const std::string own = "Left out, made by this program: ";
    const auto told_with = [&](const std::string& head) {
        std::vector<std::string> paths;
        for (const auto& line : lines(watcher.told()))
            if (line.starts_with(head)) paths.push_back(line.substr(head.size()));
        return paths;
    };
    ASSERT_TRUE(eventually([&] { return told_with(as_is).size() == 4 && told_with(own).size() == 2 &&
                                        told_with(not_video).size() == 2; },
                           120s))
        << watcher.told();
    EXPECT_EQ(told_with(as_is),
              (std::vector<std::string>{"in/song.mp3", "in/take2.flac", "in/Take3.mp3", "in/take10.flac"}));
    EXPECT_EQ(told_with(not_video), (std::vector<std::string>{"in/notes9.txt", "in/notes10.txt"}));
    EXPECT_EQ(told_with(own),
              (std::vector<std::string>{"in/b_DR_compatible.mov", "in/clip_upload.mp4"}));

    write_file("stock/late_upload.mp4", "x");
    fs::rename("stock/late_upload.mp4", "in/late_upload.mp4");
    ASSERT_TRUE(eventually([&] { return told_with(own).size() == 3; }, 120s)) << watcher.told();
    EXPECT_EQ(told_with(own).back(), "in/late_upload.mp4");
    EXPECT_EQ(watcher.stop(SIGTERM), std::optional<int>(0));
    EXPECT_EQ(watcher.count("start", "in/late_upload.mp4"), 0u);
    EXPECT_TRUE(fs::is_empty("out"));
}

// A file linked into the folder (a hard link as `cp -l` and rsync's --link-dest make, a symbolic
// link) makes no close in it: it is converted once it has settled. One linked while its writer
// elsewhere is still at it is taken only once complete; a symbolic link to a folder, a dangling
// one and a loop are no file and are never taken. A file made in the folder by a writer that
// still holds it open waits for its close however long it pauses, as before.
TEST_F(WatchTest, AFileLinkedInIsConvertedOnceSettledNotWhileItIsStillWritten) {
    make_clip("stock/open.mp4");
    make_clip("stock/hard.mp4");
    make_clip("stock/soft.mp4");
    make_clip("stock/whole.mp4", {256, 144, 1.0});
    fs::create_directories("stock/folder");
    Watching watcher("w", {"--settle", "2", "-q", "low", "-o", "out", "in"});
    ASSERT_TRUE(watcher.wait_for("watching"));
    // No file: told first, so that by the time the files after them are converted, they were seen.
    fs::create_directory_symlink(fs::absolute("stock/folder"), "in/folder.mp4");
    fs::create_symlink(fs::absolute("stock/nothing.mp4"), "in/dangling.mp4");
    fs::create_symlink("loop.mp4", "in/loop.mp4");
    // Held open, a fifth written, unchanged for longer than a settle time: until both links
    // below are converted.
    const std::string opened = read_file("stock/open.mp4");
    std::ofstream open_file(path("in/open.mp4"), std::ios::binary);
    open_file << opened.substr(0, opened.size() / 5);
    open_file.flush();

    fs::create_hard_link("stock/hard.mp4", "in/hard.mp4");
    ASSERT_TRUE(watcher.wait_for("done", "in/hard.mp4")) << watcher.told();
    fs::create_symlink(fs::absolute("stock/soft.mp4"), "in/soft.mp4");
    ASSERT_TRUE(watcher.wait_for("done", "in/soft.mp4")) << watcher.told();
    EXPECT_TRUE(complete_media("out/soft_DR_compatible.mov", 0.2));
    open_file << opened.substr(opened.size() / 5);
    open_file.close();
    ASSERT_TRUE(watcher.wait_for("done", "in/open.mp4")) << watcher.told();
    EXPECT_EQ(watcher.count("failed", "in/open.mp4"), 0u);

    const std::string whole = read_file("stock/whole.mp4");
    struct Case {
        const char* name;
        bool symbolic;
    };
    for (const Case& c : {Case{"growing-hard", false}, Case{"growing-soft", true}}) {
        SCOPED_TRACE(c.name);
        const std::string written = path("stock/" + std::string(c.name) + ".mp4");
        const std::string linked = "in/" + std::string(c.name) + ".mp4";
        std::ofstream file(written, std::ios::binary);
        file << whole.substr(0, whole.size() / 5);
        file.flush();
        if (c.symbolic)
            fs::create_symlink(written, linked);
        else
            fs::create_hard_link(written, linked);
        write_in_pieces(file, whole.substr(whole.size() / 5), 4);
        file.close();
        ASSERT_TRUE(watcher.wait_for("done", linked)) << watcher.told();
        EXPECT_TRUE(watcher.wait_for("seen", linked));  // told while it was still coming
        EXPECT_EQ(watcher.count("failed", linked), 0u);
        EXPECT_TRUE(complete_media("out/" + std::string(c.name) + "_DR_compatible.mov", 1.0));
    }
    EXPECT_EQ(watcher.stop(SIGTERM), std::optional<int>(0));
    for (const auto& event : watcher.events()) {
        const std::string input = event.value("input", "");
        EXPECT_TRUE(input.find("folder") == std::string::npos &&
                    input.find("dangling") == std::string::npos &&
                    input.find("loop") == std::string::npos)
            << event.dump();
    }
    EXPECT_EQ(all_files("out"),
              (std::vector<std::string>{"growing-hard_DR_compatible.mov",
                                        "growing-soft_DR_compatible.mov", "hard_DR_compatible.mov",
                                        "open_DR_compatible.mov", "soft_DR_compatible.mov"}));
}

// A watch with nothing to do sleeps until something happens: over ten seconds its threads (all
// of them) wake a few times at most, where a 50-ms signal wait would wake two hundred times. So
// it does once a file that landed is converted: nothing of the batch goes on waking it.
TEST_F(WatchTest, AnIdleWatchSleeps) {
    make_clip("stock/a.mp4");
    Watching watcher("w", {"--settle", "1", "-q", "low", "-o", "out", "in"});
    const auto expect_asleep = [&] {
        const auto before = host_support::context_switches(watcher.pid());
        std::this_thread::sleep_for(10s);  // what is measured: ten seconds of nothing happening
        const auto after = host_support::context_switches(watcher.pid());
        ASSERT_TRUE(before && after);
        EXPECT_LE(*after - *before, 10u);
    };
    const auto threads = [&] {
        const auto tasks = fs::directory_iterator("/proc/" + std::to_string(watcher.pid()) + "/task");
        return std::distance(fs::begin(tasks), fs::end(tasks));
    };
    ASSERT_TRUE(watcher.wait_for("watching"));
    const auto idle_threads = threads();
    {
        SCOPED_TRACE("an empty folder");
        expect_asleep();
    }
    fs::rename("stock/a.mp4", "in/a.mp4");
    ASSERT_TRUE(watcher.wait_for("done", "in/a.mp4"));
    // The batch has ended once its threads have.
    ASSERT_TRUE(eventually([&] { return threads() == idle_threads; }, 60s)) << threads();
    {
        SCOPED_TRACE("after a file was converted");
        expect_asleep();
    }
    EXPECT_EQ(watcher.stop(SIGTERM), std::optional<int>(0));
}

// Changes made faster than the watcher reads them (here while it is stopped) overflow its event
// queue and the events are lost: one scan finds the file they would have told of, then the folder
// is watched through events again, and a file that lands after that is converted too.
TEST_F(WatchTest, AnOverflowedEventQueueIsCaughtUpByAScanThenWatchedAgain) {
    const auto queue = std::stoul(read_file("/proc/sys/fs/inotify/max_queued_events"));
    if (queue > 1'000'000) GTEST_SKIP() << "an event queue of " << queue << " is too long to fill";
    make_clip("stock/lost.mp4");
    make_clip("stock/after.mp4");
    Watching watcher("w", {"--settle", "1", "-q", "low", "-o", "out", "in"});
    ASSERT_TRUE(watcher.wait_for("watching"));
    ::kill(watcher.pid(), SIGSTOP);
    ASSERT_TRUE(eventually([&] { return host_support::process_stat(watcher.pid())->state == 'T'; }, 60s));
    // Three events each (made, closed, removed), under hidden names the watcher never takes.
    for (unsigned long i = 0; i <= queue / 3; ++i) {
        const std::string name = "in/.filler" + std::to_string(i);
        write_file(name, "");
        fs::remove(name);
    }
    fs::rename("stock/lost.mp4", "in/lost.mp4");
    ::kill(watcher.pid(), SIGCONT);
    ASSERT_TRUE(watcher.wait_for([](const nlohmann::json& event) {
        return event.value("event", "") == "polling" &&
               event.value("reason", "").find("overflowed") != std::string::npos;
    })) << watcher.told();
    ASSERT_TRUE(watcher.wait_for("done", "in/lost.mp4")) << watcher.told();
    EXPECT_TRUE(eventually([&] { return events_of(watcher.events(), "watching").size() == 2; }, 120s))
        << watcher.told();
    fs::rename("stock/after.mp4", "in/after.mp4");
    ASSERT_TRUE(watcher.wait_for("done", "in/after.mp4")) << watcher.told();
    EXPECT_EQ(watcher.count("done", "in/lost.mp4"), 1u);
    EXPECT_EQ(watcher.stop(SIGTERM), std::optional<int>(0));
}
