#pragma once
// A current yt-dlp fetched on request, and run only once it is shown to be yt-dlp's own release.
//
// A newer yt-dlp is code from the network, so nothing fetched is trusted until it is checked
// against what the package installed: the release's list of checksums (SHA2-256SUMS) must carry a
// good signature (SHA2-256SUMS.sig, checked with gpgv) by yt-dlp's release key, which the package
// ships read-only; then the fetched file must have the checksum the signed list gives it; then it
// must run and name its release (`--version`). Only then does it replace the program's own copy
// (`ytdlp::managed_path`, under the user's data folder, never a system folder), by one rename,
// the copy it replaces kept beside it (`ytdlp::previous_path`). On any failure the copy in use
// stays as it was and nothing fetched is left behind: everything is fetched into a private folder
// beside the copy, under names of the program's own (never one the server sends), which goes with
// whatever it holds.
//
// Settings, read when an update starts:
//   VIDEO_CONVERTER_YTDLP_RELEASES  the base address the release is fetched under
//     ("latest/download/yt-dlp", "latest/download/SHA2-256SUMS", "latest/download/SHA2-256SUMS.sig"
//     below it, as yt-dlp's release page lays them out); default RELEASES. A mirror or a test's
//     loopback server.
//   VIDEO_CONVERTER_YTDLP_KEY  the file holding the OpenPGP public key the signature must be by
//     (ASCII-armored, as yt-dlp publishes it, or binary). Setting it is a trust decision: whoever
//     holds that key's secret half can make the program run their code.
//
// The fetch is python3's own HTTP client (urllib, in a short script run through `process`): python3
// is what the fetched yt-dlp runs on anyway.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "ytdlp.hpp"

namespace ytdlp_update {

inline const std::string RELEASES = "https://github.com/yt-dlp/yt-dlp/releases";

// The release key the package installs, found beside the program as installed
// (../share/video-converter/ from its folder), unless VIDEO_CONVERTER_YTDLP_KEY names another.
inline const std::string KEY_FILE_NAME = "yt-dlp-release-key.asc";
std::string trusted_key_file();

struct Limits {
    // Until the server has sent the release's checksum list (a machine offline, a server that
    // never answers): a run past it is stopped and counts as failed.
    std::chrono::milliseconds first_answer{std::chrono::seconds(60)};
    // The whole update, once the server answers.
    std::chrono::milliseconds total{std::chrono::minutes(5)};
    // A silence of the server this long ends a fetch.
    std::chrono::milliseconds silence{std::chrono::seconds(30)};
};

// The steps, each with the fraction of the update done when it starts.
struct Step {
    std::string text;  // "Fetching the release's checksums", …
    double fraction = 0;
};

struct Outcome {
    bool updated = false;
    // One plain line: "yt-dlp 2025.12.08 is installed: …", or why nothing changed
    // ("the signature of the release's checksums does not verify").
    std::string line;
    std::optional<ytdlp::Version> version;  // the release installed
};

// Fetches, checks and installs the newest release. `on_step` (may be empty) is called from this
// thread as each step starts. A stop request ends it as a failure ("update cancelled").
Outcome update(std::stop_token stop = {}, const std::function<void(const Step&)>& on_step = {},
               const Limits& limits = {});

// "Keep yt-dlp current": the same update, at most once every CHECK_PERIOD (an attempt counts,
// failed or not, so an offline machine is not asked again before a week is over). A server that
// refuses, or falls silent for KEEP_CURRENT_LIMIT, ends it (a name that does not resolve, at the
// latest KEEP_CURRENT_FIRST_ANSWER after the start): offline, it costs the download little. Empty when none was due; its outcome otherwise. Never
// throws.
inline constexpr std::chrono::hours CHECK_PERIOD{24 * 7};
inline constexpr std::chrono::milliseconds KEEP_CURRENT_LIMIT{2000};
// Until the checksum list has arrived: python3's own start on a loaded machine, then the server.
inline constexpr std::chrono::milliseconds KEEP_CURRENT_FIRST_ANSWER{5000};
std::optional<Outcome> keep_current(std::stop_token stop = {});

// The window's remembered choice "Keep yt-dlp current": while it is on, every download first calls
// keep_current (the downloader does, on its own thread), its outcome in a diagnostic line.
void keep_current_before_downloads(bool on);
void keep_current_if_chosen(std::stop_token stop);

}  // namespace ytdlp_update
