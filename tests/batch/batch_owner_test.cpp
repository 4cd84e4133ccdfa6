// One writer and whole-or-absent outputs at the edges: who owns a claim, a temporary output or a
// work folder (another PID namespace, another host, another boot), names that must fit 255
// bytes, names blocked by something that is no claim, items of one run that want the same name,
// a download's folder kept alive, and an item another run holds (exit 75). Real ffmpeg, real
// namespaces (unshare, as root); a fake tool only where the real one cannot be held still.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "batch.hpp"
#include "output_claims.hpp"
#include "batch_origin.hpp"
#include "cli_runs.hpp"
#include "converter.hpp"
#include "downloader.hpp"
#include "test_support.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class OwnerTest : public StateHomeTest {
protected:
    void SetUp() override {
        // Work folders and kept logs go to the state folder, shared by every run the test starts.
        StateHomeTest::SetUp();
        fs::create_directory(path("out"));
    }
};

// Seconds since `path` was last touched (negative: dated in the future).
double age_of(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return -1e9;
    return std::difftime(std::time(nullptr), info.st_mtime);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The names in `dir` that start with `prefix`.
std::vector<std::string> starting_with(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& name : names_in(dir)) {
        if (name.starts_with(prefix)) found.push_back(name);
    }
    return found;
}

std::vector<std::string> cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VC_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// `argv` run under another host name (a UTS namespace of its own).
std::vector<std::string> as_host(const std::string& host, const std::vector<std::string>& argv) {
    std::vector<std::string> wrapped = {"unshare", "--uts", "sh", "-c",
                                        "hostname \"$0\" && exec \"$@\"", host};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

struct Recorder {
    std::mutex mutex;
    std::map<size_t, batch::ItemUpdate> last;
    std::function<void(const batch::ItemUpdate&)> callback() {
        return [this](const batch::ItemUpdate& update) {
            std::lock_guard lock(mutex);
            last[update.index] = update;
        };
    }
};

batch::Summary run_batch(const std::vector<std::string>& inputs, const batch::Options& options,
                         Recorder& recorder) {
    const auto collected = batch::collect(inputs, options.output_dir);
    const auto plan = batch::plan(collected.items, options);
    return batch::run(collected.items, plan, options, recorder.callback());
}

}  // namespace

// A process of this machine is told gone only when it provably is: the same boot and PID
// namespace, and its pid ended or now another process's. Where that cannot be seen — another
// PID namespace (a container), another host, another boot (a clone with the same host name), a
// tag of an older version — only the time since it last touched what it left counts, and a time
// in the future counts as now, never as a negative age.
TEST_F(OwnerTest, AnOwnerIsGoneOnlyWhenProvablySo) {
    const output_claims::Owner me = output_claims::self();
    ASSERT_EQ(me.boot.size(), 16u) << "the boot id is readable here";
    ASSERT_NE(me.pid_namespace, 0u);
    const auto with = [&me](auto change) {
        output_claims::Owner owner = me;
        change(owner);
        return owner;
    };
    const pid_t dead = dead_pid();
    const pid_t parent = ::getppid();
    output_claims::Owner parent_owner = me;
    parent_owner.pid = parent;
    parent_owner.start = 0;  // unknown start: a live pid is enough
    struct Case {
        std::string what;
        output_claims::Owner owner;
        std::chrono::seconds age;   // negative: dated in the future
        bool gone;
    };
    const std::vector<Case> cases = {
        {"this process", me, 3600s, false},
        {"a live process here", parent_owner, 3600s, false},
        {"an ended process here", with([&](auto& o) { o.pid = dead; }), 0s, true},
        {"a reused pid here", with([&](auto& o) { o.pid = parent; o.start = 1; }), 0s, true},
        {"another PID namespace, touched lately",
         with([&](auto& o) { o.pid = dead; o.pid_namespace += 1; }), 60s, false},
        {"another PID namespace, silent for long",
         with([&](auto& o) { o.pid = dead; o.pid_namespace += 1; }), 3600s, true},
        {"another boot, touched lately",
         with([&](auto& o) { o.pid = dead; o.boot = "0123456789abcdef"; }), 60s, false},
        {"another boot, silent for long",
         with([&](auto& o) { o.pid = dead; o.boot = "0123456789abcdef"; }), 3600s, true},
        {"another host, touched lately", with([&](auto& o) { o.host = "elsewhere"; }), 60s, false},
        {"an older tag without boot", with([&](auto& o) { o.pid = dead; o.boot = ""; }), 60s, false},
        {"another host, dated a day ahead",
         with([&](auto& o) { o.host = "elsewhere"; }), -86400s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("left");
        write_file(file, "x");
        age_by(file, c.age);
        // The owner as a later run reads it back from a name.
        const auto read = output_claims::owner_after(".p~" + output_claims::owner_tag(c.owner) + "n", ".p~");
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, c.owner);
        EXPECT_EQ(output_claims::owner_gone(*read, file), c.gone);
        EXPECT_GE(age_of(file), 0) << "a time in the future is left as it was";
        // After the future date was read as now, silence from now on makes it stale.
        if (c.age < 0s) {
            age_by(file, 3600s);
            EXPECT_TRUE(output_claims::owner_gone(*read, file));
        }
    }
    // A name an older version made, with host, pid and start only: its age alone tells.
    const std::string file = path("old");
    write_file(file, "x");
    const std::string old_tag = me.host + "~" + std::to_string(dead) + "~12345~";
    const auto old = output_claims::owner_after(".vc-part~" + old_tag + "x_DR_compatible.mov", ".vc-part~");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->pid, dead);
    EXPECT_EQ(old->boot, "");
    EXPECT_FALSE(output_claims::owner_gone(*old, file));
    age_by(file, 3600s);
    EXPECT_TRUE(output_claims::owner_gone(*old, file));
}

