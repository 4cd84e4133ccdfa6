#pragma once
// Shared helpers for the test suites: a private working directory per test, tiny media made with
// ffmpeg's lavfi sources, fake tools written as shell scripts, and capture of the standard streams.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_support.hpp"
#include "output_claims.hpp"
#include "process.hpp"

namespace testing_support {

// Every test runs in a fresh temporary working directory, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Absolute path of the working directory of this test.
    const std::string& dir() const { return dir_; }
    // Absolute path of `name` inside it.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string previous_;
    std::string dir_;
};

// A TempDirTest whose runs keep their state (work folders, the logs of failed items) in a
// folder of their own outside the working directory (XDG_STATE_HOME), where the test can look.
class StateHomeTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string state_;
};

// Writes an executable `/bin/sh` script with `body` after the shebang line.
void write_script(const std::string& path, const std::string& body);
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool exists(const std::string& path);

// A clip made with ffmpeg's lavfi sources: test pattern video (MPEG-4 part 2 in MP4) and, when
// asked, a sine tone as AAC.
struct ClipSpec {
    int width = 256;
    int height = 144;
    double seconds = 0.2;
    bool audio = true;
    int rate = 10;
};
void make_clip(const std::string& path, const ClipSpec& clip = {});

// Runs ffprobe and returns "codec_name,profile,pix_fmt" per stream (video first), e.g.
// {"dnxhd,DNXHR SQ,yuv422p", "pcm_s16le,unknown"}.
std::vector<std::string> describe_streams(const std::string& path);

// Runs a tool (ffmpeg, ffprobe, ...) to make or inspect media; throws when it fails, and returns
// its standard output.
std::string run_tool(const std::vector<std::string>& argv);

// What ffprobe shows of `path` for "-show_entries" `entries`, as compact CSV without the
// section names: one line per section, e.g. "dnxhd,256,120".
std::vector<std::string> probe_entries(const std::string& path, const std::string& entries);

// What stream `stream` of `path` holds, frame by frame (a sound track packet by packet), as
// ffmpeg's framemd5 tells it: two files' streams are alike when these are.
std::string stream_frames(const std::string& path, int stream);

// The first frame of `path` as 8-bit grey levels, one byte per pixel, row after row.
std::string first_frame_grey(const std::string& path);

// Puts `dir` first on PATH for the lifetime of the object.
class PathPrepend {
public:
    explicit PathPrepend(const std::string& dir);
    ~PathPrepend();
    PathPrepend(const PathPrepend&) = delete;
    PathPrepend& operator=(const PathPrepend&) = delete;

private:
    std::string saved_;
};

// Redirects file descriptors 1 and 2 into files for its lifetime; out() and err() read them.
class CapturedStreams {
public:
    CapturedStreams();
    ~CapturedStreams();
    CapturedStreams(const CapturedStreams&) = delete;
    CapturedStreams& operator=(const CapturedStreams&) = delete;
    std::string out() const;
    std::string err() const;
    // Stops capturing early (the destructor does it otherwise).
    void restore();

private:
    int saved_out_ = -1;
    int saved_err_ = -1;
    std::string out_path_;
    std::string err_path_;
};

// Lines of `text` split at "\n", without the line breaks.
std::vector<std::string> lines(const std::string& text);

// A recording fake: a script that writes its argument vector (NUL-separated) into a new file in
// `record_dir` on every call, then runs `then` (shell code, may be empty).
void write_recording_script(const std::string& path, const std::string& record_dir,
                            const std::string& then = "");
// The argument vectors recorded so far, in the order the calls began (without the program name).
std::vector<std::vector<std::string>> recorded_calls(const std::string& record_dir);

using host_support::process_running;

// Running processes whose command line ("arg0\0arg1\0…\0", as /proc gives it) satisfies `match`.
std::vector<int> processes_matching(const std::function<bool(const std::string& cmdline)>& match);
// Running processes whose command line mentions `text` anywhere.
std::vector<int> processes_mentioning(const std::string& text);

// The pid of a process that has ended (and been reaped).
pid_t dead_pid();

// Sets the modification time of `path` back by `age`: as if left untouched that long.
void age_by(const std::string& path, std::chrono::seconds age);

// A process of this host's boot and PID namespace with this pid and start time, as a claim or a
// temporary name tells its owner.
output_claims::Owner here_as(pid_t pid, long long start);

// Absolute path of the program with this name found on PATH, or "".
std::string which(const std::string& name);

// Waits up to `limit` for `done` to hold.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Stops work that would never end by itself, without a guess of how long anything takes: requests
// a stop on `source` once `ready()` holds (after a minute at most), and should the work still not
// have ended `limit` after the stop, calls `release` again and again until it does, so that the
// test fails instead of hanging. Call finish() once the work has ended.
class StopWhenReady {
public:
    StopWhenReady(std::stop_source& source, std::function<bool()> ready,
                  std::function<void()> release,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    ~StopWhenReady() { finish(); }
    StopWhenReady(const StopWhenReady&) = delete;
    StopWhenReady& operator=(const StopWhenReady&) = delete;
    // Tells that the work has ended and waits for the stopping thread.
    void finish();
    // Whether ready() held before the stop was requested.
    bool reached() const { return reached_; }
    // Whether the work had to be ended by `release`: the stop alone did not end it.
    bool released() const { return released_; }

private:
    std::atomic<bool> reached_{false};
    std::atomic<bool> released_{false};
    std::jthread thread_;
};

// An ffprobe in `dir` standing in front of the real one (found on PATH when it is made): every
// call about a file (an argument ending in its name) waits until the test lets that file through,
// or every file, and then runs the real ffprobe. It makes a plan's look at each item as slow as a
// test needs. Put `dir` first on PATH to use it; everything is let through when it goes, so no
// call stays held.
class GatedProbe {
public:
    explicit GatedProbe(const std::string& dir);
    ~GatedProbe() { let_everything_through(); }
    GatedProbe(const GatedProbe&) = delete;
    GatedProbe& operator=(const GatedProbe&) = delete;
    // Lets the calls about the file named `name` (no folder) through, now and later. The checks
    // of outputs under their temporary names are never held.
    void let_through(const std::string& name);
    void let_everything_through();

private:
    std::string dir_;
};

// An HTTP server on a free loopback port serving `root`, run through `process` on a thread of its
// own; destroying it stops the server's process group and reaps it. "status/NNN" answers status
// NNN. A file named `cut_off` (any folder) is sent only halfway, its whole length announced: a
// transfer broken off midway.
class LoopbackServer {
public:
    explicit LoopbackServer(const std::string& root, const std::string& cut_off = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

private:
    std::string port_file_;
    int port_ = 0;
    std::optional<std::string> saved_no_proxy_;
    process::Result outcome_;
    std::atomic<bool> ended_{false};
    std::jthread thread_;
};

}  // namespace testing_support
