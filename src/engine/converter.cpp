#include "converter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "output_check.hpp"
#include "output_claims.hpp"
#include "diag.hpp"
#include "footage.hpp"
#include "process.hpp"
#include "prober.hpp"
#include "proxy.hpp"
#include "sound.hpp"
#include "tool_failure.hpp"
#include "upload.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "source_look.hpp"
#include "text.hpp"

namespace converter {

namespace {

// One conversion under way: its options and the result it builds.
struct Job {
    const ConvertOptions& options;
    std::stop_token stop;
    ConvertResult result;
    // The file ffmpeg writes: the caller's own path, or a temporary name beside the output that
    // is moved onto `result.output_path` once complete (see choose_output).
    std::string writing;
    std::string first_choice;  // the output's name before the free-name search
    bool placed = false;
    // Whether the run also makes the output's proxy (Settings::proxy, a video edit output), and
    // the temporary name it is written under ("" until chosen, and once placed or handed over).
    bool with_proxy = false;
    std::string proxy_writing;
    // What ffmpeg's log told of the source's damage, once read (read_damage_told).
    std::optional<footage::Damage> damage;

    const std::string& input_file_path;

    Job(const std::string& input_file_path, const ConvertOptions& options, std::stop_token stop)
        : options(options), stop(stop), input_file_path(input_file_path) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    // Whatever ended the conversion, nothing unfinished stays beside the output.
    ~Job() {
        if (!writing.empty() && writing != result.output_path && !placed)
            ::unlink(writing.c_str());
        if (!proxy_writing.empty()) ::unlink(proxy_writing.c_str());
    }

    // The name the output has once complete, which the files beside it are named after.
    const std::string& named() const {
        return options.named_after.empty() ? result.output_path : options.named_after;
    }

