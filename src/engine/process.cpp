#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <map>

#include "diag.hpp"

extern char** environ;

namespace process {

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

std::string failure_reason(const Result& result, const std::vector<std::string>& argv) {
    const std::string command = command_line(argv);
    switch (result.status) {
        case Status::exited:
            if (result.code == 0) return {};
            return "Command '" + command + "' returned non-zero exit status " +
                   std::to_string(result.code) + ".";
        case Status::signaled:
            return "Command '" + command + "' died with signal " + std::to_string(result.code) +
                   " (" + strsignal(result.code) + ").";
        case Status::not_found:
        case Status::start_failed:
            return diag::errno_reason(result.code, argv.empty() ? std::string() : argv.front());
    }
    return {};
}

// What the program says to a tool's keeper (see keep_tool), one byte each, in order.
enum Word : char {
    GO = 'g',        // the tool may start (the first word; words before it come first)
    HOLD = 's',      // stop the tool's group (SIGSTOP)
    RESUME = 'c',    // continue it (SIGCONT)
    END = 'k',       // kill it at once (SIGKILL)
};

void say(int control, Word word) {
    // The keeper may be gone already: no SIGPIPE for that.
    [[maybe_unused]] ssize_t n = ::send(control, &word, 1, MSG_NOSIGNAL);
}

// The keepers of the tools running now, by their pid, with the program's end of each one's
// control socket, so that a terminal stop of the program can stop the tools too. A keeper leaves
// the map before it is reaped and its socket closed.
struct RunningTools {
    std::mutex mutex;
    std::map<pid_t, int> controls;
    bool held = false;  // the program is being stopped: new tools start stopped too
};

RunningTools& running_tools() {
    static RunningTools tools;
    return tools;
}

// Registers a new keeper and lets its tool start, stopped when the program is being stopped:
// both under the lock, so that no stop or continue comes between.
void remember_tool(pid_t keeper, int control) {
    auto& tools = running_tools();
    std::lock_guard lock(tools.mutex);
    tools.controls[keeper] = control;
    if (tools.held) say(control, HOLD);
    say(control, GO);
}

void forget_tool(pid_t keeper) {
    auto& tools = running_tools();
    std::lock_guard lock(tools.mutex);
    tools.controls.erase(keeper);
}

// Reads what is available on a non-blocking pipe; closes it at end of file or on an error.
void drain(Fd& pipe, std::string& sink) {
    std::array<char, 65536> buffer;
    while (pipe.valid()) {
        ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
        if (n > 0) {
            sink.append(buffer.data(), static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            pipe.reset();
        }
    }
}

bool has_exited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid (and group id) cannot be reused while we may
    // still signal the group.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits for the keeper to exit while draining the tool's pipes, and has it kill the tool's group
// when asked to stop.
void supervise(pid_t pid, int control, Fd& out_pipe, Fd& err_pipe, Result& result,
               std::stop_token stop) {
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    Fd wake;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (stop.stop_possible()) {
        wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        const int wake_fd = wake.get();
        on_stop.emplace(stop, std::function<void()>([wake_fd] {
                            const uint64_t one = 1;
                            [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
                        }));
    }

    bool exited = false;
    bool kill_sent = false;
    Clock::time_point deadline{};
    while (true) {
        if (!exited && has_exited(pid)) exited = true;
        const bool pipes_open = out_pipe.valid() || err_pipe.valid();
        if (exited && !pipes_open) break;
        // A program that left the group could hold the pipes open forever after a stop.
        if (exited && kill_sent && Clock::now() >= deadline) break;

        std::array<pollfd, 4> fds{};
        nfds_t count = 0;
        auto add = [&](const Fd& fd) {
            if (fd.valid()) fds[count++] = pollfd{fd.get(), POLLIN, 0};
        };
        add(out_pipe);
        add(err_pipe);
        if (!exited) add(pidfd);
        if (!kill_sent) add(wake);

        int timeout = -1;
        if (!pidfd.valid() && !exited) timeout = 50;
        if (kill_sent) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()) + 1);
            if (!pidfd.valid() || exited) timeout = std::min(timeout, 50);
        }
        if (::poll(fds.data(), count, timeout) < 0 && errno != EINTR) break;

        drain(out_pipe, result.out);
        drain(err_pipe, result.err);

        if (!kill_sent && stop.stop_requested()) {
            if (!exited && has_exited(pid)) exited = true;
            // What a stopped tool leaves is thrown away, so nothing is gained by asking it to end
            // politely: a tool ten steps nicer than the program can take seconds to get the
            // processor time for its own clean-up on a loaded machine. The whole group goes at
            // once, and a group stopped by a terminal stop goes too.
            say(control, END);
            kill_sent = true;
            // A tool that had already finished keeps its own outcome.
            result.stopped = !exited;
            deadline = Clock::now() + STOP_GRACE;
        }
    }

