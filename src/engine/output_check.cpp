#include "output_check.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "config.hpp"
#include "footage.hpp"
#include "media_index.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "source_look.hpp"
#include "text.hpp"

namespace output_check {

namespace {

// One frame, and half a frame more for the rounding of a length to whole frames (a stream's
// length counts its last frame whole; a sound track's ends on any sample).
constexpr double FRAMES_LEEWAY = 1.5;

// An entry ffprobe writes as text ("10.000000", "250"), as a number; empty for "N/A" or none.
template <typename Number>
std::optional<Number> number_entry(const nlohmann::json& object, const char* key) {
    const auto entry = object.find(key);
    if (entry == object.end()) return std::nullopt;
    if (entry->is_number()) return entry->get<Number>();
    if (!entry->is_string()) return std::nullopt;
    const auto value = text::parse_decimal<Number>(entry->get<std::string>());
    if (!value || !std::isfinite(static_cast<double>(*value)) || *value < 0) return std::nullopt;
    return value;
}

std::string text_entry(const nlohmann::json& object, const char* key) {
    const auto entry = object.find(key);
    return entry != object.end() && entry->is_string() ? entry->get<std::string>() : "";
}

bool cover_picture(const nlohmann::json& stream) {
    const auto disposition = stream.find("disposition");
    return disposition != stream.end() && disposition->is_object() &&
           disposition->value("attached_pic", 0) == 1;
}

Kind kind_of(const std::string& codec_type) {
    if (codec_type == "video") return Kind::video;
    if (codec_type == "audio") return Kind::sound;
    return Kind::other;
}

Stream stream_of(const nlohmann::json& entry) {
    Stream stream;
    if (const auto index = entry.find("index"); index != entry.end() && index->is_number_integer())
        stream.index = index->get<int>();
    stream.kind = kind_of(text_entry(entry, "codec_type"));
    stream.codec = text_entry(entry, "codec_name");
    stream.frames = number_entry<long long>(entry, "nb_frames");
    if (!stream.frames) stream.frames = number_entry<long long>(entry, "nb_read_packets");
    stream.seconds = number_entry<double>(entry, "duration");
    // The base rate is the constant rate every output is written at; the average stands in
    // where the container gives none.
    auto rate = footage::parse_rate(text_entry(entry, "r_frame_rate"));
    if (!rate) rate = footage::parse_rate(text_entry(entry, "avg_frame_rate"));
    if (rate && stream.kind == Kind::video) stream.rate = rate->value();
    return stream;
}

std::string counted(int count, const std::string& one, const std::string& many) {
    return count == 0 ? "no " + many : std::to_string(count) + " " + (count == 1 ? one : many);
}

// The streams by kind and count; "" when they are the planned ones.
std::string streams_line(const Expected& expected, const Found& found) {
    const int videos = found.count(Kind::video);
    const int sounds = found.count(Kind::sound);
    if (videos == expected.video && sounds == expected.sound_tracks) return {};
    return "the output holds " + counted(videos, "video stream", "video streams") + " and " +
           counted(sounds, "sound track", "sound tracks") + " where " +
           counted(expected.video, "video stream", "video streams") + " and " +
           counted(expected.sound_tracks, "sound track", "sound tracks") + " were planned";
}

std::string holds(double seconds, std::optional<double> of) {
    return footage::clock(seconds) + " of " + footage::clock(of.value_or(seconds));
}

// A length the stream lacks: the container's.
double seconds_of(const Stream& stream, const Found& found) {
    return stream.seconds.value_or(found.seconds.value_or(0));
}

Verdict short_output(const Expected& expected, double held, bool sound_with_it) {
    const std::optional<double> whole =
        expected.source_damaged ? std::optional<double>(expected.seconds) : expected.source_seconds;
    Verdict verdict;
    verdict.retryable = true;
    verdict.line = sound_with_it
                       ? "the output holds " + holds(held, whole) +
                             ": the source could not be read to its end"
                       : "the output's video stops at " + holds(held, whole);
    return verdict;
}

// Whether every sound track of `found` ends with the video (within one frame).
bool sound_ends_with(const Found& found, double video_end, double frame) {
    for (const auto* sound : found.all(Kind::sound))
        if (std::abs(seconds_of(*sound, found) - video_end) > FRAMES_LEEWAY * frame) return false;
    return true;
}

// The video's frames as a length at its rate.
struct Video {
    double rate = 0;
    double frame = 0;   // one frame's length
    double frames = 0;  // how many it holds
    double seconds() const { return frames * frame; }
};

std::optional<Video> video_of(const Found& found) {
    const Stream& video = *found.first(Kind::video);
    if (!video.rate || *video.rate <= 0) return std::nullopt;
    Video held;
    held.rate = *video.rate;
    held.frame = 1.0 / held.rate;
    held.frames = video.frames ? static_cast<double>(*video.frames)
                               : std::round(seconds_of(video, found) * held.rate);
    return held;
}

// The output of a source told as damaged holds what could be read: its longest stream (each
// stream of a cut source ends where it could be read) lasts as long as what ffmpeg made.
Verdict damaged_verdict(const Expected& expected, const Found& found, const Video& video) {
    double longest = video.seconds();
    for (const auto* sound : found.all(Kind::sound))
        longest = std::max(longest, seconds_of(*sound, found));
    if (longest >= expected.seconds - FRAMES_LEEWAY * video.frame) return {};
    return short_output(expected, longest, true);
}

// A sound track's end against its source's: no more than one video frame short of the source
// track's length where the source tells it (a track shorter than the video stays so), else of
// the video's end where the source's container ends no earlier. A track may end later: the
// lengths a header gives are estimates in some containers (MPEG-TS), and nothing is lost.
// Matroska keeps no stream lengths in its header: a track it does not time is held to nothing.
std::string sound_end_line(const Expected& expected, size_t track, double end, double frame) {
    if (track >= expected.sound_seconds.size()) return {};
    const double planned = expected.sound_seconds[track];
    if (end >= planned - FRAMES_LEEWAY * frame) return {};
    return "the output's sound track " + std::to_string(track + 1) + " ends at " +
           holds(end, planned);
}

Verdict video_verdict(const Expected& expected, const Found& found) {
    const auto video = video_of(found);
    if (!video) return {"the output's video has no frame rate", false};
    if (expected.source_damaged) return damaged_verdict(expected, found, *video);
    const double planned = expected.seconds * video->rate;
    if (video->frames < planned - FRAMES_LEEWAY)
        return short_output(expected, video->seconds(),
                            sound_ends_with(found, video->seconds(), video->frame));
    const auto sounds = found.all(Kind::sound);
    for (size_t track = 0; track < sounds.size(); ++track) {
        auto line = sound_end_line(expected, track, seconds_of(*sounds[track], found), video->frame);
        if (!line.empty()) return {std::move(line), true};
    }
    return {};
}

// A sound file's output: its one track against the source's, by footage's rule for a short
// output.
Verdict sound_verdict(const Expected& expected, const Found& found) {
    const auto sounds = found.all(Kind::sound);
    for (size_t track = 0; track < sounds.size(); ++track) {
        const double planned = track < expected.sound_seconds.size()
                                   ? expected.sound_seconds[track]
                                   : expected.seconds;
        const double end = seconds_of(*sounds[track], found);
        if (footage::short_of(planned, end)) return short_output(expected, end, true);
    }
    return {};
}

}  // namespace

int Found::count(Kind kind) const { return static_cast<int>(all(kind).size()); }

const Stream* Found::first(Kind kind) const {
    const auto matching = all(kind);
    return matching.empty() ? nullptr : matching.front();
}

std::vector<const Stream*> Found::all(Kind kind) const {
    std::vector<const Stream*> matching;
    for (const auto& stream : streams)
        if (stream.kind == kind) matching.push_back(&stream);
    return matching;
}

std::vector<std::string> command(const std::string& file_argument, bool count_packets) {
    // The header and index hold every entry asked for: no frame is decoded to fill in others.
    std::vector<std::string> argv = {config::FFPROBE_PATH, "-v", "error", "-nofind_stream_info"};
    if (count_packets) argv.push_back("-count_packets");
    argv.insert(argv.end(),
                {"-show_entries",
                 "format=duration:stream=index,codec_type,codec_name,nb_frames,nb_read_packets,"
                 "duration,r_frame_rate,avg_frame_rate:stream_disposition=attached_pic",
                 "-of", "json", file_argument});
    return argv;
}

std::optional<Found> found_of(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    Found found;
    if (const auto format = answer.find("format"); format != answer.end() && format->is_object())
        found.seconds = number_entry<double>(*format, "duration");
    if (const auto streams = answer.find("streams");
        streams != answer.end() && streams->is_array()) {
        for (const auto& entry : *streams)
            if (entry.is_object() && !cover_picture(entry)) found.streams.push_back(stream_of(entry));
    }
    return found;
}

std::optional<Found> measure(const std::string& path, std::stop_token stop) {
    // The files this program writes are read here, in a few small reads: ffprobe's start alone
    // cost more than the check may (a fiftieth of a short item's conversion).
    if (const auto index = media_index::read(path); index && index->complete) return index->found;
    return ask_ffprobe(path, std::move(stop));
}

std::optional<Found> ask_ffprobe(const std::string& path, std::stop_token stop) {
    const paths::ToolInput input(path);
    const auto run = process::run_captured(command(input.argument()), std::move(stop));
    if (!run.succeeded()) return std::nullopt;
    return found_of(nlohmann::json::parse(run.out, nullptr, false));
}

Expected planned(const source_look::Look& look, int video, int sound_tracks) {
    Expected expected;
    expected.video = video;
    expected.sound_tracks = sound_tracks;
    expected.source_seconds = number_entry<double>(look.format, "duration");
    const nlohmann::json* picture = video > 0 ? source_look::first_stream(look, "video") : nullptr;
    const auto video_seconds = picture ? number_entry<double>(*picture, "duration") : std::nullopt;
    expected.seconds = video_seconds.value_or(expected.source_seconds.value_or(0));
    if (!expected.source_seconds) expected.source_seconds = video_seconds;
    for (const auto& stream : look.streams) {
        if (static_cast<int>(expected.sound_seconds.size()) == sound_tracks) break;
        if (!stream.is_object() || text_entry(stream, "codec_type") != "audio") continue;
        const auto seconds = number_entry<double>(stream, "duration");
        if (!seconds) break;  // the tracks the source does not time are held to no length
        expected.sound_seconds.push_back(*seconds);
    }
    return expected;
}

Verdict verdict(const Expected& expected, const Found& found) {
    if (auto line = streams_line(expected, found); !line.empty()) return {std::move(line), false};
    // A source that tells no length (a raw stream) leaves nothing to measure the output by.
    if (expected.seconds <= 0 && !expected.source_damaged) return {};
    return expected.video > 0 ? video_verdict(expected, found) : sound_verdict(expected, found);
}

std::string judge(const Expected& expected, const Found& found) {
    return verdict(expected, found).line;
}

}  // namespace output_check
