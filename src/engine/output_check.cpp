#include "output_check.hpp"

#include <cmath>
#include <utility>

#include "config.hpp"
#include "footage.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "text.hpp"

namespace output_check {

namespace {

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

std::optional<Found> run_measure(const std::string& path, bool count_packets,
                                 std::stop_token stop) {
    const paths::ToolInput input(path);
    const auto run = process::run_captured(command(input.argument(), count_packets), stop);
    if (!run.succeeded()) return std::nullopt;
    return found_of(nlohmann::json::parse(run.out, nullptr, false));
}

bool lacks_frame_count(const Found& found) {
    for (const auto* video : found.all(Kind::video))
        if (!video->frames) return true;
    return false;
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
        if (std::abs(seconds_of(*sound, found) - video_end) > frame) return false;
    return true;
}

Verdict video_verdict(const Expected& expected, const Found& found) {
    const Stream& video = *found.first(Kind::video);
    if (!video.rate || *video.rate <= 0) return {"the output's video has no frame rate", false};
    const double rate = *video.rate;
    const double frame = 1.0 / rate;
    const double planned = expected.seconds * rate;
    const double frames = video.frames ? static_cast<double>(*video.frames)
                                       : std::round(seconds_of(video, found) * rate);
    // Half a frame more than one for the rounding of a length to whole frames.
    if (frames < planned - 1.5) {
        const double held = frames * frame;
        return short_output(expected, held, sound_ends_with(found, held, frame));
    }
    if (frames > planned + 1.5)
        return {"the output's video lasts " + footage::clock(frames * frame) + ", longer than the " +
                    footage::clock(expected.seconds) + " planned",
                false};
    const double video_end = seconds_of(video, found);
    const auto sounds = found.all(Kind::sound);
    for (size_t track = 0; track < sounds.size(); ++track) {
        const double planned_end = track < expected.sound_seconds.size()
                                       ? expected.sound_seconds[track]
                                       : video_end;
        const double end = seconds_of(*sounds[track], found);
        if (std::abs(end - planned_end) > frame + 1e-6)
            return {"the output's sound track " + std::to_string(track + 1) + " ends at " +
                        holds(end, planned_end),
                    end < planned_end};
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
    std::vector<std::string> argv = {config::FFPROBE_PATH, "-v", "error"};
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
    auto found = run_measure(path, false, stop);
    if (found && lacks_frame_count(*found)) found = run_measure(path, true, stop);
    return found;
}

Verdict verdict(const Expected& expected, const Found& found) {
    if (auto line = streams_line(expected, found); !line.empty()) return {std::move(line), false};
    return expected.video > 0 ? video_verdict(expected, found) : sound_verdict(expected, found);
}

std::string judge(const Expected& expected, const Found& found) {
    return verdict(expected, found).line;
}

}  // namespace output_check
