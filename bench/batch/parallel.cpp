// What GNU parallel and ssh add to one item: a generated clip converted by video-converter-cli run
// directly, against the same command run through `parallel --sshlogin` on a real sshd on
// 127.0.0.1, once with a fresh ssh connection per job and once with one connection shared by all
// jobs (ControlMaster/ControlPersist in the login's ssh options), and through parallel on this
// machine without ssh, to tell parallel's own part from ssh's. (parallel's own --controlmaster is
// left out: the Debian 12 version, 20221122, runs a machine's first job twice at once with it and
// at times leaves the other jobs out.)
//
//   bench_parallel [runs=5] [seconds=2] [items=4]
//       `items` clips one after the other each way (parallel given them all at once, one job at a
//       time); medians of each way per item, the overhead per item over the direct runs (goal: at
//       most 0.3 s) and the conversion time beside it; then the same for an empty command, which
//       shows the dispatch alone

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "process.hpp"
#include "sshd_session.hpp"

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::cli_path;
using bench_support::median;
using bench_support::run_or_throw;

namespace {

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double seconds = argc > 2 ? std::max(0.2, std::atof(argv[2])) : 2.0;
    const int count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
    const std::string cli = cli_path(argv[0]);
    std::string pattern = (fs::temp_directory_path() / "vc-bench-parallel-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    try {
        testing_support::LoopbackSshd sshd((dir / "ssh").string());
        std::vector<std::string> clips;
        for (int i = 1; i <= count; ++i) {
            clips.push_back((dir / ("clip" + std::to_string(i) + ".mp4")).string());
            run_or_throw({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                          "testsrc=s=640x360:r=25:d=" + std::to_string(seconds), "-f", "lavfi",
                          "-i", "sine=d=" + std::to_string(seconds), "-c:v", "mpeg4", "-c:a",
                          "aac", clips.back()});
        }
        const fs::path out = dir / "out";
        // The batch's folder of each run goes into the benchmark's folder, on both ends.
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        const std::vector<std::string> item = {cli, "-q", "low", "-o", out.string()};

        struct Way {
            const char* name;
            std::vector<std::string> prefix;  // before the command; empty: the command alone
            std::vector<double> times;
        };
        const std::vector<std::string> parallel = {"parallel", "--will-cite", "--env",
                                                   "XDG_STATE_HOME"};
        std::vector<Way> ways = {
            {"direct", {}, {}},
            {"parallel, no ssh", parallel, {}},
            {"parallel + ssh, new connection", parallel, {}},
            {"parallel + ssh, shared connection", parallel, {}},
        };
        const std::string shared = sshd.sshlogin(sshd.shared_connection_options());
        ways[1].prefix.insert(ways[1].prefix.end(), {"-S", "1/:"});
        ways[2].prefix.insert(ways[2].prefix.end(), {"-S", sshd.sshlogin()});
        ways[3].prefix.insert(ways[3].prefix.end(), {"-S", shared});
        // One warm-up of each, then the ways in turn, so a change of load falls on all alike.
        for (int run = -1; run < runs; ++run) {
            for (auto& way : ways) {
                fs::remove_all(out);
                fs::create_directories(out);
                const auto start = Clock::now();
                if (way.prefix.empty()) {
                    for (const auto& clip : clips) {
                        std::vector<std::string> argv = item;
                        argv.push_back(clip);
                        run_or_throw(argv);
                    }
                } else {
                    std::vector<std::string> argv = way.prefix;
                    argv.insert(argv.end(), item.begin(), item.end());
                    argv.insert(argv.end(), {"{}", ":::"});
                    argv.insert(argv.end(), clips.begin(), clips.end());
                    run_or_throw(argv);
                }
                const double took = std::chrono::duration<double>(Clock::now() - start).count();
                for (int i = 1; i <= count; ++i) {
                    if (!fs::exists(out / ("clip" + std::to_string(i) + "_DR_compatible.mov")))
                        throw std::runtime_error(std::string(way.name) + ": an output is missing");
                }
                if (run >= 0) way.times.push_back(took / count);
            }
        }
        const double direct = median(ways[0].times);
        std::printf("%d clips of %.1f s at 640x360 one after the other, per item, median of %d "
                    "runs:\n", count, seconds, runs);
        std::printf("  %-34s %6.3f s  (the conversion itself)\n", ways[0].name, direct);
        for (size_t i = 1; i < ways.size(); ++i) {
            const double m = median(ways[i].times);
            std::printf("  %-34s %6.3f s  overhead %+.3f s per item, ratio %.2f\n", ways[i].name,
                        m, m - direct, m / direct);
        }
        // The dispatch alone, without the conversion's noise: an empty command per item.
        std::vector<std::string> args;
        for (int i = 0; i < count * 4; ++i) args.push_back(std::to_string(i));
        const auto dispatch = [&](const std::vector<std::string>& logins) {
            std::vector<double> times;
            for (int run = -1; run < runs; ++run) {
                std::vector<std::string> argv = parallel;
                argv.insert(argv.end(), logins.begin(), logins.end());
                argv.insert(argv.end(), {"true", "{}", ":::"});
                argv.insert(argv.end(), args.begin(), args.end());
                const auto start = Clock::now();
                run_or_throw(argv);
                const double took = std::chrono::duration<double>(Clock::now() - start).count();
                if (run >= 0) times.push_back(took / static_cast<double>(args.size()));
            }
            return median(times);
        };
        const double local = dispatch({"-S", "1/:"});
        const double fresh = dispatch({"-S", sshd.sshlogin()});
        const double reused = dispatch({"-S", shared});
        std::printf("An empty command, %zu one after the other, per item:\n", args.size());
        std::printf("  %-34s %6.3f s\n", "parallel, no ssh", local);
        std::printf("  %-34s %6.3f s  ssh adds %+.3f s per item\n", "parallel + ssh, new connection",
                    fresh, fresh - local);
        std::printf("  %-34s %6.3f s  ssh adds %+.3f s per item\n",
                    "parallel + ssh, shared connection", reused, reused - local);
        std::printf("Goal: overhead of parallel + ssh at most 0.300 s per item\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_parallel: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
