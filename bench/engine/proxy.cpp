// The cost of a proxy made in the same pass as its edit output, on generated phone-like sources
// (H.264 with grain and AAC stereo, 1080p25 and 2160p29.97):
//
//   time   the conversion with its proxy against the conversion alone, processor time and wall
//          clock (goal: at most 1.2)
//   size   the proxy's bytes against the output's (goal: at most 0.125, one eighth)
//
//   bench_proxy [runs=3] [seconds=4]
//
// The runs alternate the two ways, so a machine that gets busier or quieter meanwhile weighs on
// both alike. Prints each run, the medians and the ratios (also the median of each run's ratio,
// steadier on a busy machine).

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "config.hpp"
#include "converter.hpp"

namespace fs = std::filesystem;
using bench_support::median;
using bench_support::run_or_throw;
using bench_support::Timed;
using bench_support::timed;

namespace {

constexpr const char* QUALITY = "medium";

struct Made {
    Timed time;
    double output_bytes = 0;
    double proxy_bytes = 0;
};

double bytes_of(const std::string& file) {
    struct stat info;
    return ::stat(file.c_str(), &info) == 0 ? static_cast<double>(info.st_size) : 0;
}

Made convert(const std::string& source, const fs::path& out, bool with_proxy) {
    fs::remove_all(out);
    fs::create_directories(out);
    converter::ConvertOptions options;
    options.settings.quality = QUALITY;
    options.settings.proxy = with_proxy;
    options.log_path = (out / "ffmpeg_output.log").string();
    options.progress_path = (out / "ffmpeg_progress.log").string();
    converter::ConvertResult result;
    Made made;
    made.time = timed([&] { result = converter::convert_video(source, out.string(), options); });
    if (!result.succeeded) throw std::runtime_error("conversion failed: " + result.error);
    made.output_bytes = bytes_of(result.output_path);
    if (with_proxy) made.proxy_bytes = bytes_of(result.proxy_path);
    return made;
}

void measure(const std::string& name, const std::string& source, const fs::path& work, int runs) {
    std::vector<double> alone_wall, alone_cpu, both_wall, both_cpu, wall_ratios, cpu_ratios,
        size_ratios;
    for (int run = 0; run < runs; ++run) {
        const Made alone = convert(source, work / "alone", false);
        const Made both = convert(source, work / "both", true);
        alone_wall.push_back(alone.time.wall);
        alone_cpu.push_back(alone.time.cpu);
        both_wall.push_back(both.time.wall);
        both_cpu.push_back(both.time.cpu);
        wall_ratios.push_back(both.time.wall / alone.time.wall);
        cpu_ratios.push_back(both.time.cpu / alone.time.cpu);
        size_ratios.push_back(both.proxy_bytes / both.output_bytes);
        std::printf("%s run %d: alone %.2f s (processor %.2f s), with proxy %.2f s (processor "
                    "%.2f s), proxy %.0f of %.0f bytes (load %s)\n",
                    name.c_str(), run + 1, alone.time.wall, alone.time.cpu, both.time.wall,
                    both.time.cpu, both.proxy_bytes, both.output_bytes,
                    bench_support::load().c_str());
        std::fflush(stdout);
    }
    std::printf("%s: output alone median %.2f s (processor %.2f s); with proxy median %.2f s "
                "(processor %.2f s)\n",
                name.c_str(), median(alone_wall), median(alone_cpu), median(both_wall),
                median(both_cpu));
    std::printf("%s: with proxy / alone: wall %.3f, processor %.3f; median of each run's: wall "
                "%.3f, processor %.3f (goal <= 1.2)\n",
                name.c_str(), median(both_wall) / median(alone_wall),
                median(both_cpu) / median(alone_cpu), median(wall_ratios), median(cpu_ratios));
    std::printf("%s: proxy / output size median %.3f (goal <= 0.125)\n\n", name.c_str(),
                median(size_ratios));
}

void make_source(const std::string& file, const std::string& picture, int seconds) {
    const std::string length = std::to_string(seconds);
    run_or_throw({config::FFMPEG_PATH, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                  "-i", "testsrc2=" + picture + ":d=" + length + ",noise=alls=8:allf=t", "-f",
                  "lavfi", "-i", "sine=f=440:r=48000:d=" + length, "-c:v", "libx264", "-preset",
                  "veryfast", "-crf", "20", "-c:a", "aac", "-ac", "2", file});
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const fs::path work = fs::temp_directory_path() / ("bench_proxy_" + std::to_string(::getpid()));
    try {
        fs::create_directories(work);
        const std::string hd = (work / "hd.mp4").string();
        const std::string uhd = (work / "uhd.mp4").string();
        make_source(hd, "s=1920x1080:r=25", seconds);
        make_source(uhd, "s=3840x2160:r=30000/1001", seconds);
        std::printf("%d runs, %d-second sources, quality %s\n\n", runs, seconds, QUALITY);
        measure("1080p25", hd, work, runs);
        measure("2160p29.97", uhd, work, runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_proxy: %s\n", e.what());
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);
    return 0;
}
