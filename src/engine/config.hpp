#pragma once
// Fixed settings of the conversion. Everything is read-only; the tool paths come from the
// environment once, when the program starts, and never change afterwards.

#include <map>
#include <string>
#include <vector>

namespace config {

using ProfileTable = std::map<std::string, std::map<std::string, std::string>>;

extern const std::string DEFAULT_VIDEO_CODEC;
// Quality level -> resolution class ("1080p" / "1440p") -> DNxHR encoder profile.
extern const ProfileTable DNXHD_PROFILES;
// Quality levels in the order they are offered to the user.
extern const std::vector<std::string> QUALITY_LEVELS;
extern const std::string DEFAULT_QUALITY_LEVEL;
extern const std::string DEFAULT_VIDEO_PIX_FMT;
// The encoder refuses 8-bit 4:2:2 for the HQX and 444 profiles, so each profile names its own.
extern const std::map<std::string, std::string> PROFILE_PIX_FMTS;
extern const std::string DEFAULT_CONTAINER;
extern const std::string DEFAULT_AUDIO_CODEC;
extern const std::vector<std::string> FFMPEG_GLOBAL_OPTIONS;
extern const std::string FFMPEG_PATH;
extern const std::string FFPROBE_PATH;
// The yt-dlp named by YT_DLP_PATH, empty when unset: the program's own choice (see ytdlp).
extern const std::string YT_DLP_PATH;
extern const std::string FFMPEG_LOG_FILE_PATH;
extern const std::string FFMPEG_PROGRESS_FILE_PATH;
extern const std::string OUTPUT_SUFFIX;
extern const std::string OUTPUT_PREFIX;
// The author's project page, shown in the window's footer and opened by a click on it.
extern const std::string PROJECT_PAGE_URL;

// Pixel format for a DNxHR profile; DEFAULT_VIDEO_PIX_FMT for a profile the table does not name.
const std::string& pix_fmt_for_profile(const std::string& profile);

}  // namespace config
