/*
 * Decides which yt-dlp to run, learns its release from "--version" and tells how old that release
 * is. in_use chooses between the configured program, the one on PATH and the copy in the managed
 * folder, and may leave the version empty; version_in_use then fills it on demand. version_of does
 * the asking and remembers each answer by file and stamp in a map shared between threads, so an
 * unchanged file is not started again once its answer is stored. The age functions work on the
 * parsed release date alone.
 */
#include "ytdlp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "config.hpp"
#include "process.hpp"
#include "program_path.hpp"

namespace ytdlp {

namespace {

bool executable_file(const std::string& path) {
    struct stat info;
    // The regular-file test matters because a folder with search permission passes X_OK as well.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The file `program` names, looked up on PATH as execvp does; empty when there is none.
std::string file_of(const std::string& program) {
    const std::string file = program_path::resolved(program);
    return executable_file(file) ? file : "";
}

// What tells one version of a file from the next: a new copy is a new inode or a new time.
using Stamp = std::tuple<dev_t, ino_t, off_t, long long>;
std::optional<Stamp> stamp_of(const std::string& file) {
    struct stat info;
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return Stamp{info.st_dev, info.st_ino, info.st_size,
                 info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

// An empty version is remembered too: a program that failed or gave no readable release is not
// asked again until its file changes.
struct Known {
    Stamp stamp;
    std::optional<Version> version;
};
// Guards `known`. It is held for the lookup and for the store but not while the program runs, so a
// slow start blocks no other thread; two threads may then ask the same file at once, and the later
// answer stays.
std::mutex known_lock;
std::map<std::string, Known> known;  // by file

bool all_digits(std::string_view text) {
    // Refusing empty text makes parse_version reject a release that ends in a bare ".".
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The copy supplies the terminating null that atoi needs and a string_view lacks. Callers check
// all_digits first, as atoi reports no errors.
int number(std::string_view digits) { return std::atoi(std::string(digits).c_str()); }

std::string with_thousands(int value) {
    std::string digits = std::to_string(value);
    // Works from the right: "1234567" becomes "1234,567" and then "1,234,567". The sign test keeps
    // "-123" from turning into "-,123".
    for (int at = static_cast<int>(digits.size()) - 3; at > 0 && digits[at - 1] != '-'; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

}  // namespace

std::string managed_folder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and HOME is used
    // instead.
    if (data && data[0] == '/') return std::string(data) + "/video-converter";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.local/share/video-converter";
}

std::string managed_path() { return managed_folder() + "/yt-dlp"; }
std::string previous_path() { return managed_folder() + "/yt-dlp.previous"; }

std::optional<Version> parse_version(std::string_view said) {
    said = said.substr(0, said.find('\n'));
    while (!said.empty() && (said.back() == '\r' || said.back() == ' ')) said.remove_suffix(1);
    // YYYY.MM.DD, then perhaps .N
    if (said.size() < 10 || said[4] != '.' || said[7] != '.') return std::nullopt;
    // The fixed offsets are within range because anything shorter than ten characters has been
    // refused above.
    const std::string_view year = said.substr(0, 4), month = said.substr(5, 2),
                           day = said.substr(8, 2), rest = said.substr(10);
    if (!all_digits(year) || !all_digits(month) || !all_digits(day)) return std::nullopt;
    if (!rest.empty() && (rest[0] != '.' || !all_digits(rest.substr(1)))) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(number(year)),
                                           std::chrono::month(static_cast<unsigned>(number(month))),
                                           std::chrono::day(static_cast<unsigned>(number(day)))};
    // Digits alone do not make a date: month 13 or 30 February ends here, before the conversion to
    // a day count.
    if (!date.ok()) return std::nullopt;
    return Version{std::string(said), std::chrono::sys_days(date),
                   rest.empty() ? 0 : number(rest.substr(1))};
}

std::optional<Version> version_of(const std::string& program, std::stop_token stop) {
    const std::string file = file_of(program);
    // Taken before the program runs: if the file is replaced meanwhile, the answer is stored under
    // the old stamp and the next call asks again.
    const auto stamp = file.empty() ? std::nullopt : stamp_of(file);
    if (!stamp) return std::nullopt;
    {
        std::lock_guard lock(known_lock);
        if (const auto it = known.find(file); it != known.end() && it->second.stamp == *stamp)
            return it->second.version;
    }
    const auto run = process::run_captured({file, "--version"}, stop);
    // Returns without storing, since a remembered empty answer would hide the version from later
    // calls.
    if (run.stopped) return std::nullopt;
    const auto version = run.succeeded() ? parse_version(run.out) : std::nullopt;
    std::lock_guard lock(known_lock);
    known[file] = Known{*stamp, version};
    return version;
}

InUse in_use(std::stop_token stop) {
    // A configured program wins outright, even when no such file is found; `file` is then empty,
    // which describe reports.
    if (!config::YT_DLP_PATH.empty())
        return {config::YT_DLP_PATH, file_of(config::YT_DLP_PATH), std::nullopt, Source::environment};
    InUse on_path{PATH_NAME, file_of(PATH_NAME), std::nullopt, Source::path};
    const std::string own = managed_path();
    // Versions are asked only when there is a managed copy to compare; otherwise no program is
    // started here.
    if (executable_file(own)) {
        const auto own_version = version_of(own, stop);
        // This stays empty when PATH has no yt-dlp or its release is unreadable; a managed copy
        // with a known release then wins.
        on_path.version = version_of(PATH_NAME, stop);
        // A copy that does not name its release is no reason to leave the system's.
        if (own_version && (!on_path.version || own_version->newer_than(*on_path.version)))
            return {own, own, own_version, Source::managed};
        return on_path;
    }
    return on_path;
}

std::optional<Version> version_in_use(const InUse& used, std::stop_token stop) {
    return used.version ? used.version : version_of(used.program, std::move(stop));
}

std::string describe(const InUse& used) {
    if (used.file.empty()) return "yt-dlp (not found: " + used.program + ")";
    // May start the program, when in_use left the version empty and no answer is remembered.
    const auto version = version_in_use(used);
    if (!version) return "yt-dlp (version unknown: " + used.file + ")";
    return "yt-dlp " + version->text + " (" + used.file + ")";
}

std::chrono::sys_days today() {
    // The system clock counts in UTC, so the day changes at midnight UTC, not local time.
    return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

int age_in_days(const Version& version, std::chrono::sys_days day) {
    // Negative when the release is dated after `day`; age_line then treats it as not old, provided
    // its limit is not negative.
    return static_cast<int>((day - version.date).count());
}

std::string age_line(const Version& version, std::chrono::sys_days day) {
    const int age = age_in_days(version, day);
    // An age of exactly OLD_AFTER_DAYS still gives no line; the notice starts one day later.
    if (age <= OLD_AFTER_DAYS) return {};
    return "yt-dlp " + version.text + " is " + with_thousands(age) +
           " days old and sites change often: `video-converter-cli --update-yt-dlp` fetches a "
           "checked current one";
}

}  // namespace ytdlp
