#pragma once
// Whether an output is whole: what a finished file holds (measured from its container's index,
// never decoded) against what its conversion planned (the streams, and the length of the part of
// the source that could be read). A conversion checks its output before it takes its name, so
// that an output cut short (a source read short, an encoder that stopped early, a track that went
// missing) is a failure and never counts as converted.

#include <nlohmann/json.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace source_look {
struct Look;
}

namespace output_check {

enum class Kind { video, sound, other };

// One stream of a file, as its container's index tells it.
struct Stream {
    int index = -1;                   // its place among the file's streams (ffprobe's index)
    Kind kind = Kind::other;
    std::string codec;                // ffprobe's codec_name
    std::optional<long long> frames;  // packets in the index (a video's frames)
    std::optional<double> seconds;    // the stream's length
    std::optional<double> rate;       // frames per second (video)
};

// What a file holds: its streams in the file's order (a cover picture is not among them) and the
// container's length.
struct Found {
    std::vector<Stream> streams;
    std::optional<double> seconds;

    int count(Kind kind) const;
    const Stream* first(Kind kind) const;  // null when there is none
    std::vector<const Stream*> all(Kind kind) const;
};

// ffprobe's command line that measures the file argument `file_argument` from its header and
// index (no packet is read): the streams with their frame counts, lengths and rates, and the
// container's length. `count_packets` reads every packet's header instead (for a container
// whose header gives no frame count).
std::vector<std::string> command(const std::string& file_argument, bool count_packets = false);

// What ffprobe's answer (a JSON object, from `command`) tells; empty when it is no such answer.
std::optional<Found> found_of(const nlohmann::json& answer);

// Measures the file at `path` from its header and index: a QuickTime, MP4 or WAV file by its own
// reader (media_index), which answers as ffprobe would, any other in one ffprobe run (a video
// stream the header gives no frame count for is measured by its length at its rate); empty when
// the file's index cannot be read (it was cut inside it), ffprobe cannot read it or is stopped.
std::optional<Found> measure(const std::string& path, std::stop_token stop = {});

// The same measure by ffprobe alone, whatever the file.
std::optional<Found> ask_ffprobe(const std::string& path, std::stop_token stop = {});

// What a conversion planned its output to hold.
struct Expected {
    int video = 1;         // video streams (a sound file's output: 0)
    int sound_tracks = 0;  // sound tracks
    // The length the video should have: the part of the source that could be read (all of it
    // unless the source is known to be damaged); 0 when the source tells none (a raw stream),
    // which leaves only the streams to check.
    double seconds = 0;
    // Each sound track's length, where the source tells it (a track shorter or longer than the
    // video stays so); a track past the end of this list (its source's header gives no length:
    // Matroska) is held to no length.
    std::vector<double> sound_seconds;
    // The source's whole length, for the line that tells how much the output holds.
    std::optional<double> source_seconds;
    // Whether the source is already known to be damaged: its output holds what could be read.
    bool source_damaged = false;
};

// What converting the whole of the source `look` describes plans: `video` video streams (0 or
// 1) and the source's first `sound_tracks` sound tracks, the video as long as the source's video
// stream (else its container), each track as long as the source's, where it tells.
Expected planned(const source_look::Look& look, int video, int sound_tracks);

// What is wrong with an output; `line` is "" when it is whole.
struct Verdict {
    std::string line;  // one plain line ("the output holds 00:03:02 of 00:43:10: the source
                       // could not be read to its end")
    bool retryable = false;  // a later run may read the source whole (a short output)
    bool whole() const { return line.empty(); }
};

// Compares what an output holds with what was planned: the streams by kind and count, the
// video's frames against `seconds` at the output's own rate (no more than one frame short), each
// sound track's end against its planned length (no more than one video frame short). Longer is
// no fault: the lengths some containers' headers give are estimates, and nothing is lost. A sound
// file's output (no video) counts as short by footage's rule for a short output.
Verdict verdict(const Expected& expected, const Found& found);

// The line alone: "" when the output is whole.
std::string judge(const Expected& expected, const Found& found);

}  // namespace output_check