// Many items of one run claim the same name at the same moment: exactly one gets it each time,
// the others are sent on to another name, and none fails.
TEST_F(OwnerTest, ItemsOfOneRunClaimingOneNameNeverCollide) {
    const std::string output = path("out/take_DR_compatible.mov");
    output_claims::Claims claims;
    constexpr int ITEMS = 6;
    constexpr int ROUNDS = 1000;
    std::atomic<int> claimed{0}, failed{0};
    std::string failure;
    std::mutex failure_mutex;
    std::barrier together(ITEMS, [&]() noexcept {
        // Each round ends with the name given back by the item that got it.
        claims.release(output);
    });
    {
        std::vector<std::jthread> items;
        for (int i = 0; i < ITEMS; ++i) {
            items.emplace_back([&] {
                for (int round = 0; round < ROUNDS; ++round) {
                    output_claims::Refusal refusal;
                    const auto outcome = claims.claim(output, "the work", &refusal);
                    if (outcome == output_claims::Outcome::claimed) ++claimed;
                    if (outcome == output_claims::Outcome::failed) {
                        ++failed;
                        std::lock_guard lock(failure_mutex);
                        failure = refusal.path + ": " + std::strerror(refusal.error);
                    }
                    together.arrive_and_wait();
                }
            });
        }
    }
    EXPECT_EQ(failed, 0) << failure;
    EXPECT_EQ(claimed, ROUNDS);
    EXPECT_EQ(names_in(path("out")), std::vector<std::string>{});

    // A claim that cannot be made names the file that could not be made.
    output_claims::Refusal refusal;
    EXPECT_EQ(claims.claim(path("missing/x_DR_compatible.mov"), "w", &refusal),
              output_claims::Outcome::failed);
    EXPECT_EQ(refusal.error, ENOENT);
    EXPECT_TRUE(refusal.path.starts_with(path("missing/.vc-part~"))) << refusal.path;
}

// Temporary and claim names fit 255 bytes whatever the output's name (up to the longest the
// one-file rule makes) and stay apart for names that differ only past the cut; a short name
// keeps its plain form.
TEST_F(OwnerTest, TemporaryAndClaimNamesAlwaysFit) {
    const std::string dir = path("out");
    EXPECT_EQ(paths::base_name(output_claims::claim_path(dir + "/a_DR_compatible.mov")),
              ".a_DR_compatible.mov.claim");
    EXPECT_EQ(paths::base_name(output_claims::temporary_path(dir + "/a_DR_compatible.mov")),
              ".vc-part~" + output_claims::owner_tag() + "a_DR_compatible.mov");
    const std::string cjk = "\xe6\x98\xa0";  // one character of three bytes
    std::string wide;
    while (wide.size() + cjk.size() <= 232) wide += cjk;
    for (const std::string& stem : {std::string(232, 'a'), wide, std::string(180, 'b')}) {
        std::map<std::string, std::string> seen;
        for (const char* end : {"_DR_compatible.mov", "_DR_compatible_2.mov", "_upload.mp4"}) {
            const std::string output = dir + "/" + stem + end;
            for (const auto& name : {paths::base_name(output_claims::claim_path(output)),
                                     paths::base_name(output_claims::temporary_path(output))}) {
                EXPECT_LE(name.size(), 255u) << name;
                EXPECT_TRUE(seen.emplace(name, end).second) << "two outputs share " << name;
                // Never cut inside a character.
                EXPECT_EQ(text::cut_at_character(name, name.size()), name);
            }
            EXPECT_TRUE(output_claims::temporary_path(output).ends_with(
                paths::split_extension(output).second));
        }
    }
}