    // Writes the main failure line; the first one is the job's error, told in a list of many
    // items as `plain`.
    void fail(const std::string& line, const std::string& plain) {
        diag::err(line);
        if (!result.error.empty()) return;
        result.error = line;
        result.plain_error = plain;
    }
    void fail(const std::string& line) { fail(line, line); }
    // A failure whose line starts with "Error: ", which a list of many items leaves out.
    void fail_error(const std::string& what) { fail("Error: " + what, what); }
    ConvertResult cancelled() {
        fail("Conversion cancelled.");
        result.cancelled = true;
        return result;
    }
};

// Whether `name` is taken for an output: a file is there, or, when a proxy goes with it, at its
// proxy's name (an editor relinks by name: a proxy must have its output's).
bool name_taken(const std::string& name, bool with_proxy) {
    return files::exists(name) || (with_proxy && files::exists(proxy::path_for(name)));
}

std::string free_output_path(const std::string& original_output_file_path, bool with_proxy) {
    paths::FreeNameSearch names(original_output_file_path);
    while (name_taken(names.name(), with_proxy)) {
        names.next();
        diag::err("Warning: Output file '" + original_output_file_path +
                  "' already exists. Trying '" + names.name() + "'.");
    }
    return names.name();
}

// The output's name, announced, and the file ffmpeg writes. A caller's own path (a batch's
// claimed temporary name) is written as it is. Otherwise the output gets the first free name
// from `first_choice` and is written under a temporary hidden name beside it (output_claims's,
// so that a later run knows whose it is and removes it once its owner is gone), and moved onto
// its name only when complete: a failed, stopped or killed conversion leaves nothing at the
// output's name.
void choose_output(Job& job, const std::string& input_file_path, const std::string& first_choice) {
    if (!job.options.output_path.empty()) {
        job.result.output_path = job.writing = job.options.output_path;
    } else {
        // What killed runs left here: their temporary files, once their owners are gone, and
        // pieces nobody resumed for a week.
        output_claims::remove_leftovers(paths::dir_name(first_choice));
        if (job.with_proxy) output_claims::remove_leftovers(paths::dir_name(proxy::path_for(first_choice)));
        pieces::remove_stale(paths::dir_name(first_choice));
        job.first_choice = first_choice;
        job.result.output_path = free_output_path(first_choice, job.with_proxy);
        job.writing = output_claims::temporary_path(job.result.output_path);
    }
    diag::out("Converting '" + input_file_path + "' to '" + job.result.output_path + "'");
}

// A broken link counts as a free name (see free_output_path): the output goes where it points,
// as a file written through it would.
std::string through_broken_link(const std::string& name) {
    struct stat info;
    if (::lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode) || files::exists(name))
        return name;
    char target[4096];
    const ssize_t length = ::readlink(name.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return name;
    const std::string to(target, static_cast<size_t>(length));
    return to.front() == '/' ? to : paths::join_path(paths::dir_name(name), to);
}

// Moves a complete output written under a temporary name onto its name, never replacing a file
// that appeared there meanwhile (it then takes the next free name, with the warnings of the
// free-name search); the job fails when it cannot be moved. On any other path the job's end
// removes the temporary file.
void put_in_place(Job& job) {
    if (!job.result.succeeded || job.writing == job.result.output_path) return;
    std::string name = job.result.output_path;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (place_with_proxy(job.writing, job.proxy_writing, through_broken_link(name))) {
            job.placed = true;
            job.result.output_path = name;
            if (job.with_proxy) job.result.proxy_path = proxy::path_for(job.result.output_path);
            job.proxy_writing.clear();
            return;
        }
        if (errno != EEXIST) break;
        name = free_output_path(job.first_choice, job.with_proxy);
    }
    job.result.succeeded = false;
    job.fail_error("Could not put the output in place: " + diag::errno_reason(errno, name));
}

// What ffmpeg's log of the finished run tells of the source's damage; empty when the log cannot
// be read (the conversion itself is done; only the damage count is lost).
const std::optional<footage::Damage>& damage_told(Job& job) {
    if (job.damage) return job.damage;
    try {
        job.damage = footage::read_damage(files::read_file(job.options.log_path));
    } catch (const files::FileError&) {
    }
    return job.damage;
}

// Whether the header reader found the source cut short: it can be read only to a point before
// the length its header claims.
bool cut_by_header(const source_look::Look& look) {
    const auto readable = look.format.find("readable_duration");
    const auto claimed = look.format.find("duration");
    if (readable == look.format.end() || claimed == look.format.end() || !readable->is_string() ||
        !claimed->is_string())
        return false;
    const auto readable_seconds = text::parse_decimal<double>(readable->get<std::string>());
    const auto claimed_seconds = text::parse_decimal<double>(claimed->get<std::string>());
    return readable_seconds && claimed_seconds &&
           footage::short_of(*claimed_seconds, *readable_seconds);
}

// What an output of a source told as damaged must hold: what could be read of it, as much as
// ffmpeg made.
output_check::Expected readable_part(Job& job, output_check::Expected planned) {
    planned.source_damaged = true;
    const auto& damage = damage_told(job);
    planned.seconds = damage ? damage->output_seconds.value_or(0) : 0;
    return planned;
}

// Whether the header reader, reading to the source's end, finds it cut (a Matroska file that lost
// its end with its cues claims its whole length, and ffmpeg's log tells nothing of it).
bool cut_by_reader(const Job& job) {
    const auto answers = prober::look({job.input_file_path}, job.stop);
    return !answers.empty() && answers[0] && cut_by_header(*answers[0]);
}

// Before the output takes its name: what it holds against what was planned. A source read short,
// an encoder that stopped early or a track gone fails the conversion (a short output in a way a
// later try may cure), so that no such output counts as converted. A source already told as
// damaged (its log, or the header reader) holds its output to what could be read of it; a short
// output of a source that looked whole is held so only when the header reader finds it cut.
void prove_output(Job& job, const output_check::Expected& planned,
                  const source_look::Look& look) {
    if (!job.result.succeeded) return;
    const auto found = output_check::measure(job.writing, job.stop);
    job.result.succeeded = false;
    if (job.stop.stop_requested()) {
        job.cancelled();
        return;
    }
    const auto& damage = damage_told(job);
    const bool damaged = (damage && damage->spots > 0) || cut_by_header(look);
    auto verdict = !found ? output_check::Verdict{"the output cannot be read", true}
                          : output_check::verdict(damaged ? readable_part(job, planned) : planned,
                                                  *found);
    if (found && verdict.retryable && !damaged && cut_by_reader(job))
        verdict = output_check::verdict(readable_part(job, planned), *found);
    if (verdict.whole()) {
        job.result.succeeded = true;
        job.result.held = found;
        return;
    }
    job.fail("Error: The output is not whole: " + verdict.line + ".", verdict.line);
    job.result.retryable = verdict.retryable;
}

// The caller's last step on a whole file (ConvertOptions::finish_output: the output, then its
// proxy), before it is placed.
void finish_file(Job& job, const std::string& written, const std::string& named,
                 const std::optional<output_check::Found>& held) {
    if (!job.result.succeeded || !job.options.finish_output || !held || written.empty()) return;
    const std::string failure = job.options.finish_output(written, named, *held, job.stop);
    if (failure.empty()) return;
    job.result.succeeded = false;
    if (job.stop.stop_requested()) {
        job.cancelled();
        return;
    }
    job.fail(failure);
    job.result.retryable = true;
}

void finish_output(Job& job) {
    finish_file(job, job.writing, job.named(), job.result.held);
    if (job.with_proxy)
        finish_file(job, job.proxy_writing, proxy::path_for(job.named()), job.result.proxy_held);
}

// A proxy must hold its checked output's frames and sound tracks, else neither is placed.
void prove_proxy(Job& job) {
    if (!job.result.succeeded || !job.with_proxy) return;
    const auto found = output_check::measure(job.proxy_writing, job.stop);
    if (job.stop.stop_requested()) {
        job.result.succeeded = false;
        job.cancelled();
        return;
    }
    const std::string line = !found ? "the proxy cannot be read"
                                    : proxy::mismatch(*job.result.held, *found);
    if (line.empty()) {
        job.result.proxy_held = found;
        return;
    }
    job.result.succeeded = false;
    job.fail("Error: The proxy does not match its output: " + line + ".", line);
    job.result.retryable = true;
}

// A caller's own output path: its proxy's temporary name goes to the caller with the result, to
// be placed with the output.
void hand_over_proxy(Job& job) {
    if (!job.result.succeeded || job.proxy_writing.empty()) return;
    job.result.proxy_path = job.proxy_writing;
    job.proxy_writing.clear();
}

// The last steps of every target: the output (and its proxy) checked, finished by the caller,
// given its source's times (as a copy keeps them; a file system that refuses leaves it its own,
// and nothing fails), and moved onto its name, which it takes with those times.
void prove_and_place(Job& job, const output_check::Expected& planned,
                     const source_look::Look& look) {
    prove_output(job, planned, look);
    prove_proxy(job);
    finish_output(job);
    if (job.result.succeeded) files::copy_times(job.input_file_path, job.writing);
    if (job.result.succeeded && job.with_proxy)
        files::copy_times(job.input_file_path, job.proxy_writing);
    put_in_place(job);
    hand_over_proxy(job);
}

struct FrameSize {
    std::optional<long long> width;  // empty when ffprobe gave no number for it
    long long height = 0;
};

// Size of the first video stream, or empty after the parse error line.
std::optional<FrameSize> frame_size(Job& job, const nlohmann::json& stream) {
    for (const char* entry : {"width", "height"}) {
        if (!stream.is_object() || !stream.contains(entry)) {
            job.fail(std::string("Error parsing video stream info: '") + entry + "'");
            return std::nullopt;
        }
    }
    if (!stream["height"].is_number_integer()) {
        job.fail("Error parsing video stream info: 'height' is not an integer");
        return std::nullopt;
    }
    FrameSize size;
    size.height = stream["height"].get<long long>();
    if (stream["width"].is_number_integer()) size.width = stream["width"].get<long long>();
    return size;
}

using footage::DNXHR_MIN_HEIGHT;
using footage::DNXHR_MIN_WIDTH;

// Smaller pictures are padded up to the encoder's minimum, centred on black and never scaled.
bool needs_padding(const FrameSize& size) {
    return size.height < DNXHR_MIN_HEIGHT || (size.width && *size.width < DNXHR_MIN_WIDTH);
}

const std::string PAD_FILTER = "pad=w='max(iw," + std::to_string(DNXHR_MIN_WIDTH) +
                               ")':h='max(ih," + std::to_string(DNXHR_MIN_HEIGHT) +
                               ")':x='(ow-iw)/2':y='(oh-ih)/2':color=black";

void report_log_tail(const std::string& log_path) {
    std::string text;
    try {
        text = files::read_file(log_path);
    } catch (const files::FileError& e) {
        diag::err(std::string("Could not read FFmpeg log file: ") + e.what());
        return;
    }
    const auto lines = text::split_lines_keep_ends(text);
    diag::err("Last 10 lines of FFmpeg log:");
    const size_t first = lines.size() > 10 ? lines.size() - 10 : 0;
    for (size_t i = first; i < lines.size(); ++i) diag::err(text::trim(lines[i]));
}

// The cause of a failed ffmpeg run in one plain line, for a list of many items (tool_failure).
void tell_failure_plainly(Job& job, const process::Result& outcome) {
    std::string log;
    try {
        log = files::read_file(job.options.log_path);
    } catch (const files::FileError&) {
    }
    const std::string folder = paths::dir_name(job.named());
    auto told = tool_failure::classify(tool_failure::Tool::ffmpeg, outcome, log,
                                       folder.empty() ? "." : folder);
    job.result.plain_error = std::move(told.reason);
    job.result.retryable = told.retryable;
    job.result.no_room = told.no_room;
}

// ffmpeg's exit status 0 says it finished, not that the file is there: a folder removed while it
// wrote takes the file with it.
ConvertResult check_output(Job& job, const std::string& writes) {
    struct stat info;
    if (::stat(writes.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        job.result.succeeded = true;
        return job.result;
    }
    job.fail_error("FFmpeg finished but the output file '" + job.result.output_path +
             "' is missing or empty.");
    job.result.plain_error = "the output was gone when ffmpeg finished (its folder removed?)";
    return job.result;
}

// Which run of a conversion ffmpeg makes: the only one, or one of two where the first measures
// (and writes no file) and the second's lines follow it in the log.
enum class Run { only, measure, after_measure };

// `writes`: the file the line writes, when not the output (a piece's).
ConvertResult run_ffmpeg(Job& job, const std::vector<std::string>& command, Run run = Run::only,
                         const std::string* writes = nullptr) {
    const std::string& file = writes ? *writes : job.writing;
    if (job.stop.stop_requested()) return job.cancelled();
    const std::string& log_path = job.options.log_path;
    const int log_fd = ::open(log_path.c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC |
                                  (run == Run::after_measure ? O_APPEND : O_TRUNC),
                              0666);
    if (log_fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            job.fail_error("FFmpeg not found. Please ensure FFmpeg is installed and in your PATH.");
        } else {
            job.fail("An unexpected error occurred: " + diag::errno_reason(error, log_path));
        }
        return job.result;
    }
    const auto outcome = process::run_to_fd(command, log_fd, job.stop);
    ::close(log_fd);

    if (outcome.stopped) {
        // The name was free when the run began, so whatever is there now is this run's partial
        // output.
        if (outcome.started() && run != Run::measure) ::unlink(file.c_str());
        return job.cancelled();
    }
    if (outcome.succeeded() && run == Run::measure) {
        job.result.succeeded = true;
        return job.result;
    }
    if (outcome.succeeded()) return check_output(job, file);
    if (outcome.status == process::Status::not_found) {
        job.fail_error("FFmpeg not found. Please ensure FFmpeg is installed and in your PATH.");
    } else if (outcome.status == process::Status::start_failed) {
        job.fail("An unexpected error occurred: " + outcome.reason);
    } else {
        job.fail("Error during FFmpeg conversion: " + outcome.reason);
        tell_failure_plainly(job, outcome);
        diag::err("Check " + log_path + " for details.");
        report_log_tail(log_path);
    }
    return job.result;
}

// What the output keeps of the source's footage, beyond the quality table: the arguments that
// keep it and the notes that tell the person.
struct Faithful {
    std::string profile;                    // the profile really used
    std::vector<std::string> filters;       // "-vf" filters before any padding
    std::vector<std::string> colour;        // "-color_*" output options
    std::vector<std::string> audio_titles;  // "-metadata:s:a:N" options
    // The source's stream indices, for the position marks in ffmpeg's log
    // (footage::marked_filter): the video stream's (-1: none known) and each audio track's.
    int video_index = -1;
    std::vector<int> audio_indices;
    // Subtitle files written beside the output, each from one track ("0:s:N").
    std::vector<std::pair<int, std::string>> subtitle_files;
    std::vector<std::string> notes;
};

// What ffmpeg is to make of the input, beyond its codecs.
struct Streams {
    bool with_audio = false;
    bool padded = false;
    Faithful faithful;
};

// A source with more than 8 bits per sample keeps 10 of them at low, medium and high: DNxHR HQX
// is the 4:2:2 10-bit profile (the archive row is 10-bit already). Tone-mapped output is 8-bit
// SDR, which the table suits.
void keep_bit_depth(Faithful& faithful, const std::string& quality_level,
                    const footage::Footage& source, bool tone_mapped) {
    if (footage::keeps_depth(quality_level, source.bit_depth, tone_mapped))
        faithful.notes.push_back("Kept 10-bit: DNxHR HQX");
}

// Colour reaches the output as the source describes it, or as SDR BT.709 when tone-mapped. A
// full-range source stays full-range: the conversion to the output's pixel format would
// otherwise squeeze it into limited range while the tag still said full.
void keep_colour(Faithful& faithful, const footage::Footage& source, bool tone_mapped,
                 const std::string& pix_fmt) {
    if (tone_mapped) {
        faithful.filters.push_back(footage::sdr_filter_chain(source.colour, pix_fmt));
        faithful.colour = footage::colour_arguments(footage::sdr_colour());
        faithful.notes.push_back("HDR (" + footage::hdr_name(source.hdr) +
                                 ") tone-mapped to SDR BT.709");
        return;
    }
    faithful.colour = footage::colour_arguments(source.colour);
    if (source.colour.range == "pc")
        faithful.filters.push_back("scale=in_range=full:out_range=full");
    if (source.hdr != footage::Hdr::none)
        faithful.notes.push_back("HDR (" + footage::hdr_name(source.hdr) +
                                 ") kept: set the editor's project to match");
}

// The frame-rate filter's frames start at the file's start (the first frame held back to it); a
// later piece's need not, whose frames before its own are left out anyway.
const std::string FROM_START = ":start_time=0";

// A variable frame rate becomes the common rate nearest to the source's nominal one; a constant
// rate, however odd, is left as it is.
// The frames are laid on the rate's grid from the file's start, and the last one is held up to
// the file's end (the sound often runs on after a screen recorder's last frame), so that picture
// and sound last as long as each other, to within one frame.
void keep_timing(Faithful& faithful, const footage::Footage& source) {
    if (!source.timing.constant) return;
    std::vector<std::string> timing = {"fps=" + source.timing.constant->argument() + FROM_START};
    if (source.duration && *source.duration > 0) {
        char end[32];
        std::snprintf(end, sizeof end, "%.6f", *source.duration);
        timing.push_back(std::string("tpad=stop_mode=clone:stop_duration=") + end);
        timing.push_back(std::string("trim=end=") + end);
    }
    faithful.filters.insert(faithful.filters.begin(), timing.begin(), timing.end());
    faithful.notes.push_back("Variable frame rate made constant: " +
                             source.timing.constant->text() + " fps");
}

// QuickTime keeps a track's title as its name ("name" in the track's user data, which FFmpeg
// writes from "title") and as its handler name, which is what FFmpeg and most editors read back;
// its language in the spelling the QuickTime writer keeps.
void keep_audio_titles(Faithful& faithful, const footage::Footage& source) {
    for (const auto& track : source.audio) {
        const std::string option = "-metadata:s:a:" + std::to_string(track.number);
        if (!track.title.empty())
            faithful.audio_titles.insert(faithful.audio_titles.end(),
                                         {option, "handler_name=" + track.title});
        const std::string language = footage::quicktime_language(track.language);
        if (language != track.language)
            faithful.audio_titles.insert(faithful.audio_titles.end(),
                                         {option, "language=" + language});
    }
}

// Text subtitle tracks go beside the output as SubRip files named after it and the track's
// language ("clip_DR_compatible.eng.srt"); a track without a language, or one whose language
// another track shares, has its place among the subtitle tracks in the name as well
// ("clip_DR_compatible.3.srt", "clip_DR_compatible.eng.2.srt"). Nothing is overwritten: a taken
// name gets "_1", "_2" ... before ".srt". Image subtitles cannot become text; a note names them.
void keep_subtitles(Faithful& faithful, const footage::Footage& source,
                    const std::string& output_path) {
    std::map<std::string, int> per_language;
    for (const auto& track : source.subtitles)
        if (track.text && !track.language.empty()) ++per_language[track.language];
    const std::string stem = paths::split_extension(output_path).first;
    std::vector<std::string> written, image;
    for (const auto& track : source.subtitles) {
        const std::string place = std::to_string(track.number + 1);
        if (!track.text) {
            image.push_back("track " + place + " (" + footage::subtitle_kind(track.codec) +
                            (track.language.empty() ? "" : ", " + track.language) + ")");
            continue;
        }
        std::string name = stem;
        if (!track.language.empty()) name += "." + track.language;
        if (track.language.empty() || per_language[track.language] > 1) name += "." + place;
        paths::FreeNameSearch path(name + ".srt");
        while (files::exists(path.name())) path.next();
        faithful.subtitle_files.emplace_back(track.number, path.name());
        written.push_back(paths::base_name(path.name()));
    }
    auto joined = [](const std::vector<std::string>& parts) {
        std::string text;
        for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
        return text;
    };
    std::string note;
    if (!written.empty()) note = "Subtitles saved beside the output: " + joined(written);
    if (!image.empty())
        note += std::string(note.empty() ? "Image" : "; image") +
                " subtitles not carried: " + joined(image);
    if (!note.empty()) faithful.notes.push_back(note);
}

// Whether an HDR source is tone-mapped to SDR.
bool tone_maps(const Settings& settings, const footage::Footage& source) {
    return settings.sdr && source.hdr != footage::Hdr::none;
}

// The edit output's DNxHR profile (footage::profile_for); an unknown quality level throws before
// anything is written.
std::string edit_profile(const Settings& settings, long long height,
                         const footage::Footage& source) {
    auto profile = footage::profile_for(settings.quality, height, source.bit_depth,
                                        tone_maps(settings, source));
    if (!profile) throw std::invalid_argument("Unknown quality level: '" + settings.quality + "'");
    return std::move(*profile);
}

Faithful keep_footage(const std::string& quality_level, const std::string& profile,
                      const footage::Footage& source, const ConvertOptions& options,
                      const std::string& output_path) {
    Faithful faithful;
    faithful.profile = profile;
    const bool tone_mapped = tone_maps(options.settings, source);
    keep_bit_depth(faithful, quality_level, source, tone_mapped);
    keep_colour(faithful, source, tone_mapped, config::pix_fmt_for_profile(faithful.profile));
    keep_timing(faithful, source);
    keep_audio_titles(faithful, source);
    keep_subtitles(faithful, source, output_path);
    faithful.video_index = source.video_index;
    for (const auto& track : source.audio) faithful.audio_indices.push_back(track.index);
    return faithful;
}

// The output options every ffmpeg line of a conversion ends with: the encoder's thread count and
// the tags that record what the output was made from (not for a measuring pass that writes to
// "-").
void append_output_tail(std::vector<std::string>& command, const ConvertOptions& options,
                        const std::string& output) {
    if (options.encoder_threads > 0)
        command.insert(command.end(), {"-threads", std::to_string(options.encoder_threads)});
    if (!options.output_metadata.empty() && output != "-") {
        // Tags of any name are kept only when the muxer is told to (beside its other flags).
        const auto flags = std::find(command.begin(), command.end(), "-movflags");
        if (flags != command.end() && std::next(flags) != command.end())
            *std::next(flags) += "+use_metadata_tags";
        else
            command.insert(command.end(), {"-movflags", "+use_metadata_tags"});
        for (const auto& [name, value] : options.output_metadata)
            command.insert(command.end(), {"-metadata", name + "=" + value});
    }
    command.push_back(output);
}

// The head of every ffmpeg line of a conversion, whatever its target: the program, its global
// options, the progress file, the thread counts and the input.
std::vector<std::string> ffmpeg_head(const ConvertOptions& options,
                                     const std::string& input_argument,
                                     const std::string& progress_path) {
    std::vector<std::string> command = {config::FFMPEG_PATH};
    command.insert(command.end(), config::FFMPEG_GLOBAL_OPTIONS.begin(),
                   config::FFMPEG_GLOBAL_OPTIONS.end());
    // "-progress" takes an address: a relative "name:x" would read as a protocol.
    command.insert(command.end(), {"-progress", paths::path_argument(progress_path)});
    if (options.filter_threads > 0)
        command.insert(command.end(), {"-filter_threads", std::to_string(options.filter_threads)});
    if (options.decoder_threads > 0)
        command.insert(command.end(), {"-threads", std::to_string(options.decoder_threads)});
    command.insert(command.end(), {"-i", input_argument});
    return command;
}

// ffmpeg's line for one run of a conversion: the head, the target's own output arguments
// (edit_arguments, upload::measure_arguments, upload::encode_arguments), the tail.
std::vector<std::string> ffmpeg_line(const Job& job, const std::string& input_argument,
                                     const std::string& progress_path,
                                     const std::vector<std::string>& output_arguments,
                                     const std::string& output) {
    std::vector<std::string> command = ffmpeg_head(job.options, input_argument, progress_path);
    command.insert(command.end(), output_arguments.begin(), output_arguments.end());
    append_output_tail(command, job.options, output);
    return command;
}

// The text subtitle tracks written beside the output, each an output of its own.
std::vector<std::string> subtitle_outputs(const Streams& streams) {
    std::vector<std::string> command;
    for (const auto& [number, path] : streams.faithful.subtitle_files)
        command.insert(command.end(), {"-map", "0:s:" + std::to_string(number), "-c:s", "srt",
                                       paths::path_argument(path)});
    return command;
}

// The picture's filters: the footage's, then the padding.
std::vector<std::string> picture_filters(const Streams& streams) {
    std::vector<std::string> filters = streams.faithful.filters;
    if (streams.padded) filters.push_back(PAD_FILTER);
    return filters;
}

// The picture's coding: the source's metadata, the encoder, the filters (`filters`, with the
// position marks, after `first` when given) and the colour tags. With a proxy (`split`), the
// picture is one branch of a split whose other branch the proxy's output takes
// (add_proxy_output).
std::vector<std::string> picture_coding(const std::string& profile, const Streams& streams,
                                        const std::vector<std::string>& filters,
                                        const std::string& first = {}, bool split = false) {
    std::vector<std::string> command = {"-map_metadata", "0", "-c:v", config::DEFAULT_VIDEO_CODEC,
                                        "-profile:v", profile, "-pix_fmt",
                                        config::pix_fmt_for_profile(profile)};
    std::string chain;
    for (const auto& filter : filters) chain += (chain.empty() ? "" : ",") + filter;
    if (streams.faithful.video_index >= 0)
        chain = footage::marked_filter(chain, streams.faithful.video_index, false);
    if (!first.empty()) chain = first + (chain.empty() ? "" : "," + chain);
    if (split)
        command.insert(command.end(), {"-filter_complex", proxy::split_graph(chain),
                                       "-map_metadata:s:v", "0:s:v:0"});
    else if (!chain.empty())
        command.insert(command.end(), {"-vf", chain});
    command.insert(command.end(), streams.faithful.colour.begin(), streams.faithful.colour.end());
    return command;
}

// The sound's coding: every track as PCM with its position marks and its title; "-an" without.
std::vector<std::string> sound_coding(const Streams& streams) {
    if (!streams.with_audio) return {"-an"};
    std::vector<std::string> command;
    const auto& audio = streams.faithful.audio_indices;
    for (size_t track = 0; track < audio.size(); ++track)
        command.insert(command.end(), {"-filter:a:" + std::to_string(track),
                                       footage::marked_filter("", audio[track], true)});
    command.insert(command.end(), {"-c:a", config::DEFAULT_AUDIO_CODEC});
    command.insert(command.end(), streams.faithful.audio_titles.begin(),
                   streams.faithful.audio_titles.end());
    return command;
}

// The editing output's arguments (after the input, before the output's tail).
// The video stream converted is the one probed, and every audio track comes along in its order;
// ffmpeg's own choice would be one of each. It also drops the container's creation time unless
// told to keep the input's metadata. Subtitle files come first, so that the converted file stays
// the last argument.
std::vector<std::string> edit_arguments(const std::string& profile, const Streams& streams,
                                        bool split = false) {
    std::vector<std::string> command = subtitle_outputs(streams);
    command.insert(command.end(), {"-map", split ? proxy::FULL_PICTURE : "0:v:0"});
    if (streams.with_audio) command.insert(command.end(), {"-map", "0:a"});
    const auto picture = picture_coding(profile, streams, picture_filters(streams), {}, split);
    command.insert(command.end(), picture.begin(), picture.end());
    const auto sound = sound_coding(streams);
    command.insert(command.end(), sound.begin(), sound.end());
    return command;
}

// The proxy's output, after the full output's on the same line: the split's second picture, the
// same sound tracks and colour tags, and the same tail (the made-from tags).
void add_proxy_output(const Job& job, const Streams& streams, std::vector<std::string>& command) {
    if (!job.with_proxy) return;
    auto arguments = proxy::output_arguments(
        streams.with_audio ? config::DEFAULT_AUDIO_CODEC : "", streams.faithful.colour);
    append_output_tail(arguments, job.options, paths::path_argument(job.proxy_writing));
    command.insert(command.end(), arguments.begin(), arguments.end());
}

// The proxy's temporary name in the "Proxy" folder beside the output, which is made when
// missing; false after the failure line.
bool start_proxy(Job& job) {
    const std::string name = proxy::path_for(job.named());
    if (!proxy::make_folder(name)) {
        job.fail_error("Could not make the proxy folder: " +
                       diag::errno_reason(errno, paths::dir_name(name)));
        return false;
    }
    job.proxy_writing = output_claims::temporary_path(name);
    return true;
}

// The proxy of an output joined from pieces, made from that output (which decodes faster than
// the source) once it is whole, so that resuming the output needs no proxy pieces of its own.
void proxy_from_output(Job& job) {
    if (!job.result.succeeded || !job.with_proxy) return;
    const paths::ToolInput output(job.writing);
    run_ffmpeg(job, ffmpeg_line(job, output.argument(), job.options.progress_path,
                                proxy::from_output_arguments(),
                                paths::path_argument(job.proxy_writing)));
}

// After the run: the notes go with a success, the subtitle files go with a failure (they belong
// to an output that is not there), and the log tells whether the source was damaged.
ConvertResult finish_footage(Job& job, const Faithful& faithful, const footage::Footage& source) {
    if (!job.result.succeeded) {
        for (const auto& [number, path] : faithful.subtitle_files) ::unlink(path.c_str());
        return job.result;
    }
    job.result.notes = faithful.notes;
    for (const auto& [number, path] : faithful.subtitle_files)
        files::copy_times(job.input_file_path, path);
    const auto& damage = damage_told(job);
    if (!damage) return job.result;  // the conversion itself is done; only the damage count is lost
    job.result.output_seconds = damage->output_seconds;
    job.result.warning = footage::damage_warning(*damage, source.duration, damage->output_seconds);
    if (!job.result.warning.empty()) diag::err("Warning: " + job.result.warning);
    return job.result;
}

// The first pass of an evened-out loudness: measures the first audio track; empty after the
// failure line (or when cancelled).
std::optional<upload::Measured> measure_loudness(Job& job, const std::string& input_file_path,
                                                 const std::string& input_argument,
                                                 const upload::Source& source,
                                                 const std::string& progress_path) {
    const double target = *job.options.settings.loudness_lufs;
    diag::out("Measuring the loudness of '" + input_file_path + "'");
    const ConvertResult pass = run_ffmpeg(
        job,
        ffmpeg_line(job, input_argument, progress_path, upload::measure_arguments(source, target),
                    "-"),
        Run::measure);
    job.result.succeeded = false;
    if (!pass.succeeded) return std::nullopt;
    std::optional<upload::Measured> measured;
    try {
        measured = upload::parse_measurement(files::read_file(job.options.log_path));
    } catch (const files::FileError& e) {
        diag::err(std::string("Could not read FFmpeg log file: ") + e.what());
    }
    if (!measured) job.fail_error("Could not measure the loudness of the audio.");
    return measured;
}

// After an upload run: the notes go with a success, and the log tells whether the source was
// damaged, as for edit outputs.
ConvertResult finish_upload(Job& job, const upload::Source& source,
                            std::vector<std::string> notes) {
    finish_footage(job, Faithful{}, source.footage);
    if (job.result.succeeded) job.result.notes = std::move(notes);
    return job.result;
}

// The upload-ready output: one encode, or a loudness measurement followed by the encode.
ConvertResult convert_for_upload(Job& job, const std::string& input_file_path,
                                 const std::string& output_dir, const source_look::Look& look) {
    const std::string& quality_level = job.options.settings.quality;
    upload::crf_for(quality_level);  // an unknown level throws before anything is written
    std::string problem;
    const auto source = upload::source_of(look, &problem);
    if (!source) {
        diag::err(problem);
        job.fail_error("Could not retrieve video stream information. Aborting conversion.");
        return job.result;
    }
    choose_output(job, input_file_path,
                  output_path_for(input_file_path, output_dir, Target::upload));
    if (source->audio_tracks == 0)
        diag::err("Warning: No audio stream found or parsed. Output will be video-only.");
    const paths::ToolInput input(input_file_path);
    const std::string output = paths::path_argument(job.writing);
    std::vector<std::string> notes = upload::notes(*source, quality_level);
    // The picture and the first sound track.
    const auto planned = output_check::planned(look, 1, std::min(source->audio_tracks, 1));

    if (!job.options.settings.loudness_lufs || source->audio_tracks == 0) {
        run_ffmpeg(job, ffmpeg_line(job, input.argument(), job.options.progress_path,
                                    upload::encode_arguments(*source, quality_level, {}), output));
        prove_and_place(job, planned, look);
        return finish_upload(job, *source, std::move(notes));
    }
    const std::string pass_path = job.options.progress_path + ".pass";
    upload::TwoPassProgress progress(job.options.progress_path, pass_path,
                                     source->footage.duration.value_or(0));
    const auto measured = measure_loudness(job, input_file_path, input.argument(), *source,
                                           pass_path);
    if (!measured) return job.result;
    const double target = *job.options.settings.loudness_lufs;
    const upload::Gain gain = upload::gain_for(*measured, target);
    progress.start_second_pass();
    run_ffmpeg(job,
               ffmpeg_line(job, input.argument(), pass_path,
                           upload::encode_arguments(*source, quality_level,
                                                    gain.silent ? std::nullopt
                                                                : std::optional<double>(gain.db)),
                           output),
               Run::after_measure);
    prove_and_place(job, planned, look);
    if (job.result.succeeded) {
        progress.finish();
        for (auto& line : upload::loudness_notes(*measured, gain, target)) notes.push_back(line);
    }
    return finish_upload(job, *source, std::move(notes));
}

// A sound file the editor cannot read becomes a PCM WAV file beside where its video would go,
// with what the file was made from among its tags.
ConvertResult convert_sound(Job& job, const std::string& input_file_path,
                            const std::string& output_dir, const sound::Source& source,
                            const source_look::Look& look) {
    choose_output(job, input_file_path,
                  output_path_for(input_file_path, output_dir, Target::edit, true));
    const paths::ToolInput input(input_file_path);
    const ConvertOptions& options = job.options;
    std::vector<std::string> command =
        ffmpeg_head(options, input.argument(), options.progress_path);
    const auto arguments = sound::output_arguments(source);
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The WAV writer keeps a tag only under a name RIFF's INFO list has (the caller's choice).
    for (const auto& [name, value] : options.output_metadata)
        command.insert(command.end(), {"-metadata", name + "=" + value});
    command.push_back(paths::path_argument(job.writing));
    run_ffmpeg(job, command);
    prove_and_place(job, output_check::planned(look, 0, 1), look);
    Faithful faithful;
    faithful.notes.push_back(sound::note(source));
    footage::Footage described;
    described.duration = source.duration;
    return finish_footage(job, faithful, described);
}

