#pragma once
// Helpers for suites that run video-converter-cli as a real process, one or several at once: start
// it with its streams in files, wait for it with a bound, read its JSON Lines, and check outputs
// the way a user would (complete, once each).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// Starts `argv` with standard output and error going to the files `out` and `err` (standard input
// from /dev/null); returns its pid.
pid_t spawn_to_files(const std::vector<std::string>& argv, const std::string& out,
                     const std::string& err);

// Waits up to `limit` for the child to end: its exit status, 128 + the signal that ended it, or
// empty when it still runs (it is then left running).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// Each line of `text` parsed as JSON; a line that is not valid JSON fails the calling test and is
// left out.
std::vector<nlohmann::json> json_lines(const std::string& text);

// The "event" objects of that kind.
std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json>& events,
                                      const std::string& kind);

// Whether `path` is a complete media file: ffmpeg decodes every frame without an error and its
// duration is within a tenth of a second of `seconds`.
bool complete_media(const std::string& path, double seconds);

// The files under `dir` (recursively), relative to it, hidden ones included, sorted.
std::vector<std::string> all_files(const std::string& dir);

}  // namespace testing_support
