#pragma once
// The one-shot conversion of a local video file into an editing-ready DNxHR/PCM QuickTime file.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config.hpp"
#include "output_check.hpp"
#include "pieces.hpp"

namespace source_look {
struct Look;
}

namespace converter {

// What the output is for: an editing-ready DNxHR/PCM QuickTime file, or an upload-ready
// H.264/AAC MP4 made from an edited master.
enum class Target { edit, upload };

// The target's name where it is written down: "edit" or "upload" (the command line's --to, the
// window's remembered choice, an output's made-from record).
const char* target_name(Target target);
// The target of that name; empty for any other text.
std::optional<Target> target_named(const std::string& name);

// What to make of a source: the choices that shape an output, the same for one file and for
// every item of a batch. The command line parses into it, the window builds it once from its
// controls, and it travels whole down to the conversion; an output's made-from record holds it
// (batch_origin), so that only an output made with these settings counts as already converted.
struct Settings {
    Target target = Target::edit;
    std::string quality = config::DEFAULT_QUALITY_LEVEL;  // one of config::QUALITY_LEVELS
    bool sdr = false;                                     // tone-map an HDR source to SDR BT.709
    std::optional<double> loudness_lufs;  // upload: even out loudness to this target
    // edit: each video output also gets its proxy (proxy::path_for) from the same run. Not part
    // of the made-from record: a proxy is its output's companion, so an output made without one
    // still counts as converted, and a later run with proxies asked makes only the proxy.
    bool proxy = false;
};

// Whether an output made with `settings` gets a proxy: an edit output of a video (a sound
// file's WAV and an upload output get none).
bool makes_proxy(const Settings& settings, bool sound_file);

// Why an output made with `settings` gets no proxy although proxies were asked for, in the
// line a front tells once a run ("No proxies for sound files", "No proxies for upload
// outputs"); null when it gets one or none was asked for.
const char* no_proxy_reason(const Settings& settings, bool sound_file);

// Where one conversion keeps its own files and how ffmpeg runs; the defaults are the window's.
struct ConvertOptions {
    std::string log_path = config::FFMPEG_LOG_FILE_PATH;           // the conversion log
    std::string progress_path = config::FFMPEG_PROGRESS_FILE_PATH; // ffmpeg's -progress file
    int decoder_threads = 0;  // > 0: "-threads N" before "-i" (0: ffmpeg's own choice, arg not given)
    int encoder_threads = 0;  // > 0: "-threads N" as an output option (0: not given)
    int filter_threads = 0;   // > 0: "-filter_threads N", the filters' threads (0: not given)
    Settings settings;        // what to make
    // Non-empty: ffmpeg writes exactly this file, which the caller has chosen and claimed (no
    // search for a free name).
    std::string output_path;
    // Non-empty: the name `output_path` gets once complete; files beside the output (subtitles)
    // are named after it.
    std::string named_after;
    // Tags written into the output's own metadata (name, value), e.g. what it was made from.
    std::vector<std::pair<std::string, std::string>> output_metadata;
    // Non-empty: the caller's last step on the output, once ffmpeg has written it and it was found
    // whole, before it takes its source's times and its name (the made-from record sealed with
    // the output's digest, batch_origin::record_in). It is handed the file written, the name it
    // will take and what it holds, and returns "" or the line that fails the conversion (in a
    // way a later try may cure).
    std::function<std::string(const std::string& written, const std::string& named,
                              const output_check::Found& held, std::stop_token stop)>
        finish_output;
    // Non-null: the input as an earlier look described it (a batch's plan, the one-file job's
    // look), used in place of asking ffprobe again as long as the file is still the one looked at.
    std::shared_ptr<const source_look::Look> probed;
    // An edit output of a source longer than this is converted in pieces of this many seconds
    // (pieces), which a later run resumes; 0: always whole.
    double piece_seconds = pieces::DEFAULT_SECONDS;
    // Called when a conversion in pieces resumes from the finished pieces of an earlier run:
    // where in the source it resumes, in seconds and as a part (0..1) of its length.
    std::function<void(double seconds, double fraction)> on_resume;
};

struct ConvertResult {
    bool succeeded = false;
    bool cancelled = false;   // ended by the stop request
    std::string output_path;  // the path chosen for the output ("" when it never got that far)
    std::string error;        // the main failure line it wrote to stderr ("" on success)
    // The failure told in one plain line for a list of many items: a failed ffmpeg run from
    // ffmpeg's log ("disk full: no space left in /out", "ffmpeg was ended by signal 9 (Killed)",
    // "cannot decode the input: …"), any other `error` without the "Error: " a message box
    // starts it with ("" on success).
    std::string plain_error;
    bool retryable = false;   // failed in a way a later try may cure: a full disk, a tool killed
    bool no_room = false;     // failed for want of room on the output's disk (and retryable)
    // Failed or cancelled with finished pieces of a long source kept beside the output (pieces):
    // converting it again resumes where it stopped.
    bool pieces_kept = false;
    // Short plain lines for the person about what the output keeps or changes ("Kept 10-bit:
    // DNxHR HQX"); shown with the result.
    std::vector<std::string> notes;
    // Non-empty: it succeeded, but with a warning the person must see (a damaged source).
    std::string warning;
    // The output's length in seconds, as ffmpeg's last progress line tells it; empty when the log
    // does not say (a sound file's output, an unreadable log).
    std::optional<double> output_seconds;
    // What the output holds, as the check before placing measured it (output_check); empty when
    // it was not measured. The record's seal (ConvertOptions::finish_output) takes it without
    // measuring again.
    std::optional<output_check::Found> held;
    // The proxy made with the output (Settings::proxy), "" when none was: at its name
    // (proxy::path_for of the output) once placed with the output; for a caller's own output
    // path, the temporary name it was written under, which the caller places with the output
    // (place_with_proxy).
    std::string proxy_path;
    std::optional<output_check::Found> proxy_held;  // what the proxy holds, as checked
};

// Where the output of `input_file_path` for `target` goes in `output_dir` before the free-name
// rule: "<stem>_DR_compatible.mov" or "<stem>_upload.mp4" (see paths::generate_output_path), or
// "<stem>_DR_compatible.wav" for a sound file (no picture) made ready for editing.
std::string output_path_for(const std::string& input_file_path, const std::string& output_dir,
                            Target target, bool sound_file = false);

// Looks at the input (unless handed its look: ConvertOptions::probed), picks the profile, finds a
// free output name and runs ffmpeg once (an upload with evened-out loudness: twice), with its
// output in the conversion log, and tells what became of it. A sound file (sound and no picture; a cover picture is none) becomes a PCM WAV file
// instead, "<stem>_DR_compatible.wav" (see the sound unit), when the target is editing. Every
// detail goes to the standard streams. A stop request ends the running look or ffmpeg (or
// keeps the next tool from starting) and removes the partial output. Unexpected failures of the
// look (source_look::ask) and an unknown quality level throw.
ConvertResult convert_video(const std::string& input_file_path, const std::string& output_dir,
                            const ConvertOptions& options = {}, std::stop_token stop = {});

// Makes the proxy of an edit output made without one, from the output itself (one ffmpeg run,
// its log and progress in the options' files; `options.output_path`, when given, is the
// temporary name to write, which the caller places), checked to hold the output's frames and
// tracks; a one-file job's proxy is placed at proxy::path_for(output), never replacing a file.
// The result's `proxy_path` and `proxy_held` tell it; `output_path` is the output's.
ConvertResult make_proxy(const std::string& output, const ConvertOptions& options = {},
                         std::stop_token stop = {});

// Moves a complete output and its proxy from their temporary names onto `output` and
// proxy::path_for(output), both or neither: a proxy that cannot take its name takes the output
// back to its temporary name. Never replaces a file; false with errno on failure.
bool place_with_proxy(const std::string& output_temporary, const std::string& proxy_temporary,
                      const std::string& output);

}  // namespace converter
