#pragma once
// The logs of failed batch items, kept after the batch: each item's conversion log lives in the
// batch's work folder, which goes when the batch ends, so a failed item's log is copied to a
// lasting folder first and its path is shown with the item's one-line reason.

#include <string>
#include <vector>

namespace batch_log {

// The folders a log may be kept in, in the order they are tried: "video-converter/logs" in
// $XDG_STATE_HOME (else ~/.local/state), then in $XDG_CACHE_HOME (else ~/.cache), then "logs" in
// the user's own folder in the temporary directory (batch_folders::temporary_folder()). A folder
// is made when the first log is kept in it.
std::vector<std::string> folders();

// The first of folders().
std::string folder();

// Keeps a failed item's log: `messages` (the item's own lines: what ran and how it ended), then
// whatever the file `tool_log` holds (ffmpeg's log; skipped when it is absent), in a new file
// named after the time and the item, "2024-05-01_14-03-22_clip.mp4.log" ("_2" and so on before
// ".log" when that name is taken), in the first of folders() that takes it whole: a folder that
// cannot be made or written (a file in its place, read-only, full) passes it on to the next.
// Returns its path, or "" when no folder took it; `problem`, when given, then receives why the
// first folder did not ("[Errno 28] No space left on device: '…'"). A log cut short in the last
// folder is kept as it is: it still tells something.
std::string keep(const std::string& item_name, const std::string& messages,
                 const std::string& tool_log, std::string* problem = nullptr);

}  // namespace batch_log