// Real runs with long names, the longest host name a machine may have: the output gets the
// name the one-file rule gives it, and nothing hidden stays behind.
TEST_F(OwnerTest, LongNamesConvertUnderTheLongestHostName) {
    const std::string host(64, 'h');
    const std::string cjk = "\xe6\x98\xa0";
    std::string wide;
    for (int i = 0; i < 60; ++i) wide += cjk;
    fs::create_directory(path("in"));
    const std::vector<std::string> stems = {std::string(215, 'a'), wide};
    for (const auto& stem : stems) make_clip(path("in/" + stem + ".mp4"), {64, 36, 0.2, true, 10});
    const pid_t pid = spawn_to_files(as_host(host, cli({"-q", "low", "-o", path("out"), path("in")})),
                                     path("cli.out"), path("cli.err"));
    EXPECT_EQ(wait_for_exit(pid, 300s), std::optional<int>(0)) << read_file(path("cli.err"));
    std::vector<std::string> expected;
    for (const auto& stem : stems)
        expected.push_back(paths::base_name(converter::output_path_for(
            path("in/" + stem + ".mp4"), path("out"), converter::Target::edit)));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(path("out")), expected);
}

// A run in another PID namespace with the same host name (a container) is not taken for dead:
// while it converts, another run into the same folder leaves its temporary output, its claim and
// its work folder alone, and it ends well.
TEST_F(OwnerTest, ARunInAnotherPidNamespaceKeepsWhatItOwns) {
    make_clip(path("held.mp4"), {64, 36, 0.4, true, 10});
    make_clip(path("other.mp4"), {64, 36, 0.2, true, 10});
    // The held run's ffmpeg writes the whole temporary output, then holds until the test lets it
    // end: a conversion still under way, as long as the test needs.
    fs::create_directory(path("bin"));
    write_script(path("bin/ffmpeg"),
                 "\"" + which("ffmpeg") + "\" \"$@\"; status=$?\n"
                 "case \"$*\" in *.vc-part~*) : > '" + path("written") + "'\n"
                 "  while [ ! -e '" + path("go") + "' ]; do sleep 0.05; done;; esac\n"
                 "exit $status\n");
    const pid_t held = spawn_to_files(
        {"unshare", "--pid", "--fork", "--mount-proc", "env", "FFMPEG_PATH=" + path("bin/ffmpeg"),
         VC_CLI, "-q", "low", "-o", path("out"), path("held.mp4")},
        path("held.out"), path("held.err"));
    struct Release {
        std::string go;
        ~Release() { write_file(go, ""); }
    } release{path("go")};
    ASSERT_TRUE(eventually([&] { return exists(path("written")); }, 120s))
        << read_file(path("held.err"));
    const auto owned = names_in(path("out"));
    const auto work_folders = names_in(state_ + "/video-converter");
    ASSERT_EQ(owned.size(), 2u);  // the claim and the temporary output

    const pid_t other = spawn_to_files(cli({"-q", "low", "-o", path("out"), path("other.mp4")}),
                                       path("other.out"), path("other.err"));
    EXPECT_EQ(wait_for_exit(other, 120s), std::optional<int>(0)) << read_file(path("other.err"));
    for (const auto& name : owned) EXPECT_TRUE(exists(path("out/" + name))) << name << " was removed";
    for (const auto& name : work_folders)
        EXPECT_TRUE(exists(state_ + "/video-converter/" + name)) << name << " was removed";

    write_file(path("go"), "");
    EXPECT_EQ(wait_for_exit(held, 120s), std::optional<int>(0)) << read_file(path("held.err"));
    EXPECT_EQ(names_in(path("out")),
              (std::vector<std::string>{"held_DR_compatible.mov", "other_DR_compatible.mov"}));
    EXPECT_TRUE(complete_media(path("out/held_DR_compatible.mov"), 0.4));
}

