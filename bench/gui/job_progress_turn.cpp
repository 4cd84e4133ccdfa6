// The progress monitor's cost per turn: reading how far ffmpeg got from its progress file and
// turning it into the bar's value, on a short file (a job that just began) and on a 10 MB one (a
// job that has run for hours), both made of ffmpeg's own report blocks and ending mid-job with
// "progress=continue". The file stays in the page cache, as the one ffmpeg is writing does.
//
//   bench_job_progress_turn [runs=9] [turns per run=20000]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "progress_file.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double GOAL_MICROSECONDS = 50;
constexpr double CLIP_SECONDS = 36000;  // the job's duration the bar is measured against

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One report block as ffmpeg 5.1 writes it with -progress, for frame `frame` at 25 fps.
std::string report_block(long long frame) {
    const long long micros = frame * 40000;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld.%06lld", micros / 3600000000,
                  micros / 60000000 % 60, micros / 1000000 % 60, micros % 1000000);
    return "frame=" + std::to_string(frame) + "\nfps=25.00\nstream_0_0_q=1.0\n" +
           "bitrate=121955.5kbits/s\ntotal_size=" + std::to_string(frame * 609777) +
           "\nout_time_us=" + std::to_string(micros) + "\nout_time_ms=" + std::to_string(micros) +
           "\nout_time=" + clock +
           "\ndup_frames=0\ndrop_frames=0\nspeed=1.02x\nprogress=continue\n";
}

// Writes whole report blocks until the file holds at least `bytes`.
void write_progress_file(const std::string& path, size_t bytes) {
    std::string text;
    for (long long frame = 1; text.size() < bytes; frame += 12)
        text += report_block(frame);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What one turn of the monitor does with the file, minus the sleep.
std::optional<double> turn(const std::string& path) {
    const auto seconds = progress_file::read_progress_seconds(path);
    return seconds ? progress_file::progress_fraction(*seconds, CLIP_SECONDS) : std::nullopt;
}

// Mean microseconds per turn over `turns` turns.
double time_turns(const std::string& path, int turns) {
    double checksum = 0;
    const auto start = Clock::now();
    for (int i = 0; i < turns; ++i)
        checksum += turn(path).value_or(-1);
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (checksum < 0)
        std::printf("(no value read)\n");
    return elapsed / turns;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
    const fs::path work =
        fs::temp_directory_path() / ("vc-bench-progress-" + std::to_string(::getpid()));
    fs::create_directories(work);

    struct Case {
        const char* label;
        size_t bytes;
        std::string path;
        std::vector<double> micros;
    };
    std::vector<Case> cases = {{"1 KB", 1024, (work / "small.log").string(), {}},
                               {"10 MB", 10 * 1024 * 1024, (work / "large.log").string(), {}}};
    for (auto& c : cases) {
        write_progress_file(c.path, c.bytes);
        const auto fraction = turn(c.path);
        std::printf("%-6s progress file: %zu bytes, bar value %.6f\n", c.label,
                    static_cast<size_t>(fs::file_size(c.path)), fraction.value_or(-1));
        time_turns(c.path, turns / 10);  // warm-up
    }

    std::printf(
        "\nmean cost per turn (read_progress_seconds + progress_fraction), %d turns a run\n",
        turns);
    for (int run = 0; run < runs; ++run) {
        std::printf("run %d:", run + 1);
        for (auto& c : cases) {  // the two sizes take turns, so drift hits both alike
            c.micros.push_back(time_turns(c.path, turns));
            std::printf("  %s %.2f us", c.label, c.micros.back());
        }
        std::printf("\n");
    }

    std::printf("\n");
    for (const auto& c : cases) {
        const double m = median(c.micros);
        std::printf("%-6s median %.2f us per turn, %.3f of the goal (<= %.0f us): %s\n", c.label, m,
                    m / GOAL_MICROSECONDS, GOAL_MICROSECONDS,
                    m <= GOAL_MICROSECONDS ? "met" : "MISSED");
    }
    std::printf("10 MB / 1 KB: %.3f\n", median(cases[1].micros) / median(cases[0].micros));
    fs::remove_all(work);
    return 0;
}
