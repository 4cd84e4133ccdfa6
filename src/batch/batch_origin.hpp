#pragma once
// What a batch output was made from: the source (its name, size and modification time) and the
// settings that shape the output (target, quality, and tone mapping or loudness when asked for).
// The record is written into the output's own metadata, so that "already converted" means this
// source converted with these settings, wherever the output was copied with its folder.

#include <optional>
#include <stop_token>
#include <string>

#include "converter.hpp"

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

// The codec an output of `target` has.
const char* video_codec_of(converter::Target target);

// Whether `output` is a conversion whose record is `made_from` (see record_for) and has the
// target's codec (a sound file's: PCM sound and no picture), read from the output itself. Outputs
// are only ever put at their names whole, so nothing else has to be checked. Stoppable.
bool converted_from(const std::string& output, const std::string& made_from,
                    converter::Target target, bool sound_file, std::stop_token stop = {});

}  // namespace batch_origin