    forget_tool(pid);
    const int status = reap(pid);
    if (WIFSIGNALED(status)) {
        result.status = Status::signaled;
        result.code = WTERMSIG(status);
    } else {
        result.status = Status::exited;
        result.code = WEXITSTATUS(status);
    }
}

enum class Mode { capture, to_fd };

// The files execvp would try for `program`, in its order; found before the fork, so the child
// only calls execve. Relative entries are taken in the tool's working directory, as execvp would.
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* search = std::getenv("PATH");
    const std::string dirs = search && *search ? search : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    size_t begin = 0;
    while (true) {
        const size_t end = dirs.find(':', begin);
        const std::string dir = dirs.substr(begin, end == std::string::npos ? end : end - begin);
        candidates.push_back(dir.empty() ? program : dir + "/" + program);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return candidates;
}

// What the keeper and the tool are to do between the fork and the tool's start; all of it is
// prepared before the fork, since the child of a threaded program may only make
// async-signal-safe calls (and the keeper never calls anything else).
struct ChildPlan {
    pid_t parent = 0;
    const char* working_dir = nullptr;
    int out_fd = -1;
    int err_fd = -1;
    int niceness = 0;
    bool renice = false;
    std::vector<std::string> candidates;
    char** args = nullptr;
    int report_fd = -1;   // the errno of a failed start is written here
    int control_fd = -1;  // the keeper's end of its control socket
};

// The keeper's descriptors once it has set itself up: the tool's standard streams are 0, 1 and
// 2, and nothing else of the program's stays open in it.
constexpr int KEEPER_CONTROL_FD = 3;
constexpr int KEEPER_REPORT_FD = 4;

[[noreturn]] void report_and_exit(int report_fd, int error) {
    [[maybe_unused]] ssize_t n = ::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

// The tool itself, forked by its keeper: a group of its own, started once the keeper says so.
[[noreturn]] void start_tool(const ChildPlan& plan, pid_t keeper, int go_fd, int go_write_fd) {
    // A group of its own: a stop (and a terminal stop) reaches the tool and whatever it starts,
    // while the terminal's Ctrl-C reaches only the program, which decides.
    ::setpgid(0, 0);
    // The tool dies with its keeper, should the keeper ever be killed itself.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    ::close(go_write_fd);
    char go = 0;
    ssize_t got;
    while ((got = ::read(go_fd, &go, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) ::_exit(127);
    // Dispositions the program chose (ignored SIGPIPE, handled signals) and its blocked
    // signals would survive exec; the tool starts with the defaults.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
    }
    if (plan.working_dir && ::chdir(plan.working_dir) != 0)
        report_and_exit(KEEPER_REPORT_FD, errno);
    if (plan.renice) ::setpriority(PRIO_PROCESS, 0, plan.niceness);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    // execvp's rules: a missing file sends it on to the next directory; a file found but not
    // runnable is remembered and reported if nothing later runs.
    int error = ENOENT;
    bool denied = false;
    for (const auto& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.args, environ);
        error = errno;
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                   error != ETIMEDOUT) {
            break;
        }
    }
    report_and_exit(KEEPER_REPORT_FD,
                    denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

// Kills (SIGKILL) every child of the keeper: what the tool started and left behind comes to the
// keeper once its parent is gone, the keeper being their subreaper. Read from /proc with a buffer
// on the stack; a child cannot be reaped by anyone else meanwhile, so its pid is not reused.
void kill_children() {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[4096];
    long pid = 0;
    bool in_number = false;
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] >= '0' && buffer[i] <= '9') {
                pid = pid * 10 + (buffer[i] - '0');
                in_number = true;
            } else if (in_number) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::close(fd);
}

