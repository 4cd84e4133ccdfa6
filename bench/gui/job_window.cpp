// Jobs through the window (offscreen platform, the real engine, real ffmpeg on a generated 1080p
// clip with sound), measured three ways:
//
//   cancel  Cancel pressed while ffmpeg encodes: the time from the press until the ffmpeg process
//           has exited, and until it has been reaped, every thread of it gone (goal: reaped
//           within 0.5 s, also with busy loops beside it).
//   stall   A timer firing every 5 ms on the GUI thread during a whole job, from the press of
//           Convert to the end of the job (the "Success" box included): the longest gap between
//           two firings, i.e. the longest time the window could not react (goal: 30 ms), on a
//           quiet machine and on one loaded besides (one busy loop per core in another session,
//           at the benchmark's own priority, as another program would be), alternating.
//   whole   A whole job, from the press of Convert until the "Success" box appears, against bare
//           ffmpeg run with the very argument vector the job used (read from the running job's
//           process), alternating, after one warm-up run of each (goal: ratio <= 1.03).
//
// Message boxes are closed with a mouse click on their button, as a user would.
//
//   bench_job_window [cancel|stall|whole|all=all] [runs=5] [clip seconds=10]
//
// Each measurement is a file of its own: job_window_cancel.cpp, job_window_stall.cpp and
// job_window_whole.cpp; what they share is in job_window.hpp.

#include "job_window.hpp"

using namespace job_window_bench;

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "all";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string seconds = argc > 3 ? argv[3] : "10";
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    const fs::path work =
        fs::temp_directory_path() / ("vc-bench-jobs-" + std::to_string(::getpid()));
    fs::create_directories(work);
    // The job's log and progress files have fixed names in the working directory.
    fs::current_path(work);
    ProgramOutput output(work / "program.log");
    program_output = &output;

    int status = 0;
    {
        int qt_argc = 1;
        char name[] = "bench_job_window";
        char* qt_argv[] = {name, nullptr};
        QApplication app(qt_argc, qt_argv);
        try {
            Bench bench(work, seconds);
            if (what == "cancel" || what == "all")
                bench_cancel(bench, runs);
            if (what == "stall" || what == "all")
                bench_stall(bench, runs);
            if (what == "whole" || what == "all")
                bench_whole(bench, runs);
        } catch (const std::exception& e) {
            std::fprintf(report, "failed: %s\n", e.what());
            status = 1;
        }
    }
    fs::current_path("/");
    if (status == 0)
        fs::remove_all(work);
    return status;
}
