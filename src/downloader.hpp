#pragma once
// Fetching the video behind a web address with yt-dlp.

#include <optional>
#include <stop_token>
#include <string>

namespace downloader {

// Downloads `url` into `output_dir` (the working directory when absent) as
// "yt_dlp_downloaded_video.mp4" and returns that path, or empty after diagnostic lines.
// `cookies_from_browser` names the browser whose cookies yt-dlp may read; absent, empty or "none"
// means none. The address always reaches yt-dlp after "--", so it is never read as an option.
// A stop request ends yt-dlp together with anything it started, removes the partial files this
// download left next to the target and returns empty after the line "Download cancelled.".
std::optional<std::string> download_video(
    const std::string& url, const std::optional<std::string>& output_dir = std::nullopt,
    const std::optional<std::string>& cookies_from_browser = std::nullopt,
    std::stop_token stop = {});

}  // namespace downloader
