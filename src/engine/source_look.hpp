#pragma once
// Asking about a source: the one question a conversion, a one-file job and a batch's plan put to
// ffprobe about a file, and the one description of the source it answers (Look). Everything the
// program reads of a source is taken from a Look: the footage analysis (footage::analyse), the
// first video and audio streams, the container's length, a sound file's facts
// (sound::source_of), an upload's (upload::source_of) and a batch's estimate (batch_plan). The
// header reader (prober) answers the same question for many files in one start, as Looks too.

#include <nlohmann/json.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "files.hpp"
#include "footage.hpp"
#include "process.hpp"

namespace source_look {

// How many packets (of all streams together) the question reads from the start of a file.
inline constexpr int FIRST_PACKETS = 600;

// The question, as ffprobe's command line for the file argument `file_argument`: streams with
// colour, rates, sizes, sound and tags (the cover-picture disposition among them), the
// container's name, duration and tags, and the timestamps of the first packets (read, never
// decoded).
std::vector<std::string> command(const std::string& file_argument);

// One answer to the question: the footage analysis, ffprobe's stream and container objects (its
// packet list left out) and what it wrote on its standard error, with the file's stamp from just
// before the question, which tells whether the answer still describes the file; kept so that a
// later conversion of the same file need not ask again.
struct Look {
    footage::Footage footage;
    nlohmann::json streams = nlohmann::json::array();  // in the file's order
    nlohmann::json format = nlohmann::json::object();  // duration and tags (a cut file:
                                                       // its "readable_duration" too, from
                                                       // the header reader)
    std::string said;                                  // ffprobe's standard error
    std::optional<files::FileStamp> stamp;             // empty: the file could not be read
    // Whether the file at `file_path` is still the one looked at.
    bool describes(const std::string& file_path) const;
};

// The Look of an answer to the question (a JSON object): its analysis, streams and container,
// with nothing said and no stamp.
Look look_of(const nlohmann::json& document);

// Asks ffprobe about `file_path`; empty when ffprobe fails, is stopped or answers with something
// that is not JSON. `run`, when given, receives ffprobe's run (its status and standard error) so
// that the caller can tell why. Writes nothing: a batch tells the reason in its own words.
std::optional<Look> look(const std::string& file_path, std::stop_token stop = {},
                         process::Result* run = nullptr);

// The same question for a job that tells the person what went wrong on the standard streams:
// a missing ffprobe ("Error: ffprobe not found. …"), a failed run ("Error running ffprobe: …"
// and its words) and a run's words beside its answer (say). A stopped question returns empty
// without a line (the caller that asked for the stop reports it). An ffprobe that exists but
// cannot be started, or answers with something that is not JSON, throws.
std::optional<Look> ask(const std::string& file_path, std::stop_token stop = {});

// Writes what ffprobe said beside its answer ("ffprobe Stderr: …"), without the noise some ARM
// builds of FFmpeg print on every run; nothing when it said nothing else.
void say(const Look& look);

// The first stream of `type` ("video", "audio"; a cover picture is a video stream), or null.
const nlohmann::json* first_stream(const Look& look, const std::string& type);

// The container's length in seconds, for a progress bar; empty after one line ("Error getting
// video duration: …") when the answer gives none that is a finite, non-negative number.
std::optional<double> duration(const Look& look);

// Why a QuickTime or MP4 file that ends before its index does cannot be read (a copy or a
// download that stopped, a file still being written): "damaged or incomplete file (cut short
// inside its index)". Read from the file's top-level boxes, without a tool; empty for any other
// file, a whole one among them.
std::optional<std::string> cut_short(const std::string& file_path);

}  // namespace source_look
