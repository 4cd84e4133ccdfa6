#pragma once
// A failed tool run told in one plain line for a list of many items, and whether a later try may
// cure it: the one home of what a failure is called, whichever tool failed — ffmpeg converting,
// ffprobe looking at a file, yt-dlp downloading. The causes they share (a signal, a full disk, a
// damaged file, data no decoder reads, the tool's own last word) are read here once; each tool
// only says them in the words its step is known by ("disk full: no space left in out", "disk
// full while downloading"). The one-file flow's own error lines stay with the converter and the
// downloader; these are the reasons a batch shows.

#include <string>
#include <string_view>

#include "process.hpp"

namespace tool_failure {

enum class Tool { ffmpeg, ffprobe, yt_dlp };

struct Failure {
    // "disk full: no space left in /out", "ffmpeg was ended by signal 9 (Killed)", "not a media
    // file", "network error while downloading: connection refused"
    std::string reason;
    bool retryable = false;  // a full disk, a tool killed, a network error, a server's passing trouble
    // A download the site refused or yt-dlp could not read (HTTP 403, "Unable to extract", a sign-in
    // asked for, its own last word): what a yt-dlp older than the site's last change fails with.
    bool site_may_have_changed = false;
    // The downloader found the yt-dlp in use old and said so in `reason` (the window offers an
    // update).
    bool old_yt_dlp = false;
    // A full disk or a used-up quota: retryable, and worth trying again as soon as there is room.
    bool no_room = false;
};

// What `run` (ended, not by a stop, and not with success) comes to. `said` is what the tool said
// of it: ffmpeg's log (its end is read), ffprobe's and yt-dlp's standard error. `folder` is where
// ffmpeg wrote its output, which tells a full disk when its log cannot (a log on that same disk).
Failure classify(Tool tool, const process::Result& run, std::string_view said,
                 const std::string& folder = {});

}  // namespace tool_failure
