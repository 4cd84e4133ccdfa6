/*
 * Reads the facts of a sound file out of a Look and derives from them whether the editor takes the
 * file as it is, which PCM codec and ffmpeg options convert it, how large the result gets and what
 * note goes with it. source_of comes first: the functions that take a Source rely on the stream
 * index, depth and tag place it worked out. The two extension tests need only a file name. Nothing
 * is kept between calls but constant tables.
 */
#include "sound.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "footage.hpp"
#include "paths.hpp"
#include "source_look.hpp"
#include "text.hpp"

namespace sound {

namespace {

std::string lower(std::string text) {
    // std::tolower is undefined for negative values, which a byte above 127 becomes where char is
    // signed; hence the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string extension_of(const std::string& name) {
    const std::string extension = paths::split_extension(paths::base_name(name)).second;
    // Drops the leading dot, so ".MP3" gives "mp3"; an extension of one character or none gives
    // "", which neither extension table holds.
    return extension.size() > 1 ? lower(extension.substr(1)) : std::string();
}

std::string text(const nlohmann::json& object, const char* key) {
    // The contains test has to precede the index: operator[] on a const json is undefined for a
    // missing key.
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

// ffprobe gives some numbers as text ("44100", "24") and some as numbers.
std::optional<double> number(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return std::nullopt;
    const auto& value = object[key];
    if (value.is_number()) return value.get<double>();
    // Before "::" only namespaces and types are looked up, so this reaches the namespace text
    // despite the function text above. Words such as "N/A" give an empty result.
    if (value.is_string()) return text::parse_decimal<double>(value.get<std::string>());
    return std::nullopt;
}

// Codecs that keep every bit of what was recorded: their bit depth is the recording's.
bool lossless(const std::string& codec) {
    static const std::set<std::string> codecs = {"flac", "alac", "wavpack", "tta", "ape",
                                                 "mlp",  "truehd", "shorten", "tak"};
    return codecs.contains(codec) || codec.starts_with("pcm_");
}

// The depth a lossless stream was recorded at: bits_per_raw_sample where the decoder tells it
// (FLAC, ALAC, WavPack), else bits_per_sample (PCM).
int recorded_bits(const nlohmann::json& stream) {
    for (const char* key : {"bits_per_raw_sample", "bits_per_sample"}) {
        const auto bits = number(stream, key);
        // A zero counts as not told and the loop goes on: a raw depth of "0" beside
        // bits_per_sample 24 gives 24. With neither, the result is 0, which source_of treats as
        // 16-bit.
        if (bits && *bits > 0) return static_cast<int>(*bits);
    }
    return 0;
}

bool has_tags(const nlohmann::json& object) {
    if (!object.is_object() || !object.contains("tags") || !object["tags"].is_object())
        return false;
    // An "encoder" entry alone does not count, so a file whose container holds nothing else can
    // still have its tags taken from the stream.
    for (const auto& [name, value] : object["tags"].items())
        if (lower(name) != "encoder") return true;
    return false;
}

}  // namespace

std::optional<Source> source_of(const source_look::Look& look) {
    const nlohmann::json& streams = look.streams;
    const nlohmann::json& format = look.format;
    if (!streams.is_array()) return std::nullopt;
    const nlohmann::json* audio = nullptr;
    for (const auto& stream : streams) {
        // Checked for each stream, also after the sound is found, because a picture may come later
        // in the file; so the loop cannot stop at the first audio stream.
        if (footage::is_picture(stream)) return std::nullopt;
        if (!audio && text(stream, "codec_type") == "audio") audio = &stream;
    }
    if (!audio) return std::nullopt;
    Source source;
    source.stream_index = static_cast<int>(number(*audio, "index").value_or(0));
    source.codec = text(*audio, "codec_name");
    source.format_name = text(format, "format_name");
    source.sample_rate = static_cast<long long>(number(*audio, "sample_rate").value_or(0));
    source.channels = static_cast<long long>(number(*audio, "channels").value_or(0));
    // 24-bit FLAC gives 24 and so does 32-bit PCM; 16-bit PCM and lossy codecs such as AAC give
    // 16, whatever depth ffprobe reports for them.
    source.bits = lossless(source.codec) && recorded_bits(*audio) > 16 ? 24 : 16;
    source.tags_in_stream = !has_tags(format) && has_tags(*audio);
    const auto duration = number(format, "duration");
    // parse_decimal accepts "nan" and "inf"; kept out here, they never reach the cast to an
    // integer in estimate_bytes, which is undefined for them.
    if (duration && std::isfinite(*duration) && *duration >= 0) source.duration = duration;
    return source;
}

bool editor_reads(const Source& source) {
    // ffprobe names a reader by all the formats it reads ("aiff" alone, "mov,mp4,m4a,…").
    const std::string& format = source.format_name;
    const bool pcm = source.codec.starts_with("pcm_");
    // Container and codec must both fit: MP3 sound inside a WAV file, or FLAC inside Ogg, is not
    // read as it is.
    return ((format == "wav" || format == "aiff") && pcm) ||
           (format == "flac" && source.codec == "flac") ||
           (format == "mp3" && source.codec == "mp3");
}

bool has_readable_extension(const std::string& name) {
    static const std::set<std::string> extensions = {"wav", "aif", "aiff", "flac", "mp3"};
    return extensions.contains(extension_of(name));
}

bool has_sound_extension(const std::string& name) {
    static const std::set<std::string> extensions = {
        "3ga", "aac", "ac3", "amr", "ape", "au",  "awb", "caf", "dts", "eac3", "m4a", "m4b",
        "mka", "mp2", "mpa", "mpc", "oga", "ogg", "opus", "ra", "spx", "tta", "w64", "wma", "wv"};
    return extensions.contains(extension_of(name));
}

std::string output_codec(const Source& source) {
    return source.bits == 24 ? "pcm_s24le" : "pcm_s16le";
}

std::vector<std::string> output_arguments(const Source& source) {
    // Ogg keeps its tags (Vorbis comments) with each stream; elsewhere they are the file's.
    return {"-map",
            "0:" + std::to_string(source.stream_index),
            "-map_metadata",
            source.tags_in_stream ? "0:s:" + std::to_string(source.stream_index) : "0",
            "-c:a",
            output_codec(source),
            "-rf64",
            "auto"};
}

std::uintmax_t estimate_bytes(const Source& source) {
    const double seconds = source.duration.value_or(0);
    // The integer division is exact, as source_of sets bits to 16 or 24 only. Ten seconds of
    // 16-bit stereo at 44100 Hz make 10 × 44100 × 2 × 2 = 1764000 bytes; an unknown length leaves
    // just the 4096 added below.
    const double bytes = seconds * static_cast<double>(source.sample_rate) *
                         static_cast<double>(source.channels) * (source.bits / 8);
    return static_cast<std::uintmax_t>(bytes) + 4096;  // the header and its tags
}

std::string note(const Source& source) {
    return "Sound converted to " + std::to_string(source.bits) + "-bit PCM WAV";
}

}  // namespace sound
