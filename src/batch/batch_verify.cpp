#include "batch_verify.hpp"

#include <cerrno>
#include <future>
#include <stop_token>

#include "batch_origin.hpp"
#include "config.hpp"
#include "diag.hpp"
#include "footage.hpp"
#include "media_digest.hpp"
#include "media_index.hpp"
#include "output_check.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "text.hpp"
#include "tool_failure.hpp"

namespace batch_verify {

namespace {

Result found(const std::string& path, Finding finding, std::string line) {
    Result result;
    result.path = path;
    result.finding = finding;
    result.line = std::move(line);
    return result;
}

Result cut_short(const std::string& path, double held, double made) {
    Result result = found(path, Finding::cut_short,
                          "cut short: " + footage::clock(held) + " of " + footage::clock(made));
    result.held_seconds = held;
    result.made_seconds = made;
    return result;
}

// A file whose boxes or chunks claim more than it holds. A WAV file's length follows from its
// bytes; a QuickTime file's index (at its end, as ffmpeg writes it) went with the cut, so only
// the sizes tell how much is left.
Result cut_short_file(const std::string& path, const media_digest::Reading& reading) {
    if (reading.layout == media_digest::Layout::wav && reading.bytes_per_second > 0)
        return cut_short(path, double(reading.media_bytes) / double(reading.bytes_per_second),
                         double(reading.media_claimed) / double(reading.bytes_per_second));
    return found(path, Finding::cut_short,
                 "cut short: " + text::human_size(reading.file_size) + " of " +
                     text::human_size(reading.claimed_size));
}

// What the output holds against what its record says it held when it was made.
std::optional<Result> whole_check(const std::string& path, const batch_origin::Media& media,
                                  std::stop_token stop) {
    const auto held = output_check::measure(path, std::move(stop));
    if (!held) return found(path, Finding::unreadable, "cannot be read as the media it was made");
    output_check::Expected expected;
    expected.video = media.video;
    expected.sound_tracks = media.sound;
    expected.seconds = double(media.milliseconds) / 1000.0;
    // Each sound track's end was judged against the video before the output was placed (a track
    // shorter than the video may stay so); the record keeps the video's length alone, so the
    // tracks are taken as they end now and only their count is held against the record. A sound
    // file's one track is its length.
    if (media.video > 0)
        for (const output_check::Stream* track : held->all(output_check::Kind::sound))
            expected.sound_seconds.push_back(track->seconds.value_or(expected.seconds));
    const auto verdict = output_check::verdict(expected, *held);
    if (verdict.whole()) return std::nullopt;
    const long long now = batch_origin::media_held(*held).milliseconds;
    if (now < media.milliseconds) return cut_short(path, double(now) / 1000.0, expected.seconds);
    return found(path, Finding::not_whole, "not as it was made: " + verdict.line);
}

// ffmpeg decodes every frame of the video and of each compressed sound track, with position
// marks (footage::marked_filter) so that its log places the first frame it cannot decode.
// Where the time goes, measured on a 10-s 1080p DNxHR SQ output (by hand and with
// bench_verify, nice'd on a busy 2-core machine): the DNxHR decoder is nearly all of it (about
// 1 s of processor time against 4.3 s for the conversion); "-threads" or "-thread_type" before
// the input changed nothing beyond the noise (FFmpeg's own choice already threads by frames);
// the marks and the null output cost next to nothing; leaving the PCM sound undecoded saved a
// tenth or so of the wall-clock time. PCM beside a video is not decoded: any bytes are samples,
// so a decoder finds nothing wrong in them, and their size is already checked (cut short) and
// their bytes digested. No progress lines (-nostats): the log is read for damage alone.
std::vector<std::string> decode_command(const std::string& file_argument,
                                        const batch_origin::Made& made) {
    std::vector<std::string> command = {config::FFMPEG_PATH, "-nostdin", "-hide_banner",
                                        "-nostats", "-loglevel", "info", "-i", file_argument};
    if (made.video_index >= 0)
        command.insert(command.end(),
                       {"-map", "0:" + std::to_string(made.video_index), "-vf",
                        footage::marked_filter("", made.video_index, false)});
    // A sound file's PCM is decoded all the same: it is all there is to decode, and cheap.
    const bool sound_unread = made.video_index >= 0 && made.audio_codec.starts_with("pcm_");
    for (size_t track = 0; !sound_unread && track < made.audio_indices.size(); ++track)
        command.insert(command.end(),
                       {"-map", "0:" + std::to_string(made.audio_indices[track]),
                        "-filter:a:" + std::to_string(track),
                        footage::marked_filter("", made.audio_indices[track], true)});
    command.insert(command.end(), {"-f", "null", "-"});
    return command;
}

std::optional<Result> decode_check(const std::string& path, const batch_origin::Made& made,
                                   std::stop_token stop) {
    const paths::ToolInput input(path);
    const auto run = process::run_captured(decode_command(input.argument(), made), stop);
    if (run.stopped) return found(path, Finding::unreadable, "check stopped");
    const auto damage = footage::read_damage(run.err);
    if (damage.spots > 0) {
        Result result = found(path, Finding::does_not_decode,
                              "does not decode from " + footage::clock(damage.first.value_or(0)));
        result.decode_error_at = damage.first.value_or(0);
        return result;
    }
    if (!run.succeeded())
        return found(path, Finding::does_not_decode,
                     "does not decode: " +
                         tool_failure::classify(tool_failure::Tool::ffmpeg, run, run.err).reason);
    return std::nullopt;
}

}  // namespace

const char* finding_name(Finding finding) {
    switch (finding) {
        case Finding::ok: return "ok";
        case Finding::ok_without_digest: return "ok_without_digest";
        case Finding::not_made_here: return "not_made_here";
        case Finding::cut_short: return "cut_short";
        case Finding::not_whole: return "not_whole";
        case Finding::changed: return "changed";
        case Finding::does_not_decode: return "does_not_decode";
        case Finding::unreadable: return "unreadable";
    }
    return "unreadable";
}

namespace {

// Whether the output is whole and unchanged: one read of the whole file (the digest of its media
// data, and whether it was cut), its record (`made`) and its index.
Result whole_and_unchanged(const std::string& path,
                           const std::optional<batch_origin::Made>& made,
                           std::stop_token stop) {
    const auto reading = media_digest::read(path, {}, stop);
    if (!reading)
        return found(path, Finding::unreadable,
                     "cannot be read: " + diag::errno_reason(errno, path));
    if (reading->cut_short() && reading->layout != media_digest::Layout::unknown)
        return cut_short_file(path, *reading);
    if (stop.stop_requested()) return found(path, Finding::unreadable, "check stopped");
    if (!made || made->record.empty())
        return found(path, Finding::not_made_here, "not made by this program");
    if (!made->media)
        return found(
            path, Finding::ok_without_digest,
            "ok as far as can be told: made by an earlier version, which kept no digest");
    if (auto short_or_not = whole_check(path, *made->media, stop)) return *short_or_not;
    if (made->media->digest != reading->digest)
        return found(path, Finding::changed, "changed since it was made");
    return found(path, Finding::ok, "ok");
}

// How the output at `path` says it was made: from its index read without a tool when the
// reader knows its kind, else by ffprobe.
std::optional<batch_origin::Made> made_of(const std::string& path, std::stop_token stop) {
    const auto index = media_index::read(path);
    if (index && index->complete)
        return batch_origin::made_of(*index);
    return batch_origin::made_of(path, std::move(stop));
}

}  // namespace

Result check(const std::string& path, const Options& options, std::stop_token stop) {
    // The output's record comes first (a small read of its index), so that decoding, by far
    // the longest part, runs beside the read of the whole file.
    const auto made = made_of(path, stop);
    std::stop_source decoding_stop;
    const std::stop_callback forward(stop, [&decoding_stop] { decoding_stop.request_stop(); });
    std::future<std::optional<Result>> decoding;
    if (options.decode && made && !made->record.empty())
        decoding = std::async(std::launch::async, [&path, &made, token = decoding_stop.get_token()] {
            return decode_check(path, *made, token);
        });
    Result result = whole_and_unchanged(path, made, stop);
    if (!decoding.valid()) return result;
    // A changed file is decoded all the same: where it breaks tells what was lost.
    if (!result.good() && result.finding != Finding::changed) decoding_stop.request_stop();
    auto undecodable = decoding.get();
    if (!undecodable || (!result.good() && result.finding != Finding::changed)) return result;
    if (result.finding == Finding::changed)
        undecodable->line = result.line + ", and " + undecodable->line;
    return *undecodable;
}

}  // namespace batch_verify
