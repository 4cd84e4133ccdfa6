#include "batch_origin.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "process.hpp"
#include "paths.hpp"

namespace batch_origin {

std::optional<std::string> record_for(const std::string& source,
                                      const converter::Settings& settings) {
    struct stat info;
    if (::stat(source.c_str(), &info) != 0) return std::nullopt;
    // The name without its folder: the same share is mounted at different places on different
    // machines.
    nlohmann::json record = {
        {"name", paths::base_name(source)},
        {"size", static_cast<long long>(info.st_size)},
        {"mtime_ns",
         static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec},
        {"target", converter::target_name(settings.target)},
        {"quality", settings.quality},
    };
    if (settings.sdr) record["sdr"] = true;
    if (settings.loudness_lufs) record["loudness_lufs"] = *settings.loudness_lufs;
    // Invalid UTF-8 in a name is replaced rather than refused: the record only has to compare.
    return record.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

const char* video_codec_of(converter::Target target) {
    return target == converter::Target::upload ? "h264" : "dnxhd";
}

namespace {

// What an output records of its source and settings, and the codecs of its first video and first
// audio streams.
struct Origin {
    std::string record;
    std::string video_codec;
    std::string audio_codec;
};

// What an output says it was made from; empty when it cannot be read. A small probe of its own:
// the source's probe reads packets, which an output has no need to show. A WAV output keeps the
// record in its INFO list, whose reader gives it by its four-letter name.
std::optional<Origin> origin_of(const std::string& output, std::stop_token stop) {
    const paths::ToolInput input(output);
    const auto result = process::run_captured(
        {config::FFPROBE_PATH, "-v", "error", "-show_entries",
         "format_tags=" + std::string(TAG) + "," + WAV_TAG + ":stream=codec_type,codec_name",
         "-of", "json", input.argument()},
        std::move(stop));
    if (!result.succeeded()) return std::nullopt;
    const auto doc = nlohmann::json::parse(result.out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    Origin origin;
    if (doc.contains("format") && doc["format"].is_object() && doc["format"].contains("tags") &&
        doc["format"]["tags"].is_object()) {
        const auto& tags = doc["format"]["tags"];
        for (const char* tag : {TAG, WAV_TAG}) {
            if (tags.contains(tag) && tags[tag].is_string()) {
                origin.record = tags[tag].get<std::string>();
                break;
            }
        }
    }
    for (const auto& stream : doc.value("streams", nlohmann::json::array())) {
        if (!stream.is_object()) continue;
        const std::string type = stream.value("codec_type", "");
        std::string& codec = type == "video" ? origin.video_codec : origin.audio_codec;
        if ((type == "video" || type == "audio") && codec.empty())
            codec = stream.value("codec_name", "");
    }
    return origin;
}

}  // namespace

bool converted_from(const std::string& output, const std::string& made_from,
                    converter::Target target, bool sound_file, std::stop_token stop) {
    if (made_from.empty() || ::access(output.c_str(), R_OK) != 0) return false;
    const auto origin = origin_of(output, std::move(stop));
    if (!origin || origin->record != made_from) return false;
    if (sound_file) return origin->video_codec.empty() && origin->audio_codec.starts_with("pcm_");
    return origin->video_codec == video_codec_of(target);
}

}  // namespace batch_origin
