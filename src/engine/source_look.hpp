#pragma once
// Asking ffprobe about a source.

#include <nlohmann/json.hpp>

#include <optional>
#include <stop_token>
#include <string>

namespace source_look {

// Every probe comes in two forms: one that waits for ffprobe however long it takes, and one that
// a stop request ends early. A stopped probe (or one asked after the stop) returns empty without a
// diagnostic line: the caller that asked for the stop reports it.

// First video stream of `file_path` as ffprobe's JSON document, or empty after diagnostic lines.
// A tool that exists but cannot be started, or prints something that is not JSON, throws.
std::optional<nlohmann::json> get_video_info(const std::string& file_path);
std::optional<nlohmann::json> get_video_info(const std::string& file_path, std::stop_token stop);

// First audio stream of `file_path`, with the same contract as get_video_info.
std::optional<nlohmann::json> get_audio_info(const std::string& file_path);
std::optional<nlohmann::json> get_audio_info(const std::string& file_path, std::stop_token stop);

struct StreamInfo {
    std::optional<nlohmann::json> video;
    std::optional<nlohmann::json> audio;
};

// Both stream probes, with the results and diagnostic lines of get_video_info followed by those of
// get_audio_info.
StreamInfo get_stream_info(const std::string& file_path);
StreamInfo get_stream_info(const std::string& file_path, std::stop_token stop);

// The two stream probes' results taken from the stream objects of one ffprobe answer that holds
// their entries (`streams`, in the file's order), instead of running them: the first video and the
// first audio stream. `said` is what that ffprobe wrote on its standard error, reported as the
// video probe reports it.
StreamInfo stream_info_of(const nlohmann::json& streams, const std::string& said);

// The container's duration in seconds, or empty after one diagnostic line.
std::optional<double> get_video_duration(const std::string& file_path);
std::optional<double> get_video_duration(const std::string& file_path, std::stop_token stop);

}  // namespace source_look
