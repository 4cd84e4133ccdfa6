// The upload output's speed against its look: kinds of 1080p25 master made here (fine detail
// with grain, a camera pan, flat graphics) encoded with the upload arguments at x264's speed
// presets for each quality, one encode at a time with ffmpeg's own threads. Each row: encoding
// speed (× real time, from the wall clock), processor seconds, the file's size, and its likeness
// to the master over all frames (ffmpeg's SSIM and PSNR, the master taken to 8-bit 4:2:0 as the
// upload is). "now" marks the preset and constant-quality value the program uses.
//
//   bench_upload_presets [seconds=12] [runs=1] [qualities=low,medium,high,archive]
//                        [presets=ultrafast,...,slow] [kinds=detail,motion,graphics] [crfs]
//       crfs: "quality:crf,..." extra constant-quality values to try beside each quality's own
//   bench_upload_presets hdr [seconds=8] [runs=3]
//       a 10-bit HLG master: what each step of the tone-mapping chain costs (decoded and
//       filtered, nothing encoded), then the whole upload encode with the chain as it is
//
// The runs go round every setting before the next run, so a machine that gets busier or quieter
// meanwhile weighs on all of them alike; every figure is the median over the runs. Processor
// seconds count the work itself and change little with the machine's load; the wall clock is
// what a person waits for.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "config.hpp"
#include "footage.hpp"
#include "process.hpp"
#include "source_look.hpp"
#include "upload.hpp"

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::children_cpu_seconds;
using bench_support::median;
using bench_support::run_or_throw;