// A download's working folder in the output folder is kept touched however long the download
// takes, so a run on another host (another host name here) does not take it for abandoned.
TEST_F(OwnerTest, ALongDownloadKeepsItsFolderAlive) {
    output_claims::set_refresh_period(100ms);
    fs::create_directory(path("bin"));
    // yt-dlp starts its download and goes on until the test lets it finish: the real one cannot
    // be held this way.
    write_script(path("bin/yt-dlp"),
                 "echo part > \"$4.part\"\n"
                 "while [ ! -e '" + path("go") + "' ]; do sleep 0.05; done\n"
                 "mv \"$4.part\" \"$4\"\n");
    PathPrepend fake(path("bin"));
    std::optional<std::string> downloaded;
    std::jthread download([&] {
        downloaded = downloader::download_video("https://example.com/v", path("out"), "none");
    });
    struct Release {
        std::string go;
        ~Release() { write_file(go, ""); }
    } release{path("go")};
    std::string folder;
    ASSERT_TRUE(eventually([&] {
        const auto found = starting_with(path("out"), ".yt_dlp_download~");
        if (found.empty() || !exists(path("out/" + found[0] + "/yt_dlp_downloaded_video.mp4.part")))
            return false;
        folder = path("out/" + found[0]);
        return true;
    }, 60s));
    // As if the download had run for an hour: the folder is touched again while it goes on.
    age_by(folder, 3600s);
    EXPECT_TRUE(eventually([&] { return age_of(folder) < 60; }, 60s)) << "never touched";

    write_file(path("not-video.mp4"), "no video here");
    const pid_t elsewhere = spawn_to_files(
        as_host("elsewhere", cli({"-o", path("out"), path("not-video.mp4")})), path("cli.out"),
        path("cli.err"));
    EXPECT_EQ(wait_for_exit(elsewhere, 120s), std::optional<int>(1)) << read_file(path("cli.err"));
    EXPECT_TRUE(exists(folder)) << "another host removed a live download's folder";

    write_file(path("go"), "");
    download.join();
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(*downloaded, path("out/yt_dlp_downloaded_video.mp4"));
    EXPECT_FALSE(exists(folder));
}

// An item another live run holds for the same work is not converted by this run: the run ends
// with 75 (a retry cures it), and its JSON event says why without naming an output that is not
// there. A claim dated in the future is read as touched now, so it goes stale like any other.
TEST_F(OwnerTest, AnItemAnotherRunHoldsEndsTheRunWithStatus75) {
    make_clip(path("clip.mp4"), {64, 36, 0.2, true, 10});
    batch::Options options;
    options.settings.quality = "low";
    const auto made_from = batch_origin::record_for(path("clip.mp4"), options.settings);
    ASSERT_TRUE(made_from);
    const std::string claim = path("out/.clip_DR_compatible.mov.claim");
    output_claims::Owner elsewhere = output_claims::self();
    elsewhere.host = "elsewhere";
    const std::vector<std::string> args = cli({"--json", "-q", "low", "-o", path("out"), path("clip.mp4")});
    struct Case {
        std::string what;
        std::chrono::seconds age;   // negative: dated in the future
    };
    for (const Case& c : {Case{"touched lately", 30s}, Case{"dated a day ahead", -86400s}}) {
        SCOPED_TRACE(c.what);
        write_file(claim, output_claims::owner_line(elsewhere) + "\n" + *made_from + "\n");
        age_by(claim, c.age);
        const pid_t pid = spawn_to_files(args, path("cli.out"), path("cli.err"));
        EXPECT_EQ(wait_for_exit(pid, 120s), std::optional<int>(75)) << read_file(path("cli.err"));
        const auto events = json_lines(read_file(path("cli.out")));
        const auto failed = events_of(events, "failed");
        ASSERT_EQ(failed.size(), 1u) << read_file(path("cli.out"));
        EXPECT_EQ(failed[0]["reason"], "claimed by another run");
        EXPECT_EQ(failed[0]["retryable"], true);
        EXPECT_EQ(failed[0]["output"], "");
        EXPECT_TRUE(events_of(events, "skipped").empty());
        EXPECT_EQ(events_of(events, "summary").at(0)["exit_status"], 75);
        EXPECT_EQ(names_in(path("out")), std::vector<std::string>{".clip_DR_compatible.mov.claim"});
        EXPECT_GE(age_of(claim), 0);
    }
    // Silent for long from now on: taken over, and the item converted.
    age_by(claim, 3600s);
    const pid_t pid = spawn_to_files(args, path("cli.out"), path("cli.err"));
    EXPECT_EQ(wait_for_exit(pid, 120s), std::optional<int>(0)) << read_file(path("cli.err"));
    EXPECT_EQ(names_in(path("out")), std::vector<std::string>{"clip_DR_compatible.mov"});
}

