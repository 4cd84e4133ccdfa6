// Jobs through the window: Cancel to the tool's exit (see job_window.cpp).

#include "job_window.hpp"

namespace job_window_bench {

// --- cancel --------------------------------------------------------------------------------------

struct CancelTimes {
    double to_exit, to_reap;
};

CancelTimes cancel_once(Bench& bench) {
    bench.prepare_job();
    bench.start_job();
    pid_t ffmpeg = 0;
    // Pressed once ffmpeg has encoded a second of the clip, so it is surely busy.
    bench.require(run_until([&] {
                      if (!ffmpeg)
                          ffmpeg = ffmpeg_child();
                      const auto done =
                          progress_file::read_progress_seconds(config::FFMPEG_PROGRESS_FILE_PATH);
                      return ffmpeg && done && *done >= 1.0;
                  }),
                  "ffmpeg did not start encoding");
    ExitWatch watch(ffmpeg);
    const auto pressed = Clock::now();
    bench.cancel_job();  // returns once its box is closed
    bench.require(run_until([&] { return watch.reaped(); }, 30s), "ffmpeg did not end");
    bench.require(bench.wait_for_job_end(), "the job did not end");
    bench.require(bench.gui().status_var.get() == "Error: Conversion cancelled.",
                  "the job did not end as cancelled");
    bench.require(fs::is_empty(bench.out_dir()), "the partial output was left");
    return {seconds_between(pressed, watch.exited_at()),
            seconds_between(pressed, watch.reaped_at())};
}

void bench_cancel(Bench& bench, int runs) {
    std::fprintf(report,
                 "\n== Cancel to ffmpeg's exit (Cancel pressed while "
                 "ffmpeg encodes) ==\n");
    std::vector<double> exits, reaps;
    for (int run = 0; run < runs; ++run) {
        const auto times = cancel_once(bench);
        exits.push_back(times.to_exit * 1000);
        reaps.push_back(times.to_reap * 1000);
        std::fprintf(report, "run %d: exited after %.1f ms, reaped after %.1f ms\n", run + 1,
                     exits.back(), reaps.back());
    }
    // ffmpeg has ended once every thread of it is gone and it is reaped: its first thread's exit
    // comes earlier, and on a loaded machine the others (at the tools' niceness) can take a second
    // more to get the processor time to end and give back their memory.
    const double reaped = median(reaps);
    std::fprintf(report,
                 "median: exited %.1f ms, reaped %.1f ms; reaped is %.3f of the goal (<= 500 ms): "
                 "%s\n",
                 median(exits), reaped, reaped / 500, reaped <= 500 ? "met" : "MISSED");
}

}  // namespace job_window_bench
