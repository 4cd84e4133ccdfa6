/*
 * Converts one video file by probing it, choosing a profile from its height and running ffmpeg
 * once. The convert_video overloads all lead to convert(), which passes a Job through the steps:
 * frame_size and profile_for judge the probed stream, ffmpeg_command builds the arguments and
 * run_ffmpeg carries them out. A failing step records its reason with Job::fail and the result is
 * returned as it stands; only check_output marks it as succeeded. An unknown quality level is
 * thrown to the caller instead.
 */
#include "converter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "diag.hpp"
#include "process.hpp"
#include "utils.hpp"

namespace converter {

namespace {

// The parts of a conversion the first overload lets its caller choose.
struct Naming {
    // The first overload fills these fields by position. All of them are strings, so a changed
    // order would still compile and silently swap the values.
    std::string video_codec = config::DEFAULT_VIDEO_CODEC;
    std::string audio_codec = config::DEFAULT_AUDIO_CODEC;
    std::string suffix = config::OUTPUT_SUFFIX;
    std::string prefix = config::OUTPUT_PREFIX;
    std::string extension = config::DEFAULT_CONTAINER;
};

// One conversion under way: its options and the result it builds.
struct Job {
    // Only a reference: the options must outlive the job. The temporaries passed by the overloads
    // below last until convert() has returned.
    const ConvertOptions& options;
    std::stop_token stop;
    ConvertResult result;

    // Writes the main failure line; the first one is the job's error.
    void fail(const std::string& line) {
        diag::err(line);
        if (result.error.empty()) result.error = line;
    }
    // The flag tells a stop from a failure. If an earlier failure was recorded, its line stays the
    // job's error.
    ConvertResult cancelled() {
        fail("Conversion cancelled.");
        result.cancelled = true;
        return result;
    }
};

// Each try starts again from the original base: when "clip.mov" is taken, "clip_1.mov" comes next
// and then "clip_2.mov", not "clip_1_2.mov".
std::string free_output_path(const std::string& original_output_file_path) {
    std::string output_file_path = original_output_file_path;
    const auto [base, extension] = utils::split_extension(original_output_file_path);
    for (int counter = 1; utils::exists(output_file_path); ++counter) {
        output_file_path = base + "_" + std::to_string(counter) + extension;
        diag::err("Warning: Output file '" + original_output_file_path +
                  "' already exists. Trying '" + output_file_path + "'.");
    }
    return output_file_path;
}

// The tests run from left to right and each one makes the next valid. An empty array counts as no
// streams, which is what lets convert() take element 0 without another check.
bool has_streams(const std::optional<nlohmann::json>& info) {
    return info && info->is_object() && info->contains("streams") &&
           (*info)["streams"].is_array() && !(*info)["streams"].empty();
}

struct FrameSize {
    std::optional<long long> width;  // empty when ffprobe gave no number for it
    long long height = 0;
};

// Size of the first video stream, or empty after the parse error line.
std::optional<FrameSize> frame_size(Job& job, const nlohmann::json& stream) {
    for (const char* entry : {"width", "height"}) {
        if (!stream.is_object() || !stream.contains(entry)) {
            job.fail(std::string("Error parsing video stream info: '") + entry + "'");
            return std::nullopt;
        }
    }
    // Both entries must be present, but only the height must be an integer, because the profile
    // depends on it. A width that is not a number merely stays empty.
    if (!stream["height"].is_number_integer()) {
        job.fail("Error parsing video stream info: 'height' is not an integer");
        return std::nullopt;
    }
    FrameSize size;
    size.height = stream["height"].get<long long>();
    if (stream["width"].is_number_integer()) size.width = stream["width"].get<long long>();
    return size;
}

// The DNxHR encoder refuses pictures smaller than this.
constexpr long long MIN_WIDTH = 256;
// needs_padding() and PAD_FILTER both use these limits, so the test and the filter stay in step
// when one changes.
constexpr long long MIN_HEIGHT = 120;

// Smaller pictures are padded up to the encoder's minimum, centred on black and never scaled.
bool needs_padding(const FrameSize& size) {
    // An unknown width is taken as wide enough, so then the height alone decides.
    return size.height < MIN_HEIGHT || (size.width && *size.width < MIN_WIDTH);
}

// A 200x100 picture gets w = 256, h = 120, x = (256 - 200) / 2 = 28 and y = (120 - 100) / 2 = 10.
// A side that is already large enough keeps its size. The inner quotes keep ffmpeg from reading
// the comma in max() as the end of the filter.
const std::string PAD_FILTER = "pad=w='max(iw," + std::to_string(MIN_WIDTH) + ")':h='max(ih," +
                               std::to_string(MIN_HEIGHT) +
                               ")':x='(ow-iw)/2':y='(oh-ih)/2':color=black";

// Only the height counts: 1080 still takes the "1080p" entry and 1081 takes "1440p", as does an
// upright 1080x1920 picture. The reference returned points into the config table, not to a copy.
const std::string& profile_for(const std::string& quality_level, long long height) {
    const auto row = config::DNXHD_PROFILES.find(quality_level);
    if (row == config::DNXHD_PROFILES.end())
        throw std::invalid_argument("Unknown quality level: '" + quality_level + "'");
    return row->second.at(height > 1080 ? "1440p" : "1080p");
}

void report_log_tail(const std::string& log_path) {
    std::string text;
    try {
        text = utils::read_file(log_path);
    } catch (const utils::FileError& e) {
        // Reported through diag alone, so the conversion failure recorded before stays the job's
        // error.
        diag::err(std::string("Could not read FFmpeg log file: ") + e.what());
        return;
    }
    const auto lines = utils::split_lines_keep_ends(text);
    diag::err("Last 10 lines of FFmpeg log:");
    // With 25 lines the output starts at index 15; with ten or fewer it starts at 0, which also
    // avoids the wrap of an unsigned subtraction.
    const size_t first = lines.size() > 10 ? lines.size() - 10 : 0;
    for (size_t i = first; i < lines.size(); ++i) diag::err(utils::trim(lines[i]));
}

// ffmpeg's exit status 0 says it finished, not that the file is there: a folder removed while it
// wrote takes the file with it.
ConvertResult check_output(Job& job) {
    struct stat info;
    const std::string& path = job.result.output_path;
    // A folder or device at the path does not count as an output, nor does a file of zero bytes.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        job.result.succeeded = true;
        return job.result;
    }
    job.fail("Error: FFmpeg finished but the output file '" + path + "' is missing or empty.");
    return job.result;
}

ConvertResult run_ffmpeg(Job& job, const std::vector<std::string>& command) {
    if (job.stop.stop_requested()) return job.cancelled();
    const std::string& log_path = job.options.log_path;
    // O_TRUNC empties the log for each run, so the tail reported after a failure belongs to this
    // run.
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (log_fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            job.fail("Error: FFmpeg not found. Please ensure FFmpeg is installed and in your PATH.");
        } else {
            job.fail("An unexpected error occurred: " + diag::errno_reason(error, log_path));
        }
        return job.result;
    }
    const auto outcome = process::run_to_fd(command, log_fd, job.stop);
    ::close(log_fd);

