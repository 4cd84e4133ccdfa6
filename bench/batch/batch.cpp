// A batch against one conversion after the other: 8 generated ten-second 1080p clips with sound
// through video-converter-cli (its default settings) against the converter's plain ffmpeg
// command line run 8 times in a row on the same clips. Both write the same kind of file.
//
//   bench_batch [runs=3] [clips=8] [seconds=10]
//       medians of the two and their ratio (goal: at most 0.80)
//   bench_batch sweep [runs=1] [clips=8] [seconds=10]
//       the batch runner itself at several side-by-side settings (jobs, ffmpeg's decoder and
//       encoder threads), to choose the default; BENCH_BATCH_SETTINGS="2:0:0,2:1:1" picks some
//       (threads -1: the share of the cores the runner gives each item as it starts)
//   bench_batch floor [runs=3] [clips=3] [seconds=10] [jobs=default]
//       video-converter-cli on the clips against its floor: the same ffmpeg command run bare,
//       as many side by side as the batch runs, each with the threads the batch gives it (goals:
//       one clip within 1.05, a batch of 3 or 8 within 1.03)

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "batch.hpp"
#include "batch_threads.hpp"
#include "config.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::cli_path;
using bench_support::children_cpu_seconds;
using bench_support::seconds_since;
using bench_support::run_or_throw;
using bench_support::median;

