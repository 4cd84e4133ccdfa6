#include "downloader.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "output_claims.hpp"
#include "diag.hpp"
#include "process.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "ytdlp.hpp"
#include "ytdlp_update.hpp"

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
std::vector<std::string> command(const std::string& program, const std::string& url,
                                 const std::optional<std::string>& cookies_from_browser) {
    std::vector<std::string> argv = {
        program,         "--format", FORMAT_SELECTOR, "--output", DOWNLOADED_FILE_NAME,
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
            paths::join_path(output_dir, WORK_DIR_PREFIX + output_claims::owner_tag() + "XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error(diag::errno_reason(errno, pattern));
        path_ = pattern;
        // Touched while the download runs, however long: runs on other hosts sharing the output
        // folder take a folder untouched for long for abandoned.
        keep_.emplace(path_);
    }
    ~WorkDir() {
        keep_.reset();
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
    std::optional<output_claims::KeepTouched> keep_;
};

// Puts the finished download at the first free name in `output_dir` and returns that path.
std::string claim_free_name(const std::string& downloaded, const std::string& output_dir) {
    for (paths::FreeNameSearch names(paths::join_path(output_dir, DOWNLOADED_FILE_NAME));;
         names.next()) {
        if (output_claims::place(downloaded, names.name())) return names.name();
        if (errno != EEXIST) throw std::runtime_error(diag::errno_reason(errno, names.name()));
    }
}

// A site's refusal from an old yt-dlp is most likely the site's change since: said in the same
// line, with the way to a current one.
void tell_age(const ytdlp::InUse& yt_dlp, Failure& failure) {
    if (!failure.site_may_have_changed) return;
    const auto version = ytdlp::version_in_use(yt_dlp);
    if (!version) return;
    const std::string age = ytdlp::age_line(*version);
    if (age.empty()) return;
    failure.reason += "; " + age;
    failure.old_yt_dlp = true;
}

std::optional<std::string> run_download(const std::string& url, const std::string& output_dir,
                                        const std::optional<std::string>& cookies_from_browser,
                                        std::stop_token stop, Failure& failure) {
    auto cancelled = [] {
        diag::err("Download cancelled.");
        return std::nullopt;
    };
    if (stop.stop_requested()) return cancelled();
    const WorkDir work(output_dir);
    const std::string downloaded = paths::join_path(work.path(), DOWNLOADED_FILE_NAME);

    ytdlp_update::keep_current_if_chosen(stop);
    const auto yt_dlp = ytdlp::in_use(stop);
    const auto result =
        process::run_captured(command(yt_dlp.program, url, cookies_from_browser), stop, work.path());
    if (result.stopped) return cancelled();
    if (!result.succeeded()) {
        switch (result.status) {
            case process::Status::not_found:
                diag::err(
                    "Error: yt-dlp not found. Please ensure yt-dlp is installed and in your PATH.");
                break;
            case process::Status::start_failed:
                diag::err("An unexpected error occurred during download: " + result.reason);
                break;
            case process::Status::exited:
            case process::Status::signaled:
                diag::err("Error running yt-dlp: " + result.reason);
                diag::err("yt-dlp Stderr: " + result.err);
                break;
        }
        failure = tool_failure::classify(tool_failure::Tool::yt_dlp, result, result.err);
        tell_age(yt_dlp, failure);
        return std::nullopt;
    }

    for (int look = 0; look < MAX_RETRIES; ++look) {
        if (files::exists(downloaded)) return claim_free_name(downloaded, output_dir);
        if (!process::sleep_unless_stopped(RETRY_DELAY, stop)) return cancelled();
    }
    diag::err("Error: Downloaded file not found at expected path after " +
              std::to_string(MAX_RETRIES) + " retries: " + downloaded);
    failure.reason = "yt-dlp ended well but left no file";
    return std::nullopt;
}

}  // namespace

bool known_browser(const std::string& choice) {
    std::string name = choice.substr(0, choice.find_first_of("+:"));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::find(COOKIE_BROWSERS.begin(), COOKIE_BROWSERS.end(), name) != COOKIE_BROWSERS.end();
}

std::optional<std::string> download_video(const std::string& url,
                                          const std::optional<std::string>& output_dir,
                                          const std::optional<std::string>& cookies_from_browser,
                                          std::stop_token stop, Failure* failure) {
    Failure ignored;
    Failure& told = failure ? *failure : ignored;
    const std::string dir = output_dir ? *output_dir : std::filesystem::current_path().string();
    if (!is_directory(dir)) {
        diag::err("Error: Output directory '" + dir +
                  "' for download does not exist or is not a directory.");
        told.reason = "the output folder does not exist or is not a folder: " + dir;
        return std::nullopt;
    }
    // Every failure from the run on ends in one line and an empty result, never in an exception.
    try {
        return run_download(url, dir, cookies_from_browser, std::move(stop), told);
    } catch (const std::exception& e) {
        diag::err(std::string("An unexpected error occurred during download: ") + e.what());
        told.reason = std::string("download failed: ") + e.what();
        return std::nullopt;
    }
}

}  // namespace downloader
