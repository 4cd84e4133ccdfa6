#pragma once
// Reading ffmpeg's progress file: the one reader for the window's one-file progress monitor and
// the batch runner's watch over its items.

#include <optional>
#include <stdexcept>
#include <string>

#include "files.hpp"

namespace progress_file {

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

// The progress of one ffmpeg run. The progress file has a fixed name, so until the run has written
// it, it still holds what an earlier run left there (a finished run's 100% included): the reader
// notes the file's stamp (files::FileStamp) when it is made, before the run starts, and gives no value until the file
// has changed since. From then on every turn reads as read_progress_seconds() does.
class ProgressReader {
public:
    explicit ProgressReader(std::string path);
    // As read_progress_seconds(), but empty while the file is still the one found at the start.
    std::optional<double> read_seconds();

private:
    std::string path_;
    std::optional<files::FileStamp> earlier_;  // empty: there was no file
    bool written_since_ = false;
};

// The bar's value for `seconds` of `duration`, clamped to 0..1; empty without a usable duration.
std::optional<double> progress_fraction(double seconds, std::optional<double> duration);

}  // namespace progress_file
