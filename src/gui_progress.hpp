#pragma once
// Reading ffmpeg's progress file for the progress bar. Plain C++: the monitor thread calls it and
// hands the result to the window.

#include <optional>
#include <stdexcept>
#include <string>

namespace gui_progress {

// How far ffmpeg got, from the progress file at `path`: the seconds of output written so far,
// from the newest "out_time_ms" line (ffmpeg's value is in microseconds despite the name).
//
// ffmpeg appends a block of key=value lines at every report and closes each block with a
// "progress=continue" or "progress=end" line, so the newest "out_time_ms" line is usually a few
// lines above the last one. Only the file's tail is read, so a turn costs the same however long
// the job has run.
//
// Empty when there is nothing to use: no file yet, no "out_time_ms" line in the tail, or a newest
// one whose value is not a whole number ("out_time_ms=", "out_time_ms=N/A"). Throws
// std::system_error for a file that exists but cannot be read.
std::optional<double> read_progress_seconds(const std::string& path);

// The bar's value for `seconds` of `duration`, clamped to 0..1; empty without a usable duration.
std::optional<double> progress_fraction(double seconds, std::optional<double> duration);

}  // namespace gui_progress