// Ends the keeper as its tool ended: with its exit status, or by the same signal.
[[noreturn]] void end_as(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const struct rlimit no_core {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        ::sigaction(sig, &defaults, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::kill(::getpid(), sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::_exit(128 + sig);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// Ends everything the tool started: its group at once (while the tool is not yet reaped, so the
// group's id cannot have been taken by another process), then whatever left the group, as it
// comes to the keeper; reaps them all and ends as the tool ended.
[[noreturn]] void end_all(pid_t tool, int signals) {
    ::kill(-tool, SIGKILL);
    // A killed tool still needs processor time to end: each of its threads, and the return of
    // its memory. At the tools' niceness a loaded machine gives it little, so a killed group
    // takes the keeper's priority (the program's) back where it may; it runs no code of its own
    // any more, so nothing else gains.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    if (!(own == -1 && errno != 0)) ::setpriority(PRIO_PGRP, static_cast<id_t>(tool), own);
    int tool_status = 0;
    while (true) {
        kill_children();
        bool reaped = false;
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            reaped = true;
            if (pid == tool) tool_status = status;
        }
        if (pid < 0 && errno == ECHILD) break;
        if (reaped) continue;
        // Nothing ended yet: wait for a child's end, or look again shortly (a process that
        // comes to the keeper gives no signal of its own).
        pollfd wait_for{signals, POLLIN, 0};
        ::poll(&wait_for, 1, 100);
        signalfd_siginfo info;
        while (::read(signals, &info, sizeof info) > 0) {
        }
    }
    end_as(tool_status);
}

// The keeper: the program's direct child, which starts the tool and makes sure that nothing the
// tool started outlives the program, however the program ends. PR_SET_PDEATHSIG reaches only a
// direct child, and a tool's own children (yt-dlp's ffmpeg) would live on; so the keeper, a
// subreaper to which the tool's orphans come, watches the program (its control socket closes
// when the program dies, and the death signal comes too) and then kills the tool's group and
// every process left. It also ends them when the tool itself ends. It stays out of the tool's
// group, so that a stop of that group never stops the keeper, and out of the program's, so that
// a signal to the program's group leaves it to end the tool. Only async-signal-safe calls.
[[noreturn]] void keep_tool(const ChildPlan& plan) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != plan.parent) ::_exit(127);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    // The tool's standard streams become 0, 1 and 2; the control socket and the report pipe 3
    // and 4; every other descriptor of the program is closed, so that the keeper holds no pipe
    // of another run open.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) report_and_exit(plan.report_fd, errno);
    const int moved[] = {::fcntl(null_fd, F_DUPFD_CLOEXEC, 10),
                         ::fcntl(plan.out_fd, F_DUPFD_CLOEXEC, 10),
                         ::fcntl(plan.err_fd, F_DUPFD_CLOEXEC, 10),
                         ::fcntl(plan.control_fd, F_DUPFD_CLOEXEC, 10),
                         ::fcntl(plan.report_fd, F_DUPFD_CLOEXEC, 10)};
    for (const int fd : moved) {
        if (fd < 0) report_and_exit(plan.report_fd, errno);
    }
    if (::dup2(moved[0], STDIN_FILENO) < 0 || ::dup2(moved[1], STDOUT_FILENO) < 0 ||
        ::dup2(moved[2], STDERR_FILENO) < 0 || ::dup3(moved[3], KEEPER_CONTROL_FD, O_CLOEXEC) < 0 ||
        ::dup3(moved[4], KEEPER_REPORT_FD, O_CLOEXEC) < 0)
        report_and_exit(moved[4], errno);
    ::close_range(KEEPER_REPORT_FD + 1, ~0U, 0);

    sigset_t watched;
    sigemptyset(&watched);
    for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
    const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    int go[2];
    if (signals < 0 || ::pipe2(go, O_CLOEXEC) != 0) report_and_exit(KEEPER_REPORT_FD, errno);

    const pid_t keeper = ::getpid();
    const pid_t tool = ::_Fork();
    if (tool < 0) report_and_exit(KEEPER_REPORT_FD, errno);
    if (tool == 0) start_tool(plan, keeper, go[0], go[1]);
    // Also from this side, so that the group exists before anything is sent to it.
    ::setpgid(tool, tool);
    ::close(KEEPER_REPORT_FD);
    ::close(go[0]);

    // The program's first words: whether the tool starts stopped, then go.
    bool started = false;
    while (!started) {
        char word = 0;
        const ssize_t n = ::read(KEEPER_CONTROL_FD, &word, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || word == END) end_all(tool, signals);
        if (word == HOLD) ::kill(-tool, SIGSTOP);
        if (word == RESUME) ::kill(-tool, SIGCONT);
        started = word == GO;
    }
    char byte = 1;
    [[maybe_unused]] ssize_t sent = ::write(go[1], &byte, 1);
    ::close(go[1]);

    while (true) {
        pollfd fds[2] = {{KEEPER_CONTROL_FD, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) end_all(tool, signals);
        if (fds[0].revents != 0) {
            char words[64];
            const ssize_t n = ::read(KEEPER_CONTROL_FD, words, sizeof words);
            // The program is gone: its end of the socket closed with it.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) end_all(tool, signals);
            for (ssize_t i = 0; i < n; ++i) {
                if (words[i] == HOLD) ::kill(-tool, SIGSTOP);
                if (words[i] == RESUME) ::kill(-tool, SIGCONT);
                if (words[i] == END) end_all(tool, signals);
            }
        }
        if (fds[1].revents != 0) {
            signalfd_siginfo info;
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                // The death signal (the program is gone), or someone asks the keeper to end.
                if (info.ssi_signo != SIGCHLD) end_all(tool, signals);
            }
        }
        // Children that ended: orphans of the tool are reaped; the tool's own end ends the rest.
        while (true) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
                break;
            if (info.si_pid == tool) end_all(tool, signals);
            ::waitpid(info.si_pid, nullptr, 0);
        }
    }
}