// How many sound tracks the source has.
int sound_tracks(const source_look::Look& look) {
    return static_cast<int>(std::count_if(look.streams.begin(), look.streams.end(),
                                          [](const nlohmann::json& stream) {
                                              return stream.is_object() &&
                                                     stream.value("codec_type", "") == "audio";
                                          }));
}

// The rate a whole conversion's picture runs at: the one a variable rate is made constant at,
// else the source's own; empty when neither is known.
std::optional<footage::Rate> output_rate(const footage::Footage& source) {
    if (source.timing.constant) return source.timing.constant;
    if (!source.timing.variable && source.timing.base) return source.timing.base;
    return std::nullopt;
}

// A later piece's filters: its frame-rate filter not held back to the file's start.
std::vector<std::string> piece_filters(const Streams& streams, const pieces::Piece& piece,
                                       const footage::Rate& rate) {
    auto filters = picture_filters(streams);
    if (piece.first > 0 && !filters.empty() && filters.front().starts_with("fps=") &&
        filters.front().ends_with(FROM_START))
        filters.front().resize(filters.front().size() - FROM_START.size());
    filters.push_back(pieces::keep_own_frames(piece, rate));
    return filters;
}

const std::string NO_PROGRESS = "/dev/null";

// The ffmpeg lines of a conversion in pieces: each piece's picture, the sound with the subtitles
// beside, and the join, which copies them into the output with the whole conversion's metadata
// (the source's, through the same arguments), colour tags and made-from tags.
pieces::Steps piece_steps(Job& job, const Streams& streams, const std::string& input_argument,
                          const footage::Rate& rate) {
    pieces::Steps steps;
    const ConvertOptions& options = job.options;
    steps.piece = [&, input_argument, rate](const pieces::Piece& piece, const std::string& file) {
        auto command = ffmpeg_head(options, input_argument, options.progress_path);
        const auto seek = pieces::input_options(piece, rate);
        command.insert(command.end() - 2, seek.begin(), seek.end());
        command.insert(command.end(), {"-map", "0:v:0"});
        const auto picture = picture_coding(streams.faithful.profile, streams,
                                            piece_filters(streams, piece, rate),
                                            pieces::stop_decoding(piece, rate));
        command.insert(command.end(), picture.begin(), picture.end());
        command.push_back("-an");
        if (options.encoder_threads > 0)
            command.insert(command.end(), {"-threads", std::to_string(options.encoder_threads)});
        command.push_back(paths::path_argument(file));
        return command;
    };
    if (streams.with_audio)
        steps.sound = [&, input_argument](const std::string& file) {
            // The bar follows the picture: the sound's pass and the join tell no progress.
            auto command = ffmpeg_head(options, input_argument, NO_PROGRESS);
            const auto subtitles = subtitle_outputs(streams);
            command.insert(command.end(), subtitles.begin(), subtitles.end());
            command.insert(command.end(), {"-map", "0:a", "-vn", "-map_metadata", "0"});
            const auto sound = sound_coding(streams);
            command.insert(command.end(), sound.begin(), sound.end());
            command.push_back(paths::path_argument(file));
            return command;
        };
    steps.join = [&, input_argument](const std::string& list, const std::string& sound) {
        std::vector<std::string> command = {config::FFMPEG_PATH};
        command.insert(command.end(), config::FFMPEG_GLOBAL_OPTIONS.begin(),
                       config::FFMPEG_GLOBAL_OPTIONS.end());
        command.insert(command.end(), {"-progress", NO_PROGRESS, "-f", "concat", "-safe", "0", "-i",
                                       paths::path_argument(list)});
        if (!sound.empty()) command.insert(command.end(), {"-i", paths::path_argument(sound)});
        // The source's metadata comes through the sound file, which took it from the source as
        // the whole conversion does (read from the source itself only without sound: opening it
        // would have its packets read beside the copy).
        if (sound.empty()) command.insert(command.end(), {"-i", input_argument});
        command.insert(command.end(), {"-map", "0:v"});
        if (!sound.empty()) command.insert(command.end(), {"-map", "1:a"});
        command.insert(command.end(), {"-map_metadata", "1", "-c", "copy"});
        command.insert(command.end(), streams.faithful.colour.begin(),
                       streams.faithful.colour.end());
        ConvertOptions tail = options;
        tail.encoder_threads = 0;
        append_output_tail(command, tail, paths::path_argument(job.writing));
        return command;
    };
    steps.run = [&job](const std::vector<std::string>& line, const std::string& file) {
        return run_ffmpeg(job, line, Run::only, &file).succeeded;
    };
    steps.damaged = [&job] {
        try {
            return footage::read_damage(files::read_file(job.options.log_path)).spots > 0;
        } catch (const files::FileError&) {
            return false;
        }
    };
    return steps;
}

