#pragma once
// Looking at many sources in one run of the program's own header reader, video-converter-probe,
// in place of one ffprobe start per file (most of whose time goes on loading its libraries). The
// helper answers what ffprobe answers to the look at a source (source_look::command), in the
// same forms and as the same description (source_look::Look), so that an answer from it decides
// what ffprobe's would. A file it does not answer is for the caller to ask ffprobe about.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "source_look.hpp"

namespace prober {

// The helper's file name.
inline constexpr const char* HELPER_NAME = "video-converter-probe";

// The helper to run, or "" when there is none to use. $VIDEO_CONVERTER_PROBE names it when set
// (empty: none); otherwise it is looked for beside this program's own file, one folder up (the
// build tree's tests and benchmarks), and in ../libexec/video-converter/ from it (installed). It
// is used only while the ffprobe this program would run (FFPROBE_PATH, else "ffprobe" on PATH)
// is the one the helper was built beside, whose FFmpeg libraries it shares: another ffprobe may
// read files otherwise, and then its own answers count.
std::string helper();

// One run of the helper on `paths`: for each path, in order, the helper's answer stamped with the
// file's stamp from before the run, or empty where it gave none (the file is not media, could not
// be read whole without an error, or the helper is missing, died first or was stopped).
std::vector<std::optional<source_look::Look>> look(const std::vector<std::string>& paths,
                                                   std::stop_token stop = {});

}  // namespace prober
