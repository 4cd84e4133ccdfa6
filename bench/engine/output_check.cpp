// What the check before an output is placed costs against the conversion it ends (goal: at most
// 2 % of it), on two generated sources with sound:
//
//   10 s    1080p at 25 fps
//   10 min  320×180 at 25 fps (small, to keep the run short; the check reads the header and
//           index only, so its time grows with the number of frames, not their size)
//
//   bench_output_check [runs=3] [long_runs=1]
//
// Each run converts the source for editing (the engine's whole job, the check included), then
// measures and judges the output it placed once more on its own: that second time is the
// check's cost (its own reader of the index, media_index). Beside it, the same measure by one
// ffprobe run (output_check::ask_ffprobe, what the check cost before the reader). Prints the
// medians of the wall-clock time and of the processor time (this program's and its tools'; on a
// busy machine the wall clock also holds the waits for a core and a tool's start) and the ratios
// check/convert for each source.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "converter.hpp"
#include "output_check.hpp"
#include "source_look.hpp"

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::Timed;
using bench_support::timed;
using bench_support::median;
using bench_support::run_or_throw;
using bench_support::seconds_since;

namespace {

struct Source {
    std::string name;
    std::string picture;  // lavfi's testsrc size
    int seconds;
    int runs;
};

void make_source(const std::string& path, const Source& source) {
    const std::string length = std::to_string(source.seconds);
    run_or_throw({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                  "testsrc=s=" + source.picture + ":r=25:d=" + length, "-f", "lavfi", "-i",
                  "sine=f=440:d=" + length, "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                  "aac", path});
}

using Measure = std::optional<output_check::Found> (*)(const std::string&, std::stop_token);

// The check alone, as the conversion makes it: one measure of the output and the verdict.
Timed check(const std::string& output, const output_check::Expected& planned,
            Measure measure = output_check::measure) {
    return timed([&] {
        const auto found = measure(output, {});
        if (!found || !output_check::verdict(planned, *found).whole())
            throw std::runtime_error("the output of the benchmark is not whole: " + output);
    });
}

void measure(const fs::path& dir, const Source& source) {
    const std::string input = (dir / (source.name + ".mp4")).string();
    make_source(input, source);
    const auto look = source_look::look(input);
    if (!look) throw std::runtime_error("ffprobe cannot read " + input);
    const auto planned = output_check::planned(*look, 1, 1);
    std::vector<double> convert_wall, convert_cpu, check_wall, check_cpu, ffprobe_wall;
    for (int run = 0; run < source.runs; ++run) {
        const fs::path out = dir / ("out-" + source.name);
        fs::remove_all(out);
        fs::create_directories(out);
        converter::ConvertOptions options;
        options.settings.quality = "low";
        options.log_path = (dir / "ffmpeg.log").string();
        options.progress_path = (dir / "progress.log").string();
        converter::ConvertResult result;
        const Timed converting =
            timed([&] { result = converter::convert_video(input, out.string(), options); });
        if (!result.succeeded) throw std::runtime_error("the conversion failed: " + result.error);
        const Timed checking = check(result.output_path, planned);
        convert_wall.push_back(converting.wall);
        convert_cpu.push_back(converting.cpu);
        check_wall.push_back(checking.wall);
        check_cpu.push_back(checking.cpu);
        ffprobe_wall.push_back(check(result.output_path, planned, output_check::ask_ffprobe).wall);
    }
    const double wall = median(check_wall) / median(convert_wall);
    const double cpu = median(check_cpu) / median(convert_cpu);
    std::printf("%-6s %s, %d run(s): convert %.3f s (processor %.3f s), check %.6f s "
                "(processor %.6f s); check/convert %.4f %% wall clock, %.4f %% processor "
                "(goal: at most 2 %%); by ffprobe %.4f s, %.2f %% wall clock; load %s\n",
                source.name.c_str(), source.picture.c_str(), source.runs, median(convert_wall),
                median(convert_cpu), median(check_wall), median(check_cpu), 100.0 * wall,
                100.0 * cpu, median(ffprobe_wall),
                100.0 * median(ffprobe_wall) / median(convert_wall),
                bench_support::load().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const int long_runs = argc > 2 ? std::atoi(argv[2]) : 1;
    const fs::path dir = fs::temp_directory_path() / ("bench-output-check-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int status = 0;
    try {
        measure(dir, {"10s", "1920x1080", 10, runs});
        measure(dir, {"10min", "320x180", 600, long_runs});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_output_check: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
