#include "downloader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "process.hpp"
#include "test_support.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string FORMAT = "bestvideo[ext!=webm]+bestaudio[ext!=webm]/best[ext!=webm]";
const std::string NAME = "yt_dlp_downloaded_video.mp4";
const std::string NOT_FOUND_LINE =
    "Error: yt-dlp not found. Please ensure yt-dlp is installed and in your PATH.\n";
// A fake yt-dlp that downloads: "new" at its output name, the fourth argument.
const std::string WRITES_DOWNLOAD = R"(echo new > "$4")";

// The arguments yt-dlp must receive (without the program name): the fixed options in order (it
// writes a plain name in a working folder of its own), the cookies option when given, then "--"
// and the address.
std::vector<std::string> expected_args(std::vector<std::string> tail) {
    std::vector<std::string> args = {"--format",      FORMAT,    "--output",     NAME,
                                     "--no-playlist", "--quiet", "--no-warnings"};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

std::vector<std::string> file_names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

pid_t read_pid(const std::string& file) { return std::stoi(read_file(file)); }

// Shell code that writes `pid` into `file` in one step, so a reader never sees half of it.
std::string save_pid(const std::string& pid, const std::string& file) {
    return "echo " + pid + " > '" + file + ".tmp'; mv '" + file + ".tmp' '" + file + "'\n";
}

// Requests a stop once `file` exists: the tool has reached the point worth interrupting.
std::jthread stop_when_exists(std::stop_source& source, std::string file) {
    return std::jthread([&source, file](std::stop_token own) {
        while (!own.stop_requested() && !exists(file)) std::this_thread::sleep_for(10ms);
        source.request_stop();
    });
}

// Requests a stop on `source` once `ready()` holds, after a minute at most; `reached` tells
// whether it held. Join the thread before reading `reached`.
std::jthread stop_once_ready(std::stop_source& source, std::function<bool()> ready, bool& reached) {
    return std::jthread([&source, &reached, ready = std::move(ready)] {
        reached = eventually(ready, std::chrono::seconds(60));
        source.request_stop();
    });
}

class DownloaderTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        for (const char* dir : {"out", "bin", "site"}) ::mkdir(path(dir).c_str(), 0755);
        saved_path_ = std::getenv("PATH");
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        TempDirTest::TearDown();
    }
    std::string target() const { return path("out/" + NAME); }
    // A fake yt-dlp first on PATH that records its arguments, then runs `then`.
    void record_yt_dlp(const std::string& then = "") {
        write_recording_script(path("bin/yt-dlp"), path("calls"), then);
        ::setenv("PATH", (path("bin") + ":" + saved_path_).c_str(), 1);
    }
    std::vector<std::vector<std::string>> calls() const {
        return exists(path("calls")) ? recorded_calls(path("calls"))
                                     : std::vector<std::vector<std::string>>{};
    }
    const std::string& saved_path() const { return saved_path_; }

private:
    std::string saved_path_;
};

// Real yt-dlp --------------------------------------------------------------------------------

// The directory names show that the file lands at exactly the target path even where yt-dlp
// would read the name as a template ("%(id)s" a field, "%%" one percent sign) or expand a
// variable ("$HOME" would send the file home).
class DownloaderRealTest : public DownloaderTest,
                           public ::testing::WithParamInterface<std::string> {};

TEST_P(DownloaderRealTest, FetchesAClipFromLoopbackToTheTargetPath) {
    const std::string out = path(GetParam());
    ::mkdir(out.c_str(), 0755);
    ::mkdir(path("home").c_str(), 0755);
    ::setenv("HOME", path("home").c_str(), 1);
    make_clip(path("site/clip.mp4"));
    LoopbackServer server(path("site"));

    CapturedStreams streams;
    const auto downloaded = downloader::download_video(server.url("clip.mp4"), out, "none");
    streams.restore();

    ASSERT_EQ(downloaded, out + "/" + NAME) << streams.err();
    std::vector<std::string> codecs;
    for (const auto& stream : describe_streams(*downloaded))
        codecs.push_back(stream.substr(0, stream.find(',')));
    EXPECT_EQ(codecs, (std::vector<std::string>{"mpeg4", "aac"}));
    EXPECT_EQ(file_names(out), std::vector<std::string>{NAME});
    EXPECT_FALSE(exists(path("home/" + NAME)));
    EXPECT_EQ(streams.err(), "");
    EXPECT_EQ(streams.out(), "");
}

