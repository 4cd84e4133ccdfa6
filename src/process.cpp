#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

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

// Spawn attributes: own process group, an empty signal mask and default dispositions for the
// signals a parent may have blocked or ignored, since both survive exec.
class SpawnAttr {
public:
    SpawnAttr() {
        posix_spawnattr_init(&attr_);
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attr_, &empty);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setpgroup(&attr_, 0);
        posix_spawnattr_setflags(&attr_,
                                 POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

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
    bool term_sent = false;
    bool kill_sent = false;
    Clock::time_point deadline{};
    while (true) {
        if (!exited && has_exited(pid)) exited = true;
        if (exited && term_sent && !kill_sent) {
            // The tool is gone; anything it started that is still in its group goes too.
            ::kill(-pid, SIGKILL);
            kill_sent = true;
            deadline = Clock::now() + STOP_GRACE;
        }
        const bool pipes_open = out_pipe.valid() || err_pipe.valid();
        if (exited && !pipes_open) break;
        // A program that left the group could hold the pipes open forever after a stop.
        if (exited && term_sent && Clock::now() >= deadline) break;

        std::array<pollfd, 4> fds{};
        nfds_t count = 0;
        auto add = [&](const Fd& fd) {
            if (fd.valid()) fds[count++] = pollfd{fd.get(), POLLIN, 0};
        };
        add(out_pipe);
        add(err_pipe);
        if (!exited) add(pidfd);
        if (!term_sent) add(wake);

        int timeout = -1;
        if (!pidfd.valid() && !exited) timeout = 50;
        if (term_sent) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()) + 1);
            if (!pidfd.valid() || exited) timeout = std::min(timeout, 50);
        }
        if (::poll(fds.data(), count, timeout) < 0 && errno != EINTR) break;

        drain(out_pipe, result.out);
        drain(err_pipe, result.err);

        if (!term_sent && stop.stop_requested()) {
            if (!exited && has_exited(pid)) exited = true;
            ::kill(-pid, SIGTERM);
            term_sent = true;
            // A tool that had already finished keeps its own outcome.
            result.stopped = !exited;
            deadline = Clock::now() + STOP_GRACE;
        } else if (term_sent && !exited && !kill_sent && Clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            kill_sent = true;
            deadline = Clock::now() + STOP_GRACE;
        }
    }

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

// Lowers the priority of the new tool's group. It runs before the tool can have started a program
// of its own in most cases, and anything started later inherits it; the group leader's pid is
// still the group's id, since the child is not reaped yet.
void lower_priority(pid_t pid) {
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    if (own == -1 && errno != 0) return;
    ::setpriority(PRIO_PGRP, static_cast<id_t>(pid), std::min(own + TOOL_NICENESS, 19));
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

    // A working directory the tool cannot enter would fail the spawn with an errno that reads as
    // if the program were missing; it is named as the reason instead.
    if (!working_dir.empty() && ::access(working_dir.c_str(), X_OK) != 0) {
        result.status = Status::start_failed;
        result.code = errno;
        result.reason = diag::errno_reason(result.code, working_dir);
        return result;
    }

    FileActions actions;
    if (!working_dir.empty())
        posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str());
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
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
        posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_adddup2(actions.get(), target_fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(actions.get(), target_fd, STDERR_FILENO);
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    SpawnAttr attr;
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
    if (error != 0) {
        result.status = error == ENOENT ? Status::not_found : Status::start_failed;
        result.code = error;
        result.reason = failure_reason(result, argv);
        return result;
    }
    lower_priority(pid);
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