// Starts the keeper, which starts the tool; returns the keeper's pid, with the program's end of
// its control socket in `control`, or -1 with `error` set when the tool could not start.
pid_t spawn(ChildPlan& plan, Fd& control_end, int& error) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    Fd report_read(report[0]);
    Fd report_write(report[1]);
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        error = errno;
        return -1;
    }
    control_end.reset(control[0]);
    Fd keeper_end(control[1]);
    plan.report_fd = report[1];
    plan.control_fd = control[1];
    plan.parent = ::getpid();
    // No handler of the program may run in the child, and the keeper watches its signals
    // through a signalfd: it starts with every signal blocked.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) keep_tool(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    report_write.reset();
    keeper_end.reset();
    if (pid < 0) {
        error = fork_error;
        return -1;
    }
    remember_tool(pid, control_end.get());
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        forget_tool(pid);
        reap(pid);
        error = child_error;
        return -1;
    }
    return pid;
}

Result run(const std::vector<std::string>& argv, Mode mode, int target_fd, std::stop_token stop,
           const std::string& working_dir) {
    Result result;
    if (argv.empty()) {
        result.status = Status::start_failed;
        result.code = EINVAL;
        result.reason = "empty command line";
        return result;
    }
    if (stop.stop_requested()) {
        result.status = Status::start_failed;
        result.code = ECANCELED;
        result.stopped = true;
        result.reason = failure_reason(result, argv);
        return result;
    }

    // A working directory the tool cannot enter would fail the start with an errno that reads as
    // if the program were missing; it is named as the reason instead.
    if (!working_dir.empty() && ::access(working_dir.c_str(), X_OK) != 0) {
        result.status = Status::start_failed;
        result.code = errno;
        result.reason = diag::errno_reason(result.code, working_dir);
        return result;
    }

    ChildPlan plan;
    if (!working_dir.empty()) plan.working_dir = working_dir.c_str();
    Fd out_read, err_read;
    Fd out_write, err_write;
    if (mode == Mode::capture) {
        for (auto [reader, writer] :
             {std::pair{&out_read, &out_write}, std::pair{&err_read, &err_write}}) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                result.code = errno;
                result.reason = diag::errno_reason(result.code, argv.front());
                return result;
            }
            reader->reset(fds[0]);
            writer->reset(fds[1]);
        }
        ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
        plan.out_fd = out_write.get();
        plan.err_fd = err_write.get();
    } else {
        plan.out_fd = target_fd;
        plan.err_fd = target_fd;
    }
    // Tools run nicer than the program, so a conversion using every core leaves the window
    // smooth; what they start inherits it.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    plan.renice = !(own == -1 && errno != 0);
    plan.niceness = std::min(own + TOOL_NICENESS, 19);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    plan.args = args.data();
    plan.candidates = exec_candidates(argv.front());

    int error = 0;
    Fd control;
    const pid_t pid = spawn(plan, control, error);
    if (pid < 0) {
        result.status = error == ENOENT ? Status::not_found : Status::start_failed;
        result.code = error;
        result.reason = failure_reason(result, argv);
        return result;
    }
    // Only the child keeps the write ends, so end of file arrives when it (and its children) exit.
    out_write.reset();
    err_write.reset();

    supervise(pid, control.get(), out_read, err_read, result, stop);
    result.reason = failure_reason(result, argv);
    return result;
}

