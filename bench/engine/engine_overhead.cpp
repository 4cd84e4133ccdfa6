// What the engine adds to a conversion: convert_video (two stream probes, naming, the log) against
// the very same ffmpeg command run directly, alternating, on a generated 1080p clip with sound.
//
//   bench_engine_overhead [runs=5] [seconds=10]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "config.hpp"
#include "converter.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::run_or_throw;
using bench_support::median;

namespace {

// Sends the program's own diagnostic lines to /dev/null while a timed run goes on.
class Quiet {
public:
    // Duplicates keep the original stdout and stderr open while descriptors 1 and 2 point
    // elsewhere. Redirecting the descriptors, not the streams, also covers child processes that
    // inherit them.
    Quiet() : out_(::dup(1)), err_(::dup(2)) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    }
    // Puts both streams back by copying the saved descriptors over 1 and 2, then closes the
    // copies, so repeated turns leave no descriptors open.
    ~Quiet() {
        ::dup2(out_, 1);
        ::dup2(err_, 2);
        ::close(out_);
        ::close(err_);
    }

private:
    int out_, err_;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string seconds = argc > 2 ? argv[2] : "10";
    const fs::path work = fs::temp_directory_path() / ("vc-bench-engine-" + std::to_string(::getpid()));
    fs::create_directories(work / "out");
    // Anything either side writes under a relative path lands in the scratch folder and is deleted
    // with it.
    fs::current_path(work);
    const std::string clip = (work / "clip.mp4").string();
    // Has to match the name convert_video gives the output of clip.mp4, because both kinds of turn
    // are checked against this one path.
    const std::string output = (work / "out" / "clip_DR_compatible.mov").string();

    std::printf("Generating a %s s 1920x1080 clip with sound...\n", seconds.c_str());
    run_or_throw({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                  "testsrc=s=1920x1080:r=25:d=" + seconds, "-f", "lavfi", "-i",
                  "sine=f=440:d=" + seconds, "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                  "aac", clip});

    // Written out by hand to match the engine's "medium" quality set below; if that setting's
    // codec options change, change these too, or the ratio compares different work.
    std::vector<std::string> bare = {config::FFMPEG_PATH};
    bare.insert(bare.end(), config::FFMPEG_GLOBAL_OPTIONS.begin(), config::FFMPEG_GLOBAL_OPTIONS.end());
    bare.insert(bare.end(), {"-progress", config::FFMPEG_PROGRESS_FILE_PATH, "-i", clip, "-map",
                             "0:v:0", "-map", "0:a", "-map_metadata", "0", "-c:v", "dnxhd",
                             "-profile:v", "dnxhr_sq", "-pix_fmt", "yuv422p", "-c:a", "pcm_s16le",
                             output});

    std::vector<double> engine_times, bare_times;
    for (int run = 0; run < runs; ++run) {
        // Even runs start with the engine and odd runs with bare ffmpeg: run 0 goes engine, bare;
        // run 1 goes bare, engine.
        for (int which = 0; which < 2; ++which) {
            // Alternate which one goes first, so drift in the machine's speed hits both alike.
            const bool engine_turn = (which == 0) == (run % 2 == 0);
            // Done before the clock starts; with the old output gone, the existence check below
            // can only be met by this turn's file.
            fs::remove(output);
            const auto start = Clock::now();
            bool ok;
            if (engine_turn) {
                // Lives until the end of this branch, so output is restored before the result
                // lines are printed.
                Quiet quiet;
                converter::ConvertOptions options;
                options.settings.quality = "medium";
                ok = converter::convert_video(clip, (work / "out").string(), options).succeeded;
            } else {
                const int log = ::open(config::FFMPEG_LOG_FILE_PATH.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ok = process::run_to_fd(bare, log).succeeded();
                ::close(log);
            }
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            if (!ok || !fs::exists(output)) {
                std::fprintf(stderr, "%s run failed\n", engine_turn ? "engine" : "bare ffmpeg");
                return 1;
            }
            (engine_turn ? engine_times : bare_times).push_back(elapsed);
            std::printf("run %d %-12s %.3f s\n", run + 1, engine_turn ? "convert_video" : "bare ffmpeg",
                        elapsed);
        }
    }
    // A ratio of 1.02 means 2 % added: 3.06 s against 3.00 s, for example.
    const double engine = median(engine_times), plain = median(bare_times);
    std::printf("\nconvert_video median: %.3f s\nbare ffmpeg median:   %.3f s\nratio: %.4f (goal <= 1.02)\n",
                engine, plain, engine / plain);
    // Leaves the scratch folder first, so the process does not stay in a deleted directory.
    fs::current_path("/");
    fs::remove_all(work);
    return 0;
}