namespace {

void empty_folder(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
}

// The conversion of every clip with the converter's command line, one after the other.
double one_by_one(const std::vector<std::string>& clips, const fs::path& out) {
    empty_folder(out);
    const auto start = Clock::now();
    for (const auto& clip : clips) {
        std::vector<std::string> argv = {config::FFMPEG_PATH};
        argv.insert(argv.end(), config::FFMPEG_GLOBAL_OPTIONS.begin(),
                    config::FFMPEG_GLOBAL_OPTIONS.end());
        argv.insert(argv.end(),
                    {"-progress", (out / "progress.log").string(), "-i", clip, "-c:v", "dnxhd",
                     "-profile:v", "dnxhr_sq", "-pix_fmt", "yuv422p", "-c:a", "pcm_s16le",
                     (out / (fs::path(clip).stem().string() + "_DR_compatible.mov")).string()});
        run_or_throw(argv);
    }
    return seconds_since(start);
}

double command_line_batch(const std::string& cli, const fs::path& clips, const fs::path& out,
                          const std::vector<std::string>& options = {}) {
    empty_folder(out);
    std::vector<std::string> argv = {cli};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", out.string(), clips.string()});
    const auto start = Clock::now();
    run_or_throw(argv);
    return seconds_since(start);
}

// The floor under a batch: the converter's ffmpeg command for each clip run bare, `jobs` side by
// side, each with the threads the batch runner's rule gives it as it starts.
double bare_side_by_side(const std::vector<std::string>& clips, const fs::path& out,
                         unsigned jobs) {
    empty_folder(out);
    batch_threads::Shares shares(std::thread::hardware_concurrency(), jobs, clips.size(), 0);
    std::mutex mutex;
    size_t next = 0;
    std::string failure;
    const auto start = Clock::now();
    const auto worker = [&] {
        while (true) {
            size_t index;
            {
                const std::lock_guard lock(mutex);
                if (next == clips.size()) return;
                index = next++;
            }
            const int threads = shares.started(index);
            const std::string stem = fs::path(clips[index]).stem().string();
            // At the niceness the batch's ffmpeg has: the command line runs as a tool of this
            // program, TOOL_NICENESS steps nicer, and its ffmpeg as a tool of the command line,
            // as many again (on a machine busy with other work that decides the wall clock).
            std::vector<std::string> argv = {"nice", "-n", std::to_string(process::TOOL_NICENESS),
                                             config::FFMPEG_PATH};
            argv.insert(argv.end(), config::FFMPEG_GLOBAL_OPTIONS.begin(),
                        config::FFMPEG_GLOBAL_OPTIONS.end());
            argv.insert(argv.end(), {"-progress", (out / (stem + ".progress")).string()});
            if (threads > 0) argv.insert(argv.end(), {"-threads", std::to_string(threads)});
            argv.insert(argv.end(), {"-i", clips[index], "-map", "0:v:0", "-map", "0:a",
                                     "-map_metadata", "0", "-c:v", "dnxhd", "-profile:v",
                                     "dnxhr_sq", "-pix_fmt", "yuv422p", "-c:a", "pcm_s16le"});
            if (threads > 0) argv.insert(argv.end(), {"-threads", std::to_string(threads)});
            argv.push_back((out / (stem + "_DR_compatible.mov")).string());
            const auto result = process::run_captured(argv);
            shares.ended(index);
            shares.settled();
            if (!result.succeeded()) {
                const std::lock_guard lock(mutex);
                failure = result.reason + "\n" + result.err;
            }
        }
    };
    {
        std::vector<std::jthread> workers;
        for (size_t i = 0; i < std::min<size_t>(jobs, clips.size()); ++i)
            workers.emplace_back(worker);
    }
    if (!failure.empty()) throw std::runtime_error(failure);
    return seconds_since(start);
}

double runner_batch(const fs::path& clips, const fs::path& out, unsigned jobs, int decoder,
                    int encoder) {
    empty_folder(out);
    batch::Options options;
    options.output_dir = out.string();
    options.jobs = jobs;
    options.decoder_threads = decoder;
    options.encoder_threads = encoder;
    const auto start = Clock::now();
    const auto collected = batch::collect({clips.string()}, out.string());
    const auto plan = batch::plan(collected.items, options);
    const auto summary = batch::run(collected.items, plan, options, {});
    if (summary.converted != collected.items.size()) throw std::runtime_error("an item failed");
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    int arg = 1;
    const bool sweep = argc > 1 && std::string(argv[1]) == "sweep";
    const bool floor = argc > 1 && std::string(argv[1]) == "floor";
    if (sweep || floor) ++arg;
    const int runs = argc > arg ? std::atoi(argv[arg]) : (sweep ? 1 : 3);
    const int count = argc > arg + 1 ? std::atoi(argv[arg + 1]) : (floor ? 3 : 8);
    const std::string seconds = argc > arg + 2 ? argv[arg + 2] : "10";
    const std::string cli = cli_path(argv[0]);

    const fs::path work = fs::temp_directory_path() / ("vc-bench-batch-" + std::to_string(::getpid()));
    fs::create_directories(work / "clips");
    std::vector<std::string> clips;
    std::printf("Generating %d clips of %s s, 1920x1080 at 25 fps with stereo sound...\n", count,
                seconds.c_str());
    for (int i = 1; i <= count; ++i) {
        const std::string clip = (work / "clips" / ("clip" + std::to_string(i) + ".mp4")).string();
        run_or_throw({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                      "testsrc2=s=1920x1080:r=25:d=" + seconds, "-f", "lavfi", "-i",
                      "sine=f=" + std::to_string(300 + 40 * i) + ":d=" + seconds, "-ac", "2",
                      "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", clip});
        clips.push_back(clip);
    }
    const unsigned cores = std::thread::hardware_concurrency();

    if (floor) {
        const unsigned jobs = argc > arg + 3 ? static_cast<unsigned>(std::atoi(argv[arg + 3]))
                                             : batch::default_jobs();
        std::vector<double> batched, bare, batched_cpu, bare_cpu;
        for (int r = 0; r < runs; ++r) {
            // Alternate which goes first, so a change in the machine's load falls on both.
            for (int turn = 0; turn < 2; ++turn) {
                const double cpu = children_cpu_seconds();
                if ((turn == 0) == (r % 2 == 0)) {
                    batched.push_back(command_line_batch(
                        cli, work / "clips", work / "out", {"-j", std::to_string(jobs)}));
                    batched_cpu.push_back(children_cpu_seconds() - cpu);
                } else {
                    bare.push_back(bare_side_by_side(clips, work / "out", jobs));
                    bare_cpu.push_back(children_cpu_seconds() - cpu);
                }
            }
            std::printf("  run %d: batch %.2f s (processor %.2f s), floor %.2f s (processor "
                        "%.2f s)\n",
                        r + 1, batched.back(), batched_cpu.back(), bare.back(), bare_cpu.back());
            std::fflush(stdout);
        }
        const double a = median(batched), b = median(bare);
        std::printf("%d clip(s) of %s s on %u cores, %u job(s), %d runs\n", count,
                    seconds.c_str(), cores, jobs, runs);
        std::printf("  %s -j %u: median %.2f s (processor %.2f s)\n", cli.c_str(), jobs, a,
                    median(batched_cpu));
        std::printf("  bare ffmpeg side by side, the batch's threads: median %.2f s (processor "
                    "%.2f s)\n",
                    b, median(bare_cpu));
        std::printf("  ratio batch / floor: %.3f (goal: at most %s); processor time %.3f\n",
                    a / b, count == 1 ? "1.05" : "1.03",
                    median(batched_cpu) / median(bare_cpu));
    } else if (sweep) {
        struct Setting {
            unsigned jobs;
            int decoder, encoder;
        };
        std::vector<Setting> settings = {{1, 0, 0}, {2, 0, 0}, {2, 1, 1}, {2, 1, 0},
                                         {2, 2, 1}, {3, 1, 1}, {4, 1, 1}};
        // A shorter list from the environment: "jobs:decoder:encoder,..."
        if (const char* chosen = std::getenv("BENCH_BATCH_SETTINGS")) {
            settings.clear();
            std::string text = chosen;
            for (size_t start = 0; start < text.size();) {
                size_t end = text.find(',', start);
                if (end == std::string::npos) end = text.size();
                Setting s{};
                if (std::sscanf(text.substr(start, end - start).c_str(), "%u:%d:%d", &s.jobs,
                                &s.decoder, &s.encoder) == 3)
                    settings.push_back(s);
                start = end + 1;
            }
        }
        std::printf("Batch runner on %u cores, %d run(s) each (threads 0: ffmpeg's choice)\n",
                    cores, runs);
        // Rounds over every setting, so a change in the machine's load falls on all of them.
        std::vector<std::vector<double>> times(settings.size());
        for (int r = 0; r < runs; ++r) {
            for (size_t i = 0; i < settings.size(); ++i) {
                const auto& s = settings[i];
                const double cpu = children_cpu_seconds();
                times[i].push_back(runner_batch(work / "clips", work / "out", s.jobs, s.decoder,
                                                s.encoder));
                std::printf("  round %d: jobs %u, decoder threads %d, encoder threads %d: %.2f s "
                            "(processor %.2f s)\n",
                            r + 1, s.jobs, s.decoder, s.encoder, times[i].back(),
                            children_cpu_seconds() - cpu);
                std::fflush(stdout);
            }
        }
        for (size_t i = 0; i < settings.size(); ++i)
            std::printf("jobs %u, decoder threads %d, encoder threads %d: median %.2f s\n",
                        settings[i].jobs, settings[i].decoder, settings[i].encoder,
                        median(times[i]));
    } else {
        std::vector<double> sequential, batched, sequential_cpu, batched_cpu;
        for (int r = 0; r < runs; ++r) {
            double cpu = children_cpu_seconds();
            sequential.push_back(one_by_one(clips, work / "out"));
            sequential_cpu.push_back(children_cpu_seconds() - cpu);
            cpu = children_cpu_seconds();
            batched.push_back(command_line_batch(cli, work / "clips", work / "out"));
            batched_cpu.push_back(children_cpu_seconds() - cpu);
            std::printf("  run %d: one by one %.2f s (processor %.2f s), batch %.2f s (processor "
                        "%.2f s)\n",
                        r + 1, sequential.back(), sequential_cpu.back(), batched.back(),
                        batched_cpu.back());
            std::fflush(stdout);
        }
        const double a = median(sequential), b = median(batched);
        std::printf("%d clips on %u cores, %d runs\n", count, cores, runs);
        std::printf("  ffmpeg command line, one clip after the other: median %.2f s\n", a);
        std::printf("  %s (default: %u jobs):  median %.2f s\n", cli.c_str(),
                    batch::default_jobs(), b);
        std::printf("  ratio batch / one by one: %.2f (goal: at most 0.80)\n", b / a);
        std::printf("  processor time, medians: one by one %.2f s, batch %.2f s\n",
                    median(sequential_cpu), median(batched_cpu));
    }
    fs::remove_all(work);
    return 0;
}
