// Jobs through the window: a whole job against bare ffmpeg (see job_window.cpp).

#include "job_window.hpp"

namespace job_window_bench {

// --- whole ---------------------------------------------------------------------------------------

// Processor seconds used so far by this process (the window and its job threads), and by its
// reaped children (the tools).
struct CpuSeconds {
    double self = 0, tools = 0;
};
CpuSeconds cpu_seconds() {
    auto seconds = [](int who) {
        rusage usage{};
        ::getrusage(who, &usage);
        auto total = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return total(usage.ru_utime) + total(usage.ru_stime);
    };
    return {seconds(RUSAGE_SELF), seconds(RUSAGE_CHILDREN)};
}
CpuSeconds operator-(CpuSeconds a, CpuSeconds b) {
    return {a.self - b.self, a.tools - b.tools};
}

// One window job's time in steps, in seconds: the duration probe, the two stream probes, and
// from the start of ffmpeg until the "Success" box appears.
struct WindowJob {
    double total, duration_probe, stream_probes, conversion;
    CpuSeconds cpu;
};

// From the press of Convert until the "Success" box appears. Reads the ffmpeg command line into
// `argv` when asked.
WindowJob window_job(Bench& bench, std::vector<std::string>* argv = nullptr) {
    bench.prepare_job();
    const CpuSeconds cpu_before = cpu_seconds();
    const auto pressed = Clock::now();
    bench.start_job();
    if (argv) {
        // Read again until it is there: a process that has just been started may not show it yet.
        bench.require(run_until([&] {
                          const pid_t ffmpeg = ffmpeg_child();
                          if (ffmpeg)
                              *argv = command_line_of(ffmpeg);
                          return !argv->empty();
                      }),
                      "ffmpeg did not start");
    }
    bench.require(bench.wait_for_job_end(), "the job did not end");
    const auto success = bench.boxes().appeared("Success");
    bench.require(success.has_value(), "the job did not succeed");
    const auto analyzing = program_output->line_after(pressed, "Analyzing input file");
    const auto converting = program_output->line_after(pressed, "Converting '");
    bench.require(analyzing && converting, "the engine's lines are missing");
    return {seconds_between(pressed, *success), seconds_between(pressed, *analyzing),
            seconds_between(*analyzing, *converting), seconds_between(*converting, *success),
            cpu_seconds() - cpu_before};
}

// Seconds the bare ffmpeg run takes, with its output in the same log file as the job's; its
// processor time in `cpu`.
double bare_ffmpeg(Bench& bench, const std::vector<std::string>& argv, CpuSeconds* cpu = nullptr) {
    bench.prepare_job();
    const CpuSeconds cpu_before = cpu_seconds();
    const auto start = Clock::now();
    const int log = ::open(config::FFMPEG_LOG_FILE_PATH.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = process::run_to_fd(argv, log).succeeded();
    ::close(log);
    const double elapsed = seconds_between(start, Clock::now());
    if (cpu)
        *cpu = cpu_seconds() - cpu_before;
    bench.require(ok && !fs::is_empty(bench.out_dir()), "bare ffmpeg failed");
    return elapsed;
}

void bench_whole(Bench& bench, int runs) {
    std::fprintf(report,
                 "\n== A whole job through the window (Convert to the \"Success\" box) "
                 "against bare ffmpeg with the same arguments ==\n");
    std::vector<std::string> argv;
    const WindowJob warm_window = window_job(bench, &argv);
    std::fprintf(report, "ffmpeg command of the job: %s\n", process::command_line(argv).c_str());
    const double warm_bare = bare_ffmpeg(bench, argv);
    std::fprintf(report, "warm-up (not counted): window %.3f s, bare ffmpeg %.3f s\n",
                 warm_window.total, warm_bare);

    std::vector<double> window_times, bare_times, duration_probes, stream_probes, conversions;
    std::vector<double> window_tool_cpu, window_self_cpu, bare_tool_cpu;
    for (int run = 0; run < runs; ++run) {
        for (int turn = 0; turn < 2; ++turn) {
            // Alternate which one goes first, so drift in the machine's speed hits both alike.
            const bool window_turn = (turn == 0) == (run % 2 == 0);
            if (!window_turn) {
                CpuSeconds cpu;
                bare_times.push_back(bare_ffmpeg(bench, argv, &cpu));
                bare_tool_cpu.push_back(cpu.tools);
                std::fprintf(report, "run %d bare ffmpeg %.3f s (ffmpeg cpu %.2f s)\n", run + 1,
                             bare_times.back(), cpu.tools);
                continue;
            }
            const WindowJob job = window_job(bench);
            window_times.push_back(job.total);
            duration_probes.push_back(job.duration_probe);
            stream_probes.push_back(job.stream_probes);
            conversions.push_back(job.conversion);
            window_tool_cpu.push_back(job.cpu.tools);
            window_self_cpu.push_back(job.cpu.self);
            std::fprintf(report,
                         "run %d window job  %.3f s (duration probe %.3f, stream probes %.3f, "
                         "ffmpeg start to box %.3f; tools cpu %.2f s, window process cpu %.3f "
                         "s)\n",
                         run + 1, job.total, job.duration_probe, job.stream_probes, job.conversion,
                         job.cpu.tools, job.cpu.self);
        }
    }
    const double window = median(window_times), bare = median(bare_times);
    std::fprintf(report,
                 "median: window job %.3f s (duration probe %.3f, stream probes %.3f, ffmpeg "
                 "start to box %.3f), bare ffmpeg %.3f s\n",
                 window, median(duration_probes), median(stream_probes), median(conversions), bare);
    std::fprintf(report,
                 "processor time: window job's tools %.2f s and window process %.3f s, bare "
                 "ffmpeg %.2f s\n",
                 median(window_tool_cpu), median(window_self_cpu), median(bare_tool_cpu));
    std::fprintf(report, "ratio %.4f (goal <= 1.03): %s; ffmpeg start to box / bare ffmpeg: %.4f\n",
                 window / bare, window / bare <= 1.03 ? "met" : "MISSED",
                 median(conversions) / bare);
}

}  // namespace job_window_bench