std::string directory_case_name(size_t index) {
    const char* names[] = {"Plain", "TemplateCharacters", "HomeVariable", "Variables"};
    return names[index];
}

INSTANTIATE_TEST_SUITE_P(Directories, DownloaderRealTest,
                         ::testing::Values("out", "50%(id)s 100%% done", "$HOME",
                                           "a $PATH ${HOME} b"),
                         [](const auto& info) { return directory_case_name(info.index); });

// A second address into the same folder gets a file of its own; the first stays as it was.
TEST_F(DownloaderTest, TwoAddressesIntoOneFolderGiveTwoFiles) {
    make_clip(path("site/first.mp4"), {.width = 256, .height = 144});
    make_clip(path("site/second.mp4"), {.width = 320, .height = 240});
    LoopbackServer server(path("site"));
    CapturedStreams streams;
    const auto first = downloader::download_video(server.url("first.mp4"), path("out"), "none");
    ASSERT_EQ(first, path("out/" + NAME));
    const std::string first_bytes = read_file(*first);
    const auto second = downloader::download_video(server.url("second.mp4"), path("out"), "none");
    streams.restore();
    ASSERT_EQ(second, path("out/yt_dlp_downloaded_video_1.mp4")) << streams.err();
    EXPECT_EQ(read_file(*first), first_bytes);
    EXPECT_EQ(probe_entries(*first, "stream=width"), std::vector<std::string>{"256"});
    EXPECT_EQ(probe_entries(*second, "stream=width"), std::vector<std::string>{"320"});
    EXPECT_EQ(file_names(path("out")),
              (std::vector<std::string>{NAME, "yt_dlp_downloaded_video_1.mp4"}));
    EXPECT_EQ(streams.err(), "");
}

// Downloads running side by side into one folder each end in a file of their own, holding what
// their own address served.
TEST_F(DownloaderTest, DownloadsSideBySideIntoOneFolderNeverShareAFile) {
    const int widths[] = {256, 288, 320};
    for (int width : widths)
        make_clip(path("site/" + std::to_string(width) + ".mp4"), {.width = width, .height = 144});
    LoopbackServer server(path("site"));
    std::optional<std::string> downloaded[3];
    CapturedStreams streams;
    {
        std::vector<std::jthread> downloads;
        for (int i = 0; i < 3; ++i)
            downloads.emplace_back([&, i] {
                downloaded[i] = downloader::download_video(
                    server.url(std::to_string(widths[i]) + ".mp4"), path("out"), "none");
            });
    }
    streams.restore();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(downloaded[i]) << streams.err();
        EXPECT_EQ(probe_entries(*downloaded[i], "stream=width")[0], std::to_string(widths[i]));
    }
    EXPECT_EQ(file_names(path("out")),
              (std::vector<std::string>{NAME, "yt_dlp_downloaded_video_1.mp4",
                                        "yt_dlp_downloaded_video_2.mp4"}));
    EXPECT_EQ(streams.err(), "");
}

