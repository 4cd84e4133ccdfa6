#include "downloader.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "batch_claim.hpp"
#include "diag.hpp"
#include "process.hpp"
#include "utils.hpp"

namespace downloader {

namespace {

const std::string DOWNLOADED_STEM = "yt_dlp_downloaded_video";
const std::string DOWNLOADED_EXTENSION = ".mp4";
const std::string DOWNLOADED_FILE_NAME = DOWNLOADED_STEM + DOWNLOADED_EXTENSION;
// The private folder a download works in, inside the output folder (hidden from file lists).
// Its name tells which process owns it, so a later run removes it once that process is gone.
const std::string WORK_DIR_PREFIX = ".yt_dlp_download~";
const std::string FORMAT_SELECTOR = "bestvideo[ext!=webm]+bestaudio[ext!=webm]/best[ext!=webm]";
constexpr int MAX_RETRIES = 5;
constexpr std::chrono::seconds RETRY_DELAY{1};

bool is_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// yt-dlp runs in the private folder and writes this plain name there: a name without "%", "~" or
// "$" that it could read as a template field, a home directory or a variable.
std::vector<std::string> command(const std::string& url,
                                 const std::optional<std::string>& cookies_from_browser) {
    std::vector<std::string> argv = {
        "yt-dlp",        "--format", FORMAT_SELECTOR, "--output", DOWNLOADED_FILE_NAME,
        "--no-playlist", "--quiet",  "--no-warnings"};
    if (cookies_from_browser && !cookies_from_browser->empty() && *cookies_from_browser != "none")
        argv.insert(argv.end(), {"--cookies-from-browser", *cookies_from_browser});
    // The address is outside input and may begin with "-"; after "--" it cannot be an option.
    argv.insert(argv.end(), {"--", url});
    return argv;
}

// The private folder of one download; it goes, with whatever yt-dlp left in it, when this does.
class WorkDir {
public:
    explicit WorkDir(const std::string& output_dir) {
        std::string pattern =
            utils::join_path(output_dir, WORK_DIR_PREFIX + batch_claim::owner_tag() + "XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error(diag::errno_reason(errno, pattern));
        path_ = pattern;
    }
    ~WorkDir() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (error)
            diag::err("Warning: Could not remove the download's working folder: " +
                      diag::errno_reason(error.value(), path_));
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Puts the finished download at the first free name in `output_dir` and returns that path.
std::string claim_free_name(const std::string& downloaded, const std::string& output_dir) {
    for (int counter = 0;; ++counter) {
        const std::string name =
            counter == 0 ? DOWNLOADED_FILE_NAME
                         : DOWNLOADED_STEM + "_" + std::to_string(counter) + DOWNLOADED_EXTENSION;
        const std::string target = utils::join_path(output_dir, name);
        if (batch_claim::place(downloaded, target)) return target;
        if (errno != EEXIST) throw std::runtime_error(diag::errno_reason(errno, target));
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
                                        const std::optional<std::string>& cookies_from_browser,
                                        std::stop_token stop) {
    auto cancelled = [] {
        diag::err("Download cancelled.");
        return std::nullopt;
    };
    if (stop.stop_requested()) return cancelled();
    const WorkDir work(output_dir);
    const std::string downloaded = utils::join_path(work.path(), DOWNLOADED_FILE_NAME);

    const auto result =
        process::run_captured(command(url, cookies_from_browser), stop, work.path());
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
        if (utils::exists(downloaded)) return claim_free_name(downloaded, output_dir);
        if (!sleep_unless_stopped(RETRY_DELAY, stop)) return cancelled();
    }
    diag::err("Error: Downloaded file not found at expected path after " +
              std::to_string(MAX_RETRIES) + " retries: " + downloaded);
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
    // Every failure from the run on ends in one line and an empty result, never in an exception.
    try {
        return run_download(url, dir, cookies_from_browser, std::move(stop));
    } catch (const std::exception& e) {
        diag::err(std::string("An unexpected error occurred during download: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace downloader
