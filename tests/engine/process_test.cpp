#include "process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.hpp"

using namespace testing_support;
using process::Status;

namespace {

class ProcessTest : public TempDirTest {};

pid_t read_pid(const std::string& file) { return std::stoi(read_file(file)); }

// Requests a stop once `file` exists (the tool has reached the point worth interrupting), or
// after a minute at most, which fails the test: a tool that never gets there must not hang it.
std::jthread stop_when_exists(std::stop_source& source, std::string file) {
    return std::jthread([&source, file] {
        const bool reached = eventually([&] { return exists(file); }, std::chrono::seconds(60));
        EXPECT_TRUE(reached) << "the tool never wrote " << file;
        source.request_stop();
    });
}

TEST_F(ProcessTest, ToolsThatCannotStartAreToldApart) {
    write_file(path("not-executable"), "#!/bin/sh\nexit 0\n");  // no execute bit: EACCES, even as root
    struct Case {
        std::string program;
        Status status;
        std::string reason;
    };
    const Case cases[] = {
        {"no-such-tool-xyz", Status::not_found,
         "[Errno 2] No such file or directory: 'no-such-tool-xyz'"},
        {path("missing-dir/tool"), Status::not_found,
         "[Errno 2] No such file or directory: '" + path("missing-dir/tool") + "'"},
        {path("not-executable"), Status::start_failed,
         "[Errno 13] Permission denied: '" + path("not-executable") + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const auto result = process::run_captured({c.program, "arg"});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_FALSE(result.started());
        EXPECT_FALSE(result.succeeded());
    }
}

TEST_F(ProcessTest, ExitStatusAndSignalAreNamedInTheReason) {
    struct Case {
        std::string script;
        Status status;
        int code;
        std::string reason;
    };
    const Case cases[] = {
        {"exit 0", Status::exited, 0, ""},
        {"exit 3", Status::exited, 3, "Command 'sh -c 'exit 3'' returned non-zero exit status 3."},
        {"kill -KILL $$", Status::signaled, SIGKILL,
         "Command 'sh -c 'kill -KILL $$'' died with signal 9 (Killed)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = process::run_captured({"sh", "-c", c.script});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.succeeded(), c.reason.empty());
    }
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Ten megabytes on standard error while standard output also fills up: a reader that drains
    // one stream at a time blocks the tool forever.
    const auto result = process::run_captured(
        {"sh", "-c",
         "head -c 10485760 /dev/zero | tr '\\0' e >&2 & head -c 10485760 /dev/zero | tr '\\0' o; "
         "wait"});
    ASSERT_TRUE(result.succeeded()) << result.reason;
    EXPECT_EQ(result.out, std::string(10485760, 'o'));
    EXPECT_EQ(result.err, std::string(10485760, 'e'));
}

TEST_F(ProcessTest, BothStreamsReachOneFileInTheOrderWritten) {
    const int fd = ::open("both.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const auto result = process::run_to_fd(
        {"sh", "-c", "echo one; echo two >&2; echo three; echo four >&2"}, fd);
    ::close(fd);
    ASSERT_TRUE(result.succeeded()) << result.reason;
    EXPECT_EQ(read_file("both.log"), "one\ntwo\nthree\nfour\n");
}

// Puts a file on this process's standard input for the lifetime of the object, so that a tool
// inheriting it would show.
class StandardInputFrom {
public:
    explicit StandardInputFrom(const std::string& file)
        : saved_(::dup(STDIN_FILENO)) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
    }
    ~StandardInputFrom() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    StandardInputFrom(const StandardInputFrom&) = delete;
    StandardInputFrom& operator=(const StandardInputFrom&) = delete;

private:
    int saved_;
};

TEST_F(ProcessTest, StandardInputIsEmpty) {
    // A tool reading its input (ffmpeg reads keys from it) must never wait for a terminal, nor
    // read what was meant for the program.
    write_file(path("typed"), "typed by the user\n");
    StandardInputFrom typed(path("typed"));
    const auto result =
        process::run_captured({"sh", "-c", "readlink /proc/self/fd/0; cat; echo done"});
    EXPECT_EQ(result.out, "/dev/null\ndone\n");
}

TEST_F(ProcessTest, ArgumentsReachTheToolUnchanged) {
    write_recording_script(path("record"), path("calls"));
    const std::vector<std::string> args = {"with space", "quote'd \"both\"", "ünïcødé",
                                           "-leading-dash", "", "$HOME; rm -rf x", "*"};
    std::vector<std::string> argv = {path("record")};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(process::run_captured(argv).succeeded());
    const auto calls = recorded_calls(path("calls"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], args);
}

TEST_F(ProcessTest, StopEndsTheToolAndEverythingItStarted) {
    // The tool starts a grandchild, then both sleep; a stop must end the whole group at once:
    // SIGKILL, without a polite request first, since what a stopped tool leaves is thrown away.
    write_script(path("tool"), "trap '' TERM\nsleep 300 & echo $! > grandchild.pid\n"
                               "echo $$ > child.tmp; mv child.tmp child.pid\nsleep 300\n");
    std::stop_source source;
    auto stopper = stop_when_exists(source, path("child.pid"));
    const auto result = process::run_captured({path("tool")}, source.get_token());
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.status, Status::signaled);
    EXPECT_EQ(result.code, SIGKILL);
    EXPECT_FALSE(result.succeeded());
    EXPECT_FALSE(process_running(read_pid(path("child.pid"))));
    // The grandchild got the same signal; it is reaped by the system, which may take a moment
    // on a busy machine.
    const int grandchild = read_pid(path("grandchild.pid"));
    EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }, std::chrono::seconds(30)))
        << "the grandchild still runs";
}

