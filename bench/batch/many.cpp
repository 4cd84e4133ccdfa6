// A folder of many short 1080p clips (one clip made here, then copied):
//
//   1. the time from launching video-converter-cli until its first ffmpeg starts: the batch as it
//      runs for people (converting while the plan goes on) against the batch planned whole
//      first (as --json, whose plan event comes first, still does), and the plan's processor
//      time per file from the latter;
//   2. what one file's first look costs, by its parts: ffprobe starting alone, ffprobe opening the
//      file without reading packets, and the whole look (batch::plan) per file; and the same look
//      through the program's header reader (video-converter-probe), many files in one run, and
//      batch::plan of many files together, which looks at them through it;
//   3. a whole batch against its floor: the very ffmpeg command lines the batch ran, replayed
//      bare, as many side by side as the batch runs them.
// Runs are interleaved so that a change in the machine's load falls on all; medians and ratios.
//
//   bench_many [clips=1000] [batch_clips=16] [runs=3]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "batch.hpp"
#include "config.hpp"
#include "process.hpp"
#include "source_look.hpp"
#include "prober.hpp"

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::all_cpu_seconds;
using bench_support::children_cpu_seconds;
using bench_support::cli_path;
using bench_support::load;
using bench_support::seconds_since;
using bench_support::run_or_throw;
using bench_support::median;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string which(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
    throw std::runtime_error(name + " is not on PATH");
}

