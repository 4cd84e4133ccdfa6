#pragma once
// What a batch output was made from: the source (its name, size and modification time) and the
// settings that shape the output (target, quality, and tone mapping or loudness when asked for).
// The record is written into the output's own metadata, so that "already converted" means this
// source converted with these settings, wherever the output was copied with its folder.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "converter.hpp"
#include "media_index.hpp"
#include "output_check.hpp"

namespace batch_origin {

// The metadata tag holding the record.
inline constexpr const char* TAG = "video_converter_made_from";
// The same in a WAV output, whose writer keeps only the tags of RIFF's INFO list: "ISRF", the
// list's "source form" (what the file was made from), read back under that name.
inline constexpr const char* WAV_TAG = "ISRF";

// The record for converting `source` with `settings`: one line of text; empty when the source
// cannot be examined. Its form is fixed: outputs made by earlier versions carry it.
std::optional<std::string> record_for(const std::string& source,
                                      const converter::Settings& settings);

// What an output held when it was made, sealed into its record's "media" entry once ffmpeg has
// written it: the digest of its media data (media_digest), its video streams and sound tracks,
// and its length (the video's; a sound file's sound). The entry has a fixed width, so that it is
// written over a placeholder of the same width in place, never by writing the file again.
struct Media {
    std::string digest;  // "xxh3-128:" and 32 hex digits
    int video = 0;
    int sound = 0;
    long long milliseconds = 0;
};

// What a measured output holds (digest left empty): its streams, and the length of its video (a
// sound file's: of its sound), else the container's.
Media media_held(const output_check::Found& found);

// The record's key of the entry.
inline constexpr const char* MEDIA_KEY = "media";

// The record a conversion writes into its output: `made_from` (see record_for) with a "media"
// entry reserved for seal.
std::string record_to_write(const std::string& made_from);

// Fills the output's reserved "media" entry in place, once the conversion has written it whole:
// what it holds (`held`, as the conversion's check before placing measured it) and the digest of
// its media data (one read of the file). The file keeps its times.
enum class Seal {
    sealed,
    // Nothing to seal: the output holds no reserved entry (an ffmpeg that dropped the tag) or no
    // media a reader takes. It is placed as it is; a later check finds no digest in it.
    not_sealable,
    failed,  // the output could not be read or written (errno tells why), or the seal was stopped
};
Seal seal(const std::string& output, const output_check::Found& held, std::stop_token stop = {});

// Makes the conversion `options` describes write the record `made_from` (see record_for) into its
// output, under the tag its container keeps (`sound_file`: a WAV output's), and seal it once the
// output is found whole, before the output takes its name (a seal that fails keeps it from being
// placed). Every output that tells what it was made from gets it here: a batch item's and the
// window's one-file job's alike.
void record_in(converter::ConvertOptions& options, const std::string& made_from, bool sound_file);

// How an output says it was made, read from the output itself.
struct Made {
    std::string record;          // as written into it, "" when there is none
    std::optional<Media> media;  // its sealed "media" entry; empty for outputs of earlier versions
                                 // (and for one never sealed)
    std::string video_codec;     // of its first video stream, "" when none
    std::string audio_codec;     // of its first audio stream, "" when none
    int video_index = -1;            // the first video stream's index, -1 when none
    std::vector<int> audio_indices;  // each audio stream's index
};

// What `output` says of how it was made; empty when ffprobe cannot read it. Stoppable.
std::optional<Made> made_of(const std::string& output, std::stop_token stop = {});

// The same from an output's index read without a tool (media_index::read); empty when the index
// could not be read.
std::optional<Made> made_of(const media_index::Index& index);

// The codec an output of `target` has.
const char* video_codec_of(converter::Target target);

// Whether `output` is a conversion whose record is `made_from` (see record_for) and has the
// target's codec (a sound file's: PCM sound and no picture), read from the output itself. Outputs
// are only ever put at their names whole, so nothing else has to be checked; the record's
// "media" entry, which earlier versions did not write, takes no part. Stoppable.
bool converted_from(const std::string& output, const std::string& made_from,
                    converter::Target target, bool sound_file, std::stop_token stop = {});

// Whether an output made with `settings` should have a proxy (converter::makes_proxy) and has
// none converted from `made_from` at proxy::path_for(output): a later run then makes only the
// proxy. Stoppable.
bool proxy_missing(const std::string& output, const std::string& made_from,
                   const converter::Settings& settings, bool sound_file,
                   std::stop_token stop = {});

}  // namespace batch_origin
