// video-converter-cli as a real process: its options and exit statuses, what it writes to a pipe
// and to a terminal, the dry run, the space check and Ctrl-C in the middle of a batch.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "cli_runs.hpp"
#include "converter.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

extern char** environ;

namespace {

const std::string CLI = VC_CLI;

class CliTest : public StateHomeTest {
protected:
    process::Result cli(std::vector<std::string> args) {
        args.insert(args.begin(), CLI);
        return process::run_captured(args);
    }
};

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool has_control_characters(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f;
    });
}

// Mounts on `folder` (made here), in a mount namespace of the test's own, a file system that
// takes what the program does to its outputs but refuses to set a file's times (utimensat with
// given times: EPERM), as a share does whose server writes the files as another user. It is an
// overlay, whose upper layer is written with its mounter's rights: a user (60001) who may write
// anywhere but not set the times of another's files (no CAP_FOWNER), while the files are the
// program's (root's). Returns "" once mounted, else why it could not be.
std::string mount_refusing_times(const std::string& folder) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no mount namespace of the test's own: ") + std::strerror(errno);
    for (const std::string layer : {"lower", "upper", "work"})
        fs::create_directories("layers/" + layer);
    fs::create_directories(folder);
    const std::string layers = fs::absolute("layers").string();
    const std::string options = "lowerdir=" + layers + "/lower,upperdir=" + layers +
                                "/upper,workdir=" + layers + "/work";
    const pid_t mounter = ::fork();
    if (mounter == 0) {
        ::prctl(PR_SET_KEEPCAPS, 1);
        if (::setresgid(60001, 60001, 60001) != 0 || ::setresuid(60001, 60001, 60001) != 0)
            ::_exit(1);
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct rights[_LINUX_CAPABILITY_U32S_3] = {};
        rights[0].effective = rights[0].permitted =
            (1u << CAP_SYS_ADMIN) | (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        if (::syscall(SYS_capset, &header, rights) != 0) ::_exit(2);
        ::_exit(::mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) == 0 ? 0 : 3);
    }
    int status = 0;
    if (mounter < 0 || ::waitpid(mounter, &status, 0) != mounter || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return "the overlay could not be mounted (mounter's status " + std::to_string(status) +
               ")";
    return "";
}

}  // namespace

TEST_F(CliTest, WrongOptionsAndValuesGetOneLineAndTheUsageWithStatusTwo) {
    write_file("x.mp4", "x");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-q", "ultra", "x.mp4"}, "invalid quality 'ultra'"},
        {{"--quality=best", "x.mp4"}, "invalid quality 'best'"},
        {{"--bogus", "x.mp4"}, "unrecognized option '--bogus'"},
        {{"-z", "x.mp4"}, "invalid option -- 'z'"},
        {{"-j", "0", "x.mp4"}, "invalid number of jobs '0'"},
        {{"--jobs", "two", "x.mp4"}, "invalid number of jobs 'two'"},
        {{"-j", "1.5", "x.mp4"}, "invalid number of jobs '1.5'"},
        {{"--dry-run=yes", "x.mp4"}, "option '--dry-run' doesn't allow an argument"},
        {{"x.mp4", "-o"}, "option '-o' requires an argument"},
        {{"-o", "no-such-dir", "x.mp4"}, "output directory 'no-such-dir' does not exist"},
        {{}, "no input given"},
        {{"-q", "low"}, "no input given"},
        {{"--shard", "0/2", "x.mp4"}, "invalid shard '0/2'"},
        {{"--shard", "3/2", "x.mp4"}, "invalid shard '3/2'"},
        {{"--shard=2", "x.mp4"}, "invalid shard '2'"},
        {{"--shard", "1/x", "x.mp4"}, "invalid shard '1/x'"},
        {{"--threads", "0", "x.mp4"}, "invalid number of threads '0'"},
        {{"--threads", "many", "x.mp4"}, "invalid number of threads 'many'"},
        {{"-0", "x.mp4"}, "option '--null' needs a list: --files-from FILE"},
        {{"--files-from"}, "option '--files-from' requires an argument"},
        {{"--to", "web", "x.mp4"}, "invalid target 'web'"},
        {{"--to=upload", "--loudness", "loud", "x.mp4"}, "invalid loudness 'loud'"},
        {{"--to", "upload", "--loudness", "3", "x.mp4"}, "invalid loudness '3'"},
        {{"--loudness", "-14", "x.mp4"}, "--loudness needs --to upload"},
        // Refused before any address is tried, with the names the window offers.
        {{"--cookies-from-browser", "nosuchbrowser", "x.mp4"},
         "invalid browser 'nosuchbrowser' (choose none, brave, chrome, chromium, edge, firefox, "
         "opera, safari, vivaldi or whale)"},
    };
    for (const auto& [args, message] : cases) {
        const auto result = cli(args);
        EXPECT_EQ(result.status, process::Status::exited);
        EXPECT_EQ(result.code, 2) << message;
        const auto lines = testing_support::lines(result.err);
        ASSERT_GE(lines.size(), 2u) << message;
        EXPECT_TRUE(lines[0].starts_with("video-converter-cli: " + message)) << lines[0];
        EXPECT_TRUE(lines[1].starts_with("Usage: video-converter-cli [-q low|medium|high|archive]"));
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(files_in("."), (std::vector<std::string>{"x.mp4"}));
}

// A browser the window offers is taken in any case, and with what yt-dlp reads after its name.
TEST_F(CliTest, ABrowserTheWindowOffersIsTakenAsYtDlpReadsIt) {
    for (const char* browser : {"none", "", "Firefox", "chrome:Profile 1", "chromium+gnomekeyring"}) {
        const auto result = cli({"--dry-run", "--cookies-from-browser", browser,
                                 "https://example.com/v"});
        EXPECT_EQ(result.code, 0) << browser << "\n" << result.err;
    }
}

TEST_F(CliTest, HelpAndVersion) {
    const auto version = cli({"--version"});
    EXPECT_EQ(version.code, 0);
    // The program's version, then the yt-dlp it downloads with.
    EXPECT_TRUE(version.out.starts_with("video-converter-cli " VC_VERSION "\nyt-dlp ")) << version.out;
    EXPECT_EQ(cli({"-V"}).out, version.out);

    const auto help = cli({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("Usage: video-converter-cli "));
    for (const char* option : {"  -q, --quality LEVEL", "  -o, --output DIR",
                               "      --cookies-from-browser NAME", "  -j, --jobs N",
                               "      --again", "      --dry-run", "      --yes",
                               "      --files-from FILE", "  -0, --null", "      --json",
                               "      --shard K/N", "      --threads N", "  75   ",
                               "  -h, --help", "  -V, --version", "Examples:", "Exit status:"})
        EXPECT_NE(help.out.find(std::string("\n") + option), std::string::npos) << option;
    EXPECT_EQ(cli({"x", "-h"}).out, help.out);
}

// A good clip, a broken one and a missing path, into the working directory: status 1 and plain
// lines on a pipe; run again on the good clip alone, it is skipped and the status is 0. Nothing
// but the outputs lands in the working directory, and the batch's folder goes away.
TEST_F(CliTest, ExitStatusesAndPlainLinesOnAPipe) {
    fs::create_directory("in");
    make_clip("in/good.mp4");
    write_file("in/broken.mp4", "not a video");

    const auto first = cli({"-q", "low", "in", "missing.mov"});
    EXPECT_EQ(first.code, 1) << first.out << first.err;
    EXPECT_FALSE(has_control_characters(first.out)) << first.out;
    EXPECT_NE(first.err.find("video-converter-cli: Not found: missing.mov"), std::string::npos);
    const auto lines = testing_support::lines(first.out);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Failed     broken.mp4: ");
    })) << first.out;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Converted  good.mp4 -> ./good_DR_compatible.mov (");
    })) << first.out;
    EXPECT_EQ(lines.back(), "1 converted, 0 skipped, 1 failed");
    // One line per failure: the tool's own words stay in the item's log.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("broken.mp4") != std::string::npos; }),
              2) << first.out;  // "Converting 2 of 2: broken.mp4" and its "Failed" line
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with(" "); }))
        << first.out;
    EXPECT_EQ(first.err.find("ffprobe"), std::string::npos) << first.err;
    EXPECT_EQ(describe_streams("good_DR_compatible.mov"),
              (std::vector<std::string>{"dnxhd,DNXHR LB,yuv422p", "pcm_s16le,unknown"}));
    EXPECT_EQ(files_in("."), (std::vector<std::string>{"good_DR_compatible.mov",
                                                        "in/broken.mp4", "in/good.mp4"}));
    EXPECT_TRUE(fs::is_empty(state_ + "/video-converter"));

    const auto second = cli({"-q", "low", "in/good.mp4"});
    EXPECT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_EQ(testing_support::lines(second.out),
              (std::vector<std::string>{
                  "Skipped    good.mp4: already converted (./good_DR_compatible.mov)",
                  "0 converted, 1 skipped, 0 failed"}));
}

