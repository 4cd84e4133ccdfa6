// Start-up benchmark: how long Video Converter takes from being started until its window is mapped
// on an X server, against a bare Qt window program, on an Xvfb of its own. A third program, the
// bare window with one label, shows the share of the difference that any window with text pays.
// The programs take turns, so that a slow phase of the machine touches all alike; one warm-up
// round is not counted.
//
// Usage: bench_window_startup [runs]   (default 15 runs of each)

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "x11_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Program {
    const char* label;
    std::string path;
    std::vector<double> milliseconds;
};

// Starts `path`, waits for its window, closes it and waits for the exit. Milliseconds from the
// start to the mapping, or a negative number when the run failed.
double time_to_window(x11_session::Watcher& watcher, const std::string& display,
                      const std::string& path) {
    const auto started = Clock::now();
    x11_session::Child child({path}, {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}},
                             "/dev/null");
    const unsigned long window = watcher.wait_for_window("Video Converter", 60s);
    const auto mapped = Clock::now();
    if (window == 0)
        return -1;
    watcher.request_close(window);
    const auto status = child.wait(30s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(mapped - started).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    std::vector<Program> programs = {{"video-converter", VC_PROGRAM, {}},
                                     {"bare Qt window", VC_BARE_WINDOW, {}},
                                     {"one-label window", VC_LABEL_WINDOW, {}}};
    try {
        x11_session::VirtualDisplay display;
        x11_session::Watcher watcher(display.name());
        for (int round = 0; round <= runs; ++round) {
            for (Program& program : programs) {
                const double ms = time_to_window(watcher, display.name(), program.path);
                if (ms < 0) {
                    std::fprintf(stderr, "%s: no window or no clean exit\n", program.label);
                    return 1;
                }
                if (round > 0)
                    program.milliseconds.push_back(ms);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    std::printf("Time from start to mapped window on Xvfb, %d runs each, alternating:\n", runs);
    for (const Program& program : programs) {
        const auto [low, high] =
            std::minmax_element(program.milliseconds.begin(), program.milliseconds.end());
        std::printf("  %-17s median %7.1f ms  (min %.1f, max %.1f)\n", program.label,
                    median(program.milliseconds), *low, *high);
    }
    const double app = median(programs[0].milliseconds);
    std::printf("  video-converter / bare Qt window:   %.2f (goal: at most 1.25)\n",
                app / median(programs[1].milliseconds));
    std::printf("  video-converter / one-label window: %.2f\n",
                app / median(programs[2].milliseconds));
    return 0;
}