namespace {

std::vector<std::string> split(const std::string& text, char separator = ',') {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

struct Timed {
    double wall = 0;
    double cpu = 0;
};

Timed timed_run(const std::vector<std::string>& argv) {
    const double cpu = children_cpu_seconds();
    const auto start = Clock::now();
    run_or_throw(argv);
    return {bench_support::seconds_between(start, Clock::now()), children_cpu_seconds() - cpu};
}

// The masters, as an editor renders them: DNxHR HQ with a stereo tone.
struct Kind {
    std::string name;
    std::string picture;  // a lavfi graph of one output
};

const std::vector<Kind> KINDS = {
    {"detail", "testsrc2=s=1920x1080:r=25:d=SECONDS,noise=alls=16:allf=t+u"},
    {"motion", "testsrc2=s=1920x1080:r=25:d=SECONDS,scroll=h=0.004:v=0.002,noise=alls=4:allf=t"},
    {"graphics",
     "smptehdbars=s=1920x1080:r=25:d=SECONDS[bars];testsrc=s=480x270:r=25:d=SECONDS[box];"
     "[bars][box]overlay=x='mod(t*240,1440)':y=405"},
};

std::string with_seconds(std::string graph, int seconds) {
    for (size_t at; (at = graph.find("SECONDS")) != std::string::npos;)
        graph.replace(at, 7, std::to_string(seconds));
    return graph;
}

void make_master(const Kind& kind, int seconds, const std::string& path) {
    run_or_throw({config::FFMPEG_PATH, "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                  "-f", "lavfi", "-i", with_seconds(kind.picture, seconds), "-f", "lavfi", "-i",
                  "sine=f=440:r=48000:d=" + std::to_string(seconds), "-af", "volume=-20dB",
                  "-c:v", "dnxhd", "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p", "-c:a",
                  "pcm_s16le", "-ac", "2", path});
}

upload::Source source_of(const std::string& master) {
    std::string problem = "ffprobe could not read it";
    const auto look = source_look::look(master);
    const auto source = look ? upload::source_of(*look, &problem) : std::nullopt;
    if (!source) throw std::runtime_error(master + ": " + problem);
    return *source;
}

// The upload arguments for `quality` with the preset and constant-quality value set.
std::vector<std::string> encode_command(const upload::Source& source, const std::string& master,
                                        const std::string& quality, const std::string& preset,
                                        int crf, const std::string& output) {
    auto args = upload::encode_arguments(source, quality, {});
    bool have_preset = false;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-crf") args[i + 1] = std::to_string(crf);
        if (args[i] == "-preset") {
            args[i + 1] = preset;
            have_preset = true;
        }
    }
    if (!have_preset) {
        const auto codec = std::find(args.begin(), args.end(), "libx264");
        if (codec == args.end()) throw std::runtime_error("no libx264 in the upload arguments");
        args.insert(codec + 1, {"-preset", preset});
    }
    std::vector<std::string> argv = {config::FFMPEG_PATH, "-hide_banner", "-loglevel", "error",
                                     "-nostdin", "-y", "-i", master};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(output);
    return argv;
}

// What ffmpeg's own preset and constant-quality value for `quality` are now, read from the
// arguments the program makes.
std::pair<std::string, int> current_setting(const upload::Source& source,
                                            const std::string& quality) {
    const auto args = upload::encode_arguments(source, quality, {});
    std::string preset = "medium";  // x264's own default
    int crf = upload::crf_for(quality);
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-preset") preset = args[i + 1];
    return {preset, crf};
}

struct Likeness {
    double ssim = 0;
    double psnr = 0;
};

// SSIM and PSNR of `output` against `master` over all frames, both as 8-bit 4:2:0.
Likeness likeness(const std::string& output, const std::string& master) {
    const auto result = process::run_captured(
        {config::FFMPEG_PATH, "-hide_banner", "-nostdin", "-i", output, "-i", master,
         "-filter_complex",
         "[0:v]format=yuv420p,split[a1][a2];[1:v]format=yuv420p,split[b1][b2];"
         "[a1][b1]ssim;[a2][b2]psnr",
         "-an", "-f", "null", "-"});
    if (!result.succeeded()) throw std::runtime_error("comparison failed: " + result.err);
    Likeness found;
    std::smatch match;
    if (std::regex_search(result.err, match, std::regex(R"(SSIM .* All:([0-9.]+))")))
        found.ssim = std::stod(match[1]);
    if (std::regex_search(result.err, match, std::regex(R"(PSNR .* average:([0-9.inf]+))")))
        found.psnr = match[1] == "inf" ? 99 : std::stod(match[1]);
    return found;
}

struct Setting {
    std::string kind, quality, preset;
    int crf = 0;
    bool now = false;
};

int presets_sweep(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const auto qualities = split(argc > 3 ? argv[3] : "low,medium,high,archive");
    const auto presets =
        split(argc > 4 ? argv[4] : "ultrafast,superfast,veryfast,faster,fast,medium,slow");
    const auto kind_names = split(argc > 5 ? argv[5] : "detail,motion,graphics");
    std::map<std::string, std::vector<int>> extra_crfs;
    for (const auto& pair : split(argc > 6 ? argv[6] : ""))
        if (const auto parts = split(pair, ':'); parts.size() == 2)
            extra_crfs[parts[0]].push_back(std::atoi(parts[1].c_str()));

    const fs::path work =
        fs::temp_directory_path() / ("bench_upload_presets_" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::map<std::string, std::string> masters;
    std::map<std::string, upload::Source> sources;
    for (const auto& kind : KINDS) {
        if (std::find(kind_names.begin(), kind_names.end(), kind.name) == kind_names.end())
            continue;
        std::printf("Making the %s master (%d s, 1920x1080 at 25 fps, DNxHR HQ)...\n",
                    kind.name.c_str(), seconds);
        std::fflush(stdout);
        masters[kind.name] = (work / (kind.name + ".mov")).string();
        make_master(kind, seconds, masters[kind.name]);
        sources.emplace(kind.name, source_of(masters[kind.name]));
    }
    std::vector<Setting> settings;
    for (const auto& [kind, master] : masters) {
        for (const auto& quality : qualities) {
            const auto now = current_setting(sources.at(kind), quality);
            std::vector<int> crfs = {upload::crf_for(quality)};
            for (int crf : extra_crfs[quality]) crfs.push_back(crf);
            for (int crf : crfs) {
                for (const auto& preset : presets)
                    settings.push_back({kind, quality, preset, crf,
                                        preset == now.first && crf == now.second});
            }
            // Today's setting is always measured: every row is told against it.
            if (std::find(presets.begin(), presets.end(), now.first) == presets.end())
                settings.push_back({kind, quality, now.first, now.second, true});
        }
    }
    std::map<size_t, std::vector<double>> walls, cpus;
    std::map<size_t, double> sizes;
    std::map<size_t, Likeness> looks;
    for (int run = 0; run < runs; ++run) {
        for (size_t n = 0; n < settings.size(); ++n) {
            // Each run goes round in another order, so no setting always follows the same one.
            const size_t i = run % 2 ? settings.size() - 1 - n : n;
            const auto& s = settings[i];
            const std::string output = (work / "out.mp4").string();
            fs::remove(output);
            const auto time = timed_run(encode_command(sources.at(s.kind), masters.at(s.kind),
                                                       s.quality, s.preset, s.crf, output));
            walls[i].push_back(time.wall);
            cpus[i].push_back(time.cpu);
            if (run == 0) {
                sizes[i] = static_cast<double>(fs::file_size(output));
                looks[i] = likeness(output, masters.at(s.kind));
            }
            std::printf("  run %d %-8s %-7s %-9s crf %2d: %6.2f s, processor %6.2f s\n", run + 1,
                        s.kind.c_str(), s.quality.c_str(), s.preset.c_str(), s.crf, time.wall,
                        time.cpu);
            std::fflush(stdout);
        }
    }
    std::printf("\n%d-second 1080p25 masters, %d run(s), medians; ratios against the row marked "
                "now of the same master and quality\n",
                seconds, runs);
    std::printf("%-8s %-7s %-9s %3s %8s %8s %7s %9s %8s %8s %7s %7s\n", "master", "quality",
                "preset", "crf", "speed", "cpu s", "cpu x", "size MB", "size x", "SSIM",
                "dSSIM", "PSNR");
    for (size_t i = 0; i < settings.size(); ++i) {
        const auto& s = settings[i];
        size_t base = i;
        for (size_t j = 0; j < settings.size(); ++j)
            if (settings[j].kind == s.kind && settings[j].quality == s.quality && settings[j].now)
                base = j;
        const double cpu = median(cpus[i]);
        std::printf("%-8s %-7s %-9s %3d %7.2fx %8.2f %7.2f %9.2f %8.2f %8.5f %+7.4f %7.2f%s\n",
                    s.kind.c_str(), s.quality.c_str(), s.preset.c_str(), s.crf,
                    seconds / median(walls[i]), cpu, median(cpus[base]) / cpu, sizes[i] / 1e6,
                    sizes[i] / sizes[base], looks[i].ssim, looks[i].ssim - looks[base].ssim,
                    looks[i].psnr, s.now ? "  now" : "");
    }
    std::printf("(speed: the master's seconds per wall-clock second; cpu x: today's processor "
                "time over this one's, how much faster; size x and dSSIM against today's)\n");
    fs::remove_all(work);
    return 0;
}

// The HDR path: a 10-bit HLG master through each step of the tone-mapping chain.
int hdr_steps(int argc, char** argv) {
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const fs::path work =
        fs::temp_directory_path() / ("bench_upload_hdr_" + std::to_string(::getpid()));
    fs::create_directories(work);
    const std::string master = (work / "hlg.mov").string();
    std::printf("Making a %d s 10-bit HLG master (ProRes 422 HQ, BT.2020)...\n", seconds);
    std::fflush(stdout);
    run_or_throw({config::FFMPEG_PATH, "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                  "-f", "lavfi", "-i",
                  "testsrc2=s=1920x1080:r=25:d=" + std::to_string(seconds) +
                      ",noise=alls=8:allf=t",
                  "-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + std::to_string(seconds), "-vf",
                  // The tags as frame properties: lavfi's own graph does not hand them on.
                  "setparams=color_primaries=bt2020:color_trc=arib-std-b67:colorspace=bt2020nc:"
                  "range=tv",
                  "-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le", "-c:a",
                  "pcm_s16le", master});
    const auto source = source_of(master);
    if (source.footage.hdr == footage::Hdr::none)
        throw std::runtime_error("the master was not taken for HDR");
    const std::string chain = footage::sdr_filter_chain(source.footage.colour, "yuv420p");
    // The chain's steps, each run with those before it.
    const auto steps = split(chain);
    std::vector<std::pair<std::string, std::string>> filters = {{"decode only", "null"}};
    filters.push_back({"10-bit to 8-bit 4:2:0 alone (format=yuv420p)", "format=yuv420p"});
    std::string so_far;
    for (const auto& step : steps) {
        so_far += (so_far.empty() ? "" : ",") + step;
        filters.push_back({"+ " + step.substr(0, 60), so_far});
    }
    // The same chain with linearising and the change of primaries in one zscale, one pass over
    // the picture in floating point fewer.
    const std::string merged_steps = ",format=gbrpf32le,zscale=p=bt709,";
    if (const auto at = chain.find(merged_steps); at != std::string::npos) {
        std::string merged = chain;
        merged.replace(at, merged_steps.size(), ":p=bt709,format=gbrpf32le,");
        filters.push_back({"the chain with one zscale fewer", merged});
        const auto compared = process::run_captured(
            {config::FFMPEG_PATH, "-hide_banner", "-nostdin", "-i", master, "-filter_complex",
             "[0:v]split[a][b];[a]" + chain + "[x];[b]" + merged + "[y];[x][y]ssim", "-an", "-f",
             "null", "-"});
        std::smatch match;
        if (std::regex_search(compared.err, match, std::regex(R"(SSIM .* All:([0-9.]+) \(([0-9.inf]+)\))")))
            std::printf("the chain with one zscale fewer against the chain: SSIM %s (%s dB)\n",
                        match[1].str().c_str(), match[2].str().c_str());
        else
            std::printf("the chain with one zscale fewer could not be compared:\n%s\n",
                        compared.err.c_str());
    }
    std::map<size_t, std::vector<Timed>> times;
    const auto args = upload::encode_arguments(source, "medium", {});
    std::vector<std::string> encode = {config::FFMPEG_PATH, "-hide_banner", "-loglevel", "error",
                                       "-nostdin", "-y", "-i", master};
    encode.insert(encode.end(), args.begin(), args.end());
    encode.push_back((work / "out.mp4").string());
    for (int run = 0; run < runs; ++run) {
        for (size_t i = 0; i <= filters.size(); ++i) {
            if (i == filters.size()) {
                times[i].push_back(timed_run(encode));
                continue;
            }
            times[i].push_back(timed_run({config::FFMPEG_PATH, "-hide_banner", "-loglevel",
                                          "error", "-nostdin", "-i", master, "-an", "-vf",
                                          filters[i].second, "-f", "null", "-"}));
        }
        std::printf("  run %d done\n", run + 1);
        std::fflush(stdout);
    }
    std::printf("\n%d-second 10-bit HLG 1080p25 master, %d run(s), medians (processor s: the "
                "work; step: what the step adds)\n",
                seconds, runs);
    const auto median_cpu = [&](size_t i) {
        std::vector<double> cpu;
        for (const auto& t : times[i]) cpu.push_back(t.cpu);
        return median(cpu);
    };
    for (size_t i = 0; i <= filters.size(); ++i) {
        std::vector<double> wall;
        for (const auto& t : times[i]) wall.push_back(t.wall);
        const std::string name = i == filters.size() ? "whole upload encode, quality medium"
                                                     : filters[i].first;
        const double c = median_cpu(i);
        std::printf("%-66s wall %7.2f s  processor %7.2f s", name.c_str(), median(wall), c);
        // What the step adds: the format change alone and the chain's first step against the
        // decoding alone, every later step against the one before it.
        if (i == 1 || i == 2) std::printf("  step %+7.2f s", c - median_cpu(0));
        if (i > 2 && i < filters.size() && filters[i].first.starts_with("+"))
            std::printf("  step %+7.2f s", c - median_cpu(i - 1));
        std::printf("\n");
    }
    fs::remove_all(work);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 1 && std::string(argv[1]) == "hdr") return hdr_steps(argc, argv);
        return presets_sweep(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_upload_presets: %s\n", e.what());
        return 1;
    }
}