    // A stop is tested before the exit status, so that an ffmpeg ended by the stop is reported as
    // cancelled and not as a conversion error.
    if (outcome.stopped) {
        // The name was free when the run began, so whatever is there now is this run's partial
        // output.
        if (outcome.started()) ::unlink(job.result.output_path.c_str());
        return job.cancelled();
    }
    if (outcome.succeeded()) return check_output(job);
    if (outcome.status == process::Status::not_found) {
        job.fail("Error: FFmpeg not found. Please ensure FFmpeg is installed and in your PATH.");
    } else if (outcome.status == process::Status::start_failed) {
        job.fail("An unexpected error occurred: " + outcome.reason);
    } else {
        // fail() comes first so that this line becomes the job's error; the hint and the log tail
        // are only written out.
        job.fail("Error during FFmpeg conversion: " + outcome.reason);
        diag::err("Check " + log_path + " for details.");
        report_log_tail(log_path);
    }
    return job.result;
}

// What ffmpeg is to make of the input, beyond its codecs.
struct Streams {
    bool with_audio = false;
    bool padded = false;
};

// The order of the arguments matters: ffmpeg applies an option to the next input or output named
// after it. What stands before "-i" concerns reading the input, and what follows it concerns the
// output.
std::vector<std::string> ffmpeg_command(const Job& job, const std::string& input_argument,
                                        const std::string& profile, const Streams& streams,
                                        const Naming& naming) {
    const ConvertOptions& options = job.options;
    std::vector<std::string> command = {config::FFMPEG_PATH};
    command.insert(command.end(), config::FFMPEG_GLOBAL_OPTIONS.begin(),
                   config::FFMPEG_GLOBAL_OPTIONS.end());
    // "-progress" takes an address: a relative "name:x" would read as a protocol.
    command.insert(command.end(), {"-progress", utils::path_argument(options.progress_path)});
    if (options.filter_threads > 0)
        command.insert(command.end(), {"-filter_threads", std::to_string(options.filter_threads)});
    // Placed before "-i", "-threads" sets the decoder's threads; the same option further down sets
    // the encoder's. A count of 0 leaves the option out and the choice to ffmpeg.
    if (options.decoder_threads > 0)
        command.insert(command.end(), {"-threads", std::to_string(options.decoder_threads)});
    // The video stream converted is the one probed, and every audio track comes along in its
    // order; ffmpeg's own choice would be one of each. It also drops the container's creation
    // time unless told to keep the input's metadata.
    command.insert(command.end(), {"-i", input_argument, "-map", "0:v:0"});
    // Added only when the probe found audio, since ffmpeg refuses a map that matches no stream.
    if (streams.with_audio) command.insert(command.end(), {"-map", "0:a"});
    command.insert(command.end(), {"-map_metadata", "0", "-c:v", naming.video_codec, "-profile:v",
                                   profile, "-pix_fmt", config::pix_fmt_for_profile(profile)});
    if (streams.padded) command.insert(command.end(), {"-vf", PAD_FILTER});
    if (streams.with_audio)
        command.insert(command.end(), {"-c:a", naming.audio_codec});
    else
        command.push_back("-an");
    if (options.encoder_threads > 0)
        command.insert(command.end(), {"-threads", std::to_string(options.encoder_threads)});
    if (!options.output_metadata.empty()) {
        // Tags of any name are kept only when the muxer is told to (beside any flags it has).
        const auto flags = std::find(command.begin(), command.end(), "-movflags");
        // An existing value is extended: "+faststart" would become "+faststart+use_metadata_tags".
        // The second test guards against a "-movflags" that is the last argument and has no value.
        if (flags != command.end() && std::next(flags) != command.end())
            *std::next(flags) += "+use_metadata_tags";
        else
            command.insert(command.end(), {"-movflags", "+use_metadata_tags"});
        // ffmpeg splits each pair at its first "=", so a value may contain that sign but a name
        // may not.
        for (const auto& [name, value] : options.output_metadata)
            command.insert(command.end(), {"-metadata", name + "=" + value});
    }
    // The output path must stay last, because options added after it would no longer apply to it.
    command.push_back(utils::path_argument(job.result.output_path));
    return command;
}

