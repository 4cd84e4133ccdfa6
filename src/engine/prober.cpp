/*
 * Turns one helper run over many paths into answers matched to them by position, one line of JSON
 * per path. The helper is found first; without one, no process starts and every answer stays
 * empty. Answers begin empty and are filled only from a line holding a JSON object, for a file
 * that had a stamp.
 */
#include "prober.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "config.hpp"
#include "process.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "program_path.hpp"

namespace prober {

namespace {

using program_path::executable;

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string own_folder() {
    const std::string self = real_path("/proc/self/exe");
    return self.empty() ? std::string() : paths::dir_name(self);
}

}  // namespace

std::string helper() {
#ifdef VC_SYSTEM_FFPROBE
    const std::string system_ffprobe = real_path(VC_SYSTEM_FFPROBE);
#else
    // Stays empty in such a build, so the helper is off even when the environment names one.
    const std::string system_ffprobe;
#endif
    // Links are resolved on both sides, so two names of one ffprobe match. The empty test is
    // needed because two unresolvable paths would compare equal.
    if (system_ffprobe.empty() || real_path(program_path::resolved(config::FFPROBE_PATH)) != system_ffprobe)
        return {};
    // Once set, the variable decides alone: a value that cannot be run gives no helper, with no
    // search of the folders.
    if (const char* named = std::getenv("VIDEO_CONVERTER_PROBE"))
        return executable(named) ? std::string(named) : std::string();
    const std::string folder = own_folder();
    if (folder.empty()) return {};
    for (const std::string& candidate :
         {paths::join_path(folder, HELPER_NAME), paths::join_path(folder, std::string("../") + HELPER_NAME),
          paths::join_path(folder, std::string("../libexec/video-converter/") + HELPER_NAME)})
        if (executable(candidate)) return candidate;
    return {};
}

std::vector<std::optional<source_look::Look>> look(const std::vector<std::string>& paths,
                                                   std::stop_token stop) {
    std::vector<std::optional<source_look::Look>> answers(paths.size());
    const std::string program = helper();
    if (program.empty() || paths.empty()) return answers;
    std::vector<std::string> argv = {program, "--packets", std::to_string(source_look::FIRST_PACKETS),
                                     "--"};
    // Stamps first: a file changed while the helper reads it no longer has its stamp.
    std::vector<std::optional<files::FileStamp>> stamps;
    std::vector<std::unique_ptr<paths::ToolInput>> inputs;
    for (const auto& path : paths) {
        stamps.push_back(files::file_stamp(path));
        inputs.push_back(std::make_unique<paths::ToolInput>(path));
        argv.push_back(inputs.back()->argument());
    }
    const auto run = process::run_captured(argv, std::move(stop));
    // A stop discards even complete lines, while a failing exit status does not.
    if (run.stopped) return answers;
    // One line per file in order; only whole lines count (a helper that died mid-line left the
    // rest unanswered).
    size_t begin = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        const size_t end = run.out.find('\n', begin);
        if (end == std::string::npos) break;
        const auto document = nlohmann::json::parse(run.out.begin() + static_cast<std::ptrdiff_t>(begin),
                                                    run.out.begin() + static_cast<std::ptrdiff_t>(end),
                                                    nullptr, false);
        // Moves on before the checks, so a rejected line still uses up its path's turn: with three
        // paths and "null" as the second line, answers 0 and 2 are filled and 1 stays empty.
        begin = end + 1;
        if (document.is_discarded() || !document.is_object() || !stamps[i]) continue;
        answers[i] = source_look::look_of(document);
        answers[i]->stamp = stamps[i];
    }
    return answers;
}

}  // namespace prober
