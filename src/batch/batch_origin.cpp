/*
 * Ties an output to the source and settings it was made from, so that a later run can tell whether
 * it is already done. record_for describes source and settings as JSON text, and record_in hands
 * it to the conversion as metadata with a placeholder "media" entry. Once the output is written,
 * seal overwrites that placeholder in place with a digest, stream counts and length. made_of reads
 * the record back, from ffprobe or from an index, and converted_from compares it with a fresh
 * record_for text, leaving the "media" entry aside.
 */
#include "batch_origin.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "diag.hpp"
#include "media_digest.hpp"
#include "process.hpp"
#include "paths.hpp"
#include "proxy.hpp"

namespace batch_origin {

namespace {

// A record as text. Invalid UTF-8 in a name is replaced rather than refused: the record only has
// to compare.
std::string written(const nlohmann::json& record) {
    // Compact, ASCII-only output with the keys in sorted order, which is how nlohmann::json stores
    // them. Equal records therefore give equal text, and converted_from can compare plain strings.
    return record.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The "media" entry's form: "xxh3-128:<32 hex> video:NN sound:NN ms:NNNNNNNNNNNN".
constexpr int COUNT_DIGITS = 2;
constexpr int MILLISECOND_DIGITS = 12;

// The width must not vary, because seal writes this text over a placeholder of the same size
// inside a finished file. Clamping keeps each number within its digits: 1 video, 2 sound streams
// and 61500 ms give " video:01 sound:02 ms:000000061500".
std::string media_text(const Media& media) {
    char rest[64];
    std::snprintf(rest, sizeof rest, " video:%0*d sound:%0*d ms:%0*lld", COUNT_DIGITS,
                  std::clamp(media.video, 0, 99), COUNT_DIGITS, std::clamp(media.sound, 0, 99),
                  MILLISECOND_DIGITS, std::clamp(media.milliseconds, 0LL, 999999999999LL));
    return media.digest + rest;
}

// The placeholder a conversion writes: as wide as any sealed entry, found by its own bytes.
std::string media_placeholder() {
    // Measured on a real entry with a dummy digest, so a change to the form in media_text carries
    // over to the placeholder.
    const size_t width = media_text({std::string(media_digest::ALGORITHM) + ":" +
                                         std::string(media_digest::HEX_DIGITS, '0')}).size();
    std::string text = std::string(media_digest::ALGORITHM) + ":";
    return text + std::string(width - text.size(), '-');
}

// Reads back what media_text wrote. The size check comes first, so that the digest and the counts
// are there to be cut out. A placeholder that was never sealed has the right size and prefix, but
// its dashes are no hex digits, so it gives nullopt.
std::optional<Media> media_of(const std::string& text) {
    const std::string prefix = std::string(media_digest::ALGORITHM) + ":";
    const size_t digest_width = prefix.size() + media_digest::HEX_DIGITS;
    if (text.size() != media_placeholder().size() || !text.starts_with(prefix)) return std::nullopt;
    Media media;
    media.digest = text.substr(0, digest_width);
    if (media.digest.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
        return std::nullopt;
    if (std::sscanf(text.c_str() + digest_width, " video:%d sound:%d ms:%lld", &media.video,
                    &media.sound, &media.milliseconds) != 3)
        return std::nullopt;
    return media;
}

// The record without its "media" entry: what the source and settings say, as record_for writes it.
std::string without_media(const std::string& record) {
    // Parsed without exceptions: text that is no JSON object, or has no "media" entry, comes back
    // unchanged. Otherwise the rest is written anew by the same function record_for uses, so both
    // texts match byte for byte.
    auto parsed = nlohmann::json::parse(record, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains(MEDIA_KEY)) return record;
    parsed.erase(MEDIA_KEY);
    return written(parsed);
}

// An output's record and streams as a Made.
Made made_with(const std::string& record, const output_check::Found& found) {
    Made origin;
    origin.record = record;
    // A parse failure gives a discarded value, which is no object, so a foreign or empty record
    // just leaves `media` unset.
    if (const auto parsed = nlohmann::json::parse(record, nullptr, false);
        parsed.is_object() && parsed.contains(MEDIA_KEY) && parsed[MEDIA_KEY].is_string())
        origin.media = media_of(parsed[MEDIA_KEY].get<std::string>());
    for (const auto& stream : found.streams) {
        const bool video = stream.kind == output_check::Kind::video;
        if (video && origin.video_index < 0) origin.video_index = stream.index;
        if (stream.kind == output_check::Kind::sound) origin.audio_indices.push_back(stream.index);
        // The first stream of each kind with a codec name sets the codec. For other kinds the
        // reference falls on `audio_codec`, but the check below keeps them from writing to it.
        std::string& codec = video ? origin.video_codec : origin.audio_codec;
        if (stream.kind != output_check::Kind::other && codec.empty()) codec = stream.codec;
    }
    return origin;
}

}  // namespace

std::optional<std::string> record_for(const std::string& source,
                                      const converter::Settings& settings) {
    struct stat info;
    if (::stat(source.c_str(), &info) != 0) return std::nullopt;
    // The name without its folder: the same share is mounted at different places on different
    // machines.
    nlohmann::json record = {
        {"name", paths::base_name(source)},
        {"size", static_cast<long long>(info.st_size)},
        {"mtime_ns",
         static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec},
        {"target", converter::target_name(settings.target)},
        {"quality", settings.quality},
    };
    // Optional settings are entered only when used, so switching one on or off changes the text
    // and the old output no longer matches.
    if (settings.sdr) record["sdr"] = true;
    if (settings.loudness_lufs) record["loudness_lufs"] = *settings.loudness_lufs;
    return written(record);
}

// What a measured output holds: its streams, and the length of its video (a sound file's: of its
// sound), else the container's.
Media media_held(const output_check::Found& found) {
    using output_check::Kind;
    Media media;
    media.video = found.count(Kind::video);
    media.sound = found.count(Kind::sound);
    // The main stream's own length comes first, then the container's, then 0. A length of 12.3456
    // s is kept as 12346 ms. The digest stays empty here; seal fills it in.
    const output_check::Stream* main = found.first(media.video > 0 ? Kind::video : Kind::sound);
    const auto seconds = main && main->seconds ? main->seconds : found.seconds;
    media.milliseconds = std::llround(seconds.value_or(0) * 1000.0);
    return media;
}

std::string record_to_write(const std::string& made_from) {
    auto record = nlohmann::json::parse(made_from, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return made_from;
    record[MEDIA_KEY] = media_placeholder();
    return written(record);
}

// The digest has to be read before the entry is written, and the same pass reports where the
// placeholder stands. An output without a placeholder or digest is not_sealable, which record_in
// accepts; only `failed` becomes an error message.
Seal seal(const std::string& output, const output_check::Found& held, std::stop_token stop) {
    Media media = media_held(held);
    const auto reading = media_digest::read(output, media_placeholder(), std::move(stop));
    if (!reading) return Seal::failed;
    if (reading->marks.empty() || reading->digest.empty()) return Seal::not_sealable;
    media.digest = reading->digest;
    return media_digest::write_at(output, reading->marks, media_text(media)) ? Seal::sealed
                                                                              : Seal::failed;
}

void record_in(converter::ConvertOptions& options, const std::string& made_from, bool sound_file) {
    options.output_metadata = {{sound_file ? WAV_TAG : TAG, record_to_write(made_from)}};
    options.finish_output = [](const std::string& written, const std::string& named,
                               const output_check::Found& held, std::stop_token stop) {
        // Works on the file at `written` but reports under `named`. An empty string means there is
        // nothing to report.
        if (seal(written, held, std::move(stop)) != Seal::failed) return std::string();
        return "Could not record the output's digest: " + diag::errno_reason(errno, named);
    };
}

const char* video_codec_of(converter::Target target) {
    return target == converter::Target::upload ? "h264" : "dnxhd";
}

// A small probe of its own: the source's probe reads packets, which an output has no need to
// show. A WAV output keeps the record in its INFO list, whose reader gives it by its four-letter
// name.
std::optional<Made> made_of(const std::string& output, std::stop_token stop) {
    const paths::ToolInput input(output);
    const auto result = process::run_captured(
        {config::FFPROBE_PATH, "-v", "error", "-show_entries",
         "format_tags=" + std::string(TAG) + "," + WAV_TAG + ":stream=index,codec_type,codec_name",
         "-of", "json", input.argument()},
        std::move(stop));
    // nullopt means the output could not be probed. One that was probed but carries no record
    // still gives a Made, with an empty `record`.
    if (!result.succeeded()) return std::nullopt;
    const auto doc = nlohmann::json::parse(result.out, nullptr, false);
    const auto found = output_check::found_of(doc);
    if (!found) return std::nullopt;
    std::string record;
    if (doc.contains("format") && doc["format"].is_object() && doc["format"].contains("tags") &&
        doc["format"]["tags"].is_object()) {
        const auto& tags = doc["format"]["tags"];
        for (const char* tag : {TAG, WAV_TAG}) {
            if (tags.contains(tag) && tags[tag].is_string()) {
                record = tags[tag].get<std::string>();
                break;
            }
        }
    }
    return made_with(record, *found);
}

std::optional<Made> made_of(const media_index::Index& index) {
    if (!index.found) return std::nullopt;
    std::string record;
    for (const char* tag : {TAG, WAV_TAG}) {
        if (const auto entry = index.tags.find(tag); entry != index.tags.end()) {
            record = entry->second;
            break;
        }
    }
    return made_with(record, *index.found);
}

bool converted_from(const std::string& output, const std::string& made_from,
                    converter::Target target, bool sound_file, std::stop_token stop) {
    // An empty `made_from` must stop here, since it would equal the empty record of a file that
    // has none.
    if (made_from.empty() || ::access(output.c_str(), R_OK) != 0) return false;
    const auto origin = made_of(output, std::move(stop));
    // The sealed entry is left out because `made_from` comes from the source alone and cannot know
    // it. The codecs are checked as well: "h264" for an upload, "dnxhd" for other targets, and PCM
    // with no video for a sound file.
    if (!origin || without_media(origin->record) != made_from) return false;
    if (sound_file) return origin->video_codec.empty() && origin->audio_codec.starts_with("pcm_");
    return origin->video_codec == video_codec_of(target);
}

bool proxy_missing(const std::string& output, const std::string& made_from,
                   const converter::Settings& settings, bool sound_file, std::stop_token stop) {
    // Settings that call for no proxy end this before any probe is run. A proxy is checked as an
    // edit target whatever the settings say, and one with another record counts as missing.
    return converter::makes_proxy(settings, sound_file) &&
           !converted_from(proxy::path_for(output), made_from, converter::Target::edit, false,
                           std::move(stop));
}

}  // namespace batch_origin