// A long source's edit output made in pieces (pieces), which a later run resumes; false when it
// is to be converted whole instead: short, of no known rate, told as cut or damaged, or with
// text subtitles and no sound (the sound pass carries the subtitles).
bool convert_in_pieces(Job& job, const source_look::Look& look, const Streams& streams,
                       const std::string& input_argument) {
    const footage::Footage& source = look.footage;
    const auto rate = output_rate(source);
    if (!rate || !source.duration || job.options.piece_seconds <= 0 || cut_by_header(look) ||
        (!streams.with_audio && !streams.faithful.subtitle_files.empty()))
        return false;
    const auto cut = pieces::split(*source.duration, *rate, job.options.piece_seconds);
    if (cut.empty()) return false;
    std::string shaping;
    for (const auto& argument : edit_arguments(streams.faithful.profile, streams))
        shaping += argument + '\n';
    const std::string output = job.first_choice.empty() ? job.named() : job.first_choice;
    const auto outcome = pieces::convert(
        job.input_file_path, output, job.writing, shaping, *rate, cut,
        piece_steps(job, streams, input_argument, *rate),
        [&](double seconds) {
            diag::out("Resuming at " + footage::clock(seconds));
            if (job.options.on_resume)
                job.options.on_resume(seconds, std::clamp(seconds / *source.duration, 0.0, 1.0));
        },
        job.stop);
    if (outcome == pieces::Outcome::whole) {
        pieces::remove_all(pieces::home_for(output));
        // Converted again from the start, as if never begun in pieces.
        ConvertResult fresh;
        fresh.output_path = job.result.output_path;
        job.result = std::move(fresh);
        return false;
    }
    if (outcome == pieces::Outcome::failed) {
        job.result.succeeded = false;
        job.result.pieces_kept = pieces::holds_finished(pieces::home_for(output));
        if (job.result.error.empty()) {
            job.fail_error("The conversion could not be joined from its pieces.");
            job.result.retryable = true;
        }
    }
    return true;
}

