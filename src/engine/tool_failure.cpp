#include "tool_failure.hpp"

#include <sys/statvfs.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "text.hpp"

namespace tool_failure {

namespace {

const char* name_of(Tool tool) {
    switch (tool) {
        case Tool::ffmpeg: return "ffmpeg";
        case Tool::ffprobe: return "ffprobe";
        case Tool::yt_dlp: return "yt-dlp";
    }
    return "";
}

bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// ffmpeg's and ffprobe's word for data no reader or decoder makes sense of.
constexpr std::string_view INVALID_DATA = "Invalid data found when processing input";

// A media file without its index: a recording cut short.
std::optional<std::string> damaged_file(std::string_view said) {
    if (!has(said, "moov atom not found")) return std::nullopt;
    return "damaged or incomplete file (no index: 'moov atom not found')";
}

enum class Full { no, no_space, quota };
// A full disk, told in `reason`: a later try may cure it, as soon as there is room.
Failure no_room(std::string reason) {
    Failure failure{std::move(reason), true};
    failure.no_room = true;
    return failure;
}

Full disk_full(std::string_view said) {
    if (has(said, "No space left on device")) return Full::no_space;
    if (has(said, "Disk quota exceeded")) return Full::quota;
    return Full::no;
}

// The tool's last line that says something: not ffmpeg's closing "Conversion failed!" nor a
// line of its running figures; without the reader's name and memory address ("[mov @ 0x55…] ").
std::string last_word(std::string_view said) {
    std::string word;
    for (const auto& raw : text::split_lines_keep_ends(std::string(said))) {
        const std::string line(text::trim(raw));
        if (line.empty() || line == "Conversion failed!" || line.starts_with("frame=") ||
            line.starts_with("size=") || line.starts_with("video:"))
            continue;
        word = line;
    }
    return text::without_reader_name(word);
}

// How a run that did not end on its own with a status is told: a tool missing or that could
// not start, or one ended by a signal. Empty for a run that exited.
std::optional<Failure> how_it_ended(Tool tool, const process::Result& run) {
    const std::string name = name_of(tool);
    // A look at a file is told by the system's own words for these.
    if (tool == Tool::ffprobe && run.status != process::Status::exited) return Failure{run.reason};
    switch (run.status) {
        case process::Status::not_found: return Failure{name + " is not installed"};
        case process::Status::start_failed: return Failure{name + " could not start: " + run.reason};
        case process::Status::signaled:
            return Failure{name + " was ended by signal " + std::to_string(run.code) + " (" +
                               strsignal(run.code) + ")",
                           true};
        case process::Status::exited: break;
    }
    return std::nullopt;
}

// A conversion: a full disk, an input it cannot decode, else ffmpeg's own last word. Its log
// ends with the cause.
Failure conversion(const process::Result& run, std::string_view log, const std::string& folder) {
    constexpr size_t LOG_END = 64 * 1024;
    if (log.size() > LOG_END) log.remove_prefix(log.size() - LOG_END);
    switch (disk_full(log)) {
        case Full::no_space: return no_room("disk full: no space left in " + folder);
        case Full::quota: return no_room("disk full: the disk quota is used up in " + folder);
        case Full::no: break;
    }
    if (auto damaged = damaged_file(log)) return {std::move(*damaged)};
    // "Decoder (codec hevc) not found for input stream #0:0"
    constexpr std::string_view NO_DECODER = "Decoder (codec ";
    if (const size_t at = log.find(NO_DECODER); at != std::string_view::npos) {
        const size_t start = at + NO_DECODER.size();
        const size_t end = log.find(')', start);
        return {"cannot decode the input: no decoder for " +
                (end == std::string_view::npos ? std::string("its codec")
                                                : std::string(log.substr(start, end - start)))};
    }
    if (has(log, INVALID_DATA)) return {"cannot decode the input: invalid data"};
    // A log on the same full disk may hold nothing of the cause: the output's folder tells it.
    if (struct statvfs disk; ::statvfs(folder.c_str(), &disk) == 0 && disk.f_bavail == 0)
        return no_room("disk full: no space left in " + folder);
    const std::string said = last_word(log);
    return {"ffmpeg failed (exit status " + std::to_string(run.code) + ")" +
            (said.empty() ? std::string() : ": " + said)};
}

// A look at a file: damaged, no media, else ffprobe's last word without the path ("path: "),
// which the person knows already.
Failure look(const process::Result& run, std::string_view err) {
    if (auto damaged = damaged_file(err)) return {std::move(*damaged)};
    if (has(err, INVALID_DATA)) return {"not a media file"};
    std::string said = last_word(err);
    if (const size_t colon = said.rfind(": "); colon != std::string::npos)
        said = said.substr(colon + 2);
    return {said.empty() ? run.reason : "unreadable: " + said};
}

// The text after "[Errno N] " up to the closing ">" of yt-dlp's "<urlopen error [Errno 111]
// Connection refused>", in lower case at its start; else `text` itself.
std::string network_cause(const std::string& text) {
    std::string cause = text;
    if (const size_t open = cause.find("<urlopen error "); open != std::string::npos) {
        cause.erase(0, open + std::strlen("<urlopen error "));
        if (const size_t close = cause.find('>'); close != std::string::npos) cause.resize(close);
        if (cause.starts_with("[Errno ")) {
            if (const size_t end = cause.find("] "); end != std::string::npos) cause.erase(0, end + 2);
        }
    }
    if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z' &&
        !(cause.size() > 1 && cause[1] >= 'A' && cause[1] <= 'Z'))
        cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
    return cause;
}

// What yt-dlp says it needs and does not find, anywhere in what it said, in one plain line.
std::optional<std::string> what_yt_dlp_lacks(std::string_view err) {
    if (has(err, "JavaScript runtime") || has(err, "JS runtime"))
        return "yt-dlp needs a JavaScript runtime (such as deno or node) for this site and finds none";
    if (has(err, "unsupported version of Python") || has(err, "requires Python") ||
        (has(err, "Python ") && has(err, "is no longer supported")))
        return "yt-dlp needs a newer Python than this system's python3";
    if (has(err, "ffmpeg is not installed") || has(err, "ffmpeg not found") ||
        has(err, "ffprobe and ffmpeg not found"))
        return "yt-dlp needs ffmpeg for this video and finds none";
    return std::nullopt;
}

// A download: yt-dlp's first "ERROR: " line tells why; without its request to report the
// problem.
Failure download(const process::Result& run, std::string_view err) {
    std::string said;
    for (const auto& raw : text::split_lines_keep_ends(std::string(err))) {
        const std::string line(text::trim(raw));
        if (line.starts_with("ERROR: ")) {
            said = line.substr(std::strlen("ERROR: "));
            break;
        }
        if (said.empty()) said = line;
    }
    if (const size_t report = said.find("; please report this issue"); report != std::string::npos)
        said.resize(report);
    if (auto lacking = what_yt_dlp_lacks(err)) return {std::move(*lacking)};
    if (has(said, "Unsupported URL")) return {"unsupported address: yt-dlp finds no video there"};
    if (disk_full(said) != Full::no) return no_room("disk full while downloading");
    // "HTTP Error 404: File not found (caused by …)"
    if (const size_t http = said.find("HTTP Error "); http != std::string::npos) {
        std::string answer = said.substr(http + std::strlen("HTTP Error "));
        if (const size_t cause = answer.find(" (caused by"); cause != std::string::npos)
            answer.resize(cause);
        const int code = std::atoi(answer.c_str());
        if (const size_t colon = answer.find(": "); colon != std::string::npos)
            answer = std::to_string(code) + " (" + answer.substr(colon + 2) + ")";
        // The server's passing trouble, or too many requests: a later try may well get through.
        // A refusal is how sites turn away a yt-dlp that no longer asks as they expect.
        return {"the server answered HTTP " + answer, code >= 500 || code == 408 || code == 429,
                code == 403 || code == 401};
    }
    for (const char* network : {"urlopen error", "Connection refused", "Connection reset",
                                "timed out", "Name or service not known",
                                "Temporary failure in name resolution", "Network is unreachable",
                                "No route to host", "IncompleteRead", "Connection aborted",
                                "Remote end closed connection"}) {
        if (!has(said, network)) continue;
        std::string cause = said;
        if (const size_t at = cause.find("Unable to download webpage: "); at != std::string::npos)
            cause.erase(0, at + std::strlen("Unable to download webpage: "));
        if (const size_t by = cause.find(" (caused by"); by != std::string::npos) cause.resize(by);
        return {"network error while downloading: " + network_cause(cause), true};
    }
    // "[generic] None: …", "[youtube] abc: …": the extractor and the video's id say nothing here.
    if (said.starts_with("[")) {
        if (const size_t colon = said.find(": "); colon != std::string::npos) said.erase(0, colon + 2);
    }
    if (said.empty()) return {"yt-dlp failed (" + run.reason + ")"};
    // "Unable to extract …", "Sign in to confirm you're not a bot", "Requested format is not
    // available": yt-dlp no longer reads the site as it is now.
    return {"download failed: " + said, false, true};
}

}  // namespace

Failure classify(Tool tool, const process::Result& run, std::string_view said,
                 const std::string& folder) {
    if (auto ended = how_it_ended(tool, run)) return std::move(*ended);
    switch (tool) {
        case Tool::ffmpeg: return conversion(run, said, folder);
        case Tool::ffprobe: return look(run, said);
        case Tool::yt_dlp: return download(run, said);
    }
    return {run.reason};
}

}  // namespace tool_failure
