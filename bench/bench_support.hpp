#pragma once
// What the benchmark programs share: the median of their runs, the clock and processor time they
// read, a tool run that must succeed, where the command-line program is, and the clips they
// measure on.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.hpp"

namespace bench_support {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

inline double seconds_since(Clock::time_point start) { return seconds_between(start, Clock::now()); }

// Processor time (user and system) of `who` (RUSAGE_SELF, or RUSAGE_CHILDREN: every finished
// child and grandchild so far). On a machine shared with other work it tells extra work from
// time spent waiting for a core.
inline double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
inline double children_cpu_seconds() { return cpu_seconds(RUSAGE_CHILDREN); }
// This program's own and its finished children's.
inline double all_cpu_seconds() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

// A run's wall-clock time and the processor time it took: this program's own (the engine's
// threads) and its tools'. On a busy machine the wall clock also holds the waits for a core; the
// processor time is the work done.
struct Timed {
    double wall = 0;
    double cpu = 0;
};

template <typename Run>
Timed timed(Run run) {
    const double cpu = all_cpu_seconds();
    const auto start = Clock::now();
    run();
    return {seconds_since(start), all_cpu_seconds() - cpu};
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The command-line program built beside the benchmark (`self` is its argv[0]), else the one on
// PATH.
inline std::string cli_path(const char* self) {
    namespace fs = std::filesystem;
    const fs::path beside = fs::path(self).parent_path().parent_path() / "video-converter-cli";
    if (fs::exists(beside)) return fs::canonical(beside).string();
    return "video-converter-cli";
}

inline void run_or_throw(const std::vector<std::string>& argv) {
    const auto result = process::run_captured(argv);
    if (!result.succeeded())
        throw std::runtime_error(result.reason + "\n" + result.err);
}

inline void make_clip(const std::string& path, const std::string& seconds) {
    run_or_throw({"ffmpeg",
                  "-v",
                  "error",
                  "-nostdin",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc=s=1920x1080:r=25:d=" + seconds,
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=f=440:d=" + seconds,
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-c:a",
                  "aac",
                  path});
}

}  // namespace bench_support