// The one look at the input: the caller's (a batch's plan, the one-file job's) while the file is
// still the one it describes, with what ffprobe said then; else ffprobe is asked now, and tells
// what went wrong.
std::optional<source_look::Look> look_at(const std::string& input_file_path,
                                         const ConvertOptions& options, std::stop_token stop) {
    if (options.probed && options.probed->describes(input_file_path)) {
        source_look::say(*options.probed);
        return *options.probed;
    }
    return source_look::ask(input_file_path, std::move(stop));
}

}  // namespace

ConvertResult convert_video(const std::string& input_file_path, const std::string& output_dir,
                            const ConvertOptions& options, std::stop_token stop) {
    const Target target = options.settings.target;
    const std::string& quality_level = options.settings.quality;
    Job job(input_file_path, options, stop);
    diag::out("Analyzing input file: " + input_file_path);
    const auto look = look_at(input_file_path, options, stop);
    if (stop.stop_requested()) return job.cancelled();
    // Sound and no picture (a cover picture is none): a sound file for the editor.
    const auto sound_source = look ? sound::source_of(*look) : std::nullopt;
    if (sound_source && target == Target::edit)
        return convert_sound(job, input_file_path, output_dir, *sound_source, *look);
    const nlohmann::json* video = look ? source_look::first_stream(*look, "video") : nullptr;
    if (!video) {
        job.fail_error("Could not retrieve video stream information. Aborting conversion.");
        return job.result;
    }
    if (target == Target::upload) return convert_for_upload(job, input_file_path, output_dir, *look);
    const footage::Footage& source = look->footage;
    const auto size = frame_size(job, *video);
    if (!size) return job.result;
    const std::string profile = edit_profile(options.settings, size->height, source);

    job.with_proxy = makes_proxy(options.settings, false);
    choose_output(job, input_file_path, output_path_for(input_file_path, output_dir, target));
    if (job.with_proxy && !start_proxy(job)) return job.result;

    Streams streams;
    streams.with_audio = source_look::first_stream(*look, "audio") != nullptr;
    streams.padded = needs_padding(*size);
    streams.faithful =
        keep_footage(quality_level, profile, source, options,
                     job.named());
    if (!streams.with_audio)
        diag::err("Warning: No audio stream found or parsed. Output will be video-only.");
    const paths::ToolInput input(input_file_path);
    if (convert_in_pieces(job, *look, streams, input.argument())) {
        proxy_from_output(job);
    } else {
        auto command =
            ffmpeg_line(job, input.argument(), job.options.progress_path,
                        edit_arguments(streams.faithful.profile, streams, job.with_proxy),
                        paths::path_argument(job.writing));
        add_proxy_output(job, streams, command);
        run_ffmpeg(job, command);
    }
    // The picture and every sound track.
    prove_and_place(job, output_check::planned(*look, 1, sound_tracks(*look)), *look);
    // A caller that places the output itself (a batch) removes the pieces once it has: until
    // then they are all there is of the work, should the placing fail.
    if (job.placed) pieces::remove_all(pieces::home_for(job.first_choice));
    return finish_footage(job, streams.faithful, source);
}

