// What a long source's conversion in pieces costs, against a whole conversion of it (the
// command line's, processor time of the program and its tools), on a generated 1280×720 25-fps
// source with sound:
//
//   resume  a run in pieces killed (SIGKILL) once 70 % of its pieces are finished, then run
//           again: the rerun's processor time against a whole conversion's (goal: at most 35 %)
//   join    the packet-copying join of a run in pieces against a whole conversion (goal: at most
//           3 %), read from a wrapper around ffmpeg that logs each run's processor time
//
//   bench_pieces [runs=3] [seconds=120] [pieces=10]
//
// Each piece's run has a fixed cost (ffmpeg's start, the decoding from a key frame before the
// piece and past its end: pieces::LEAD_SECONDS each way), small against the default piece of
// five minutes and larger against short ones.
//
// Prints the medians and the ratios.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "pieces.hpp"

namespace fs = std::filesystem;
using bench_support::median;
using bench_support::run_or_throw;

extern char** environ;

namespace {

std::string cli;

// The processor time of one command-line run (it and its tools).
double cpu_of_run(const std::vector<std::string>& argv) {
    const double before = bench_support::children_cpu_seconds();
    run_or_throw(argv);
    return bench_support::children_cpu_seconds() - before;
}

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

size_t finished_in(const std::string& home) {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(home, error)) {
        const std::string name = entry.path().filename();
        count += name.ends_with(".mov") && name.find("draft~") == std::string::npos;
    }
    return count;
}

// A run killed once `enough` pieces are finished, then the rerun's processor time.
double resumed_cpu(const std::string& source, const std::string& out, const std::string& length,
                   size_t enough) {
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string home =
        pieces::home_for(out + "/" + fs::path(source).stem().string() + "_DR_compatible.mov");
    const pid_t run = spawn({cli, "--pieces", length, "-o", out, source});
    while (finished_in(home) < enough) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(run, SIGKILL);
    int status = 0;
    ::waitpid(run, &status, 0);
    return cpu_of_run({cli, "--pieces", length, "-o", out, source});
}

// The processor time of the join, from the wrapper's log of one run in pieces.
double join_cpu(const std::string& source, const std::string& out, const std::string& length,
                const std::string& log) {
    fs::remove_all(out);
    fs::create_directories(out);
    fs::remove(log);
    run_or_throw({cli, "--pieces", length, "-o", out, source});
    std::ifstream lines(log);
    double cpu = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(" concat ") != std::string::npos) cpu += std::stod(line);
    return cpu;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 120;
    const int count = argc > 3 ? std::atoi(argv[3]) : 10;
    cli = bench_support::cli_path(argv[0]);
    const fs::path work = fs::temp_directory_path() / ("bench_pieces." + std::to_string(getpid()));
    fs::create_directories(work);
    // Every ffmpeg the command line starts logs its processor time (bash's `times`) and its line.
    const std::string log = (work / "runs.log").string();
    const std::string wrapper = (work / "ffmpeg").string();
    // (`times` in the script's own shell: in a pipeline it would tell a subshell's.)
    std::ofstream(wrapper) << "#!/bin/bash\nffmpeg \"$@\"; rc=$?\ntimes > \"$0.$$\"\n"
                              "cpu=$(tail -1 \"$0.$$\" | awk '{split($1,a,\"m\"); split($2,b,\"m\");"
                              " print a[1]*60+a[2]+b[1]*60+b[2]}')\nrm -f \"$0.$$\"\n"
                              "echo \"$cpu $*\" >> '" + log + "'\nexit $rc\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    ::setenv("FFMPEG_PATH", wrapper.c_str(), 1);

    const std::string source = (work / "long.mp4").string();
    run_or_throw({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                  "testsrc2=s=1280x720:r=25:d=" + std::to_string(seconds), "-f", "lavfi", "-i",
                  "sine=f=440:d=" + std::to_string(seconds), "-c:v", "libx264", "-preset",
                  "ultrafast", "-g", "50", "-c:a", "aac", source});
    const std::string length = std::to_string(seconds / count);
    const size_t enough = static_cast<size_t>(count * 7 / 10);

    std::vector<double> whole, rerun, join;
    for (int i = 0; i < runs; ++i) {
        const std::string out = (work / "out").string();
        fs::remove_all(out);
        fs::create_directories(out);
        whole.push_back(cpu_of_run({cli, "--pieces", "0", "-o", out, source}));
        rerun.push_back(resumed_cpu(source, out, length, enough));
        join.push_back(join_cpu(source, out, length, log));
    }
    const double w = median(whole), r = median(rerun), j = median(join);
    std::printf("source: %d s 1280x720 25 fps with sound, %d pieces of %s s; %d runs; load %s\n",
                seconds, count, length.c_str(), runs, bench_support::load().c_str());
    std::printf("whole conversion          %8.2f s processor time (median)\n", w);
    std::printf("rerun after a kill at %zu/%d pieces %6.2f s  = %5.1f %% of whole (goal <= 35 %%)\n",
                enough, count, r, 100 * r / w);
    std::printf("join                      %8.2f s  = %5.1f %% of whole (goal <= 3 %%)\n", j,
                100 * j / w);
    fs::remove_all(work);
    return 0;
}