ConvertResult convert(const std::string& input_file_path, const std::string& output_dir,
                      const std::string& quality_level, const Naming& naming,
                      const ConvertOptions& options, std::stop_token stop) {
    Job job{options, stop, {}};
    diag::out("Analyzing input file: " + input_file_path);
    const auto [video_info, audio_info] = utils::get_stream_info(input_file_path, stop);
    // Tested before the probe's result is judged, so a stop during the probe is not reported as
    // missing stream information.
    if (stop.stop_requested()) return job.cancelled();
    if (!has_streams(video_info)) {
        job.fail("Error: Could not retrieve video stream information. Aborting conversion.");
        return job.result;
    }
    const auto size = frame_size(job, (*video_info)["streams"][0]);
    if (!size) return job.result;
    // Chosen before the output is named, so an unknown quality level throws before ffmpeg or its
    // log is touched.
    const std::string& profile = profile_for(quality_level, size->height);

    // A path given in the options is used as it is: output_dir, the naming and the search for a
    // free name then play no part.
    job.result.output_path =
        !options.output_path.empty()
            ? options.output_path
            : free_output_path(utils::generate_output_path(input_file_path, output_dir,
                                                           naming.suffix, naming.prefix,
                                                           naming.extension));
    diag::out("Converting '" + input_file_path + "' to '" + job.result.output_path + "'");

    const Streams streams{.with_audio = has_streams(audio_info), .padded = needs_padding(*size)};
    if (!streams.with_audio)
        diag::err("Warning: No audio stream found or parsed. Output will be video-only.");
    // A named local, so it lives until run_ffmpeg() has returned and not just while the command is
    // built.
    const utils::ToolInput input(input_file_path);
    return run_ffmpeg(job, ffmpeg_command(job, input.argument(), profile, streams, naming));
}

}  // namespace

// The empty stop token can never report a stop, so this call runs until ffmpeg ends.
bool convert_video(const std::string& input_file_path, const std::string& output_dir,
                   const std::string& quality_level, const std::string& video_codec,
                   const std::string& audio_codec, const std::string& output_suffix,
                   const std::string& output_prefix, const std::string& output_ext) {
    return convert(input_file_path, output_dir, quality_level,
                   Naming{video_codec, audio_codec, output_suffix, output_prefix, output_ext},
                   ConvertOptions{}, {})
        .succeeded;
}

// False stands for a stop as well as a failure; the overload that returns a ConvertResult tells
// them apart.
bool convert_video(const std::string& input_file_path, const std::string& output_dir,
                   const std::string& quality_level, std::stop_token stop) {
    return convert(input_file_path, output_dir, quality_level, Naming{}, ConvertOptions{},
                   std::move(stop))
        .succeeded;
}

// The result's output_path is set before ffmpeg runs and stays set after a failure or a stop, so a
// path there does not prove that a file exists; succeeded does.
ConvertResult convert_video(const std::string& input_file_path, const std::string& output_dir,
                            const std::string& quality_level, const ConvertOptions& options,
                            std::stop_token stop) {
    return convert(input_file_path, output_dir, quality_level, Naming{}, options, std::move(stop));
}

}  // namespace converter