ConvertResult make_proxy(const std::string& output, const ConvertOptions& options,
                         std::stop_token stop) {
    Job job(output, options, stop);
    job.result.output_path = output;
    diag::out("Making the proxy of '" + output + "'");
    const auto full = output_check::measure(output, stop);
    if (stop.stop_requested()) return job.cancelled();
    if (!full) {
        job.fail_error("Could not read the output '" + output + "'.");
        return job.result;
    }
    job.result.held = full;
    job.with_proxy = true;
    if (!start_proxy(job)) return job.result;
    // The proxy is the job's only file.
    const paths::ToolInput input(output);
    run_ffmpeg(job,
               ffmpeg_line(job, input.argument(), options.progress_path,
                           proxy::from_output_arguments(), paths::path_argument(job.proxy_writing)),
               Run::only, &job.proxy_writing);
    prove_proxy(job);
    finish_file(job, job.proxy_writing, proxy::path_for(output), job.result.proxy_held);
    if (job.result.succeeded) files::copy_times(output, job.proxy_writing);
    hand_over_proxy(job);
    return job.result;
}

bool place_with_proxy(const std::string& output_temporary, const std::string& proxy_temporary,
                      const std::string& output) {
    if (!output_claims::place(output_temporary, output)) return false;
    if (proxy_temporary.empty() || output_claims::place(proxy_temporary, proxy::path_for(output)))
        return true;
    const int error = errno;
    // Both or neither: the output goes back to the name it was written under.
    if (::rename(output.c_str(), output_temporary.c_str()) != 0)
        diag::err("Warning: " + diag::errno_reason(errno, output));
    errno = error;
    return false;
}