// A stop kills the whole group at once, without asking first: what a stopped tool leaves is
// thrown away, and a polite request can take seconds on a loaded machine. Here the tool and the
// program it started would both clean up (and wait for each other) if asked to end; neither gets
// the chance, and both are gone.
TEST_F(ProcessTest, StopKillsTheWholeGroupAtOnce) {
    write_script(path("tool"),
                 "sh -c 'trap \"echo asked > mark; exit 0\" TERM; echo $$ > grandchild.pid; "
                 "while :; do sleep 0.05; done' &\n"
                 "grandchild=$!\n"
                 "trap 'echo asked > tool.mark; wait $grandchild; exit 0' TERM\n"
                 "while [ ! -s grandchild.pid ]; do sleep 0.01; done\n"
                 "echo $$ > child.tmp; mv child.tmp child.pid\n"
                 "while :; do sleep 0.05; done\n");
    std::stop_source source;
    auto stopper = stop_when_exists(source, path("child.pid"));
    const auto result = process::run_captured({path("tool")}, source.get_token());
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.status, Status::signaled);
    EXPECT_EQ(result.code, SIGKILL);
    EXPECT_FALSE(process_running(read_pid(path("child.pid"))));
    const int grandchild = read_pid(path("grandchild.pid"));
    // Killed with the group; the system reaps it, which may take a moment on a busy machine.
    EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }, std::chrono::seconds(10)));
    EXPECT_FALSE(exists(path("mark"))) << "the grandchild was asked to end instead of killed";
    EXPECT_FALSE(exists(path("tool.mark"))) << "the tool was asked to end instead of killed";
}

TEST_F(ProcessTest, StopKillsAToolThatIgnoresTermination) {
    write_script(path("stubborn"), "trap '' TERM\necho $$ > child.tmp; mv child.tmp child.pid\nwhile :; do sleep 0.05; done\n");
    const int fd = ::open("out.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::stop_source source;
    auto stopper = stop_when_exists(source, path("child.pid"));
    const auto result = process::run_to_fd({path("stubborn")}, fd, source.get_token());
    ::close(fd);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.status, Status::signaled);
    EXPECT_EQ(result.code, SIGKILL);
    EXPECT_FALSE(process_running(read_pid(path("child.pid"))));
}

TEST_F(ProcessTest, NothingStartsAfterAStop) {
    std::stop_source source;
    source.request_stop();
    const auto result = process::run_captured({"sh", "-c", "touch started"}, source.get_token());
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.started());
    EXPECT_FALSE(exists(path("started")));
}

TEST_F(ProcessTest, AToolThatFinishedKeepsItsResultWhenTheStopComesLate) {
    std::stop_source source;
    const auto result = process::run_captured({"sh", "-c", "echo ok"}, source.get_token());
    source.request_stop();
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.out, "ok\n");
}

// The parent of a process; 0 when it is gone.
pid_t parent_of(pid_t pid) {
    const auto stat = host_support::process_stat(pid);
    return stat ? stat->parent : 0;
}

// How many processes the test process started (its children and theirs: a tool runs under a
// keeper of its own), other than those in `besides`, are stopped.
int stopped_descendants_besides(const std::vector<pid_t>& besides) {
    int count = 0;
    for (const pid_t pid : host_support::process_ids()) {
        if (std::find(besides.begin(), besides.end(), pid) != besides.end()) continue;
        const auto stat = host_support::process_stat(pid);
        if (!stat || (stat->parent != ::getpid() && parent_of(stat->parent) != ::getpid())) continue;
        if (stat->state == 'T') ++count;
    }
    return count;
}

