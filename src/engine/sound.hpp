#pragma once
// Sound files for the editor: what a file with sound and no picture is, whether the editor reads
// it as it is (PCM WAV or AIFF, FLAC, MP3), and what the PCM WAV file made of one that it cannot
// read (AAC, Opus, Vorbis, WMA, AMR and the rest) is made of. Plain functions on the look
// at a source (source_look); no tool runs here.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace source_look {
struct Look;
}

namespace sound {

// The output of a sound file: "<stem>_DR_compatible.wav".
inline constexpr const char* CONTAINER = ".wav";

// What a sound file's output keeps of it.
struct Source {
    int stream_index = 0;     // the sound converted: the file's first audio stream
    std::string codec;        // ffprobe's codec_name ("aac", "opus", "pcm_s16le", …)
    std::string format_name;  // ffprobe's format_name ("mov,mp4,m4a,3gp,3g2,mj2", "ogg", …)
    long long sample_rate = 0;
    long long channels = 0;
    int bits = 16;            // of the output's samples: 24 for a 24-bit lossless source
    bool tags_in_stream = false;  // the file keeps its tags with the sound (Ogg), not globally
    std::optional<double> duration;  // the container's, in seconds
};

// The sound file that the look at a source describes: one with an audio stream and no picture (a
// cover picture is not one). Empty for a file with a picture, and for one with neither picture
// nor sound.
std::optional<Source> source_of(const source_look::Look& look);

// Whether the editor reads the file as it is: PCM in WAV or AIFF, FLAC, MP3.
bool editor_reads(const Source& source);

// Whether a file name ends in the extension of a sound format the editor reads as it is (".wav",
// ".aif", ".aiff", ".flac", ".mp3"): a folder scan leaves those as they are without probing them.
bool has_readable_extension(const std::string& name);

// Whether a file name ends in the extension of a sound format the editor cannot read (".m4a",
// ".aac", ".opus", ".ogg", ".wma", ".amr" and the like): a folder scan takes those.
bool has_sound_extension(const std::string& name);

// The PCM codec of the output: "pcm_s16le", or "pcm_s24le" for a 24-bit lossless source.
std::string output_codec(const Source& source);

// ffmpeg's output options that turn the input into the WAV file: the sound stream, its tags, the
// PCM codec, and RF64 once the file passes WAV's 4 GB limit. Channels, sample rate and length stay
// the source's. The WAV writer keeps only the tags RIFF's INFO list has a place for (title, artist,
// date, album, genre, comment, copyright, …), under their four-letter names.
std::vector<std::string> output_arguments(const Source& source);

// The output's size, for the plan's estimate.
std::uintmax_t estimate_bytes(const Source& source);

// The note told with a converted sound file ("Sound converted to 16-bit PCM WAV").
std::string note(const Source& source);

}  // namespace sound