// An ffmpeg in front of the real one that writes down when it started and with what arguments
// (one file per call, the arguments separated by NUL bytes).
fs::path make_recording_ffmpeg(const fs::path& dir) {
    fs::create_directories(dir / "calls");
    const fs::path script = dir / "ffmpeg";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "date +%s.%N >> '" << (dir / "starts").string() << "'\n"
                          << "printf '%s\\0' \"$@\" > '" << (dir / "calls").string() << "'/call-$$\n"
                          << "exec '" << which("ffmpeg") << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

double now_realtime() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct FirstStart {
    double seconds = -1;  // launch until the first ffmpeg started
    double cpu = 0;       // processor time of the program and its tools until then (and its stop)
};

// Launches the command-line program on `folder` with the recording ffmpeg, waits for its first
// ffmpeg to start, then stops it (Ctrl-C) and waits for it to end.
FirstStart until_first_ffmpeg(const std::string& cli, const fs::path& folder, const fs::path& out,
                              const fs::path& recorder, bool plan_first) {
    fs::remove_all(out);
    fs::create_directories(out);
    fs::remove(recorder / "starts");
    const double cpu_before = children_cpu_seconds();
    const double launched = now_realtime();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("FFMPEG_PATH", (recorder / "ffmpeg").c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::vector<std::string> argv = {cli, "-o", out.string(), folder.string()};
        if (plan_first) argv.insert(argv.begin() + 1, "--json");
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    FirstStart result;
    while (true) {
        const std::string starts = read_text(recorder / "starts");
        if (!starts.empty()) {
            result.seconds = std::stod(starts.substr(0, starts.find('\n'))) - launched;
            break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error("the batch ended first");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.cpu = children_cpu_seconds() - cpu_before;
    return result;
}

// The command lines the recording ffmpeg saw, one per call.
std::vector<std::vector<std::string>> recorded_calls(const fs::path& recorder) {
    std::vector<std::vector<std::string>> calls;
    for (const auto& entry : fs::directory_iterator(recorder / "calls")) {
        const std::string text = read_text(entry.path());
        std::vector<std::string> argv = {config::FFMPEG_PATH};
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\0', start);
            argv.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        calls.push_back(std::move(argv));
    }
    return calls;
}

// The recorded command lines run bare, `jobs` at a time, each writing into `out` (its output and
// progress file renamed there).
double floor_run(const std::vector<std::vector<std::string>>& calls, const fs::path& out,
                 unsigned jobs) {
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::vector<std::string>> prepared;
    for (size_t i = 0; i < calls.size(); ++i) {
        auto argv = calls[i];
        for (size_t a = 1; a + 1 < argv.size(); ++a)
            if (argv[a] == "-progress") argv[a + 1] = (out / ("progress-" + std::to_string(i))).string();
        argv.back() = (out / ("out-" + std::to_string(i) + ".mov")).string();
        // At the niceness the batch's ffmpeg has: the command line runs as a tool of this
        // program, TOOL_NICENESS steps nicer, and its ffmpeg as a tool of the command line, as
        // many again (on a machine busy with other work that decides the wall clock).
        argv.insert(argv.begin(), {"nice", "-n", std::to_string(process::TOOL_NICENESS)});
        prepared.push_back(std::move(argv));
    }
    std::atomic<size_t> next{0};
    const auto start = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (unsigned w = 0; w < jobs; ++w)
            workers.emplace_back([&] {
                for (size_t i = next++; i < prepared.size(); i = next++) run_or_throw(prepared[i]);
            });
    }
    return seconds_since(start);
}

double batch_run(const std::string& cli, const fs::path& folder, const fs::path& out) {
    fs::remove_all(out);
    fs::create_directories(out);
    const auto start = Clock::now();
    run_or_throw({cli, "-o", out.string(), folder.string()});
    return seconds_since(start);
}

// Processor time per file of `look` over `files`.
template <typename Look>
double cpu_per_file(const std::vector<std::string>& files, Look look) {
    const double before = all_cpu_seconds();
    for (const auto& file : files) look(file);
    return (all_cpu_seconds() - before) / static_cast<double>(files.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int batch_count = argc > 2 ? std::atoi(argv[2]) : 16;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::string cli = cli_path(argv[0]);
    const unsigned jobs = batch::default_jobs();

    const fs::path work = fs::temp_directory_path() / ("vc-bench-many-" + std::to_string(::getpid()));
    fs::create_directories(work / "many");
    fs::create_directories(work / "few");
    std::printf("load at the start: %s\n", load().c_str());
    std::printf("Making one clip of 2 s, 1920x1080 at 25 fps with stereo sound, and %d copies...\n",
                count);
    const fs::path clip = work / "clip.mp4";
    run_or_throw({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                  "testsrc2=s=1920x1080:r=25:d=2", "-f", "lavfi", "-i", "sine=f=440:d=2", "-ac",
                  "2", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "30", "-c:a", "aac",
                  clip.string()});
    std::vector<std::string> files;
    for (int i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "clip%05d.mp4", i);
        fs::copy_file(clip, work / "many" / name);
        files.push_back((work / "many" / name).string());
        if (i <= batch_count) fs::copy_file(clip, work / "few" / name);
    }
    const fs::path recorder = work / "recorder";
    make_recording_ffmpeg(recorder);

    // 1. Until the first ffmpeg: the live batch each run, the batch planned first once (it
    // examines every file before it starts).
    std::vector<double> live_first;
    for (int r = 0; r < runs; ++r) {
        const auto live = until_first_ffmpeg(cli, work / "many", work / "out", recorder, false);
        live_first.push_back(live.seconds);
        std::printf("  run %d: first ffmpeg after %.2f s (load %s)\n", r + 1, live.seconds,
                    load().c_str());
        std::fflush(stdout);
    }
    const auto whole = until_first_ffmpeg(cli, work / "many", work / "out", recorder, true);
    std::printf("  planned whole first: first ffmpeg after %.2f s, processor %.3f s per file "
                "(load %s)\n",
                whole.seconds, whole.cpu / count, load().c_str());

    // 2. One file's first look by its parts, interleaved over rounds of 50 files.
    const size_t sample = std::min<size_t>(files.size(), 50);
    const std::vector<std::string> some(files.begin(), files.begin() + static_cast<long>(sample));
    std::vector<double> start_only, open_only, look_probe, look_plan, helper_look, plan_together;
    if (prober::helper().empty()) std::printf("  (no header reader to use: the plan asks ffprobe)\n");
    batch::Options options;
    options.output_dir = (work / "out").string();
    for (int r = 0; r < runs; ++r) {
        start_only.push_back(cpu_per_file(some, [](const std::string&) {
            run_or_throw({config::FFPROBE_PATH, "-version"});
        }));
        open_only.push_back(cpu_per_file(some, [](const std::string& file) {
            run_or_throw({config::FFPROBE_PATH, "-v", "error", "-show_entries",
                          "format=duration:stream=index,codec_type,r_frame_rate,avg_frame_rate",
                          "-of", "json", file});
        }));
        look_probe.push_back(cpu_per_file(some, [](const std::string& file) {
            run_or_throw(source_look::command(file));
        }));
        look_plan.push_back(cpu_per_file(some, [&](const std::string& file) {
            batch::plan({batch::Item{file, false, options.output_dir, file}}, options);
        }));
        double before = all_cpu_seconds();
        prober::look(some);
        helper_look.push_back((all_cpu_seconds() - before) / static_cast<double>(some.size()));
        std::vector<batch::Item> items;
        for (const auto& file : some) items.push_back(batch::Item{file, false, options.output_dir, file});
        before = all_cpu_seconds();
        batch::plan(items, options);
        plan_together.push_back((all_cpu_seconds() - before) / static_cast<double>(some.size()));
        std::printf("  round %d of the look (per file): start %.3f s, open %.3f s, probe %.3f s, "
                    "plan %.3f s, header reader %.3f s, plan of %zu together %.3f s (load %s)\n",
                    r + 1, start_only.back(), open_only.back(), look_probe.back(), look_plan.back(),
                    helper_look.back(), some.size(), plan_together.back(), load().c_str());
        std::fflush(stdout);
    }

    // 3. The whole batch against its floor. The batch's own ffmpeg command lines first.
    fs::remove_all(recorder / "calls");
    fs::create_directories(recorder / "calls");
    {
        const auto start = Clock::now();
        process::Result result;
        ::setenv("FFMPEG_PATH", (recorder / "ffmpeg").c_str(), 1);
        result = process::run_captured({cli, "-o", (work / "out").string(), (work / "few").string()});
        ::unsetenv("FFMPEG_PATH");
        if (!result.succeeded()) throw std::runtime_error("the recorded batch failed: " + result.err);
        std::printf("  recorded batch of %d clips: %.2f s\n", batch_count, seconds_since(start));
    }
    const auto calls = recorded_calls(recorder);
    if (calls.size() != static_cast<size_t>(batch_count))
        throw std::runtime_error("the recorded batch ran " + std::to_string(calls.size()) +
                                 " ffmpeg for " + std::to_string(batch_count) + " clips");
    std::vector<double> batch_times, floor_times, batch_cpu, floor_cpu;
    for (int r = 0; r < runs; ++r) {
        double cpu = children_cpu_seconds();
        floor_times.push_back(floor_run(calls, work / "floor", jobs));
        floor_cpu.push_back(children_cpu_seconds() - cpu);
        cpu = children_cpu_seconds();
        batch_times.push_back(batch_run(cli, work / "few", work / "out"));
        batch_cpu.push_back(children_cpu_seconds() - cpu);
        std::printf("  run %d: floor %.2f s (processor %.2f s), batch %.2f s (processor %.2f s) "
                    "(load %s)\n",
                    r + 1, floor_times.back(), floor_cpu.back(), batch_times.back(),
                    batch_cpu.back(), load().c_str());
        std::fflush(stdout);
    }

    std::printf("\n%d clips, %u jobs, %d runs, load at the end %s\n", count, jobs, runs, load().c_str());
    std::printf("| measure | median |\n|---|---|\n");
    std::printf("| first ffmpeg after launch, converting while planning | %.2f s (goal: within 2 s) |\n",
                median(live_first));
    std::printf("| first ffmpeg after launch, planned whole first (one run) | %.2f s |\n", whole.seconds);
    std::printf("| processor per file, the plan of %d files (planned whole first) | %.3f s |\n", count,
                whole.cpu / count);
    std::printf("| processor per file: ffprobe starting alone | %.3f s |\n", median(start_only));
    std::printf("| processor per file: ffprobe opening the file, no packets | %.3f s |\n", median(open_only));
    std::printf("| processor per file: the look's ffprobe (600 packets) | %.3f s |\n", median(look_probe));
    std::printf("| processor per file: batch::plan of one file | %.3f s |\n", median(look_plan));
    std::printf("| share of the look that is ffprobe starting | %.0f %% |\n",
                100 * median(start_only) / median(look_plan));
    std::printf("| processor per file: the header reader, %zu files in one run | %.3f s |\n",
                sample, median(helper_look));
    std::printf("| processor per file: batch::plan of %zu files together | %.3f s |\n", sample,
                median(plan_together));
    std::printf("| ratio plan of %zu together / plan of one file | %.3f (goal: at most 0.333) |\n",
                sample, median(plan_together) / median(look_plan));
    std::printf("| whole batch of %d clips, floor (bare ffmpeg, %u side by side) | %.2f s (processor %.2f s) |\n",
                batch_count, jobs, median(floor_times), median(floor_cpu));
    std::printf("| whole batch of %d clips, video-converter-cli | %.2f s (processor %.2f s) |\n",
                batch_count, median(batch_times), median(batch_cpu));
    std::printf("| ratio batch / floor | %.3f (goal: at most 1.05) |\n",
                median(batch_times) / median(floor_times));
    fs::remove_all(work);
    return 0;
}