TEST_F(DownloaderTest, AnAddressAnswering404ReportsYtDlpsReasonAndErrorText) {
    LoopbackServer server(path("site"));
    const std::string url = server.url("missing.mp4");

    CapturedStreams streams;
    const auto downloaded = downloader::download_video(url, path("out"));
    streams.restore();

    EXPECT_EQ(downloaded, std::nullopt);
    std::vector<std::string> argv = {"yt-dlp"};
    for (const auto& arg : expected_args({"--", url})) argv.push_back(arg);
    const std::string err = streams.err();
    const std::string first_line = "Error running yt-dlp: Command '" + process::command_line(argv) +
                                   "' returned non-zero exit status 1.\n";
    ASSERT_EQ(err.substr(0, first_line.size()), first_line) << err;
    const std::string rest = err.substr(first_line.size());
    EXPECT_EQ(rest.rfind("yt-dlp Stderr: ERROR: ", 0), 0u) << rest;
    EXPECT_NE(rest.find("HTTP Error 404"), std::string::npos) << rest;
    // yt-dlp's text exactly as captured, its own final line break included, then the line's end.
    EXPECT_EQ(rest.substr(rest.size() - 2), "\n\n");
    EXPECT_EQ(lines(rest).size(), 2u) << rest;
    EXPECT_EQ(file_names(path("out")), std::vector<std::string>{});  // its working folder went
}

// Why a download failed, in one plain line, and whether a later try may cure it: real yt-dlp
// against a loopback server (a missing file, a server in trouble, a page without a video, a port
// nobody listens on),
// and a yt-dlp ended by a signal.
TEST_F(DownloaderTest, AFailureIsToldInOnePlainLineAndRetryableWhenALaterTryMayCureIt) {
    write_file(path("site/page.html"), "<html><body>no video here</body></html>");
    LoopbackServer server(path("site"));
    // A port nobody listens on.
    const int port = host_support::free_port();
    ASSERT_NE(port, 0);
    const std::string closed = "http://127.0.0.1:" + std::to_string(port) + "/v.mp4";
    struct Case {
        std::string url;
        std::string fake;  // a fake yt-dlp's body; empty: the real one
        std::string reason;
        bool retryable;
    };
    const Case cases[] = {
        {server.url("missing.mp4"), "", "the server answered HTTP 404 (File not found)", false},
        // A server in passing trouble may answer the next try.
        {server.url("status/500"), "", "the server answered HTTP 500 (Internal Server Error)", true},
        {server.url("status/503"), "", "the server answered HTTP 503 (Service Unavailable)", true},
        {server.url("page.html"), "", "unsupported address: yt-dlp finds no video there", false},
        {closed, "", "network error while downloading: connection refused", true},
        {server.url("clip.mp4"), "kill -KILL $$", "yt-dlp was ended by signal 9 (Killed)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (!c.fake.empty()) record_yt_dlp(c.fake);
        downloader::Failure failure;
        CapturedStreams streams;
        const auto downloaded = downloader::download_video(c.url, path("out"), "none", {}, &failure);
        streams.restore();
        EXPECT_EQ(downloaded, std::nullopt);
        EXPECT_EQ(failure.reason, c.reason) << streams.err();
        EXPECT_EQ(failure.retryable, c.retryable);
        EXPECT_EQ(file_names(path("out")), std::vector<std::string>{});
    }
}

// A stop during the merge ends the real yt-dlp and the ffmpeg it started, and removes the format
// files and the merge output it left. The merge of a tiny clip is too quick to interrupt, so the
// ffmpeg that yt-dlp finds on PATH passes its probes to the real one and stands still on a merge.
TEST_F(DownloaderTest, AStopDuringTheMergeEndsYtDlpAndItsFfmpegAndRemovesTheirFiles) {
    const std::string real_ffmpeg = which("ffmpeg");
    ASSERT_FALSE(real_ffmpeg.empty());
    const auto made = process::run_captured(
        {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=s=128x72:d=1:r=10",
         "-f", "lavfi", "-i", "sine=d=1", "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a",
         "aac", "-f", "dash", path("site/clip.mpd")});
    ASSERT_TRUE(made.succeeded()) << made.reason << made.err;
    write_script(path("bin/ffmpeg"),
                 "case \" $* \" in *\" -i \"*)\n"
                 "  for last; do :; done; : > \"${last#file:}\"\n" +
                     save_pid("$PPID", path("yt-dlp.pid")) + save_pid("$$", path("ffmpeg.pid")) +
                     "  exec sleep 300;;\n"
                     "esac\n"
                     "exec '" + real_ffmpeg + "' \"$@\"");
    ::setenv("PATH", (path("bin") + ":" + saved_path()).c_str(), 1);
    LoopbackServer server(path("site"));

    std::stop_source source;
    auto stopper = stop_when_exists(source, path("ffmpeg.pid"));
    CapturedStreams streams;
    const auto downloaded =
        downloader::download_video(server.url("clip.mpd"), path("out"), "none", source.get_token());
    streams.restore();

    EXPECT_EQ(downloaded, std::nullopt);
    ASSERT_TRUE(exists(path("ffmpeg.pid"))) << streams.err();
    EXPECT_TRUE(eventually([&] { return !process_running(read_pid(path("yt-dlp.pid"))); }, 1s));
    EXPECT_TRUE(eventually([&] { return !process_running(read_pid(path("ffmpeg.pid"))); }, 1s));
    EXPECT_EQ(file_names(path("out")), std::vector<std::string>{});
    EXPECT_EQ(streams.err(), "Download cancelled.\n");
}

// Fake yt-dlp: the command line --------------------------------------------------------------

struct CommandCase {
    std::string name;
    bool output_dir_given;
    std::optional<std::string> browser;
    std::string url;
    std::vector<std::string> tail;  // what follows "--no-warnings"
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class DownloaderCommandLineTest : public DownloaderTest,
                                  public ::testing::WithParamInterface<CommandCase> {};

TEST_P(DownloaderCommandLineTest, PassesEveryOptionBeforeTheAddress) {
    const CommandCase& c = GetParam();
    const std::string expected_target = c.output_dir_given ? target() : path(NAME);
    record_yt_dlp(WRITES_DOWNLOAD);

    CapturedStreams streams;
    const auto downloaded = c.output_dir_given
                                ? downloader::download_video(c.url, path("out"), c.browser)
                                : downloader::download_video(c.url);
    streams.restore();

    EXPECT_EQ(downloaded, expected_target);
    EXPECT_EQ(read_file(expected_target), "new\n");
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{expected_args(c.tail)}));
    EXPECT_EQ(streams.err(), "");
}