bool needs_quoting(const std::string& arg) {
    if (arg.empty()) return true;
    for (unsigned char c : arg) {
        if (!(std::isalnum(c) || std::strchr("@%+=:,./-_", c) != nullptr)) return true;
    }
    return false;
}

}  // namespace

void stop_tools() {
    auto& tools = running_tools();
    std::lock_guard lock(tools.mutex);
    tools.held = true;
    for (const auto& [keeper, control] : tools.controls) say(control, HOLD);
}

void continue_tools() {
    auto& tools = running_tools();
    std::lock_guard lock(tools.mutex);
    tools.held = false;
    for (const auto& [keeper, control] : tools.controls) say(control, RESUME);
}

Result run_captured(const std::vector<std::string>& argv, std::stop_token stop,
                    const std::string& working_dir) {
    return run(argv, Mode::capture, -1, std::move(stop), working_dir);
}

Result run_to_fd(const std::vector<std::string>& argv, int fd, std::stop_token stop,
                 const std::string& working_dir) {
    return run(argv, Mode::to_fd, fd, std::move(stop), working_dir);
}

std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty()) line.push_back(' ');
        if (!needs_quoting(arg)) {
            line += arg;
            continue;
        }
        line.push_back('\'');
        for (char c : arg) {
            if (c == '\'')
                line += "'\"'\"'";
            else
                line.push_back(c);
        }
        line.push_back('\'');
    }
    return line;
}

bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    never_notified.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace process
