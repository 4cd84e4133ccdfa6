#pragma once
// The one-shot conversion of a local video file into an editing-ready DNxHR/PCM QuickTime file.

#include <stop_token>
#include <string>

#include "config.hpp"

namespace converter {

// Probes the input, picks the profile, finds a free output name and runs ffmpeg once, with its
// output in the conversion log. True when ffmpeg exited with status 0; every detail goes to the
// standard streams. Unexpected probe failures and an unknown quality level throw.
bool convert_video(const std::string& input_file_path, const std::string& output_dir,
                   const std::string& quality_level = config::DEFAULT_QUALITY_LEVEL,
                   const std::string& video_codec = config::DEFAULT_VIDEO_CODEC,
                   const std::string& audio_codec = config::DEFAULT_AUDIO_CODEC,
                   const std::string& output_suffix = config::OUTPUT_SUFFIX,
                   const std::string& output_prefix = config::OUTPUT_PREFIX,
                   const std::string& output_ext = config::DEFAULT_CONTAINER);

// The same, stoppable: a stop request ends ffmpeg (or keeps it from starting), removes the
// partial output it was writing and returns false.
bool convert_video(const std::string& input_file_path, const std::string& output_dir,
                   const std::string& quality_level, std::stop_token stop);

}  // namespace converter
