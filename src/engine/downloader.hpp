#pragma once
// Fetching the video behind a web address with yt-dlp.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "process.hpp"
#include "tool_failure.hpp"

namespace downloader {

// The browsers whose stored cookies yt-dlp can read, in the order the window offers them; "none"
// (first) uses no cookies.
inline const std::vector<std::string> COOKIE_BROWSERS = {
    "none", "brave", "chrome", "chromium", "edge", "firefox", "opera", "safari", "vivaldi", "whale"};

// Whether `choice` names one of COOKIE_BROWSERS, in any case, alone or with what yt-dlp takes
// after the name ("firefox:PROFILE", "chrome+gnomekeyring").
bool known_browser(const std::string& choice);

// Downloads `url` into `output_dir` (the working directory when absent) and returns the path of
// the new file, or empty after diagnostic lines. The file is named "yt_dlp_downloaded_video.mp4",
// or "yt_dlp_downloaded_video_1.mp4", "_2" and so on when that name is taken: an earlier file is
// never reused nor overwritten, also when several downloads run side by side into one folder.
// yt-dlp works in a private folder inside `output_dir` under a plain relative name, so nothing in
// the folder's path is read as a template or a variable; the finished file is then moved to its
// free name in one step that cannot overwrite.
// `cookies_from_browser` names the browser whose cookies yt-dlp may read; absent, empty or "none"
// means none. The address always reaches yt-dlp after "--", so it is never read as an option.
// A stop request ends yt-dlp together with anything it started, removes the private folder with
// everything it left and returns empty after the line "Download cancelled.".
// A failed download told in one plain line for a list of many items ("network error while
// downloading: connection refused", "unsupported address: …", "the server answered HTTP 404 (…)"),
// and whether a later try may cure it (a network error, a server's passing trouble, a full
// disk, yt-dlp ended by a signal).
using Failure = tool_failure::Failure;

// `failure`, when given, receives why a download that returns empty failed (not for a stop).
std::optional<std::string> download_video(
    const std::string& url, const std::optional<std::string>& output_dir = std::nullopt,
    const std::optional<std::string>& cookies_from_browser = std::nullopt,
    std::stop_token stop = {}, Failure* failure = nullptr);

}  // namespace downloader