// A program killed in a way it cannot see (SIGKILL) takes its tools with it, and all they
// started: the tool, a process it started in its group (as yt-dlp starts ffmpeg), and one that
// left the group for a session of its own are all gone, whether the run captures the output or
// sends it to a file.
TEST_F(ProcessTest, ToolsDieWithTheProgramThatStartedThem) {
    write_script(path("tool"),
                 "sleep 300 & echo $! > grandchild.tmp; mv grandchild.tmp grandchild.pid\n"
                 "setsid sh -c 'echo $$ > escaped.tmp; mv escaped.tmp escaped.pid; exec sleep 300' &\n"
                 "while [ ! -s escaped.pid ]; do sleep 0.01; done\n"
                 "echo $$ > tool.tmp; mv tool.tmp tool.pid\nwait\n");
    for (const bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "captured" : "to a file");
        for (const char* file : {"tool.pid", "grandchild.pid", "escaped.pid"})
            std::filesystem::remove(path(file));
        // The "program": a child of the test that runs the tool from a thread of its own, as the
        // batch's workers do, and is then killed.
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            std::thread worker([&] {
                if (capture) {
                    process::run_captured({path("tool")});
                } else {
                    const int fd = ::open(path("out.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                    process::run_to_fd({path("tool")}, fd);
                }
            });
            worker.join();
            ::_exit(0);
        }
        const bool started = eventually([&] { return exists(path("tool.pid")); },
                                        std::chrono::seconds(20));
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        ASSERT_TRUE(started) << "the tool never started";
        for (const char* file : {"tool.pid", "grandchild.pid", "escaped.pid"}) {
            const int pid = read_pid(path(file));
            EXPECT_TRUE(eventually([&] { return !process_running(pid); }, std::chrono::seconds(30)))
                << file << ": outlived the program";
            if (process_running(pid)) ::kill(pid, SIGKILL);
        }
    }
}

// A tool's end ends what it left running, so that nothing of a finished run lives on (and the
// run's pipes close).
TEST_F(ProcessTest, WhatAToolLeftRunningEndsWithIt) {
    const auto result = process::run_captured(
        {"sh", "-c", "setsid sleep 300 >/dev/null 2>&1 & echo $!; sleep 300 >/dev/null 2>&1 & echo $!"});
    ASSERT_TRUE(result.succeeded()) << result.reason;
    for (const auto& line : lines(result.out)) {
        const int pid = std::stoi(line);
        EXPECT_TRUE(eventually([&] { return !process_running(pid); }, std::chrono::seconds(30)))
            << pid << " outlived its tool";
        if (process_running(pid)) ::kill(pid, SIGKILL);
    }
}

// A terminal stop of the program stops its tools (and what they started), and they continue
// with it; a tool started while the program is stopping starts stopped, and one started once
// the program has continued runs.
TEST_F(ProcessTest, ToolsStopAndContinueWithTheProgram) {
    write_script(path("tool"), "sleep 300 & echo $! > grandchild.tmp; mv grandchild.tmp grandchild.pid\n"
                               "echo $$ > tool.tmp; mv tool.tmp tool.pid\nwait\n");
    std::stop_source source;
    std::jthread runner([&] { process::run_captured({path("tool")}, source.get_token()); });
    ASSERT_TRUE(eventually([&] { return exists(path("tool.pid")) && exists(path("grandchild.pid")); },
                           std::chrono::seconds(20)));
    const int tool = read_pid(path("tool.pid"));
    const int grandchild = read_pid(path("grandchild.pid"));

    process::stop_tools();
    for (const int pid : {tool, grandchild})
        EXPECT_TRUE(eventually(
            [&] { return host_support::process_stat(pid).value().state == 'T'; },
            std::chrono::seconds(10)))
            << pid;
    // One started now starts stopped, before it can do anything.
    std::jthread late([&] {
        process::run_captured({"sh", "-c", "touch late.ran"}, source.get_token());
    });
    // Whatever fails below, nothing stays stopped and every run ends.
    struct Release {
        std::stop_source& source;
        ~Release() {
            process::continue_tools();
            source.request_stop();
        }
    } release{source};
    // It is stopped before it runs the shell: it is found as a stopped process the test started.
    ASSERT_TRUE(eventually(
        [&] {
            return stopped_descendants_besides({tool, grandchild}) == 1;
        },
        std::chrono::seconds(10)));
    EXPECT_FALSE(exists(path("late.ran")));
    process::continue_tools();
    for (const int pid : {tool, grandchild})
        EXPECT_TRUE(eventually(
            [&] { return host_support::process_stat(pid).value().state != 'T'; },
            std::chrono::seconds(10)))
            << pid;
    EXPECT_TRUE(eventually([&] { return exists(path("late.ran")); }, std::chrono::seconds(10)));
    // After the stop and the continue, a new tool runs at once (it does not start stopped and
    // wait for a continue that never comes).
    std::jthread after([&] {
        process::run_captured({"sh", "-c", "touch after.ran"}, source.get_token());
    });
    EXPECT_TRUE(eventually([&] { return exists(path("after.ran")); }, std::chrono::seconds(10)))
        << "a tool started after the program continued did not run";
    source.request_stop();
}

