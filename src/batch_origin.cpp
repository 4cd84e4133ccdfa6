#include "batch_origin.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "utils.hpp"

namespace batch_origin {

std::optional<std::string> record_for(const std::string& source, const Settings& settings) {
    struct stat info;
    if (::stat(source.c_str(), &info) != 0) return std::nullopt;
    // The name without its folder: the same share is mounted at different places on different
    // machines.
    nlohmann::json record = {
        {"name", utils::base_name(source)},
        {"size", static_cast<long long>(info.st_size)},
        {"mtime_ns", static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec},
        {"target", settings.target == converter::Target::upload ? "upload" : "edit"},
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

}  // namespace batch_origin
