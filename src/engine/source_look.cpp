#include "source_look.hpp"

#include <cmath>
#include <future>
#include <stdexcept>

#include "config.hpp"
#include "diag.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "text.hpp"

namespace source_look {

namespace {

const std::string FFPROBE_NOT_FOUND =
    "Error: ffprobe not found. Please ensure FFmpeg is installed and in your PATH.";

// A start failure other than "not found" is not one the probes expect: it goes to the caller.
void throw_if_unstartable(const process::Result& result) {
    if (result.status == process::Status::start_failed) throw std::runtime_error(result.reason);
}

std::vector<std::string> stream_probe_command(const std::string& stream,
                                              const std::string& entries,
                                              const std::string& file_argument) {
    return {config::FFPROBE_PATH, "-v", "error", "-select_streams", stream, "-show_entries",
            entries, "-of", "json", file_argument};
}

// Drops the noise some ARM builds of FFmpeg print on every run.
std::string filter_stderr(const std::string& text) {
    std::string kept;
    bool first = true;
    for (const auto& raw : text::split_lines_keep_ends(text)) {
        std::string line = raw;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.find("mpp_soc") != std::string::npos) continue;
        if (line.find("mpp_platform") != std::string::npos) continue;
        if (!first) kept.push_back('\n');
        kept += line;
        first = false;
    }
    return kept;
}

}  // namespace

namespace {

process::Result run_video_probe(const std::string& file_argument, std::stop_token stop) {
    return process::run_captured(
        stream_probe_command(
            "v:0", "stream=codec_name,width,height,avg_frame_rate,duration_ts,bit_rate,pix_fmt",
            file_argument),
        std::move(stop));
}

process::Result run_audio_probe(const std::string& file_argument, std::stop_token stop) {
    return process::run_captured(
        stream_probe_command("a:0", "stream=codec_name,sample_rate,channels,bit_rate",
                             file_argument),
        std::move(stop));
}

std::optional<nlohmann::json> finish_video_probe(const process::Result& result) {
    if (result.stopped) return std::nullopt;
    if (result.status == process::Status::not_found) {
        diag::err(FFPROBE_NOT_FOUND);
        return std::nullopt;
    }
    throw_if_unstartable(result);
    const std::string filtered = filter_stderr(result.err);
    if (!result.succeeded()) {
        diag::err("Error running ffprobe: " + result.reason);
        if (!filtered.empty()) diag::err("ffprobe Stderr: " + filtered);
        return std::nullopt;
    }
    if (!filtered.empty()) diag::err("ffprobe Stderr: " + filtered);
    return nlohmann::json::parse(result.out);
}

std::optional<nlohmann::json> finish_audio_probe(const process::Result& result) {
    if (result.stopped) return std::nullopt;
    if (result.status == process::Status::not_found) {
        diag::err(FFPROBE_NOT_FOUND);
        return std::nullopt;
    }
    throw_if_unstartable(result);
    if (!result.succeeded()) {
        diag::err("Error running ffprobe: " + result.reason);
        diag::err("Stderr: " + result.err);
        return std::nullopt;
    }
    return nlohmann::json::parse(result.out);
}

}  // namespace

std::optional<nlohmann::json> get_video_info(const std::string& file_path) {
    return get_video_info(file_path, {});
}

std::optional<nlohmann::json> get_video_info(const std::string& file_path, std::stop_token stop) {
    const paths::ToolInput input(file_path);
    return finish_video_probe(run_video_probe(input.argument(), std::move(stop)));
}

std::optional<nlohmann::json> get_audio_info(const std::string& file_path) {
    return get_audio_info(file_path, {});
}

std::optional<nlohmann::json> get_audio_info(const std::string& file_path, std::stop_token stop) {
    const paths::ToolInput input(file_path);
    return finish_audio_probe(run_audio_probe(input.argument(), std::move(stop)));
}

StreamInfo get_stream_info(const std::string& file_path) { return get_stream_info(file_path, {}); }

StreamInfo get_stream_info(const std::string& file_path, std::stop_token stop) {
    // Most of a probe's time is ffprobe starting up, so the two run side by side; their results
    // are reported in the same order as one after the other.
    const paths::ToolInput input(file_path);
    auto audio = std::async(std::launch::async, run_audio_probe, input.argument(), stop);
    const auto video_result = run_video_probe(input.argument(), stop);
    const auto audio_result = audio.get();
    StreamInfo info;
    info.video = finish_video_probe(video_result);
    info.audio = finish_audio_probe(audio_result);
    return info;
}

StreamInfo stream_info_of(const nlohmann::json& streams, const std::string& said) {
    const auto first = [&streams](const char* type) {
        nlohmann::json found = {{"streams", nlohmann::json::array()}};
        if (!streams.is_array()) return found;
        for (const auto& stream : streams) {
            if (stream.is_object() && stream.value("codec_type", "") == type) {
                found["streams"].push_back(stream);
                break;
            }
        }
        return found;
    };
    const std::string filtered = filter_stderr(said);
    if (!filtered.empty()) diag::err("ffprobe Stderr: " + filtered);
    return StreamInfo{first("video"), first("audio")};
}

std::optional<double> get_video_duration(const std::string& file_path) {
    return get_video_duration(file_path, {});
}

std::optional<double> get_video_duration(const std::string& file_path, std::stop_token stop) {
    const paths::ToolInput input(file_path);
    const auto result = process::run_captured(
        {config::FFPROBE_PATH, "-v", "error", "-show_entries", "format=duration", "-of",
         "default=noprint_wrappers=1:nokey=1", input.argument()},
        std::move(stop));
    if (result.stopped) return std::nullopt;
    throw_if_unstartable(result);
    if (!result.succeeded()) {
        diag::err("Error getting video duration: " + result.reason);
        return std::nullopt;
    }
    const auto duration = text::parse_decimal<double>(result.out);
    if (!duration) {
        diag::err("Error getting video duration: could not convert string to float: '" +
                  std::string(text::trim(result.out)) + "'");
        return std::nullopt;
    }
    // "nan", "inf" and negative numbers read as numbers, but none of them is a length of time.
    if (!std::isfinite(*duration) || *duration < 0) {
        diag::err("Error getting video duration: not a finite, non-negative number: '" +
                  std::string(text::trim(result.out)) + "'");
        return std::nullopt;
    }
    return duration;
}

}  // namespace source_look
