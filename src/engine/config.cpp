/*
 * Holds the values behind the conversion's settings and picks the pixel format that goes with an
 * encoder profile. The constants are initialized in the order they stand here, so one built from
 * another must come after it.
 */
#include "config.hpp"

#include <cstdlib>

namespace config {

namespace {
// A variable set to an empty string still counts as set, so the fallback is not used for it.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string(fallback);
}
}  // namespace

const std::string DEFAULT_VIDEO_CODEC = "dnxhd";

// At each level the 1440p class gets the profile one step above the 1080p one: medium goes from
// dnxhr_sq to dnxhr_hq.
const ProfileTable DNXHD_PROFILES = {
    {"low", {{"1080p", "dnxhr_lb"}, {"1440p", "dnxhr_sq"}}},
    {"medium", {{"1080p", "dnxhr_sq"}, {"1440p", "dnxhr_hq"}}},
    {"high", {{"1080p", "dnxhr_hq"}, {"1440p", "dnxhr_hqx"}}},
    {"archive", {{"1080p", "dnxhr_hqx"}, {"1440p", "dnxhr_444"}}},
};

// Must match the table's keys; the map itself would iterate alphabetically, archive first.
const std::vector<std::string> QUALITY_LEVELS = {"low", "medium", "high", "archive"};
const std::string DEFAULT_QUALITY_LEVEL = "medium";
const std::string DEFAULT_VIDEO_PIX_FMT = "yuv422p";

// Copies DEFAULT_VIDEO_PIX_FMT, which therefore has to be defined above.
const std::map<std::string, std::string> PROFILE_PIX_FMTS = {
    {"dnxhr_lb", DEFAULT_VIDEO_PIX_FMT}, {"dnxhr_sq", DEFAULT_VIDEO_PIX_FMT},
    {"dnxhr_hq", DEFAULT_VIDEO_PIX_FMT}, {"dnxhr_hqx", "yuv422p10le"},
    {"dnxhr_444", "yuv444p10le"},
};

const std::string DEFAULT_CONTAINER = ".mov";
const std::string DEFAULT_AUDIO_CODEC = "pcm_s16le";
const std::vector<std::string> FFMPEG_GLOBAL_OPTIONS = {"-hide_banner", "-loglevel", "info"};
const std::string FFMPEG_PATH = env_or("FFMPEG_PATH", "ffmpeg");
const std::string FFPROBE_PATH = env_or("FFPROBE_PATH", "ffprobe");
const std::string YT_DLP_PATH = env_or("YT_DLP_PATH", "");
const std::string FFMPEG_LOG_FILE_PATH = "ffmpeg_output.log";
const std::string FFMPEG_PROGRESS_FILE_PATH = "ffmpeg_progress.log";
const std::string OUTPUT_SUFFIX = "_DR_compatible";
const std::string OUTPUT_PREFIX = "recoded_";
const std::string PROJECT_PAGE_URL = "https://gitea.com/velmaund/video-converter";

const std::string& pix_fmt_for_profile(const std::string& profile) {
    auto it = PROFILE_PIX_FMTS.find(profile);
    // Both branches refer to constants, so the returned reference doesn't dangle after the call.
    return it == PROFILE_PIX_FMTS.end() ? DEFAULT_VIDEO_PIX_FMT : it->second;
}

}  // namespace config