bool makes_proxy(const Settings& settings, bool sound_file) {
    return settings.proxy && settings.target == Target::edit && !sound_file;
}

const char* no_proxy_reason(const Settings& settings, bool sound_file) {
    if (!settings.proxy) return nullptr;
    if (settings.target == Target::upload) return "No proxies for upload outputs";
    return sound_file ? "No proxies for sound files" : nullptr;
}

const char* target_name(Target target) {
    return target == Target::upload ? "upload" : "edit";
}

std::optional<Target> target_named(const std::string& name) {
    for (const Target target : {Target::edit, Target::upload})
        if (name == target_name(target))
            return target;
    return std::nullopt;
}

std::string output_path_for(const std::string& input_file_path, const std::string& output_dir,
                            Target target, bool sound_file) {
    if (sound_file && target == Target::edit)
        return paths::generate_output_path(input_file_path, output_dir, config::OUTPUT_SUFFIX,
                                           config::OUTPUT_PREFIX, sound::CONTAINER);
    if (target == Target::upload)
        return paths::generate_output_path(input_file_path, output_dir, upload::OUTPUT_SUFFIX,
                                           config::OUTPUT_PREFIX, upload::CONTAINER);
    return paths::generate_output_path(input_file_path, output_dir);
}

}  // namespace converter
