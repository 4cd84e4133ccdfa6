#include "converter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "diag.hpp"
#include "process.hpp"
#include "utils.hpp"

namespace converter {

namespace {

struct Options {
    std::string video_codec = config::DEFAULT_VIDEO_CODEC;
    std::string audio_codec = config::DEFAULT_AUDIO_CODEC;
    std::string suffix = config::OUTPUT_SUFFIX;
    std::string prefix = config::OUTPUT_PREFIX;
    std::string extension = config::DEFAULT_CONTAINER;
};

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

bool has_streams(const std::optional<nlohmann::json>& info) {
    return info && info->is_object() && info->contains("streams") &&
           (*info)["streams"].is_array() && !(*info)["streams"].empty();
}

// Height of the first video stream, or empty after the parse error line.
std::optional<long long> stream_height(const nlohmann::json& stream) {
    for (const char* entry : {"width", "height"}) {
        if (!stream.is_object() || !stream.contains(entry)) {
            diag::err(std::string("Error parsing video stream info: '") + entry + "'");
            return std::nullopt;
        }
    }
    if (!stream["height"].is_number_integer()) {
        diag::err("Error parsing video stream info: 'height' is not an integer");
        return std::nullopt;
    }
    return stream["height"].get<long long>();
}

const std::string& profile_for(const std::string& quality_level, long long height) {
    const auto row = config::DNXHD_PROFILES.find(quality_level);
    if (row == config::DNXHD_PROFILES.end())
        throw std::invalid_argument("Unknown quality level: '" + quality_level + "'");
    return row->second.at(height > 1080 ? "1440p" : "1080p");
}

void report_log_tail() {
    std::string text;
    try {
        text = utils::read_file(config::FFMPEG_LOG_FILE_PATH);
    } catch (const utils::FileError& e) {
        diag::err(std::string("Could not read FFmpeg log file: ") + e.what());
        return;
    }
    const auto lines = utils::split_lines_keep_ends(text);
    diag::err("Last 10 lines of FFmpeg log:");
    const size_t first = lines.size() > 10 ? lines.size() - 10 : 0;
    for (size_t i = first; i < lines.size(); ++i) diag::err(utils::trim(lines[i]));
}

bool run_ffmpeg(const std::vector<std::string>& command, const std::string& output_file_path,
                std::stop_token stop) {
    if (stop.stop_requested()) {
        diag::err("Conversion cancelled.");
        return false;
    }
    const int log_fd = ::open(config::FFMPEG_LOG_FILE_PATH.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (log_fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            diag::err("Error: FFmpeg not found. Please ensure FFmpeg is installed and in your PATH.");
        } else {
            diag::err("An unexpected error occurred: " +
                      diag::errno_reason(error, config::FFMPEG_LOG_FILE_PATH));
        }
        return false;
    }
    const auto result = process::run_to_fd(command, log_fd, stop);
    ::close(log_fd);

    if (result.stopped) {
        // The name was free when the run began, so whatever is there now is this run's partial
        // output.
        if (result.started()) ::unlink(output_file_path.c_str());
        diag::err("Conversion cancelled.");
        return false;
    }
    if (result.succeeded()) return true;
    if (result.status == process::Status::not_found) {
        diag::err("Error: FFmpeg not found. Please ensure FFmpeg is installed and in your PATH.");
    } else if (result.status == process::Status::start_failed) {
        diag::err("An unexpected error occurred: " + result.reason);
    } else {
        diag::err("Error during FFmpeg conversion: " + result.reason);
        diag::err("Check " + config::FFMPEG_LOG_FILE_PATH + " for details.");
        report_log_tail();
    }
    return false;
}

bool convert(const std::string& input_file_path, const std::string& output_dir,
             const std::string& quality_level, const Options& options, std::stop_token stop) {
    diag::out("Analyzing input file: " + input_file_path);
    const auto [video_info, audio_info] = utils::get_stream_info(input_file_path);
    if (!has_streams(video_info)) {
        diag::err("Error: Could not retrieve video stream information. Aborting conversion.");
        return false;
    }
    const auto height = stream_height((*video_info)["streams"][0]);
    if (!height) return false;
    const std::string& profile = profile_for(quality_level, *height);

    const std::string output_file_path = free_output_path(utils::generate_output_path(
        input_file_path, output_dir, options.suffix, options.prefix, options.extension));
    diag::out("Converting '" + input_file_path + "' to '" + output_file_path + "'");

    std::vector<std::string> command = {config::FFMPEG_PATH};
    command.insert(command.end(), config::FFMPEG_GLOBAL_OPTIONS.begin(),
                   config::FFMPEG_GLOBAL_OPTIONS.end());
    command.insert(command.end(), {"-progress", config::FFMPEG_PROGRESS_FILE_PATH, "-i",
                                   input_file_path, "-c:v", options.video_codec, "-profile:v",
                                   profile, "-pix_fmt", config::pix_fmt_for_profile(profile)});
    if (has_streams(audio_info)) {
        command.insert(command.end(), {"-c:a", options.audio_codec});
    } else {
        diag::err("Warning: No audio stream found or parsed. Output will be video-only.");
        command.push_back("-an");
    }
    command.push_back(utils::path_argument(output_file_path));
    return run_ffmpeg(command, output_file_path, std::move(stop));
}

}  // namespace

bool convert_video(const std::string& input_file_path, const std::string& output_dir,
                   const std::string& quality_level, const std::string& video_codec,
                   const std::string& audio_codec, const std::string& output_suffix,
                   const std::string& output_prefix, const std::string& output_ext) {
    return convert(input_file_path, output_dir, quality_level,
                   Options{video_codec, audio_codec, output_suffix, output_prefix, output_ext}, {});
}

bool convert_video(const std::string& input_file_path, const std::string& output_dir,
                   const std::string& quality_level, std::stop_token stop) {
    return convert(input_file_path, output_dir, quality_level, Options{}, std::move(stop));
}

}  // namespace converter