// A program that dies right after starting a tool, before the tool can have been set up to die
// with it, still takes it along. The moment is a race, so it is tried many times: the program,
// kept to one core, kills itself as soon as it has a child, which often comes before the child
// has run a single step. The test takes the orphans (child subreaper), so it reaps whatever is
// left of each program and sees any tool that outlived it.
TEST_F(ProcessTest, AProgramThatDiesRightAfterStartingAToolTakesItAlong) {
    // Its own name for sleep: argv[0] tells this test's tools from any other process.
    const std::string sleeper = path("sleeper");
    std::filesystem::create_symlink(which("sleep"), sleeper);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Unreaper {
        ~Unreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } unreaper;
    const auto tools = [&] {
        return processes_matching([&](const std::string& cmdline) {
            return cmdline.starts_with(sleeper + '\0');
        });
    };
    // A process that has a child: any of its threads' children lists is not empty.
    const auto has_child = [] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream children(task.path() / "children");
            std::string first;
            if (children >> first) return true;
        }
        return false;
    };
    constexpr int ROUNDS = 200;
    int survivors = 0;
    for (int round = 0; round < ROUNDS && survivors == 0; ++round) {
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(std::max(::sched_getcpu(), 0), &one);
            ::sched_setaffinity(0, sizeof one, &one);
            std::thread starter([&] { process::run_captured({sleeper, "300"}); });
            while (!has_child()) {
            }
            ::kill(::getpid(), SIGKILL);
            ::_exit(1);
        }
        ASSERT_EQ(::waitpid(program, nullptr, 0), program);
        // Whatever the program started ends by itself: killed with it, or never run.
        if (!eventually([&] { return tools().empty(); }, std::chrono::seconds(10))) {
            ++survivors;
            ADD_FAILURE() << "round " << round << ": a tool outlived the program that started it";
            for (const int pid : tools()) ::kill(pid, SIGKILL);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    // Orphans that end later still come here: none is left behind.
    EXPECT_TRUE(eventually([&] { return tools().empty(); }, std::chrono::seconds(10)));
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

TEST(CommandLine, QuotesOnlyWhatAShellWouldNeedQuoted) {
    EXPECT_EQ(process::command_line({"ffprobe", "-v", "error", "/a/b c.mp4", "it's", ""}),
              "ffprobe -v error '/a/b c.mp4' 'it'\"'\"'s' ''");
}

// The nice value of a running process.
int nice_of(pid_t pid) { return static_cast<int>(host_support::process_stat(pid).value().nice); }

// Tools, and what they start at once, run nicer than the program, so the window keeps a core.
TEST_F(ProcessTest, ToolsRunAtALowerPriorityThanTheProgram) {
    const int own = ::getpriority(PRIO_PROCESS, 0);
    write_script(path("tool"), "sleep 30 & echo $! > child.tmp; mv child.tmp child.pid\n"
                               "echo $$ > tool.tmp; mv tool.tmp tool.pid\nwait\n");
    std::stop_source source;
    std::jthread runner([&] {
        const int fd = ::open("out.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        process::run_to_fd({path("tool")}, fd, source.get_token());
        ::close(fd);
    });
    ASSERT_TRUE(eventually([&] { return exists(path("tool.pid")); }, std::chrono::seconds(10)));
    EXPECT_EQ(nice_of(read_pid(path("tool.pid"))), std::min(own + process::TOOL_NICENESS, 19));
    EXPECT_EQ(nice_of(read_pid(path("child.pid"))), std::min(own + process::TOOL_NICENESS, 19));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own);  // the program itself keeps its own
    source.request_stop();
}

TEST_F(ProcessTest, AToolRunsInTheWorkingDirectoryItIsGiven) {
    ::mkdir(path("sub dir").c_str(), 0755);
    const auto result = process::run_captured({"sh", "-c", "pwd; echo made > file"}, {},
                                              path("sub dir"));
    ASSERT_TRUE(result.succeeded()) << result.reason;
    EXPECT_EQ(result.out, path("sub dir") + "\n");
    EXPECT_TRUE(exists(path("sub dir/file")));
    EXPECT_FALSE(exists(path("file")));
    EXPECT_EQ(std::filesystem::current_path(), dir());  // the program's own stays

    const auto missing = process::run_captured({"sh", "-c", "echo ran"}, {}, path("missing"));
    EXPECT_FALSE(missing.started());
    EXPECT_EQ(missing.status, Status::start_failed);
    EXPECT_EQ(missing.reason, "[Errno 2] No such file or directory: '" + path("missing") + "'");
    EXPECT_EQ(missing.out, "");
}

}  // namespace
