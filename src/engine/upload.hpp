#pragma once
// The upload-ready output: H.264 (High, 8-bit 4:2:0) with AAC-LC sound in an MP4 whose index
// comes first, as video sites, messengers and browsers take it. This unit knows what such a file
// is made of — the source facts that shape it, ffmpeg's arguments for it, the loudness
// measurement and what the person is told about the result; the converter runs the tools.

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "footage.hpp"
#include "source_look.hpp"

namespace upload {

// "<stem>_upload.mp4".
extern const std::string OUTPUT_SUFFIX;
extern const std::string CONTAINER;

// The loudest true peak an evened-out output may reach, in dBTP.
inline constexpr double TRUE_PEAK_CEILING = -1.0;
// The loudness target of the window's checkbox, in LUFS.
inline constexpr double DEFAULT_LOUDNESS = -14.0;
// The loudness targets accepted, in LUFS (EBU R128's own range for a target).
inline constexpr double MIN_LOUDNESS = -70.0;
inline constexpr double MAX_LOUDNESS = -5.0;

// What the upload output is made from: the first video stream, as footage analysis describes it,
// and the audio tracks.
struct Source {
    long long width = 0;
    long long height = 0;
    footage::Footage footage;  // depth, colour, HDR, frame timing, the container's duration
    int audio_tracks = 0;
    int channels = 0;          // of the first audio track
};

// What the look at a source says the output is made from, without running a tool; empty with
// `problem` filled when it has no video stream.
std::optional<Source> source_of(const source_look::Look& look, std::string* problem);

// The stream's frames do not come at one steady rate, and a constant one was chosen for them.
bool is_variable_rate(const Source& source);
// The frame rate the output is made at.
double output_rate(const Source& source);

// The constant-quality factor of libx264 for a quality level; throws std::invalid_argument for
// an unknown level.
int crf_for(const std::string& quality);
// The output's channel count for a first audio track of `channels` (more than six: 5.1).
int output_channels(int channels);
// AAC bit rate in kb/s for `channels` output channels.
int audio_kbps(int channels);

// The loudness of the first audio track as the first pass measured it (EBU R128).
struct Measured {
    double integrated = 0;  // LUFS; -inf or below -70 for silence
    double true_peak = 0;   // dBTP
    double range = 0;       // LU
    double threshold = 0;   // LUFS
    // How much sound was measured, in seconds (ffmpeg's last "time=" of the pass); empty when
    // the log does not tell.
    std::optional<double> seconds;
};
// The shortest sound whose loudness can be measured: EBU R128's gating block.
inline constexpr double MIN_MEASURABLE_SECONDS = 0.4;
// The measurement in ffmpeg's log of the first pass (loudnorm's JSON block, the last one in
// `log`), or empty when there is none.
std::optional<Measured> parse_measurement(const std::string& log);

// The linear gain that brings `measured` to `target` LUFS, lowered so the true peak stays at or
// below TRUE_PEAK_CEILING.
struct Gain {
    double db = 0;
    double final_lufs = 0;
    bool peak_limited = false;  // the target was not reached because of the ceiling
    bool silent = false;        // nothing to measure: the sound is left as it is
    bool too_short = false;     // silent because it is shorter than MIN_MEASURABLE_SECONDS
};
Gain gain_for(const Measured& measured, double target);

// ffmpeg's output arguments (after "-i INPUT", before the output "-") of the first pass: the
// first audio track, mixed as the output will be, measured, nothing written.
std::vector<std::string> measure_arguments(const Source& source, double target);

// ffmpeg's output arguments (after "-i INPUT", before the output path) of the upload output; an
// HDR source is tone-mapped to SDR BT.709. `gain_db` is the loudness gain, when one is to be
// applied.
std::vector<std::string> encode_arguments(const Source& source, const std::string& quality,
                                          std::optional<double> gain_db);

// Plain lines about what the output keeps or changes, for the result.
std::vector<std::string> notes(const Source& source, const std::string& quality);
// The lines about the loudness: what was measured and what the output has.
std::vector<std::string> loudness_notes(const Measured& measured, const Gain& gain, double target);

// The most an upload output of this source can take, in bytes: the video's bit rate is capped
// (see encode_arguments), so the bound holds whatever the picture. `seconds` is the duration.
std::uintmax_t max_output_bytes(long long width, long long height, double frame_rate,
                                double seconds, int channels, const std::string& quality);

// Two ffmpeg runs shown as one in a progress file: the measuring pass counts as the first
// MEASURE_SHARE of the duration, the encode as the rest, so a bar that follows the file moves
// forward only. Both runs write their own progress to `pass_path`; a thread of this object reads
// it a few times a second and writes `progress_path` in ffmpeg's own format. The pass file goes
// with the object.
class TwoPassProgress {
public:
    static constexpr double MEASURE_SHARE = 0.1;
    // `duration` in seconds; 0 when unknown (then only the encode's own seconds are shown).
    TwoPassProgress(std::string progress_path, std::string pass_path, double duration);
    ~TwoPassProgress();
    TwoPassProgress(const TwoPassProgress&) = delete;
    TwoPassProgress& operator=(const TwoPassProgress&) = delete;
    // Call before the encode starts.
    void start_second_pass();
    // Writes the end of the progress, after the encode finished.
    void finish();

private:
    void relay(std::stop_token stop);
    void write_seconds(double seconds, bool end);

    std::string progress_path_;
    std::string pass_path_;
    double duration_;
    std::mutex mutex_;
    bool second_ = false;
    double written_ = -1;
    std::jthread thread_;
};

}  // namespace upload