// Something that is no claim at a claim's name (a folder, a link, a pipe) does not fail the item:
// the output takes the next free name, and the item says what was in the way of the first.
TEST_F(OwnerTest, ABlockedClaimNameSendsTheOutputToTheNextName) {
    make_clip(path("clip.mp4"), {64, 36, 0.2, true, 10});
    const std::string claim = path("out/.clip_DR_compatible.mov.claim");
    struct Case {
        std::string what;
        std::function<void()> block;
    };
    const std::vector<Case> cases = {
        {"a folder", [&] { fs::create_directory(claim); }},
        {"a link", [&] { fs::create_symlink("nowhere", claim); }},
        {"a special file", [&] { ASSERT_EQ(::mkfifo(claim.c_str(), 0600), 0); }},
        // A user's own file that merely has a claim's name, however old: the user's, not stale.
        {"a file this program did not write",
         [&] {
             write_file(claim, "renew before May\n");
             age_by(claim, 3600s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
        c.block();
        batch::Options options;
        options.output_dir = path("out");
        options.settings.quality = "low";
        Recorder recorder;
        run_batch({path("clip.mp4")}, options, recorder);
        const auto& update = recorder.last.at(0);
        ASSERT_EQ(update.state, batch::State::done) << update.reason;
        EXPECT_EQ(update.output_path, path("out/clip_DR_compatible_1.mov"));
        ASSERT_FALSE(update.notes.empty());
        EXPECT_EQ(update.notes.front(), "the name clip_DR_compatible.mov was not used: " + c.what +
                                            " is in the way at " + claim);
        EXPECT_EQ(names_in(path("out")),
                  (std::vector<std::string>{".clip_DR_compatible.mov.claim",
                                            "clip_DR_compatible_1.mov"}));
    }
}

// The leftover clean-up removes only what this program wrote: a stale claim of a run that has
// ended goes, while a user's own hidden files that merely end in ".claim", however old, stay
// byte for byte — in a batch and in the one-file job alike.
TEST_F(OwnerTest, TheCleanUpLeavesTheUsersOwnClaimNamedFilesAlone) {
    make_clip(path("clip.mp4"), {64, 36, 0.2, true, 10});
    output_claims::Owner ended = output_claims::self();
    ended.pid = dead_pid();
    const std::string stale = path("out/.old_DR_compatible.mov.claim");
    // Each user file as the user left it; the second and third start like a claim's owner line.
    const std::map<std::string, std::string> users = {
        {path("out/.insurance.claim"), "policy 4711, renew in May\n"},
        {path("out/.x.claim"), "x 1 2\n"},
        {path("out/.notes.claim"), output_claims::owner_line(ended) + "\nmy own line\nand more\n"},
        {path("out/.empty.claim"), ""},
    };
    struct Front {
        std::string name;
        std::function<void()> convert;
    };
    const std::vector<Front> fronts = {
        {"a batch",
         [&] {
             batch::Options options;
             options.output_dir = path("out");
             options.settings.quality = "low";
             Recorder recorder;
             run_batch({path("clip.mp4")}, options, recorder);
             EXPECT_EQ(recorder.last.at(0).state, batch::State::done) << recorder.last.at(0).reason;
         }},
        {"the one-file job",
         [&] {
             converter::ConvertOptions options;
             options.settings.quality = "low";
             options.log_path = path("job.log");
             options.progress_path = path("job.progress");
             EXPECT_TRUE(converter::convert_video(path("clip.mp4"), path("out"), options).succeeded);
         }},
    };
    for (const auto& front : fronts) {
        SCOPED_TRACE(front.name);
        write_file(stale, output_claims::owner_line(ended) + "\nkey\n");
        age_by(stale, 3600s);
        for (const auto& [file, text] : users) {
            write_file(file, text);
            age_by(file, 3600s);
        }
        front.convert();
        EXPECT_FALSE(fs::exists(stale));
        for (const auto& [file, text] : users) {
            ASSERT_TRUE(fs::exists(file)) << file;
            EXPECT_EQ(read_file(file), text) << file;
        }
    }
}
