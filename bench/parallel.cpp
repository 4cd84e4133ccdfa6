// What GNU parallel and ssh add to one item: a generated clip converted by video-converter-cli run
// directly, against the same command run through `parallel --sshlogin` on a real sshd on
// 127.0.0.1 (a fresh ssh connection per job, and with parallel's --controlmaster reusing one), and
// through parallel on this machine without ssh, to tell parallel's own part from ssh's.
//
//   bench_parallel [runs=5] [seconds=2]
//       medians of each way, the overhead per item over the direct run (goal: at most 0.3 s) and
//       the conversion time beside it

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.hpp"
#include "sshd_session.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void run_or_throw(const std::vector<std::string>& argv) {
    const auto result = process::run_captured(argv);
    if (!result.succeeded())
        throw std::runtime_error(process::command_line(argv) + ": " + result.reason + "\n" +
                                 result.out + result.err);
}

std::string cli_path(const char* self) {
    const fs::path beside = fs::path(self).parent_path().parent_path() / "video-converter-cli";
    if (fs::exists(beside)) return fs::canonical(beside).string();
    return "video-converter-cli";
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double seconds = argc > 2 ? std::max(0.2, std::atof(argv[2])) : 2.0;
    const std::string cli = cli_path(argv[0]);
    std::string pattern = (fs::temp_directory_path() / "vc-bench-parallel-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    try {
        testing_support::LoopbackSshd sshd((dir / "ssh").string());
        const std::string clip = (dir / "clip.mp4").string();
        run_or_throw({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                      "testsrc=s=640x360:r=25:d=" + std::to_string(seconds), "-f", "lavfi", "-i",
                      "sine=d=" + std::to_string(seconds), "-c:v", "mpeg4", "-c:a", "aac", clip});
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
            {"parallel + ssh", parallel, {}},
            {"parallel + ssh, --controlmaster", parallel, {}},
        };
        ways[1].prefix.insert(ways[1].prefix.end(), {"-S", ":"});
        ways[2].prefix.insert(ways[2].prefix.end(), {"-S", sshd.sshlogin()});
        ways[3].prefix.insert(ways[3].prefix.end(), {"-M", "-S", sshd.sshlogin()});
        // One warm-up of each, then the ways in turn, so a change of load falls on all alike.
        for (int run = -1; run < runs; ++run) {
            for (auto& way : ways) {
                fs::remove_all(out);
                fs::create_directories(out);
                std::vector<std::string> argv = way.prefix;
                argv.insert(argv.end(), item.begin(), item.end());
                if (way.prefix.empty()) {
                    argv.push_back(clip);
                } else {
                    argv.insert(argv.end(), {"{}", ":::", clip});
                }
                const auto start = Clock::now();
                run_or_throw(argv);
                const double took = std::chrono::duration<double>(Clock::now() - start).count();
                if (!fs::exists(out / "clip_DR_compatible.mov"))
                    throw std::runtime_error(std::string(way.name) + ": no output");
                if (run >= 0) way.times.push_back(took);
            }
        }
        const double direct = median(ways[0].times);
        std::printf("One %.1f s 640x360 clip, median of %d runs:\n", seconds, runs);
        std::printf("  %-34s %6.3f s  (the conversion itself)\n", ways[0].name, direct);
        for (size_t i = 1; i < ways.size(); ++i) {
            const double m = median(ways[i].times);
            std::printf("  %-34s %6.3f s  overhead %+.3f s per item, ratio %.2f\n", ways[i].name,
                        m, m - direct, m / direct);
        }
        std::printf("Goal: overhead of parallel + ssh at most 0.300 s per item\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_parallel: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
