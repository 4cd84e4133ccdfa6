// The watch folder's cost: processor time and wake-ups of an idle watcher (goal: under 0.1 s a
// minute, and next to no wake-ups: it sleeps until something happens), in this process and as the
// whole command-line program (`video-converter-cli --watch`, every thread of it), the time from a file's settling (closed, then unchanged for the settle time) to its hand-over to the
// batch (goal: under 1 s past the settle time), and the resident memory while many files arrive
// (goal: flat). The watcher runs in this process on a temporary folder; the hand-over records the
// time and does nothing else, so the figures are the watcher's own (a batch's ffprobe and ffmpeg
// come after it).

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench_support.hpp"
#include "host_support.hpp"
#include "watch_folder.hpp"

namespace fs = std::filesystem;
using bench_support::Clock;
using namespace std::chrono_literals;

namespace {

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Times this process's threads were switched off a processor so far: its wake-ups.
long context_switches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

void print_idle(const char* who, double cpu, unsigned long long wakeups, int seconds) {
    std::printf("idle %s: %.3f s of processor time, %llu wake-ups (%.2f a second) in %d s "
                "(goal: under 0.1 s a minute, next to no wake-ups)\n",
                who, cpu, wakeups, static_cast<double>(wakeups) / seconds, seconds);
}

// `video-converter-cli --watch` on the empty `dir`, idle for `seconds` once it says it watches:
// every thread's wake-ups, and its processor time.
void measure_idle_program(const std::string& cli, const fs::path& dir, int seconds) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string folder = dir.string();
    std::vector<std::string> args{cli, "--watch", "-o", folder, folder};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0) {
        ::close(out[0]);
        std::printf("idle program: %s could not start\n", cli.c_str());
        return;
    }
    // Its first line, "Watching …", once it watches.
    for (char c = 0; c != '\n' && ::read(out[0], &c, 1) == 1;) {}
    const auto cpu = [pid] {
        const auto stat = host_support::process_stat(pid);
        if (!stat) return 0.0;
        return static_cast<double>(stat->user_ticks + stat->system_ticks) /
               static_cast<double>(::sysconf(_SC_CLK_TCK));
    };
    const auto before = host_support::context_switches(pid);
    const double cpu_before = cpu();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = host_support::context_switches(pid);
    const double cpu_after = cpu();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    if (before && after) print_idle("program", cpu_after - cpu_before, *after - *before, seconds);
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

// A watcher on `dir` running on a thread of its own; each hand-over is counted and timed.
struct Running {
    std::atomic<size_t> taken{0};
    std::mutex mutex;
    std::vector<Clock::time_point> when;
    std::stop_source stop;
    // Set by the watcher's first event, and by every later one: it lives as long as the watcher.
    std::atomic<bool> watching{false};
    std::jthread thread;
    Running(const std::string& dir, std::chrono::milliseconds settle) {
        watch_folder::Options options;
        options.folders = {dir};
        options.settle = settle;
        thread = std::jthread([this, options] {
            watch_folder::Watcher watcher(options, [&](const watch_folder::Event&) {
                watching = true;
            });
            watcher.run(
                [this](const std::string&, const std::vector<std::string>& files) {
                    const auto now = Clock::now();
                    std::lock_guard lock(mutex);
                    for (size_t i = 0; i < files.size(); ++i) when.push_back(now);
                    taken += files.size();
                },
                stop.get_token());
        });
        while (!watching) std::this_thread::sleep_for(10ms);
    }
    ~Running() { stop.request_stop(); }
    void wait_for(size_t count) {
        while (taken < count) std::this_thread::sleep_for(1ms);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const size_t arrivals = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 10000;
    const fs::path dir = fs::temp_directory_path() / ("bench-watch-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    {
        Running watcher(dir, 5000ms);
        const double before = cpu_seconds();
        const long switches = context_switches();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        // Less the one of this thread's own sleep.
        print_idle("watcher", cpu_seconds() - before,
                   static_cast<unsigned long long>(std::max(0L, context_switches() - switches - 1)),
                   idle_seconds);
    }
    measure_idle_program(bench_support::cli_path(argv[0]), dir, idle_seconds);

    {
        constexpr auto settle = 1000ms;
        Running watcher(dir, settle);
        std::vector<double> late;
        for (int i = 0; i < 7; ++i) {
            const std::string file = (dir / ("late" + std::to_string(i) + ".mp4")).string();
            { std::ofstream(file) << "data"; }
            const auto closed = Clock::now();
            watcher.wait_for(static_cast<size_t>(i) + 1);
            std::lock_guard lock(watcher.mutex);
            late.push_back(bench_support::seconds_between(closed + settle, watcher.when.back()));
        }
        std::printf("settle to hand-over: median %.3f s past the settle time of 1 s, %zu files "
                    "(goal: under 1 s)\n",
                    bench_support::median(late), late.size());
    }

    {
        fs::create_directories(dir / "many");
        Running watcher((dir / "many").string(), 0ms);
        const long start = resident_kb();
        for (size_t i = 1; i <= arrivals; ++i) {
            { std::ofstream(dir / "many" / ("f" + std::to_string(i) + ".mp4")) << "x"; }
            if (i % (arrivals / 5) == 0) {
                watcher.wait_for(i);
                std::printf("after %zu arrivals: resident %ld kB (%+ld kB since the start)\n", i,
                            resident_kb(), resident_kb() - start);
            }
        }
    }
    fs::remove_all(dir);
    return 0;
}
