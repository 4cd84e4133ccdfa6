#pragma once
// The logs of failed batch items, kept after the batch: each item's conversion log lives in the
// batch's work folder, which goes when the batch ends, so a failed item's log is copied to a
// lasting folder first and its path is shown with the item's one-line reason.

#include <string>

namespace batch_log {

// The folder the logs are kept in: "$XDG_STATE_HOME/video-converter/logs", else
// "~/.local/state/video-converter/logs", else "video-converter/logs" in the temporary folder.
// Made when the first log is kept.
std::string folder();

// Keeps a failed item's log: `messages` (the item's own lines: what ran and how it ended), then
// whatever the file `tool_log` holds (ffmpeg's log; skipped when it is absent), in a new file of
// folder() named after the time and the item, "2024-05-01_14-03-22_clip.mp4.log" ("_2" and so on
// before ".log" when that name is taken). Returns its path, or "" when it could not be written.
std::string keep(const std::string& item_name, const std::string& messages,
                 const std::string& tool_log);

}  // namespace batch_log
