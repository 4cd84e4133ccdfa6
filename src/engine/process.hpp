#pragma once
// Running an external tool: the one place in the program that starts child processes.
//
// A tool is started from an argument vector (never through a shell), with standard input read from
// /dev/null and in a process group of its own, so that a stop request can end it together with any
// program it started in turn. Every tool runs at a lower scheduling priority than the program
// (TOOL_NICENESS steps nicer), so that a conversion using every core leaves the window smooth.
// A tool never outlives the program, nor does anything the tool started: each tool runs under a
// small keeper, the program's direct child (forked, never exec'd), which is the subreaper of
// everything the tool starts and kills the tool's group and every process left when the program
// dies, however it dies (SIGKILL included), and when the tool itself ends. The caller waits
// without a time limit; a stop request ends the wait early by killing the whole group at once
// (SIGKILL: whatever a stopped tool leaves is thrown away). The keeper, and so the tool, is
// always reaped before a function here returns; the keeper ends as its tool ended (the same exit
// status or signal).

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

namespace process {

enum class Status {
    exited,        // ran and exited; `code` is its exit status
    signaled,      // ran and was ended by a signal; `code` is the signal number
    not_found,     // could not start: the program or a directory on its path does not exist
    start_failed,  // could not start for another reason; `code` is the errno
};

struct Result {
    Status status = Status::start_failed;
    int code = 0;
    // The run was ended (or never started) because a stop was requested.
    bool stopped = false;
    // Captured output, in capture mode only.
    std::string out;
    std::string err;
    // One line describing a failure (empty when the tool exited with status 0): the command line
    // and its exit status or signal, or the system's reason with the program's name.
    std::string reason;

    bool succeeded() const { return status == Status::exited && code == 0 && !stopped; }
    bool started() const { return status == Status::exited || status == Status::signaled; }
};

// How long a stopped run waits for the pipes of a killed group to close (a program that left the
// group may hold them open).
inline constexpr std::chrono::milliseconds STOP_GRACE{2000};

// How much nicer than the program itself a tool runs (up to the system's nicest, 19).
inline constexpr int TOOL_NICENESS = 10;

// Runs `argv` and captures standard output and standard error separately, draining both at once.
// A non-empty `working_dir` is the tool's working directory (the program's own stays as it is);
// when the tool cannot enter it, the run fails to start with the system's reason.
Result run_captured(const std::vector<std::string>& argv, std::stop_token stop = {},
                    const std::string& working_dir = {});

// Runs `argv` with standard output and standard error both sent to the open descriptor `fd`, so
// that everything lands there in the order the tool wrote it.
Result run_to_fd(const std::vector<std::string>& argv, int fd, std::stop_token stop = {},
                 const std::string& working_dir = {});

// Stops every tool running now, with everything it started (SIGSTOP to each tool's group); tools
// started from now on start stopped. For a terminal stop (Ctrl-Z) of the program: its tools stop
// with it instead of writing on.
void stop_tools();
// Continues every tool stopped by stop_tools() (SIGCONT), when the program continues.
void continue_tools();

// Sleeps for `duration`, less when a stop is requested; false when it was (the one stoppable
// pause of the program's polling threads and retries).
bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);

// The argument vector as one readable line, with arguments quoted the way a POSIX shell would
// need them.
std::string command_line(const std::vector<std::string>& argv);

}  // namespace process