const std::string URL = "https://example.com/watch?v=1";

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloaderCommandLineTest,
    ::testing::Values(
        CommandCase{"NoDirectoryMeansTheWorkingDirectory", false, std::nullopt, URL, {"--", URL}},
        CommandCase{"NoBrowser", true, std::nullopt, URL, {"--", URL}},
        CommandCase{"EmptyBrowser", true, "", URL, {"--", URL}},
        CommandCase{"BrowserNone", true, "none", URL, {"--", URL}},
        CommandCase{
            "Firefox", true, "firefox", URL, {"--cookies-from-browser", "firefox", "--", URL}},
        CommandCase{"AddressLookingLikeAnOption",
                    true,
                    "chrome",
                    "--exec=touch pwned",
                    {"--cookies-from-browser", "chrome", "--", "--exec=touch pwned"}},
        CommandCase{
            "AddressLookingLikeVersion", true, std::nullopt, "--version", {"--", "--version"}}),
    [](const auto& info) { return info.param.name; });

// Fake yt-dlp: failures before and after the run ---------------------------------------------

struct StartCase {
    std::string name;
    bool executable;  // whether a yt-dlp on PATH may be run at all
    std::string expected_err;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class DownloaderStartFailureTest : public DownloaderTest,
                                   public ::testing::WithParamInterface<StartCase> {};

TEST_P(DownloaderStartFailureTest, IsReportedWithItsOwnLine) {
    if (!GetParam().executable) {
        write_file(path("bin/yt-dlp"), "#!/bin/sh\n");
        ::chmod(path("bin/yt-dlp").c_str(), 0644);
    }
    ::setenv("PATH", path("bin").c_str(), 1);

    CapturedStreams streams;
    const auto downloaded = downloader::download_video(URL, path("out"), "none");
    streams.restore();

    EXPECT_EQ(downloaded, std::nullopt);
    EXPECT_EQ(streams.err(), GetParam().expected_err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloaderStartFailureTest,
    ::testing::Values(StartCase{"NotOnPath", true, NOT_FOUND_LINE},
                      StartCase{"NotExecutable", false,
                                "An unexpected error occurred during download: [Errno 13] "
                                "Permission denied: 'yt-dlp'\n"}),
    [](const auto& info) { return info.param.name; });

class DownloaderOutputDirectoryTest : public DownloaderTest,
                                      public ::testing::WithParamInterface<std::string> {};

TEST_P(DownloaderOutputDirectoryTest, ThatIsNoDirectoryStopsBeforeYtDlpStarts) {
    write_file(path("a-file"), "");
    const std::string dir = GetParam().empty() ? "" : path(GetParam());
    record_yt_dlp();

    CapturedStreams streams;
    const auto downloaded = downloader::download_video(URL, dir, "none");
    streams.restore();

    EXPECT_EQ(downloaded, std::nullopt);
    EXPECT_EQ(streams.err(), "Error: Output directory '" + dir +
                                 "' for download does not exist or is not a directory.\n");
    EXPECT_TRUE(calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloaderOutputDirectoryTest,
                         ::testing::Values("missing", "", "a-file"), [](const auto& info) {
                             return info.param.empty()        ? std::string("Empty")
                                    : info.param == "missing" ? std::string("Missing")
                                                              : std::string("AFile");
                         });

// Earlier downloads are neither reused nor overwritten: the new one takes the next free name,
// found on the first look.
TEST_F(DownloaderTest, EarlierDownloadsAreKeptAndTheNewOneTakesTheNextFreeName) {
    write_file(target(), "from an earlier download");
    ::mkdir(path("out/yt_dlp_downloaded_video_1.mp4").c_str(), 0755);  // a folder takes it too
    const std::string pid_file = path("yt-dlp.pid");
    const std::string keeper_file = path("keeper.pid");
    record_yt_dlp(WRITES_DOWNLOAD + "\n" + save_pid("$PPID", keeper_file) + save_pid("$$", pid_file));
    // A stop as soon as yt-dlp and the keeper that ran it have exited (the keeper's end is the
    // run's end): the first look comes before any wait, so it still finds the file; a wait before
    // it would end as cancelled.
    std::stop_source source;
    bool exited = false;
    std::jthread stopper = stop_once_ready(
        source,
        [&] {
            return exists(pid_file) && !process_running(read_pid(pid_file)) &&
                   !process_running(read_pid(keeper_file));
        },
        exited);

    CapturedStreams streams;
    const auto downloaded =
        downloader::download_video(URL, path("out"), "none", source.get_token());
    streams.restore();
    stopper.join();

    EXPECT_TRUE(exited) << "yt-dlp never ran";
    EXPECT_EQ(downloaded, path("out/yt_dlp_downloaded_video_2.mp4"));
    EXPECT_EQ(read_file(path("out/yt_dlp_downloaded_video_2.mp4")), "new\n");
    EXPECT_EQ(read_file(target()), "from an earlier download");
    EXPECT_EQ(file_names(path("out")),
              (std::vector<std::string>{NAME, "yt_dlp_downloaded_video_1.mp4",
                                        "yt_dlp_downloaded_video_2.mp4"}));
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(streams.err(), "");
}

TEST_F(DownloaderTest, ASuccessThatLeavesNothingGivesUpAfterFiveLooks) {
    record_yt_dlp();

    const auto start = Clock::now();
    CapturedStreams streams;
    const auto downloaded = downloader::download_video(URL, path("out"), "none");
    streams.restore();
    const double elapsed = seconds_since(start);

    EXPECT_EQ(downloaded, std::nullopt);
    EXPECT_GE(elapsed, 4.9);  // a wait follows every failed look, the fifth included
    // The path looked at is in the download's own working folder, which is gone afterwards.
    const std::string err = streams.err();
    const std::string start_of_line =
        "Error: Downloaded file not found at expected path after 5 retries: " +
        path("out/.yt_dlp_download~");
    EXPECT_EQ(err.rfind(start_of_line, 0), 0u) << err;
    EXPECT_TRUE(err.ends_with("/" + NAME + "\n")) << err;
    EXPECT_EQ(lines(err).size(), 1u);
    EXPECT_EQ(file_names(path("out")), std::vector<std::string>{});
}

// Fake yt-dlp: stop requests -----------------------------------------------------------------

// The fake leaves the kinds of partial files yt-dlp makes, and a grandchild still writing one;
// files of similar names that were there before the download must stay.
TEST_F(DownloaderTest, AStopEndsTheDownloadAndItsChildrenAndRemovesOnlyItsPartialFiles) {
    write_file(path("out/yt_dlp_downloaded_video.f251.webm.part"), "from an earlier download");
    write_file(path("out/holiday.mp4.part"), "someone else's");
    record_yt_dlp("t=\"$4\"\n" + save_pid("$$", path("yt-dlp.pid")) +
                  ": > \"${t%.mp4}.f137.mp4\"; : > \"${t%.mp4}.temp.mp4\"; : > \"$t.ytdl\"\n"
                  "sleep 300 > \"$t.part\" &\n" +
                  save_pid("$!", path("child.pid")) + "wait\n");

    std::stop_source source;
    auto stopper = stop_when_exists(source, path("child.pid"));
    CapturedStreams streams;
    const auto downloaded =
        downloader::download_video(URL, path("out"), "none", source.get_token());
    streams.restore();

    EXPECT_EQ(downloaded, std::nullopt);
    ASSERT_TRUE(exists(path("child.pid"))) << streams.err();
    EXPECT_TRUE(eventually([&] { return !process_running(read_pid(path("yt-dlp.pid"))); }, 1s));
    EXPECT_TRUE(eventually([&] { return !process_running(read_pid(path("child.pid"))); }, 1s));
    EXPECT_EQ(
        file_names(path("out")),
        (std::vector<std::string>{"holiday.mp4.part", "yt_dlp_downloaded_video.f251.webm.part"}));
    EXPECT_EQ(read_file(path("out/yt_dlp_downloaded_video.f251.webm.part")),
              "from an earlier download");
    EXPECT_EQ(streams.err(), "Download cancelled.\n");
}

TEST_F(DownloaderTest, AStopBeforeTheStartNeverRunsYtDlp) {
    record_yt_dlp();
    std::stop_source source;
    source.request_stop();

    CapturedStreams streams;
    const auto downloaded =
        downloader::download_video(URL, path("out"), "none", source.get_token());
    streams.restore();

    EXPECT_EQ(downloaded, std::nullopt);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(streams.err(), "Download cancelled.\n");
}

TEST_F(DownloaderTest, AStopEndsTheWaitForTheDownloadedFile) {
    const std::string pid_file = path("yt-dlp.pid");
    record_yt_dlp(save_pid("$$", pid_file));
    std::stop_source source;
    // Once yt-dlp has exited: the stop reaches the wait between the looks. Were it not heard
    // there, the looks would run out and end with their own error line.
    bool exited = false;
    std::jthread stopper = stop_once_ready(
        source, [&] { return exists(pid_file) && !process_running(read_pid(pid_file)); }, exited);

    CapturedStreams streams;
    const auto downloaded =
        downloader::download_video(URL, path("out"), "none", source.get_token());
    streams.restore();
    stopper.join();

    EXPECT_TRUE(exited) << "yt-dlp never ran";
    EXPECT_EQ(downloaded, std::nullopt);
    EXPECT_EQ(streams.err(), "Download cancelled.\n");
}

}  // namespace
