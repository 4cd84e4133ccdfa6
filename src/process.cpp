#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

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

// The process groups of the tools running now, so that a terminal stop of the program can stop
// them too. A group leaves the set before its leader is reaped, so a signal never reaches a
// reused process id.
struct RunningTools {
    std::mutex mutex;
    std::set<pid_t> groups;
    bool held = false;  // the program is being stopped: new tools start stopped too
};

RunningTools& running_tools() {
    static RunningTools tools;
    return tools;
}

void remember_tool(pid_t pid) {
    auto& tools = running_tools();
    std::lock_guard lock(tools.mutex);
    tools.groups.insert(pid);
    if (tools.held) ::kill(-pid, SIGSTOP);
}

void forget_tool(pid_t pid) {
    auto& tools = running_tools();
    std::lock_guard lock(tools.mutex);
    tools.groups.erase(pid);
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

// A killed tool still needs processor time to end: each of its threads, and the return of its
// memory. At the tools' niceness a loaded machine gives it little, so a killed group takes the
// program's own priority back where the program may give it (as root, or within RLIMIT_NICE);
// elsewhere nothing changes. It runs no code of its own any more, so nothing else gains.
void give_dying_group_time(pid_t group) {
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    if (own == -1 && errno != 0) return;
    ::setpriority(PRIO_PGRP, static_cast<id_t>(group), own);
}

// Waits for the child to exit while draining its pipes, and stops its group when asked to.
void supervise(pid_t pid, Fd& out_pipe, Fd& err_pipe, Result& result, std::stop_token stop) {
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
            ::kill(-pid, SIGKILL);
            give_dying_group_time(pid);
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

// What the child is to do between the fork and the tool's start; all of it is prepared before
// the fork, since the child of a threaded program may only make async-signal-safe calls.
struct ChildPlan {
    pid_t parent = 0;
    const char* working_dir = nullptr;
    int out_fd = -1;
    int err_fd = -1;
    int niceness = 0;
    bool renice = false;
    std::vector<std::string> candidates;
    char** args = nullptr;
    int report_fd = -1;  // the errno of a failed start is written here
    int go_fd = -1;      // the child starts the tool once the program has written a byte here
    int go_write_fd = -1;
};

[[noreturn]] void child_fail(const ChildPlan& plan, int error) {
    [[maybe_unused]] ssize_t n = ::write(plan.report_fd, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void start_child(const ChildPlan& plan) {
    // A group of its own: a stop (and a terminal stop) reaches the tool and whatever it starts,
    // while the terminal's Ctrl-C reaches only the program, which decides.
    ::setpgid(0, 0);
    // The tool never outlives the program, even one killed with SIGKILL. The kernel sends this
    // signal when the thread that forked ends, not the process: every run here waits for its
    // tool on the thread that started it, so that thread outlives the tool. A parent that died
    // before the request was made is caught by comparing the parent's id.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent) ::_exit(127);
    // The program knows the tool's group before the tool runs (a terminal stop that comes now
    // stops it before it has done anything).
    ::close(plan.go_write_fd);
    char go = 0;
    ssize_t got;
    while ((got = ::read(plan.go_fd, &go, 1)) < 0 && errno == EINTR) {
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
    if (plan.working_dir && ::chdir(plan.working_dir) != 0) child_fail(plan, errno);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0) child_fail(plan, errno);
    if (null_fd != STDIN_FILENO) {
        ::dup2(null_fd, STDIN_FILENO);
        ::close(null_fd);
    }
    if (::dup2(plan.out_fd, STDOUT_FILENO) < 0 || ::dup2(plan.err_fd, STDERR_FILENO) < 0)
        child_fail(plan, errno);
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
    child_fail(plan, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

// Starts the child and returns its pid, or -1 with `error` set when the tool could not start.
pid_t spawn(ChildPlan& plan, int& error) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    Fd report_read(report[0]);
    plan.report_fd = report[1];
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) {
        error = errno;
        ::close(report[1]);
        return -1;
    }
    Fd go_read(go[0]);
    Fd go_write(go[1]);
    plan.go_fd = go[0];
    plan.go_write_fd = go[1];
    plan.parent = ::getpid();
    // No handler of the program may run in the child before the dispositions are reset.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) start_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        error = fork_error;
        return -1;
    }
    // Also from this side, so that a stop right after the start reaches the group.
    ::setpgid(pid, pid);
    go_read.reset();
    remember_tool(pid);
    const char byte = 1;
    [[maybe_unused]] ssize_t sent = ::write(go_write.get(), &byte, 1);
    go_write.reset();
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
        int out_fds[2], err_fds[2];
        if (::pipe2(out_fds, O_CLOEXEC) != 0) {
            result.code = errno;
            result.reason = diag::errno_reason(result.code, argv.front());
            return result;
        }
        out_read.reset(out_fds[0]);
        out_write.reset(out_fds[1]);
        if (::pipe2(err_fds, O_CLOEXEC) != 0) {
            result.code = errno;
            result.reason = diag::errno_reason(result.code, argv.front());
            return result;
        }
        err_read.reset(err_fds[0]);
        err_write.reset(err_fds[1]);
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
    const pid_t pid = spawn(plan, error);
    if (pid < 0) {
        result.status = error == ENOENT ? Status::not_found : Status::start_failed;
        result.code = error;
        result.reason = failure_reason(result, argv);
        return result;
    }
    // Only the child keeps the write ends, so end of file arrives when it (and its children) exit.
    out_write.reset();
    err_write.reset();

    supervise(pid, out_read, err_read, result, stop);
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
    for (const pid_t group : tools.groups) ::kill(-group, SIGSTOP);
}

void continue_tools() {
    auto& tools = running_tools();
    std::lock_guard lock(tools.mutex);
    tools.held = false;
    for (const pid_t group : tools.groups) ::kill(-group, SIGCONT);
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

}  // namespace process
