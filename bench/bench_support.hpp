#pragma once
// What the benchmark programs share: the median of their runs, a tool run that must succeed, and
// the clips they measure on.

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.hpp"

namespace bench_support {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

inline void run_or_throw(const std::vector<std::string>& argv) {
    const auto result = process::run_captured(argv);
    if (!result.succeeded())
        throw std::runtime_error(result.reason + "\n" + result.err);
}

inline void make_clip(const std::string& path, const std::string& seconds) {
    run_or_throw({"ffmpeg",
                  "-v",
                  "error",
                  "-nostdin",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc=s=1920x1080:r=25:d=" + seconds,
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=f=440:d=" + seconds,
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-c:a",
                  "aac",
                  path});
}

}  // namespace bench_support
