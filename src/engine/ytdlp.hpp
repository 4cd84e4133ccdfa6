#pragma once
// Which yt-dlp the program runs, and how old it is.
//
// Video sites change every few weeks and a yt-dlp a few weeks old may already fail on them, so the
// program knows the release (a date) of the yt-dlp it runs. The choice, made afresh for each
// download: YT_DLP_PATH when set (read once at start, as FFMPEG_PATH); else the program's own copy
// (fetched and checked by `ytdlp_update`) when it is there and newer than the one on PATH; else
// the one on PATH. A file's version is asked once (`--version`) and remembered by its path, size
// and modification time, never once per item.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace ytdlp {

// The name yt-dlp is found by on PATH, and the program's argv[0] when that is the one used.
inline const std::string PATH_NAME = "yt-dlp";

// The folder of the program's own copy: $XDG_DATA_HOME/video-converter (~/.local/share/… when
// XDG_DATA_HOME is unset or not absolute). Never a system folder.
std::string managed_folder();
// The program's own copy in it ("yt-dlp"), and the one it replaced ("yt-dlp.previous").
std::string managed_path();
std::string previous_path();

// A release of yt-dlp: "2023.03.04", or "2023.03.04.1" for a second release of a day.
struct Version {
    std::string text;
    std::chrono::sys_days date;
    int same_day = 0;  // the ".N" after the date
    bool newer_than(const Version& other) const {
        return date != other.date ? date > other.date : same_day > other.same_day;
    }
};
// The version in what `yt-dlp --version` printed (its first line), or empty.
std::optional<Version> parse_version(std::string_view said);

// What `program` (a path, or a name looked up on PATH) says with --version; empty when it cannot
// be found, run, or names no release. Asked once per file version.
std::optional<Version> version_of(const std::string& program, std::stop_token stop = {});

enum class Source { environment, managed, path };

struct InUse {
    std::string program;  // what is run: YT_DLP_PATH, the own copy's path, or PATH_NAME
    std::string file;     // the file it is (PATH looked up), empty when there is none
    std::optional<Version> version;  // known when the choice needed it; see version_in_use
    Source source = Source::path;
};
// The yt-dlp a download runs now. Its version is asked only where the choice depends on it (the
// own copy against the one on PATH): a download never waits for a --version it does not need.
InUse in_use(std::stop_token stop = {});
// The version of the yt-dlp in use, asked now when in_use did not need it.
std::optional<Version> version_in_use(const InUse& used, std::stop_token stop = {});
// "yt-dlp 2023.03.04 (/usr/bin/yt-dlp)", "yt-dlp (not found)", "yt-dlp (version unknown: …)".
std::string describe(const InUse& used);

// Older than this, a failed download says how old the yt-dlp is and how to get a current one.
inline constexpr int OLD_AFTER_DAYS = 60;
std::chrono::sys_days today();
int age_in_days(const Version& version, std::chrono::sys_days day = today());
// "yt-dlp 2023.03.04 is 1,020 days old and sites change often: `video-converter-cli
// --update-yt-dlp` fetches a checked current one" (one line), or empty while the version is
// younger than OLD_AFTER_DAYS.
std::string age_line(const Version& version, std::chrono::sys_days day = today());

}  // namespace ytdlp
