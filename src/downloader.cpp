#include "downloader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "diag.hpp"
#include "process.hpp"
#include "utils.hpp"

namespace downloader {

namespace {

const std::string DOWNLOADED_FILE_NAME = "yt_dlp_downloaded_video.mp4";
// Every file yt-dlp makes on its way to the target starts with this: ".mp4.part", ".mp4.ytdl",
// ".mp4.part-Frag1", ".f137.mp4", ".f140.m4a.part", ".temp.mp4" and so on.
const std::string PARTIAL_FILE_PREFIX = "yt_dlp_downloaded_video.";
const std::string FORMAT_SELECTOR = "bestvideo[ext!=webm]+bestaudio[ext!=webm]/best[ext!=webm]";
constexpr int MAX_RETRIES = 5;
constexpr std::chrono::seconds RETRY_DELAY{1};

bool is_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// yt-dlp reads the value of "--output" as a template: "%(" opens a field, "%%" stands for "%" and
// a leading "~" names a home directory. Doubling every "%" and hiding a leading "~" behind "./"
// makes it write to the target path itself. (It also expands "$NAME" when NAME is set in the
// environment; it offers no escape for that on POSIX.)
std::string output_template(const std::string& target_path) {
    std::string escaped = target_path.front() == '~' ? "./" : "";
    for (char c : target_path) {
        escaped.push_back(c);
        if (c == '%') escaped.push_back('%');
    }
    return escaped;
}

std::vector<std::string> command(const std::string& url, const std::string& target_path,
                                 const std::optional<std::string>& cookies_from_browser) {
    std::vector<std::string> argv = {
        "yt-dlp",        "--format", FORMAT_SELECTOR, "--output", output_template(target_path),
        "--no-playlist", "--quiet",  "--no-warnings"};
    if (cookies_from_browser && !cookies_from_browser->empty() && *cookies_from_browser != "none")
        argv.insert(argv.end(), {"--cookies-from-browser", *cookies_from_browser});
    // The address is outside input and may begin with "-"; after "--" it cannot be an option.
    argv.insert(argv.end(), {"--", url});
    return argv;
}

// Names in `dir` that a download could leave behind, or empty when the directory cannot be
// listed (then nothing will be removed: a file we could not see may have been there before).
std::optional<std::set<std::string>> partial_names(const std::string& dir) {
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    if (error) return std::nullopt;
    std::set<std::string> names;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        std::string name = entries->path().filename().string();
        if (name.starts_with(PARTIAL_FILE_PREFIX)) names.insert(std::move(name));
    }
    if (error) return std::nullopt;
    return names;
}

// Removes what the stopped download left in `dir`: every matching name that was not there
// before it began. The target itself counts when it is new, since yt-dlp may have been stopped
// while fixing it up, and a later download would take a file at that name as already done.
void remove_partial_files(const std::string& dir,
                          const std::optional<std::set<std::string>>& before) {
    if (!before) return;
    const auto now = partial_names(dir);
    if (!now) return;
    for (const auto& name : *now) {
        if (before->contains(name)) continue;
        const std::string path = utils::join_path(dir, name);
        if (::unlink(path.c_str()) == 0) continue;
        const int error = errno;
        if (error != ENOENT)
            diag::err("Warning: Could not remove partial download: " +
                      diag::errno_reason(error, path));
    }
}

// Sleeps for `duration`; returns false, early, when a stop is requested.
bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    never_notified.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

std::optional<std::string> run_download(const std::string& url, const std::string& output_dir,
                                        const std::string& target_path,
                                        const std::optional<std::string>& cookies_from_browser,
                                        std::stop_token stop) {
    const auto names_before = partial_names(output_dir);
    auto cancelled = [&] {
        remove_partial_files(output_dir, names_before);
        diag::err("Download cancelled.");
        return std::nullopt;
    };

    const auto result =
        process::run_captured(command(url, target_path, cookies_from_browser), stop);
    if (result.stopped) return cancelled();
    switch (result.status) {
        case process::Status::not_found:
            diag::err(
                "Error: yt-dlp not found. Please ensure yt-dlp is installed and in your PATH.");
            return std::nullopt;
        case process::Status::start_failed:
            diag::err("An unexpected error occurred during download: " + result.reason);
            return std::nullopt;
        case process::Status::exited:
        case process::Status::signaled:
            if (result.succeeded()) break;
            diag::err("Error running yt-dlp: " + result.reason);
            diag::err("yt-dlp Stderr: " + result.err);
            return std::nullopt;
    }

    for (int look = 0; look < MAX_RETRIES; ++look) {
        if (utils::exists(target_path)) return target_path;
        if (!sleep_unless_stopped(RETRY_DELAY, stop)) return cancelled();
    }
    diag::err("Error: Downloaded file not found at expected path after " +
              std::to_string(MAX_RETRIES) + " retries: " + target_path);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> download_video(const std::string& url,
                                          const std::optional<std::string>& output_dir,
                                          const std::optional<std::string>& cookies_from_browser,
                                          std::stop_token stop) {
    const std::string dir = output_dir ? *output_dir : std::filesystem::current_path().string();
    if (!is_directory(dir)) {
        diag::err("Error: Output directory '" + dir +
                  "' for download does not exist or is not a directory.");
        return std::nullopt;
    }
    const std::string target_path = utils::join_path(dir, DOWNLOADED_FILE_NAME);
    // Every failure from the run on ends in one line and an empty result, never in an exception.
    try {
        return run_download(url, dir, target_path, cookies_from_browser, std::move(stop));
    } catch (const std::exception& e) {
        diag::err(std::string("An unexpected error occurred during download: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace downloader