// On a terminal the batch's line is redrawn in place; the item lines are there all the same.
TEST_F(CliTest, ATerminalGetsALiveLine) {
    make_clip("clip.mp4", {256, 144, 1.5, true, 25});
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(CLI.c_str(), CLI.c_str(), "-q", "low", "clip.mp4", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) seen.append(buffer, n);
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_NE(seen.find("\r\033[K["), std::string::npos) << seen;
    EXPECT_NE(seen.find("%] 0 of 1 done"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Converted  clip.mp4 -> ./recoded_clip_DR_compatible.mov"), std::string::npos);
    EXPECT_NE(seen.find("1 converted, 0 skipped, 0 failed"), std::string::npos);
}

// While the plan examines the items, a terminal is told how far it is ("Examining 1 of 3…",
// redrawn in place); a pipe or a file never is. With --json the people's lines, this one too, go
// to standard error and standard output holds JSON alone. The ffprobe in front of the real one
// holds each file's look until the test lets it through.
struct PlanShownCase {
    const char* name;
    bool terminal;  // standard error on a terminal (else both streams into files)
    bool json;      // --json, standard output into a file
};

void PrintTo(const PlanShownCase& c, std::ostream* out) { *out << c.name; }

class PlanProgressTest : public CliTest, public ::testing::WithParamInterface<PlanShownCase> {};

TEST_P(PlanProgressTest, APlanTellsItsProgressOnATerminalOnly) {
    const PlanShownCase& c = GetParam();
    for (const char* folder : {"in", "bin", "out"}) fs::create_directories(folder);
    for (const char* name : {"in/a.mp4", "in/b.mp4", "in/c.mp4"}) make_clip(name);
    GatedProbe probe(path("bin"));
    PathPrepend on_path(path("bin"));
    std::vector<std::string> argv = {CLI, "-q", "low", "-o", "out", "in"};
    if (c.json) argv.insert(argv.begin() + 1, "--json");

    std::string seen;  // the people's lines: what the terminal received, or their file
    int status = -1;
    if (!c.terminal) {
        probe.let_everything_through();
        const pid_t pid = spawn_to_files(argv, path("out.txt"), path("err.txt"));
        const auto code = wait_for_exit(pid, 120s);
        ASSERT_TRUE(code.has_value()) << "still running";
        status = *code;
        for (const char* file : {"out.txt", "err.txt"}) {
            const std::string text = read_file(path(file));
            EXPECT_EQ(text.find("Examining"), std::string::npos) << file << ":\n" << text;
            EXPECT_FALSE(has_control_characters(text)) << file << ":\n" << text;
        }
        seen = read_file(path(c.json ? "err.txt" : "out.txt"));
    } else {
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.json) {
                const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(out, STDOUT_FILENO);
            }
            std::vector<char*> args;
            for (auto& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        // Reads what the terminal receives until `done` holds or the program has ended.
        const auto read_until = [&](const std::function<bool()>& done) {
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            char buffer[4096];
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                pollfd ready{master, POLLIN, 0};
                if (::poll(&ready, 1, 100) <= 0) continue;
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0) return;  // the program has ended: the terminal is gone
                seen.append(buffer, static_cast<size_t>(n));
            }
        };
        probe.let_through("a.mp4");
        read_until([&] { return seen.find("Examining 1 of 3\u2026") != std::string::npos; });
        EXPECT_NE(seen.find("\r\033[KExamining 1 of 3\u2026"), std::string::npos) << seen;
        // b.mp4 and c.mp4 are still held: nothing has started yet.
        EXPECT_EQ(seen.find("Converting"), std::string::npos) << seen;
        probe.let_everything_through();
        read_until([] { return false; });
        ::close(master);
        const auto code = wait_for_exit(pid, 60s);
        ASSERT_TRUE(code.has_value()) << "still running";
        status = *code;
        // The plan's last word is that it is complete: "Examining 3 of 3…" when nothing had
        // started by then, else a progress line without the plan's count once the plan, going
        // on beside the first conversion, ended.
        const size_t last_plan = seen.rfind("xamining");
        EXPECT_TRUE(seen.find("Examining 3 of 3\u2026") != std::string::npos ||
                    seen.find("\r\033[K[", last_plan) != std::string::npos)
            << seen;
    }
    EXPECT_EQ(status, 0) << seen;
    EXPECT_NE(seen.find("3 converted, 0 skipped, 0 failed"), std::string::npos) << seen;
    if (c.json) {
        const std::string out = read_file(path("out.txt"));
        EXPECT_EQ(out.find("Examining"), std::string::npos) << out;
        EXPECT_EQ(events_of(json_lines(out), "done").size(), 3u) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, PlanProgressTest,
                         ::testing::Values(PlanShownCase{"terminal", true, false},
                                           PlanShownCase{"terminal_json", true, true},
                                           PlanShownCase{"files", false, false},
                                           PlanShownCase{"files_json", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The dry run lists what would be converted and skipped and the estimate, and converts nothing.
TEST_F(CliTest, DryRunListsAndConvertsNothing) {
    fs::create_directories("in/sub");
    fs::create_directory("out");
    make_clip("in/a.mp4");
    make_clip("in/sub/b.mp4");
    ASSERT_EQ(cli({"-o", "out", "in/a.mp4"}).code, 0);
    const auto before = files_in(".");

    const auto dry = cli({"--dry-run", "-o", "out", "in", "https://example.com/v"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    const auto lines = testing_support::lines(dry.out);
    ASSERT_EQ(lines.size(), 4u) << dry.out;
    EXPECT_EQ(lines[0], "Would skip     a.mp4 (already converted: out/a_DR_compatible.mov)");
    EXPECT_TRUE(lines[1].starts_with("Would convert  sub/b.mp4 (about ")) << lines[1];
    EXPECT_EQ(lines[2], "Would download https://example.com/v (size known after the download)");
    EXPECT_TRUE(lines[3].starts_with("2 to convert, 1 to skip; about ")) << lines[3];
    EXPECT_NE(lines[3].find(" free in out"), std::string::npos) << lines[3];
    EXPECT_EQ(files_in("."), before);
}

// An output folder on a small disk: refused before anything starts; with --yes the item itself
// fails for want of space instead of filling the disk, with the status a scheduler retries (as
// for a disk that fills while an item writes).
TEST_F(CliTest, TooLittleSpaceIsRefusedUnlessToldToGoOn) {
    fs::create_directory("small");
    if (::mount("tmpfs", "small", "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    make_clip("clip.mp4", {640, 360, 1.0, true, 25});
    const auto refused = cli({"-o", "small", "clip.mp4"});
    const auto anyway = cli({"-o", "small", "--yes", "clip.mp4"});
    const auto left = files_in("small");
    ::umount("small");

    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("nothing was converted"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(anyway.code, 75);
    EXPECT_NE(anyway.out.find("Failed     clip.mp4: Not enough free space"), std::string::npos)
        << anyway.out;
    EXPECT_TRUE(left.empty());
}

// A disk that fills up while ffmpeg writes, and no folder that could keep a log (each is a file):
// ffmpeg's own log holds nothing of the cause. The item's line still says the disk is full (from
// the output folder's free space) and that no log was kept, and the status is the retryable one.
TEST_F(CliTest, ADiskFullWithNoLogKeptStillNamesTheFullDisk) {
    fs::create_directory("small");
    if (::mount("tmpfs", "small", "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    make_clip("clip.mp4", {160, 90, 1.0, true, 25});
    fs::create_directories("small/out");
    write_file("not-a-folder", "");
    // Fills the disk, writing nothing to its own log, and fails.
    write_script("filling-ffmpeg", "cat /dev/zero > '" + path("small/filler") + "' 2>/dev/null\n"
                                   "exit 1");
    ::setenv("FFMPEG_PATH", path("filling-ffmpeg").c_str(), 1);
    for (const char* variable : {"XDG_STATE_HOME", "XDG_CACHE_HOME", "TMPDIR"})
        ::setenv(variable, path("not-a-folder").c_str(), 1);
    const auto run = cli({"-q", "low", "-o", "small/out", "clip.mp4"});
    ::unsetenv("FFMPEG_PATH");
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("TMPDIR");
    ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
    const auto left = files_in("small/out");
    ::umount2(path("small").c_str(), MNT_DETACH);

    EXPECT_EQ(run.code, 75) << run.out << run.err;
    EXPECT_NE(run.out.find("Failed     clip.mp4: disk full: no space left in small/out (no log "
                           "could be kept: "),
              std::string::npos)
        << run.out << run.err;
    EXPECT_TRUE(left.empty());
}

// A healthy source that ffmpeg reads only to its second 2 of 10, exiting with 0, is no damaged
// source: the item fails in one plain line as one a later run may cure, and leaves nothing (no
// output, so no record of it done); the next run, reading the source whole, converts it, and the
// output carries the source's modification time to the nanosecond.
TEST_F(CliTest, AnOutputShortOfAWholeSourceFailsAndALaterRunConvertsIt) {
    make_clip("clip.mp4", {160, 90, 10.0, true, 25});
    const timespec source_time[2] = {{1'500'000'000, 1}, {1'600'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "clip.mp4", source_time, 0), 0);
    fs::create_directory("out");
    write_script("short-ffmpeg", "n=$#\nfor a in \"$@\"; do\n[ \"$a\" = -i ] && set -- \"$@\" -t 2\n"
                                 "set -- \"$@\" \"$a\"\ndone\nshift $n\nexec '" +
                                     which("ffmpeg") + "' \"$@\"");
    ::setenv("FFMPEG_PATH", path("short-ffmpeg").c_str(), 1);
    const auto cut = cli({"-q", "low", "-o", "out", "clip.mp4"});
    ::unsetenv("FFMPEG_PATH");
    EXPECT_EQ(cut.code, 75) << cut.out << cut.err;
    EXPECT_NE(cut.out.find("Failed     clip.mp4: the output holds 00:00:02 of 00:00:10: the source "
                           "could not be read to its end"),
              std::string::npos)
        << cut.out;
    EXPECT_EQ(cut.out.find("damaged"), std::string::npos) << cut.out;
    EXPECT_TRUE(files_in("out").empty());

    const auto whole = cli({"-q", "low", "-o", "out", "clip.mp4"});
    EXPECT_EQ(whole.code, 0) << whole.out << whole.err;
    EXPECT_NE(whole.out.find("Converted  clip.mp4 -> out/clip_DR_compatible.mov"),
              std::string::npos)
        << whole.out;
    struct stat source, output;
    ASSERT_EQ(::stat("clip.mp4", &source), 0);
    ASSERT_EQ(::stat("out/clip_DR_compatible.mov", &output), 0);
    EXPECT_EQ(output.st_mtim.tv_sec, source.st_mtim.tv_sec);
    EXPECT_EQ(output.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
}

// Two users without a home folder share the temporary directory: the program's folder there is
// each user's own, so that the first user's never keeps the second out.
TEST_F(CliTest, TwoUsersWithoutAHomeShareTheTemporaryDirectory) {
    make_clip("clip.mp4");
    fs::create_directories("shared-tmp");
    // As the system's temporary directory: everyone may make things, and remove only their own.
    fs::permissions("shared-tmp", fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // The program where the other users may run it, whoever may enter the build's folder.
    fs::create_directories("bin");
    const std::string program = path("bin/video-converter-cli");
    fs::copy_file(CLI, program);
    fs::permissions("bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const std::string user : {"60001", "60002"}) {
        SCOPED_TRACE(user);
        const std::string out = path("out-" + user);
        fs::create_directories(out);
        fs::permissions(out, fs::perms::all);
        const auto run = process::run_captured(
            {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "env", "-u",
             "HOME", "-u", "XDG_STATE_HOME", "-u", "XDG_CACHE_HOME", "TMPDIR=" + path("shared-tmp"),
             program, "-q", "low", "-o", out, path("clip.mp4")});
        EXPECT_EQ(run.code, 0) << run.reason << "\n" << run.out << run.err;
        EXPECT_TRUE(exists(out + "/clip_DR_compatible.mov"));
    }
}

// Nowhere to keep a batch's logs (no home, no state folder, a read-only temporary directory): a
// plain line that names the place and the remedy, status 1, and no "unexpected error".
TEST_F(CliTest, NoPlaceForTheBatchsLogsIsToldPlainly) {
    make_clip("clip.mp4");
    fs::create_directories("read-only-tmp");
    fs::create_directories("out");
    const auto run = process::run_captured(
        {"unshare", "--mount", "sh", "-c",
         "mount -t tmpfs -o ro tmpfs \"$1\" || exit 99; shift; exec \"$@\"", "sh",
         path("read-only-tmp"), "env", "-u", "HOME", "-u", "XDG_STATE_HOME", "-u", "XDG_CACHE_HOME",
         "TMPDIR=" + path("read-only-tmp"), CLI, "-q", "low", "-o", path("out"),
         path("clip.mp4")});
    if (run.code == 99 || run.status != process::Status::exited)
        GTEST_SKIP() << "no mount namespace of our own here: " << run.err;
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "video-converter-cli: Could not make a folder for the batch's logs in " +
                           path("read-only-tmp") + "/video-converter-" +
                           std::to_string(::geteuid()) +
                           ": read-only file system. Set TMPDIR (or XDG_STATE_HOME) to a folder "
                           "you can write to.\n");
    EXPECT_FALSE(exists("out/clip_DR_compatible.mov"));
}

// An output folder on a file system that refuses to set a file's times: the output keeps its own
// time, and the conversion succeeds all the same, its output in place.
TEST_F(CliTest, AFolderThatRefusesTimesKeepsTheOutputsOwnTimeAndNothingFails) {
    make_clip("clip.mp4");
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "clip.mp4", long_ago, 0), 0);
    if (const std::string why = mount_refusing_times("out"); !why.empty()) GTEST_SKIP() << why;
    struct Unmount {
        ~Unmount() { ::umount2("out", MNT_DETACH); }
    } unmount;
    // The refusal is the file system's own.
    write_file("out/probe", "x");
    ASSERT_NE(::utimensat(AT_FDCWD, "out/probe", long_ago, 0), 0);
    ASSERT_EQ(errno, EPERM);
    fs::remove("out/probe");

    const auto run = cli({"-q", "low", "-o", "out", "clip.mp4"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Converted  clip.mp4 -> out/clip_DR_compatible.mov"), std::string::npos)
        << run.out;
    EXPECT_EQ(files_in("out"), std::vector<std::string>{"clip_DR_compatible.mov"});
    struct stat output;
    ASSERT_EQ(::stat("out/clip_DR_compatible.mov", &output), 0);
    EXPECT_NE(output.st_mtim.tv_sec, long_ago[1].tv_sec);
}

// The program killed in a way it cannot see (SIGKILL) while yt-dlp runs its own ffmpeg (a live
// stream, which ffmpeg follows until it is stopped): yt-dlp, its ffmpeg and everything else the
// program started end with it.
TEST_F(CliTest, ASigkilledProgramLeavesNoToolNorWhatTheToolsStartedRunning) {
    fs::create_directories("site");
    fs::create_directories("config/yt-dlp");
    fs::create_directories("out");
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
              "testsrc2=s=160x90:r=25:d=1", "-c:v", "mpeg2video", "-f", "mpegts",
              path("site/seg0.ts")});
    // No end mark: a live stream.
    write_file("site/live.m3u8",
               "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
               "#EXTINF:1.0,\nseg0.ts\n");
    // yt-dlp hands every download to ffmpeg, as it does by itself for many live streams.
    write_file("config/yt-dlp/config", "--downloader ffmpeg\n");
    LoopbackServer server(path("site"));
    const std::string url = server.url("live.m3u8");
    ::setenv("XDG_CONFIG_HOME", path("config").c_str(), 1);
    const pid_t program = spawn_to_files({CLI, "-o", "out", url}, path("out.txt"), path("err.txt"));
    ::unsetenv("XDG_CONFIG_HOME");
    auto ffmpeg_runs = [&] {
        return !processes_matching([&](const std::string& cmdline) {
                    return cmdline.starts_with("ffmpeg") &&
                           cmdline.find(url) != std::string::npos;
                }).empty();
    };
    const bool reached = eventually(ffmpeg_runs, 60s);
    ::kill(program, SIGKILL);
    ASSERT_TRUE(wait_for_exit(program, 30s).has_value());
    EXPECT_TRUE(reached) << "yt-dlp never ran its ffmpeg\n" << read_file(path("err.txt"));
    EXPECT_TRUE(eventually([&] { return processes_mentioning(url).empty(); }, 30s))
        << "a tool, or what it started, outlived the program";
    for (const int pid : processes_mentioning(url)) ::kill(pid, SIGKILL);
}

// Ctrl-C in the middle of a batch: status 130, no tool left running, no partial file left.
TEST_F(CliTest, CtrlCStopsTheBatchWithStatus130AndNoToolLeft) {
    fs::create_directories("in");
    fs::create_directories("out");
    make_clip("in/a.mp4", {1280, 720, 30, true, 25});
    fs::copy_file("in/a.mp4", "in/b.mp4");
    fs::copy_file("in/a.mp4", "in/c.mp4");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "cli.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "cli.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {CLI, "-q", "archive", "-j", "2", "-o", dir() + "/out", "in"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, CLI.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Outputs are written under temporary hidden names ending in their final names.
    const auto partial = [](const std::string& final_name) {
        for (const auto& entry : fs::directory_iterator("out")) {
            const std::string name = entry.path().filename();
            if (name.starts_with(".vc-part~") && name.ends_with(final_name) && entry.file_size() > 0)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(
        [&] { return partial("a_DR_compatible.mov") && partial("b_DR_compatible.mov"); }, 120s));
    ASSERT_EQ(processes_matching([&](const std::string& cmdline) {
                  return cmdline.starts_with("ffmpeg") &&
                         cmdline.find(dir() + "/out") != std::string::npos;
              }).size(),
              2u);
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130) << read_file("cli.out") << read_file("cli.err");
    EXPECT_TRUE(processes_mentioning(dir() + "/out").empty());
    EXPECT_TRUE(fs::is_empty("out"));
    const auto lines = testing_support::lines(read_file("cli.out"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "0 converted, 0 skipped, 0 failed, 3 cancelled");
    EXPECT_TRUE(fs::is_empty(state_ + "/video-converter"));
}

// --- Scripts and schedulers ------------------------------------------------------------------

namespace {

using nlohmann::json;

// The item events that end an item, by their index.
std::map<size_t, std::vector<std::string>> endings_by_index(const std::vector<json>& events) {
    std::map<size_t, std::vector<std::string>> endings;
    for (const auto& event : events) {
        const std::string kind = event.value("event", "");
        if (kind == "done" || kind == "skipped" || kind == "failed" || kind == "cancelled")
            endings[event.at("index").get<size_t>()].push_back(kind);
    }
    return endings;
}

}  // namespace

// With --json standard output holds JSON Lines alone, in ASCII, even for a name that is not UTF-8
// and holds an escape sequence; the events tell the plan, each item's start and end, and a
// summary whose counts add up. The lines for people go to standard error.
TEST_F(CliTest, JsonLinesTellEveryEventAndNothingElse) {
    fs::create_directory("in");
    fs::create_directory("out");
    make_clip("in/good.mp4");
    make_clip("in/\xff\x1b[2Jodd.mp4");
    write_file("in/broken.mp4", "not a video");

    const auto first = cli({"--json", "-q", "low", "-o", "out", "in", "missing.mov"});
    EXPECT_EQ(first.code, 1) << first.err;
    EXPECT_TRUE(std::all_of(first.out.begin(), first.out.end(), [](char c) {
        return c == '\n' || (c >= 0x20 && c < 0x7f);
    })) << first.out;
    const auto events = json_lines(first.out);
    ASSERT_GE(events.size(), 2u) << first.out;
    const auto& plan = events.front();
    EXPECT_EQ(plan.at("event"), "plan");
    ASSERT_EQ(plan.at("items").size(), 3u) << plan;
    EXPECT_EQ(plan.at("problems"), json::array({"Not found: missing.mov"}));
    EXPECT_EQ(plan.at("convert"), 3);
    EXPECT_EQ(plan.at("would_fail"), 1);
    EXPECT_GT(plan.at("estimated_bytes").get<std::uintmax_t>(), 0u);
    EXPECT_GT(plan.at("free_bytes").get<std::uintmax_t>(), 0u);

    const auto& summary = events.back();
    ASSERT_EQ(summary.at("event"), "summary") << summary;
    EXPECT_EQ(summary.at("items"), 3);
    EXPECT_EQ(summary.at("converted"), 2);
    EXPECT_EQ(summary.at("failed"), 1);
    EXPECT_EQ(summary.at("problems"), 1);
    EXPECT_EQ(summary.at("exit_status"), 1);
    EXPECT_EQ(summary.at("items").get<int>(),
              summary.at("converted").get<int>() + summary.at("skipped").get<int>() +
                  summary.at("failed").get<int>() + summary.at("cancelled").get<int>() +
                  summary.at("not_started").get<int>());

    // Each item starts once and ends once, after its start.
    const auto endings = endings_by_index(events);
    ASSERT_EQ(endings.size(), 3u);
    for (const auto& [index, kinds] : endings) EXPECT_EQ(kinds.size(), 1u) << index;
    std::uintmax_t written = 0, on_disk = 0;
    for (const auto& done : events_of(events, "done")) {
        EXPECT_EQ(done.at("state"), "done");
        if (done.at("input") == "in/good.mp4") {
            EXPECT_EQ(done.at("output"), "out/good_DR_compatible.mov");
            EXPECT_EQ(done.at("bytes").get<std::uintmax_t>(),
                      fs::file_size("out/good_DR_compatible.mov"));
        }
        written += done.at("bytes").get<std::uintmax_t>();
    }
    for (const auto& file : all_files("out")) on_disk += fs::file_size("out/" + file);
    EXPECT_EQ(summary.at("bytes").get<std::uintmax_t>(), written);
    EXPECT_EQ(written, on_disk);
    const auto failed = events_of(events, "failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("input"), "in/broken.mp4");
    EXPECT_FALSE(failed[0].at("reason").get<std::string>().empty());
    EXPECT_EQ(failed[0].at("retryable"), false);
    // The odd name arrives readable, its stray byte replaced and its escape kept as text.
    const auto starts = events_of(events, "start");
    EXPECT_EQ(starts.size(), 3u);
    EXPECT_TRUE(std::any_of(starts.begin(), starts.end(), [](const json& start) {
        return start.at("name") == "\xef\xbf\xbd\x1b[2Jodd.mp4";
    })) << first.out;
    for (const auto& event : events) {
        if (event.at("event") == "plan" || event.at("event") == "summary") continue;
        for (const char* field : {"index", "input", "name", "output", "state", "reason", "bytes",
                                  "seconds"})
            EXPECT_TRUE(event.contains(field)) << field << " missing from " << event;
    }
    EXPECT_NE(first.err.find("Converted  good.mp4 -> out/good_DR_compatible.mov"),
              std::string::npos) << first.err;

    // Run again on the good clip: a plan that says skipped, a skipped event, status 0.
    const auto second = cli({"--json", "-o", "out", "-q", "low", "in/good.mp4"});
    EXPECT_EQ(second.code, 0) << second.err;
    const auto again = json_lines(second.out);
    ASSERT_EQ(again.size(), 3u) << second.out;
    EXPECT_EQ(again[0].at("items")[0].at("state"), "skipped");
    EXPECT_EQ(again[1].at("event"), "skipped");
    EXPECT_EQ(again[1].at("output"), "out/good_DR_compatible.mov");
    EXPECT_EQ(again[1].at("bytes").get<std::uintmax_t>(), fs::file_size("out/good_DR_compatible.mov"));
    EXPECT_EQ(again[2].at("skipped"), 1);
    EXPECT_EQ(again[2].at("exit_status"), 0);
}

// --files-from: a file with one name a line, or standard input with NUL-separated names, where a
// name may hold a line feed; besides the inputs on the command line.
TEST_F(CliTest, FilesFromTakesListsOneALineOrNulSeparated) {
    fs::create_directory("in");
    for (const char* name : {"in/one.mp4", "in/with space.mp4", "in/line\nfeed.mp4"})
        make_clip(name);
    write_file("lines.txt", "in/one.mp4\n\nin/with space.mp4\n");
    write_file("nul.list", std::string("in/line\nfeed.mp4\0in/with space.mp4\0", 35));
    write_file("empty.txt", "");
    struct Case {
        std::string shell;  // the command after "$0" (the program)
        int code;
        std::vector<std::string> inputs;  // converted, in order
    };
    const std::vector<Case> cases = {
        {"--files-from lines.txt", 0, {"in/one.mp4", "in/with space.mp4"}},
        {"-0 --files-from - in/one.mp4 < nul.list", 0,
         {"in/one.mp4", "in/line\nfeed.mp4", "in/with space.mp4"}},
        {"--null --files-from=nul.list", 0, {"in/line\nfeed.mp4", "in/with space.mp4"}},
        {"--files-from empty.txt", 0, {}},
        {"--files-from no-such.txt", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell);
        fs::remove_all("out");
        fs::create_directory("out");
        const auto result = process::run_captured(
            {"sh", "-c", "exec \"$0\" --json -q low -o out " + c.shell, CLI});
        EXPECT_EQ(result.code, c.code) << result.err;
        std::vector<std::string> converted;
        for (const auto& done : events_of(json_lines(result.out), "done")) {
            converted.push_back(done.at("input"));
            EXPECT_TRUE(exists(done.at("output").get<std::string>())) << done;
        }
        EXPECT_EQ(converted.size(), c.inputs.size()) << result.out;
        for (const auto& input : c.inputs)
            EXPECT_NE(std::find(converted.begin(), converted.end(), input), converted.end())
                << input;
        if (c.code == 1) {
            EXPECT_NE(result.err.find("cannot read the input list 'no-such.txt'"),
                      std::string::npos) << result.err;
        }
    }
}

// --shard K/N over N = 1, 2 and 3: the shards of one folder hold every item exactly once, and the
// same ones whether the folder is named by a relative or an absolute path.
TEST_F(CliTest, ShardsHoldEveryItemExactlyOnce) {
    fs::create_directories("in/sub/deeper");
    std::vector<std::string> all;
    for (const char* name : {"a.mp4", "b.mov", "c.mkv", "sub/d.mp4", "sub/e.mp4",
                             "sub/deeper/f.mp4", "sub/deeper/g.avi", "h.webm"}) {
        write_file(std::string("in/") + name, "not a video");  // planned all the same, quickly
        all.push_back(name);
    }
    std::sort(all.begin(), all.end());
    const auto planned = [&](const std::string& folder, const std::string& shard) {
        const auto result = cli({"--dry-run", "--json", "--shard", shard, folder});
        EXPECT_TRUE(result.code == 0 || result.code == 1) << result.err;
        std::vector<std::string> names;
        const auto events = json_lines(result.out);
        if (!events.empty())
            for (const auto& item : events.front().at("items")) names.push_back(item.at("name"));
        return names;
    };
    for (unsigned count = 1; count <= 3; ++count) {
        std::vector<std::string> seen;
        for (unsigned index = 1; index <= count; ++index) {
            const std::string shard = std::to_string(index) + "/" + std::to_string(count);
            const auto names = planned("in", shard);
            EXPECT_EQ(names, planned(dir() + "/in", shard)) << shard;
            if (count == 3) {
                EXPECT_LT(names.size(), all.size()) << "shard " << shard << " holds all";
            }
            seen.insert(seen.end(), names.begin(), names.end());
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, all) << "shards of " << count;
    }
}

// --threads caps the threads of each ffmpeg: its own choice becomes the cap, whatever the number
// of jobs when the item runs alone.
TEST_F(CliTest, ThreadsCapEachTool) {
    make_clip("clip.mp4");
    const std::string record = path("calls");
    write_recording_script(path("ffmpeg"), record, "exec ffmpeg \"$@\"");
    ::setenv("FFMPEG_PATH", path("ffmpeg").c_str(), 1);
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> expected;  // "-threads" and "-filter_threads" pairs, in order
    };
    const std::vector<Case> cases = {
        {{"-j", "1"}, {}},
        {{"-j", "1", "--threads", "3"}, {"-filter_threads", "3", "-threads", "3", "-threads", "3"}},
        {{"-j", "2", "--threads", "3"}, {"-filter_threads", "3", "-threads", "3", "-threads", "3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        fs::remove_all(record);
        fs::create_directory(record);
        auto args = c.options;
        args.insert(args.end(), {"--again", "-q", "low", "clip.mp4"});
        const auto result = cli(args);
        EXPECT_EQ(result.code, 0) << result.out << result.err;
        const auto calls = recorded_calls(record);
        ASSERT_EQ(calls.size(), 1u);
        std::vector<std::string> counts;
        for (size_t i = 0; i + 1 < calls[0].size(); ++i) {
            if (calls[0][i] == "-threads" || calls[0][i] == "-filter_threads")
                counts.insert(counts.end(), {calls[0][i], calls[0][i + 1]});
        }
        EXPECT_EQ(counts, c.expected);
    }
    ::unsetenv("FFMPEG_PATH");
}

// Each ffmpeg gets its threads as its item starts, by what runs beside it: an item that runs
// alone (one file, one job, or the only one of the batch left to convert) ffmpeg's own choice,
// items side by side an equal share of the cores.
TEST_F(CliTest, EachFfmpegGetsTheCoresItsItemCanUseWhenItStarts) {
    make_clip("a.mp4");
    make_clip("b.mp4", {256, 144, 0.4, true, 25});
    const std::string record = path("calls");
    // Each ffmpeg waits (a bounded while) until as many have started as are to run side by
    // side, so those really meet.
    const auto wrapper = [&](int side_by_side) {
        write_recording_script(
            path("ffmpeg"), record,
            "i=0\n"
            "while [ \"$(ls '" + record + "' | grep -vc '[.]tmp$')\" -lt " +
                std::to_string(side_by_side) + " ] && [ $i -lt 1200 ]; do\n"
            "  sleep 0.05; i=$((i + 1))\n"
            "done\n"
            "exec ffmpeg \"$@\"");
    };
    ::setenv("FFMPEG_PATH", path("ffmpeg").c_str(), 1);
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    const std::string share = std::to_string(std::max(cores / 2, 1u));
    const std::vector<std::string> shared = {"-threads", share, "-threads", share};
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::vector<std::string> inputs;
        std::vector<std::string> converted_before;  // by an earlier run into the same folder
        int side_by_side;
        size_t calls;
        std::vector<std::string> expected;  // each call's "-threads" pairs, in order
    };
    const std::vector<Case> cases = {
        {"one file", {"-j", "2"}, {"a.mp4"}, {}, 1, 1, {}},
        {"two files side by side", {"-j", "2"}, {"a.mp4", "b.mp4"}, {}, 2, 2, shared},
        {"two files, one job", {"-j", "1"}, {"a.mp4", "b.mp4"}, {}, 1, 2, {}},
        {"two files, one converted before", {"-j", "2"}, {"a.mp4", "b.mp4"}, {"a.mp4"}, 1, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("out");
        fs::create_directory("out");
        for (const auto& input : c.converted_before) {
            wrapper(0);
            const auto before = cli({"-o", "out", "-q", "low", input});
            ASSERT_EQ(before.code, 0) << before.out << before.err;
        }
        fs::remove_all(record);
        wrapper(c.side_by_side);
        auto args = c.options;
        args.insert(args.end(), {"-o", "out", "-q", "low"});
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        const auto result = cli(args);
        EXPECT_EQ(result.code, 0) << result.out << result.err;
        const auto calls = recorded_calls(record);
        ASSERT_EQ(calls.size(), c.calls);
        for (const auto& call : calls) {
            std::vector<std::string> counts;
            for (size_t i = 0; i + 1 < call.size(); ++i) {
                if (call[i] == "-threads" || call[i] == "-filter_threads")
                    counts.insert(counts.end(), {call[i], call[i + 1]});
            }
            EXPECT_EQ(counts, c.expected) << testing::PrintToString(call);
        }
    }
    ::unsetenv("FFMPEG_PATH");
}

// Two runs started at once on the same folder into the same output folder: between them every
// item is converted exactly once, and no run calls an item the other converts a failure.
TEST_F(CliTest, TwoRunsAtOnceConvertEachItemOnce) {
    fs::create_directory("in");
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    for (const auto& name : names) make_clip("in/" + name + ".mp4", {256, 144, 2.0, true, 25});
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        fs::remove_all("out");
        fs::create_directory("out");
        std::vector<pid_t> runs;
        for (const char* run : {"1", "2"}) {
            runs.push_back(spawn_to_files(
                {CLI, "--json", "-q", "low", "-j", jobs, "-o", "out", "in"},
                path(std::string("run") + run + ".out"), path(std::string("run") + run + ".err")));
        }
        std::map<std::string, int> converted;
        for (size_t r = 0; r < runs.size(); ++r) {
            const auto code = wait_for_exit(runs[r], 240s);
            ASSERT_TRUE(code.has_value()) << "a run did not end";
            const std::string out = read_file(path("run" + std::to_string(r + 1) + ".out"));
            EXPECT_TRUE(*code == 0 || *code == 75)
                << *code << "\n" << out << read_file(path("run" + std::to_string(r + 1) + ".err"));
            for (const auto& done : events_of(json_lines(out), "done"))
                ++converted[done.at("input").get<std::string>()];
        }
        std::vector<std::string> expected_files;
        for (const auto& name : names) {
            EXPECT_EQ(converted["in/" + name + ".mp4"], 1) << name;
            expected_files.push_back(name + "_DR_compatible.mov");
            EXPECT_TRUE(complete_media("out/" + name + "_DR_compatible.mov", 2.0)) << name;
        }
        EXPECT_EQ(all_files("out"), expected_files);
    }
}

// The program killed with SIGKILL at several moments: its tools die with it, nothing incomplete
// ever sits at an output's final name, and a run afterwards cleans up what was left, converts
// what is missing and leaves every item converted exactly once.
TEST_F(CliTest, KilledAtAnyMomentThenRunAgainEachItemEndsConvertedOnce) {
    fs::create_directory("in");
    const std::vector<std::string> names = {"a", "b", "c"};
    for (const auto& name : names) make_clip("in/" + name + ".mp4", {640, 360, 4.0, true, 25});
    const std::string in = dir() + "/in", out = dir() + "/out";
    // The outputs of done items, and whether another file under out has begun to fill.
    const auto done_outputs = [&] {
        std::vector<std::string> outputs;
        if (!exists("run.out")) return outputs;
        for (const auto& line : testing_support::lines(read_file("run.out"))) {
            const auto event = json::parse(line, nullptr, false);
            if (!event.is_discarded() && event.value("event", "") == "done")
                outputs.push_back(fs::relative(event.at("output").get<std::string>(), out));
        }
        return outputs;
    };
    const auto another_file_filling = [&](const std::vector<std::string>& done) {
        for (const auto& file : all_files(out)) {
            std::error_code error;
            if (std::find(done.begin(), done.end(), file) == done.end() &&
                fs::file_size(out + "/" + file, error) > 0 && !error)
                return true;
        }
        return false;
    };
    struct Moment {
        std::string name;
        std::function<bool()> reached;
    };
    const std::vector<Moment> moments = {
        {"while the plan probes the inputs",
         [&] {
             return !processes_matching([&](const std::string& cmdline) {
                         // ffprobe, or the program's own header reader
                         return (cmdline.find("ffprobe") != std::string::npos ||
                                 cmdline.find("video-converter-probe") != std::string::npos) &&
                                cmdline.find(in) != std::string::npos;
                     }).empty();
         }},
        {"while the first item is written",
         [&] { return done_outputs().empty() && another_file_filling({}); }},
        {"while the second item is written",
         [&] {
             const auto done = done_outputs();
             return done.size() == 1 && another_file_filling(done);
         }},
    };
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        fs::remove_all(out);
        fs::create_directory(out);
        const pid_t pid = spawn_to_files({CLI, "--json", "-q", "archive", "-j", "1", "-o", out, in},
                                         path("run.out"), path("run.err"));
        const bool reached = eventually(moment.reached, 120s);
        ::kill(pid, SIGKILL);
        ASSERT_EQ(wait_for_exit(pid, 30s), 128 + SIGKILL);
        ASSERT_TRUE(reached) << "the moment never came:\n" << read_file("run.out");
        EXPECT_TRUE(eventually([&] { return processes_mentioning(out).empty(); }, 10s))
            << "a tool outlived the program";
        const auto converted_before = done_outputs();
        for (const auto& file : all_files(out)) {
            if (fs::path(file).filename().string().starts_with(".")) continue;
            EXPECT_TRUE(complete_media(out + "/" + file, 4.0)) << file << " is not complete";
        }

        const auto rerun = cli({"--json", "-q", "archive", "-j", "1", "-o", out, in});
        EXPECT_EQ(rerun.code, 0) << rerun.out << rerun.err;
        std::map<std::string, int> converted;
        for (const auto& done : events_of(json_lines(rerun.out), "done"))
            ++converted[fs::relative(done.at("output").get<std::string>(), out)];
        for (const auto& file : converted_before) ++converted[file];
        std::vector<std::string> expected;
        for (const auto& name : names) {
            const std::string file = name + "_DR_compatible.mov";
            expected.push_back(file);
            EXPECT_EQ(converted[file], 1) << file;
            EXPECT_TRUE(complete_media(out + "/" + file, 4.0)) << file;
        }
        EXPECT_EQ(all_files(out), expected) << "leftovers or second copies";
        EXPECT_TRUE(fs::is_empty(state_ + "/video-converter")) << "a work folder was left";
    }
}

// Names carrying control characters (a screen clear, a window title, the 8-bit CSI in UTF-8) reach
// neither output stream raw, in the item lines, the dry run or the problems; they are shown
// escaped instead.
TEST_F(CliTest, ControlCharactersInNamesAreShownEscaped) {
    fs::create_directory("in");
    fs::create_directory("out");
    make_clip("in/take\033[2J\xc2\x9b.mp4");
    write_file("in/bad\033]0;t\a.mp4", "not a video");
    const std::string missing = "/x/\033]0;t\a.mp4";
    const auto raw = [](const std::string& text) {
        return text.find('\033') != std::string::npos || text.find('\a') != std::string::npos ||
               text.find("\xc2\x9b") != std::string::npos;
    };
    for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run ? "dry run" : "run");
        std::vector<std::string> args = {"-q", "low", "-o", "out", "in", missing};
        if (dry_run) args.insert(args.begin(), "--dry-run");
        const auto result = cli(args);
        EXPECT_EQ(result.code, 1) << result.out << result.err;
        EXPECT_FALSE(raw(result.out)) << result.out;
        EXPECT_FALSE(raw(result.err)) << result.err;
        EXPECT_NE(result.err.find("/x/\\x1b]0;t\\x07.mp4"), std::string::npos) << result.err;
        EXPECT_NE(result.out.find("take\\x1b[2J\\u009b.mp4"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("bad\\x1b]0;t\\x07.mp4"), std::string::npos) << result.out;
    }
    EXPECT_TRUE(exists("out/take\033[2J\xc2\x9b_DR_compatible.mov"));
}

// Started with standard streams closed, the program opens them on /dev/null at once, so that its
// own lines never land in a tool's pipe or an item's log that took the free descriptor: every
// item converts, and whenever an ffmpeg starts the program's closed streams are /dev/null.
TEST_F(CliTest, ClosedStandardStreamsLoseNoItem) {
    fs::create_directory("in");
    // Items side by side, so that one's line may be written while another's tool is starting.
    std::vector<std::string> expected;
    make_clip("in/1.mp4", {64, 36, 0.2, false, 10});
    for (int i = 1; i <= 8; ++i) {
        if (i > 1) fs::copy_file("in/1.mp4", "in/" + std::to_string(i) + ".mp4");
        expected.push_back(std::to_string(i) + "_DR_compatible.mov");
    }
    // An ffmpeg in front of the real one notes where the program's descriptors 0 to 2 lead. Its
    // parent is the keeper the program starts for each tool; the program is the keeper's parent.
    fs::create_directory("bin");
    fs::create_directory("fds");
    write_script(path("bin/ffmpeg"),
                 "program=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$PPID/status)\n"
                 "for fd in 0 1 2; do echo \"$fd $(readlink /proc/$program/fd/$fd)\"; done > '" +
                     path("fds") + "/'$$\nexec '" + which("ffmpeg") + "' \"$@\"");
    PathPrepend noting(path("bin"));
    const std::pair<std::string, std::vector<int>> cases[] = {
        {"<&- >&-", {0, 1}}, {"<&- >&- 2>&-", {0, 1, 2}}};
    for (const auto& [closing, closed] : cases) {
        SCOPED_TRACE(closing);
        const std::string out = "out" + std::to_string(closed.size());
        fs::create_directory(out);
        const auto result = process::run_captured(
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + closing, CLI, "-q", "low", "-j", "4", "-o",
             out, "in"});
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_EQ(files_in(out), expected);
        size_t noted = 0;
        for (const auto& entry : fs::directory_iterator("fds")) {
            const auto fds = testing_support::lines(read_file(entry.path()));
            for (const int fd : closed) {
                EXPECT_TRUE(fd < static_cast<int>(fds.size()) &&
                            fds[fd] == std::to_string(fd) + " /dev/null")
                    << read_file(entry.path());
            }
            fs::remove(entry.path());
            ++noted;
        }
        EXPECT_EQ(noted, expected.size());
    }
}

// The dry run tells an unreadable file apart ("would fail") and exits as the run would.
TEST_F(CliTest, DryRunSaysWhatWouldFailAndExitsAsTheRunWould) {
    make_clip("good.mp4");
    write_file("text.mp4", "not a video");
    struct Case {
        std::vector<std::string> inputs;
        int status;
        std::string summary_start;
    };
    const Case cases[] = {
        {{"good.mp4"}, 0, "1 to convert, 0 to skip; about "},
        {{"text.mp4"}, 1, "0 to convert, 0 to skip, 1 would fail; about "},
        {{"good.mp4", "text.mp4"}, 1, "1 to convert, 0 to skip, 1 would fail; about "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs.back());
        std::vector<std::string> args = {"--dry-run", "-o", "."};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        const auto dry = cli(args);
        EXPECT_EQ(dry.code, c.status) << dry.out << dry.err;
        const auto lines = testing_support::lines(dry.out);
        ASSERT_EQ(lines.size(), c.inputs.size() + 1) << dry.out;
        EXPECT_TRUE(lines.back().starts_with(c.summary_start)) << lines.back();
        if (c.inputs.back() == "text.mp4") {
            EXPECT_TRUE(lines[lines.size() - 2].starts_with("Would fail     text.mp4: "))
                << dry.out;
        }
    }
    EXPECT_FALSE(exists("good_DR_compatible.mov"));
}

// An HDR source keeps HDR and 10 bits unless --sdr asks for SDR; either way the notes follow the
// item's line.
TEST_F(CliTest, SdrToneMapsAnHdrSourceAndTheNotesFollowTheItemsLine) {
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
              "testsrc2=s=256x144:d=0.3:r=10", "-vf",
              "zscale=tin=bt709:min=bt709:pin=bt709:t=smpte2084:p=bt2020:m=bt2020nc:npl=100",
              "-pix_fmt", "yuv420p10le", "-c:v", "ffv1", "-color_primaries", "bt2020",
              "-color_trc", "smpte2084", "-colorspace", "bt2020nc", "pq.mkv"});
    struct Case {
        std::vector<std::string> options;
        std::string output;
        std::string video;  // codec, profile, pixel format, transfer
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {{"-o", "kept"}, "kept/pq_DR_compatible.mov", "dnxhd,DNXHR HQX,yuv422p10le,smpte2084",
         {"    Kept 10-bit: DNxHR HQX", "    HDR (PQ) kept: set the editor's project to match"}},
        {{"-o", "sdr", "--sdr"}, "sdr/pq_DR_compatible.mov", "dnxhd,DNXHR SQ,yuv422p,bt709",
         {"    HDR (PQ) tone-mapped to SDR BT.709"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        fs::create_directory(c.options[1]);
        auto args = c.options;
        args.push_back("pq.mkv");
        const auto run = cli(args);
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(probe_entries(c.output, "stream=codec_name,profile,pix_fmt,color_transfer"),
                  std::vector<std::string>{c.video});
        const auto lines = testing_support::lines(run.out);
        const auto converted = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("Converted  pq.mkv -> ");
        });
        ASSERT_NE(converted, lines.end()) << run.out;
        EXPECT_EQ(std::vector<std::string>(converted + 1, converted + 1 + c.notes.size()), c.notes)
            << run.out;
    }
}

// --- Failures told plainly ------------------------------------------------------------------

namespace {

// ffmpeg's own lines when the disk fills up under it, as a tool in front of the real one: a full
// disk cannot be made to happen at the right moment with the real ffmpeg.
const std::string DISK_FULL_FFMPEG =
    "echo '[mov @ 0x55d0c0a4b940] Error writing data: No space left on device' >&2\n"
    "echo 'av_interleaved_write_frame(): No space left on device' >&2\n"
    "echo 'Conversion failed!' >&2\n"
    "exit 1";

}  // namespace

// Each failed item gets one line with its plain reason and the log kept for it; when every
// failure is of a kind a retry may cure (a full disk, a network error while downloading, a tool
// killed by a signal) and no input was unusable the status is 75, else 1. --json's failed event
// carries the same.
TEST_F(CliTest, FailuresThatARetryMayCureExitWith75AndEachNamesItsKeptLog) {
    fs::create_directories("in");
    fs::create_directories("out");
    make_clip("in/a.mp4");
    write_file("in/notes.mp4", "text, not a video");
    write_script("full-ffmpeg", DISK_FULL_FFMPEG);
    const std::string unreachable =
        "http://127.0.0.1:" + std::to_string(host_support::free_port()) + "/v.mp4";
    struct Case {
        std::string name;
        std::vector<std::string> inputs;
        int status;
        std::vector<std::string> failed_lines;  // each failure's line up to its log
    };
    const Case cases[] = {
        {"disk full", {"in/a.mp4"}, 75, {"Failed     a.mp4: disk full: no space left in out"}},
        {"network", {unreachable}, 75,
         {"Failed     " + unreachable + ": network error while downloading: connection refused"}},
        {"disk full and no video", {"in/a.mp4", "in/notes.mp4"}, 1,
         {"Failed     a.mp4: disk full: no space left in out"}},
        // An input that is not there is no failure a retry cures either.
        {"disk full and a missing input", {"in/a.mp4", "in/missing.mp4"}, 1,
         {"Failed     a.mp4: disk full: no space left in out"}},
    };
    ::setenv("FFMPEG_PATH", path("full-ffmpeg").c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--json", "-q", "low", "-o", "out"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        const auto run = cli(args);
        EXPECT_EQ(run.code, c.status) << run.out << run.err;
        std::vector<std::string> failed;
        for (const auto& line : testing_support::lines(run.err)) {
            if (!line.starts_with("Failed     ")) continue;
            // Without a log: a file the plan already told apart, no tool ran for it.
            if (line.starts_with("Failed     notes.mp4: ")) {
                EXPECT_EQ(line.find("(log: "), std::string::npos) << line;
                continue;
            }
            const size_t log_at = line.find(" (log: ");
            ASSERT_NE(log_at, std::string::npos) << line;
            failed.push_back(line.substr(0, log_at));
            const std::string log = line.substr(log_at + 7, line.size() - log_at - 8);
            EXPECT_TRUE(log.starts_with(state_ + "/video-converter/logs/")) << log;
            // The tool's own words are in the kept log, not on the item's line.
            const std::string kept = read_file(log);
            EXPECT_NE(kept.find(c.name == "network" ? "Connection refused" : "No space left on device"),
                      std::string::npos) << kept;
            // ffmpeg's log follows in it: the item's lines point there, not into the batch's work
            // folder, which is gone by now.
            if (c.name != "network") {
                EXPECT_NE(kept.find("Check the log below for details."), std::string::npos) << kept;
            }
        }
        EXPECT_EQ(failed, c.failed_lines) << run.err;
        for (const auto& event : events_of(json_lines(run.out), "failed")) {
            const bool told_by_plan = event.at("input") == "in/notes.mp4";
            EXPECT_EQ(event.at("retryable"), !told_by_plan) << event;
            EXPECT_EQ(event.at("log").get<std::string>().empty(), told_by_plan) << event;
            if (!told_by_plan) {
                EXPECT_TRUE(exists(event.at("log").get<std::string>())) << event;
            }
        }
    }
    ::unsetenv("FFMPEG_PATH");
    // Nothing of the failed items is left in the output folder; the batch's work folder went.
    EXPECT_EQ(all_files("out"), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(state_ + "/video-converter"))
        EXPECT_EQ(entry.path().filename(), "logs");
}

// The real ffmpeg killed by a signal in the middle of an item (by the system running out of
// memory, say): the item fails with that reason and the status is 75.
TEST_F(CliTest, AnFfmpegKilledByASignalIsARetryableFailure) {
    fs::create_directories("out");
    make_clip("long.mp4", {640, 360, 30, false, 25});
    const pid_t pid = spawn_to_files({CLI, "-q", "low", "-o", path("out"), "long.mp4"}, "cli.out",
                                     "cli.err");
    std::vector<int> ffmpeg;
    ASSERT_TRUE(eventually(
        [&] {
            ffmpeg = processes_matching([&](const std::string& cmdline) {
                return cmdline.find(path("out")) != std::string::npos &&
                       cmdline.find("ffmpeg") != std::string::npos &&
                       cmdline.find(CLI) == std::string::npos;
            });
            return ffmpeg.size() == 1;
        },
        120s))
        << read_file("cli.out") << read_file("cli.err");
    ::kill(ffmpeg[0], SIGKILL);
    const auto status = wait_for_exit(pid, 120s);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, 75) << read_file("cli.out") << read_file("cli.err");
    EXPECT_NE(read_file("cli.out").find("Failed     long.mp4: ffmpeg was ended by signal 9 (Killed) (log: "),
              std::string::npos)
        << read_file("cli.out");
    EXPECT_EQ(all_files("out"), std::vector<std::string>{});
}

// Files a folder scan leaves out as not video are told in the dry run, after the summary and in
// --json's plan, never passed over in silence.
TEST_F(CliTest, FilesAFolderScanLeavesOutAreTold) {
    fs::create_directories("in/sub");
    fs::create_directories("only");
    make_clip("in/a.mp4");
    write_file("in/notes.txt", "text");
    write_file("in/sub/photo.jpg", "picture");
    write_file("only/readme", "text");

    const auto dry = cli({"--dry-run", "-q", "low", "in"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(testing_support::lines(dry.out).back(), "2 files left out: not video") << dry.out;

    const auto run = cli({"-q", "low", "in"});
    EXPECT_EQ(run.code, 0) << run.err;
    const auto lines = testing_support::lines(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines.back(), "2 files left out: not video");
    // Each named before the count, in the scan's order.
    ASSERT_GE(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[lines.size() - 4], "1 converted, 0 skipped, 0 failed");
    EXPECT_EQ(lines[lines.size() - 3], "Left out, not video: in/notes.txt") << run.out;
    EXPECT_EQ(lines[lines.size() - 2], "Left out, not video: in/sub/photo.jpg") << run.out;

    const auto json = cli({"--json", "--dry-run", "-q", "low", "in", "only"});
    const auto events = json_lines(json.out);
    ASSERT_FALSE(events.empty()) << json.out;
    EXPECT_EQ(events.front().at("left_out"), 3);
    EXPECT_EQ(testing_support::lines(json.err).back(), "3 files left out: not video") << json.err;

    const auto nothing = cli({"-q", "low", "only"});
    EXPECT_EQ(nothing.code, 1);
    EXPECT_EQ(nothing.err, "video-converter-cli: nothing to convert (1 file left out: not video)\n");
    EXPECT_EQ(nothing.out, "Left out, not video: only/readme\n");

    // Many are named up to a screenful, then counted.
    fs::create_directories("many");
    for (int i = 0; i < 13; ++i) write_file("many/note" + std::to_string(100 + i) + ".txt", "text");
    const auto many = cli({"--dry-run", "-q", "low", "in", "many"});
    const auto many_lines = testing_support::lines(many.out);
    ASSERT_GE(many_lines.size(), 12u) << many.out;
    EXPECT_EQ(many_lines.back(), "15 files left out: not video");
    EXPECT_EQ(many_lines[many_lines.size() - 2], "\u2026and 5 more left out") << many.out;
    EXPECT_EQ(std::count_if(many_lines.begin(), many_lines.end(),
                            [](const std::string& line) { return line.starts_with("Left out, not video: "); }),
              10);
}

// Sound files: counted apart in the plan, converted to WAV in the run; those the editor reads are
// left as they are and told.
TEST_F(CliTest, SoundFilesAreCountedApartAndThoseTheEditorReadsAreTold) {
    fs::create_directories("in");
    make_clip("in/a.mp4");
    // The one the editor does not read, then each kind it reads: MP3, PCM WAV and AIFF, FLAC.
    for (const auto& [codec, file] : std::vector<std::pair<std::string, std::string>>{
             {"aac", "in/memo.m4a"},
             {"libmp3lame", "in/song.mp3"},
             {"pcm_s24le", "in/take.wav"},
             {"pcm_s16be", "in/room.aiff"},
             {"flac", "in/master.flac"}})
        run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=0.5", "-c:a",
                  codec, file});
    const std::string left = "4 files left as they are: the editor reads them";

    const auto dry = cli({"--dry-run", "-o", ".", "in"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    const auto lines = testing_support::lines(dry.out);
    ASSERT_EQ(lines.size(), 8u) << dry.out;
    EXPECT_TRUE(lines[1].starts_with("Would convert  memo.m4a (about ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("2 to convert (1 video, 1 sound file), 0 to skip; ")) << lines[2];
    // Each file left as it is is named, in the folder's order, as left-out files are.
    const std::vector<std::string> named = {
        "Left as it is, the editor reads it: in/master.flac",
        "Left as it is, the editor reads it: in/room.aiff",
        "Left as it is, the editor reads it: in/song.mp3",
        "Left as it is, the editor reads it: in/take.wav"};
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 7), named);
    EXPECT_EQ(lines[7], left);

    const auto json = cli({"--json", "--dry-run", "-o", ".", "in"});
    const auto events = json_lines(json.out);
    ASSERT_FALSE(events.empty()) << json.out;
    EXPECT_EQ(events.front().at("sound_files"), 1);
    EXPECT_EQ(events.front().at("left_as_is"), 4);

    const auto run = cli({"-o", ".", "in"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(describe_streams("memo_DR_compatible.wav"),
              (std::vector<std::string>{"pcm_s16le,unknown"}));
    const auto run_lines = testing_support::lines(run.out);
    ASSERT_GE(run_lines.size(), 5u) << run.out;
    EXPECT_EQ(std::vector<std::string>(run_lines.end() - 5, run_lines.end() - 1), named);
    EXPECT_EQ(run_lines.back(), left);
    // Only sound files the editor reads: nothing to do, and nothing wrong.
    const auto nothing = cli({"-o", ".", "in/song.mp3"});
    EXPECT_EQ(nothing.code, 0) << nothing.err;
}

// --- The damage a source has, told alike by every front ---------------------------------------

namespace {

// `bytes` with noise over `length` bytes at each of `starts` (fractions of its size); a transport
// stream keeps its packets' headers, so that its demuxer still finds the packets.
std::string with_noise(std::string bytes, const std::vector<double>& starts, size_t length,
                       bool transport_stream) {
    std::mt19937 noise(7);
    for (const double start : starts) {
        const auto from = static_cast<size_t>(static_cast<double>(bytes.size()) * start);
        for (size_t i = from; i < from + length && i < bytes.size(); ++i)
            if (!transport_stream || i % 188 >= 8) bytes[i] = static_cast<char>(noise() & 0xff);
    }
    return bytes;
}

// The warning of one conversion in the CLI's output ("    warning: …").
std::string cli_warning(const std::string& out) {
    for (const auto& line : lines(out))
        if (line.starts_with("    warning: ")) return line.substr(13);
    return {};
}

}  // namespace

// One damaged file tells one count and one position, whoever converts it and with however many
// decoder threads, while other conversions load the machine: the command line (its batch shares
// the cores) and the window's one-file job (ffmpeg's own thread count), on H.264 with noise in
// MP4, Matroska and a transport stream, on sound with noise, and on cut MP4 and transport stream
// files.
TEST_F(CliTest, TheDamageOfASourceIsToldAlikeByEveryFrontAndThreadCount) {
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
              "testsrc=s=256x144:d=8:r=25", "-f", "lavfi", "-i", "sine=d=8", "-c:v", "libx264",
              "-preset", "ultrafast", "-g", "25", "-bf", "2", "-c:a", "aac", "-movflags",
              "+faststart", "whole.mp4"});
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", "whole.mp4", "-c", "copy", "whole.mkv"});
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", "whole.mp4", "-c", "copy", "whole.ts"});
    fs::create_directory("in");
    for (const std::string kind : {"mp4", "mkv", "ts"}) {
        const std::string bytes = read_file("whole." + kind);
        write_file("in/noise." + kind, with_noise(bytes, {0.35, 0.6}, 2000, kind == "ts"));
        if (kind != "mkv") write_file("in/cut." + kind, bytes.substr(0, bytes.size() * 6 / 10));
    }
    // Noise over four packets of sound only (the 100th to the 103rd).
    std::string sound = read_file("whole.mp4");
    const auto packets = lines(run_tool({"ffprobe", "-v", "error", "-select_streams", "a",
                                         "-show_entries", "packet=size,pos", "-of", "csv=p=0",
                                         "whole.mp4"}));
    ASSERT_GT(packets.size(), 103u);
    std::mt19937 noise(3);
    for (size_t number = 100; number < 104; ++number) {
        size_t size = 0, pos = 0;
        ASSERT_EQ(std::sscanf(packets[number].c_str(), "%zu,%zu", &size, &pos), 2);
        for (size_t i = pos; i < pos + size; ++i) sound[i] = static_cast<char>(noise() & 0xff);
    }
    write_file("in/sound.mp4", sound);

    for (const std::string name : {"noise.mp4", "noise.mkv", "noise.ts", "sound.mp4", "cut.mp4",
                                   "cut.ts"}) {
        SCOPED_TRACE(name);
        const std::string input = "in/" + name;
        // The command line three times at once, with one, two and its own choice of threads.
        const std::vector<std::vector<std::string>> cli_runs = {
            {"--threads", "1"}, {"--threads", "2"}, {}};
        std::vector<pid_t> running;
        for (size_t run = 0; run < cli_runs.size(); ++run) {
            const std::string dir = "cli" + std::to_string(run) + "-" + name;
            fs::create_directory(dir);
            std::vector<std::string> argv = {CLI, "-o", dir};
            argv.insert(argv.end(), cli_runs[run].begin(), cli_runs[run].end());
            argv.push_back(input);
            running.push_back(spawn_to_files(argv, dir + ".out", dir + ".err"));
        }
        // Meanwhile the window's one-file job, as it calls the converter: ffmpeg's own thread
        // count, and one decoder thread.
        std::vector<std::string> told;
        for (const int threads : {0, 1}) {
            const std::string dir = "job" + std::to_string(threads) + "-" + name;
            fs::create_directory(dir);
            converter::ConvertOptions options;
            options.settings.quality = "low";
            options.decoder_threads = threads;
            options.log_path = dir + "/ffmpeg.log";
            options.progress_path = dir + "/progress.log";
            CapturedStreams streams;
            const auto result = converter::convert_video(input, dir, options);
            streams.restore();
            ASSERT_TRUE(result.succeeded) << streams.err();
            told.push_back(result.warning);
        }
        for (size_t run = 0; run < running.size(); ++run) {
            const auto status = wait_for_exit(running[run], 300s);
            ASSERT_EQ(status, 0);
            const std::string dir = "cli" + std::to_string(run) + "-" + name;
            told.push_back(cli_warning(read_file(dir + ".out")));
        }
        ASSERT_TRUE(told[0].starts_with("The source is damaged: ")) << told[0];
        for (const auto& warning : told) EXPECT_EQ(warning, told[0]);
    }
}

// Files the program made itself are left out of a folder scan, never converted again, and told by
// name with their reason, as files that are not video are: in the dry run, after the run, in
// --json's plan, and when nothing is left to convert.
TEST_F(CliTest, TheProgramsOwnOutputsAreLeftOutByName) {
    fs::create_directories("in");
    fs::create_directories("only");
    fs::create_directories("out");
    make_clip("in/a.mp4");
    fs::copy_file("in/a.mp4", "in/a_upload.mp4");
    write_file("in/b_DR_compatible_2.mov", "x");
    write_file("in/notes.txt", "text");
    write_file("only/x_upload.mp4", "x");
    const std::vector<std::string> told = {
        "Left out, not video: in/notes.txt", "1 file left out: not video",
        "Left out, made by this program: in/a_upload.mp4",
        "Left out, made by this program: in/b_DR_compatible_2.mov",
        "2 files left out: made by this program"};
    const auto last_lines = [&](const std::string& out) {
        const auto lines = testing_support::lines(out);
        return std::vector<std::string>(lines.end() - std::min(lines.size(), told.size()), lines.end());
    };

    const auto dry = cli({"--dry-run", "-q", "low", "-o", "out", "in"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(last_lines(dry.out), told) << dry.out;
    EXPECT_EQ(dry.out.find("Would convert  a_upload.mp4"), std::string::npos) << dry.out;

    const auto json = cli({"--json", "--dry-run", "-q", "low", "-o", "out", "in"});
    const auto events = json_lines(json.out);
    ASSERT_FALSE(events.empty()) << json.out;
    EXPECT_EQ(events.front().at("own_outputs"), 2);
    EXPECT_EQ(events.front().at("left_out"), 1);
    EXPECT_EQ(events.front().at("items").size(), 1u);

    const auto run = cli({"-q", "low", "-o", "out", "in"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(last_lines(run.out), told) << run.out;
    EXPECT_EQ(files_in("out"), std::vector<std::string>{"a_DR_compatible.mov"});

    const auto nothing = cli({"-q", "low", "-o", "out", "only"});
    EXPECT_EQ(nothing.code, 1);
    EXPECT_EQ(nothing.err,
              "video-converter-cli: nothing to convert (1 file left out: made by this program)\n");
    EXPECT_EQ(nothing.out, "Left out, made by this program: only/x_upload.mp4\n");
}

// A batch tells its items in the natural order a scan gives (numbers inside names by value,
// letters without case, sound files and videos mixed); run again after more files came, the
// items converted before are skipped and told in that order too, side by side or not, and so
// are the sound files left as they are.
TEST_F(CliTest, ItemsAreToldInNaturalOrderAndSoAreARestartsSkips) {
    fs::create_directories("in");
    for (const char* name : {"in/take10.mp4", "in/take2.mp4", "in/Take3.mp4", "in/clip.mp4"})
        make_clip(name);
    for (const char* name : {"in/take.flac", "in/song.mp3"})
        run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=0.3", name});
    const auto first = cli({"-q", "low", "-j", "1", "-o", ".", "in"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const auto told_names = [](const std::string& out, const std::string& head) {
        std::vector<std::string> names;
        for (const auto& line : testing_support::lines(out))
            if (line.starts_with(head))
                names.push_back(line.substr(head.size(), line.find_first_of(": ", head.size()) - head.size()));
        return names;
    };
    EXPECT_EQ(told_names(first.out, "Converted  "),
              (std::vector<std::string>{"clip.mp4", "take2.mp4", "Take3.mp4", "take10.mp4"}))
        << first.out;
    const std::vector<std::string> as_is = {"in/song.mp3", "in/take.flac"};
    EXPECT_EQ(told_names(first.out, "Left as it is, the editor reads it: "), as_is) << first.out;

    make_clip("in/take1.mp4");
    make_clip("in/take20.mp4");
    // The first restart converts the two new ones; the later ones skip every item.
    std::vector<std::string> converted_before = {"clip.mp4", "take2.mp4", "Take3.mp4", "take10.mp4"};
    const std::vector<std::string> all = {"clip.mp4",  "take1.mp4",  "take2.mp4",
                                          "Take3.mp4", "take10.mp4", "take20.mp4"};
    for (const std::string jobs : {"2", "4", "1"}) {
        SCOPED_TRACE("-j " + jobs);
        const auto again = cli({"-q", "low", "-j", jobs, "-o", ".", "in"});
        ASSERT_EQ(again.code, 0) << again.out << again.err;
        EXPECT_EQ(told_names(again.out, "Skipped    "), converted_before) << again.out;
        EXPECT_EQ(told_names(again.out, "Left as it is, the editor reads it: "), as_is);
        converted_before = all;
        const auto json = cli({"--json", "-q", "low", "-j", jobs, "-o", ".", "in"});
        std::vector<std::string> skipped;
        for (const auto& event : json_lines(json.out))
            if (event.value("event", "") == "skipped") skipped.push_back(event.at("name"));
        EXPECT_EQ(skipped, all) << json.out;
    }
}
