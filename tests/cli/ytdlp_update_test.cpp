// video-converter-cli --update-yt-dlp and --keep-yt-dlp-current against a release server on
// 127.0.0.1: a fake yt-dlp (a python zipapp, as yt-dlp's own platform-independent build is) that
// names its release and downloads from the loopback server, its checksums signed with a key made
// for the test. A release that fails any check is never used, and the copy before it goes on
// working. Also the age line of a failed download with an old yt-dlp on PATH.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "cli_runs.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::string CLI = VC_CLI;
const std::string RELEASE_KEY_USER = "Release Test <release@test.invalid>";
const std::string STRANGER = "Stranger <stranger@test.invalid>";

std::string date_text(std::chrono::sys_days day) {
    const std::chrono::year_month_day date(day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d.%02u.%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::chrono::sys_days today() {
    return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

// What the fake yt-dlp does: names its release, or fetches the address (the last argument) into
// the --output name, as the downloader calls it.
std::string fake_main(const std::string& version, bool crashes) {
    return "import sys, urllib.request\n"
           "args = sys.argv[1:]\n"
           "if '--version' in args:\n" +
           std::string(crashes ? "    raise RuntimeError('broken build')\n" : "") +
           "    print('" + version + "')\n"
           "    sys.exit(0)\n"
           "data = urllib.request.urlopen(args[-1], timeout=60).read()\n"
           "open(args[args.index('--output') + 1], 'wb').write(data)\n";
}

class YtdlpUpdateTest : public StateHomeTest {
public:
    void SetUp() override {
        StateHomeTest::SetUp();
        fs::create_directories(path("gnupg"));
        fs::permissions(path("gnupg"), fs::perms::owner_all);
        fs::create_directories(path("data"));
        fs::create_directories(path("releases/latest/download"));
        fs::create_directories(path("out"));
        ::setenv("XDG_DATA_HOME", path("data").c_str(), 1);
        ::setenv("VIDEO_CONVERTER_YTDLP_KEY", path("release-key.asc").c_str(), 1);
        for (const auto& user : {RELEASE_KEY_USER, STRANGER})
            gpg({"--quick-gen-key", user, "ed25519", "sign", "never"});
        write_file(path("release-key.asc"), gpg({"--armor", "--export", RELEASE_KEY_USER}));
        make_clip(path("releases/clip.mp4"));
        // The system's python3 itself: a version manager's stand-in on PATH costs seconds a start.
        fs::create_directories(path("bin"));
        if (fs::exists("/usr/bin/python3")) fs::create_symlink("/usr/bin/python3", path("bin/python3"));
        on_path_.emplace(path("bin"));
    }
    void TearDown() override {
        // gpg leaves an agent running for its folder.
        process::run_captured({"gpgconf", "--homedir", path("gnupg"), "--kill", "all"});
        for (const char* name : {"XDG_DATA_HOME", "VIDEO_CONVERTER_YTDLP_KEY",
                                 "VIDEO_CONVERTER_YTDLP_RELEASES"})
            ::unsetenv(name);
        on_path_.reset();
        StateHomeTest::TearDown();
    }

    std::string gpg(std::vector<std::string> args) {
        args.insert(args.begin(), {"gpg", "--homedir", path("gnupg"), "--batch", "--passphrase", ""});
        return run_tool(args);
    }

    std::string release(const std::string& name) const {
        return path("releases/latest/download/" + name);
    }

    // A release of the fake yt-dlp: the zipapp, its checksum list signed by `signer`.
    void publish(const std::string& version, bool crashes = false,
                 const std::string& signer = RELEASE_KEY_USER, size_t padding = 0) {
        const std::string source = path("zipapp-" + version);
        fs::remove_all(source);
        fs::create_directories(source);
        write_file(source + "/__main__.py", fake_main(version, crashes));
        if (padding > 0) write_file(source + "/padding.bin", std::string(padding, 'x'));
        fs::remove(release("yt-dlp"));
        run_tool({"python3", "-m", "zipapp", source, "-o", release("yt-dlp"), "-p",
                  "/usr/bin/env python3"});
        const std::string sum = run_tool({"sha256sum", release("yt-dlp")}).substr(0, 64);
        write_file(release("SHA2-256SUMS"), std::string(64, '0') + "  yt-dlp.exe\n" + sum +
                                                "  yt-dlp\n");
        fs::remove(release("SHA2-256SUMS.sig"));
        gpg({"--local-user", signer, "--detach-sign", "-o", release("SHA2-256SUMS.sig"),
             release("SHA2-256SUMS")});
    }

    process::Result cli(std::vector<std::string> args) {
        args.insert(args.begin(), CLI);
        return process::run_captured(args);
    }

    std::string managed() const { return path("data/video-converter/yt-dlp"); }

    void release_at(const std::string& address) {
        ::setenv("VIDEO_CONVERTER_YTDLP_RELEASES", address.c_str(), 1);
    }
    std::string dead_address() const {
        return "http://127.0.0.1:" + std::to_string(host_support::free_port());
    }

    // The yt-dlp a download runs now, as its start event tells, after that download succeeded.
    std::string version_used_for_a_download(const LoopbackServer& server) {
        const auto run = cli({"--json", "-q", "low", "-o", path("out"), server.url("clip.mp4")});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        const auto starts = events_of(json_lines(run.out), "start");
        if (starts.size() != 1 || !starts[0].contains("yt_dlp")) return "no start event";
        const auto& used = starts[0].at("yt_dlp");
        return used.at("version").is_null() ? "null" : used.at("version").get<std::string>();
    }

private:
    std::optional<PathPrepend> on_path_;
};

// A good release is checked, installed and used by the next download; the next one keeps the
// one before it beside it.
TEST_F(YtdlpUpdateTest, AGoodReleaseIsInstalledAndUsedNext) {
    LoopbackServer server(path("releases"));
    release_at(server.url(""));
    const std::string first = date_text(today()), second = first + ".1";
    publish(first);

    const auto update = cli({"--update-yt-dlp"});
    EXPECT_EQ(update.code, 0) << update.err;
    EXPECT_EQ(update.out, "yt-dlp " + first + " is installed: " + managed() + "\n");
    EXPECT_EQ(lines(cli({"--version"}).out).at(1), "yt-dlp " + first + " (" + managed() + ")");
    EXPECT_EQ(version_used_for_a_download(server), first);
    EXPECT_EQ(all_files(path("data/video-converter")), std::vector<std::string>{"yt-dlp"});

    publish(second);
    const std::string first_bytes = read_file(managed());
    EXPECT_EQ(cli({"--update-yt-dlp"}).code, 0);
    EXPECT_EQ(version_used_for_a_download(server), second);
    EXPECT_EQ(read_file(path("data/video-converter/yt-dlp.previous")), first_bytes);
    EXPECT_EQ(all_files(path("data/video-converter")),
              (std::vector<std::string>{"yt-dlp", "yt-dlp.previous"}));
}

// Every way a release can fail its checks, or fail to arrive: the copy in use stays, works, and
// nothing fetched is left beside it; one plain line and exit status 1.
struct FailingRelease {
    const char* name;
    std::function<void(YtdlpUpdateTest&, const std::string& version)> spoil;
    std::string reason;  // the line after "yt-dlp was not updated: ", or its start
    const char* cut_off = "";  // a file the server sends only halfway
    bool small_disk = false;
};

class YtdlpFailingReleaseTest : public YtdlpUpdateTest,
                                public ::testing::WithParamInterface<FailingRelease> {};

TEST_P(YtdlpFailingReleaseTest, LeavesThePreviousCopyInUseAndNothingBehind) {
    const FailingRelease& fault = GetParam();
    if (fault.small_disk) {
        // Room for the copy in use, not for the next.
        if (::mount("tmpfs", path("data").c_str(), "tmpfs", 0, "size=512k") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }
    struct Unmount {
        std::string folder;
        bool mounted;
        ~Unmount() {
            if (mounted) ::umount(folder.c_str());
        }
    } unmount{path("data"), fault.small_disk};
    LoopbackServer server(path("releases"));
    release_at(server.url(""));
    const std::string installed = date_text(today() - std::chrono::days(3));
    publish(installed);
    ASSERT_EQ(cli({"--update-yt-dlp"}).code, 0);
    const std::string installed_bytes = read_file(managed());

    fault.spoil(*this, date_text(today()));
    std::optional<LoopbackServer> cutting;
    if (*fault.cut_off) {
        // The same release through a server of its own (each server names its port beside its
        // folder).
        fs::create_directory_symlink(path("releases"), path("cutting"));
        cutting.emplace(path("cutting"), fault.cut_off);
        release_at(cutting->url(""));
    }
    const auto update = cli({"--update-yt-dlp"});

    EXPECT_EQ(update.code, 1);
    EXPECT_EQ(update.out, "");
    const auto said = lines(update.err);
    ASSERT_FALSE(said.empty());
    EXPECT_TRUE(said.back().starts_with("video-converter-cli: yt-dlp was not updated: " +
                                        fault.reason))
        << update.err;
    EXPECT_EQ(all_files(path("data/video-converter")), std::vector<std::string>{"yt-dlp"});
    EXPECT_EQ(read_file(managed()), installed_bytes);
    ::unsetenv("VIDEO_CONVERTER_YTDLP_RELEASES");
    EXPECT_EQ(version_used_for_a_download(server), installed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YtdlpFailingReleaseTest,
    ::testing::Values(
        FailingRelease{"ChecksumMismatch",
                       [](YtdlpUpdateTest& test, const std::string& version) {
                           test.publish(version);
                           // Another build under the signed list's name.
                           write_file(test.release("yt-dlp"),
                                      read_file(test.release("yt-dlp")) + "#");
                       },
                       "the fetched yt-dlp does not match its signed checksum"},
        FailingRelease{"ListChangedAfterSigning",
                       [](YtdlpUpdateTest& test, const std::string& version) {
                           test.publish(version);
                           const std::string list = test.release("SHA2-256SUMS");
                           write_file(list, read_file(list) + std::string(64, '1') + "  x\n");
                       },
                       "the signature of the release's checksums does not verify"},
        FailingRelease{"SignedByAnotherKey",
                       [](YtdlpUpdateTest& test, const std::string& version) {
                           test.publish(
                               version, false, STRANGER);
                       },
                       "the release's checksums are not signed by yt-dlp's release key"},
        FailingRelease{"NoSignature",
                       [](YtdlpUpdateTest& test, const std::string& version) {
                           test.publish(version);
                           fs::remove(test.release("SHA2-256SUMS.sig"));
                       },
                       "the release has no signature (SHA2-256SUMS.sig is not there)"},
        FailingRelease{"CrashesOnVersion",
                       [](YtdlpUpdateTest& test, const std::string& version) {
                           test.publish(version, true);
                       },
                       "the fetched yt-dlp does not run (exit status 1): RuntimeError: broken build"},
        FailingRelease{"ServerDown",
                       [](YtdlpUpdateTest& test, const std::string& version) {
                           test.publish(version);
                           test.release_at(test.dead_address());
                       },
                       "cannot reach the release server: Connection refused"},
        FailingRelease{"CutOffMidway",
                       [](YtdlpUpdateTest& test, const std::string& version) {
                           test.publish(version);
                       },
                       "yt-dlp was cut off after ", "yt-dlp"},
        FailingRelease{"DiskFull",
                       [](YtdlpUpdateTest& test, const std::string& version) {
                           test.publish(
                               version, false, RELEASE_KEY_USER, 2 << 20);
                       },
                       "disk full: no space left in ", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// --keep-yt-dlp-current: an update before the first download when a week has passed since the
// last attempt, and never a failed download for an update that fails.
TEST_F(YtdlpUpdateTest, KeepingCurrentUpdatesOnceAWeekBeforeADownload) {
    LoopbackServer server(path("releases"));
    release_at(server.url(""));
    const std::string first = date_text(today()), second = first + ".1";
    publish(first);
    const auto run = [&] {
        return cli({"--keep-yt-dlp-current", "--json", "-q", "low", "-o", path("out"),
                    server.url("clip.mp4")});
    };
    const auto version_of = [](const process::Result& done) -> std::string {
        const auto starts = events_of(json_lines(done.out), "start");
        return starts.size() == 1 ? starts[0].at("yt_dlp").at("version").get<std::string>() : "";
    };

    const auto updating = run();
    EXPECT_EQ(updating.code, 0) << updating.err;
    EXPECT_NE(updating.err.find("yt-dlp " + first + " is installed: " + managed() + "\n"),
              std::string::npos) << updating.err;
    EXPECT_EQ(version_of(updating), first);

    // Within the week: the newer release waits.
    publish(second);
    const auto next = run();
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(version_of(next), first);
    EXPECT_EQ(next.err.find("yt-dlp " + second), std::string::npos) << next.err;
}

TEST_F(YtdlpUpdateTest, KeepingCurrentOfflineStillDownloads) {
    LoopbackServer server(path("releases"));
    release_at(dead_address());
    const auto run = cli({"--keep-yt-dlp-current", "--json", "-q", "low", "-o", path("out"),
                          server.url("clip.mp4")});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("video-converter-cli: yt-dlp was not updated: "), std::string::npos)
        << run.err;
    EXPECT_EQ(events_of(json_lines(run.out), "done").size(), 1u) << run.out;
    EXPECT_FALSE(fs::exists(managed()));
}

// An update takes no inputs: a mistake in the command, status 2.
TEST_F(YtdlpUpdateTest, AnUpdateWithInputsIsAWrongCommand) {
    const auto run = cli({"--update-yt-dlp", "clip.mp4"});
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.err.starts_with("video-converter-cli: --update-yt-dlp takes no input\n"))
        << run.err;
}

// A failed download with the yt-dlp on PATH: its age when that may be why, and what it lacks when
// it says so.
struct FailedDownload {
    const char* name;
    std::string version;   // what the fake yt-dlp on PATH names
    std::string said;      // its error line
    std::string reason;    // the item's reason
};

class YtdlpFailedDownloadTest : public YtdlpUpdateTest,
                                public ::testing::WithParamInterface<FailedDownload> {};

std::string with_thousands(long long value) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

const std::string OLD = "2023.03.04";
std::string old_age() {
    const auto days = (today() - std::chrono::sys_days(std::chrono::year(2023) / 3 / 4)).count();
    return "yt-dlp 2023.03.04 is " + with_thousands(days) +
           " days old and sites change often: `video-converter-cli --update-yt-dlp` fetches a "
           "checked current one";
}
const std::string REFUSED =
    "ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden (caused by "
    "<HTTPError 403: 'Forbidden'>)";

TEST_P(YtdlpFailedDownloadTest, TellsTheReasonInOneLine) {
    const FailedDownload& failed = GetParam();
    write_script(path("bin/yt-dlp"), "case \"$*\" in *--version*) echo " + failed.version +
                                         "; exit 0;; esac\necho \"" + failed.said +
                                         "\" >&2\nexit 1\n");
    const auto run = cli({"-o", path("out"), "https://example.com/watch?v=abc"});
    EXPECT_EQ(run.code, 1) << run.err;
    const auto said = lines(run.out);
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& line) {
        return line.find(": " + failed.reason + " (log: ") != std::string::npos;
    })) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YtdlpFailedDownloadTest,
    ::testing::Values(
        FailedDownload{"RefusedByTheSiteWithAnOldYtDlp", OLD, REFUSED,
                       "the server answered HTTP 403 (Forbidden); " + old_age()},
        FailedDownload{"RefusedByTheSiteWithACurrentYtDlp", date_text(today()), REFUSED,
                       "the server answered HTTP 403 (Forbidden)"},
        FailedDownload{"UnreadableSiteWithAnOldYtDlp", OLD,
                       "ERROR: [youtube] abc: Unable to extract uploader id",
                       "download failed: Unable to extract uploader id; " + old_age()},
        FailedDownload{"LacksFfmpeg", OLD,
                       "ERROR: You have requested merging of multiple formats but ffmpeg is not "
                       "installed. Aborting due to --abort-on-error",
                       "yt-dlp needs ffmpeg for this video and finds none"},
        FailedDownload{"LacksAJavaScriptRuntime", OLD,
                       "ERROR: [youtube] abc: n challenge solving failed: no supported JavaScript "
                       "runtime could be found",
                       "yt-dlp needs a JavaScript runtime (such as deno or node) for this site "
                       "and finds none"},
        FailedDownload{"LacksANewerPython", OLD,
                       "ERROR: You are using an unsupported version of Python. Only Python "
                       "versions 3.9 and above are supported by yt-dlp",
                       "yt-dlp needs a newer Python than this system's python3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
