// An upload output (H.264 + AAC MP4) of a generated ten-second 1080p master with stereo sound:
//
//   job       the engine's whole conversion (probes, naming, progress file, ffmpeg) against bare
//             ffmpeg run with the same arguments (goal: at most 1.03)
//   cli       video-converter-cli --to upload on the one master against the same bare ffmpeg
//   loudness  the engine's conversion with the loudness evened out (measurement, then the encode)
//             against the conversion without (goal: at most 1.15)
//
//   bench_upload [runs=3] [seconds=10]
//
// The runs of the three alternate, so a machine that gets busier or quieter meanwhile weighs on
// all of them alike. Prints each median and the ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.hpp"
#include "converter.hpp"
#include "bench_support.hpp"
#include "process.hpp"
#include "source_look.hpp"
#include "upload.hpp"

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::Timed;
using bench_support::timed;
using bench_support::seconds_since;
using bench_support::median;
using bench_support::run_or_throw;

namespace {

constexpr const char* QUALITY = "medium";



void empty_folder(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
}

// The converter's ffmpeg command for the upload output, run bare.
Timed bare_ffmpeg(const std::string& master, const fs::path& out) {
    empty_folder(out);
    std::string problem = master + ": ffprobe could not read it";
    const auto look = source_look::look(master);
    const auto source = look ? upload::source_of(*look, &problem) : std::nullopt;
    if (!source) throw std::runtime_error(problem);
    std::vector<std::string> argv = {config::FFMPEG_PATH};
    argv.insert(argv.end(), config::FFMPEG_GLOBAL_OPTIONS.begin(),
                config::FFMPEG_GLOBAL_OPTIONS.end());
    argv.insert(argv.end(), {"-progress", (out / "progress.log").string(), "-i", master});
    const auto output = upload::encode_arguments(*source, QUALITY, {});
    argv.insert(argv.end(), output.begin(), output.end());
    argv.push_back((out / "master_upload.mp4").string());
    return timed([&] { run_or_throw(argv); });
}

Timed engine_job(const std::string& master, const fs::path& out,
                 std::optional<double> loudness) {
    empty_folder(out);
    converter::ConvertOptions options;
    options.settings = {converter::Target::upload, QUALITY, false, loudness};
    options.log_path = (out / "ffmpeg_output.log").string();
    options.progress_path = (out / "ffmpeg_progress.log").string();
    return timed([&] {
        const auto result = converter::convert_video(master, out.string(), options);
        if (!result.succeeded) throw std::runtime_error("conversion failed: " + result.error);
    });
}

double command_line(const std::string& cli, const std::string& master, const fs::path& out) {
    empty_folder(out);
    const auto start = Clock::now();
    run_or_throw({cli, "--to", "upload", "-q", QUALITY, "-j", "1", "-o", out.string(), master});
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const fs::path work = fs::temp_directory_path() / ("bench_upload_" + std::to_string(::getpid()));
    const std::string cli = bench_support::cli_path(argv[0]);
    try {
        fs::create_directories(work);
        const std::string master = (work / "master.mov").string();
        // A DNxHR HQ master with grain and a stereo tone at -30 dBFS, as an editor renders one.
        run_or_throw({config::FFMPEG_PATH, "-hide_banner", "-loglevel", "error", "-y", "-f",
                      "lavfi", "-i",
                      "testsrc2=s=1920x1080:r=25:d=" + std::to_string(seconds) +
                          ",noise=alls=8:allf=t",
                      "-f", "lavfi", "-i",
                      "sine=f=440:r=48000:d=" + std::to_string(seconds), "-af", "volume=-20dB",
                      "-c:v", "dnxhd", "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p", "-c:a",
                      "pcm_s16le", "-ac", "2", master});
        std::vector<double> bare, job, whole, evened, bare_cpu, job_cpu;
        for (int run = 0; run < runs; ++run) {
            const Timed b = bare_ffmpeg(master, work / "bare");
            const Timed j = engine_job(master, work / "job", {});
            bare.push_back(b.wall);
            bare_cpu.push_back(b.cpu);
            job.push_back(j.wall);
            job_cpu.push_back(j.cpu);
            evened.push_back(engine_job(master, work / "loudness", -14.0).wall);
            if (fs::exists(cli)) whole.push_back(command_line(cli, master, work / "cli"));
            std::printf("run %d: bare %.2f s (processor %.2f s), job %.2f s (processor %.2f s), "
                        "job with loudness %.2f s%s (load %s)\n",
                        run + 1, b.wall, b.cpu, j.wall, j.cpu, evened.back(),
                        whole.empty() ? ""
                                      : (", cli " + std::to_string(whole.back()) + " s").c_str(),
                        bench_support::load().c_str());
            std::fflush(stdout);
        }
        const double m_bare = median(bare), m_job = median(job), m_evened = median(evened);
        std::printf("\n%d runs, %d-second 1080p25 DNxHR HQ master, quality %s\n", runs, seconds,
                    QUALITY);
        std::printf("bare ffmpeg (same arguments)  median %.2f s\n", m_bare);
        std::printf("upload job (engine)           median %.2f s   ratio %.3f (goal <= 1.03)\n",
                    m_job, m_job / m_bare);
        std::printf("processor time: bare median %.2f s, job median %.2f s, ratio %.3f\n",
                    median(bare_cpu), median(job_cpu), median(job_cpu) / median(bare_cpu));
        // Each run's bare ffmpeg and job ran one after the other, under much the same load: the
        // median of their ratios is steadier than the ratio of the medians on a busy machine.
        std::vector<double> wall_ratios, cpu_ratios;
        for (size_t run = 0; run < bare.size(); ++run) {
            wall_ratios.push_back(job[run] / bare[run]);
            cpu_ratios.push_back(job_cpu[run] / bare_cpu[run]);
        }
        std::printf("median of each run's job / bare: wall %.3f, processor %.3f (goal <= 1.03)\n",
                    median(wall_ratios), median(cpu_ratios));
        if (!whole.empty())
            std::printf("video-converter-cli --to upload median %.2f s ratio %.3f\n",
                        median(whole), median(whole) / m_bare);
        std::printf("upload job with loudness      median %.2f s   ratio %.3f to the job "
                    "without (goal <= 1.15)\n",
                    m_evened, m_evened / m_job);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_upload: %s\n", e.what());
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);
    return 0;
}
