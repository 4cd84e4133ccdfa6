/*
 * Runs ffprobe and turns its answers into JSON documents or a duration, and holds the path,
 * naming, file and text helpers that go with this. The stream probes keep running and reporting in
 * separate functions, so get_stream_info can run two at once and still print their messages in a
 * fixed order. Expected failures come back as an empty optional, while a tool that cannot be
 * started, or stream output that is not JSON, throws. A ToolInput has to stay alive while the tool
 * reads its argument. generate_output_path builds on the path helpers and leaves room for the
 * number that FreeNameSearch may add later.
 */
#include "utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "diag.hpp"
#include "process.hpp"

namespace utils {

namespace {

const std::string FFPROBE_NOT_FOUND =
    "Error: ffprobe not found. Please ensure FFmpeg is installed and in your PATH.";

// A start failure other than "not found" is not one the probes expect: it goes to the caller.
void throw_if_unstartable(const process::Result& result) {
    // A not_found status does not throw here; the stream probes test for it beforehand and print
    // their own message.
    if (result.status == process::Status::start_failed) throw std::runtime_error(result.reason);
}

std::vector<std::string> stream_probe_command(const std::string& stream,
                                              const std::string& entries,
                                              const std::string& file_argument) {
    // "-v error" limits standard error to real errors, so what remains there is worth reporting.
    // The file comes last, in the form ToolInput gave it.
    return {config::FFPROBE_PATH, "-v", "error", "-select_streams", stream, "-show_entries",
            entries, "-of", "json", file_argument};
}

// Drops the noise some ARM builds of FFmpeg print on every run.
std::string filter_stderr(const std::string& text) {
    std::string kept;
    // Kept apart from kept.empty(): a blank first line leaves `kept` empty, yet the line after it
    // still needs its separator.
    bool first = true;
    for (const auto& raw : split_lines_keep_ends(text)) {
        std::string line = raw;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Separators go only between kept lines: "a\nmpp_soc x\nb\n" becomes "a\nb". Text that is
        // all noise becomes empty, which callers take as nothing to report.
        if (line.find("mpp_soc") != std::string::npos) continue;
        if (line.find("mpp_platform") != std::string::npos) continue;
        if (!first) kept.push_back('\n');
        kept += line;
        first = false;
    }
    return kept;
}

}  // namespace

namespace {

process::Result run_video_probe(const std::string& file_argument, std::stop_token stop) {
    return process::run_captured(
        stream_probe_command(
            "v:0", "stream=codec_name,width,height,avg_frame_rate,duration_ts,bit_rate,pix_fmt",
            file_argument),
        std::move(stop));
}

// get_stream_info runs this on a second thread, so all printing is left to finish_audio_probe;
// printing here could mix the two probes' messages.
process::Result run_audio_probe(const std::string& file_argument, std::stop_token stop) {
    return process::run_captured(
        stream_probe_command("a:0", "stream=codec_name,sample_rate,channels,bit_rate",
                             file_argument),
        std::move(stop));
}

std::optional<nlohmann::json> finish_video_probe(const process::Result& result) {
    // Tested before the status, so that a stopped run stays silent however it ended.
    if (result.stopped) return std::nullopt;
    if (result.status == process::Status::not_found) {
        diag::err(FFPROBE_NOT_FOUND);
        return std::nullopt;
    }
    throw_if_unstartable(result);
    const std::string filtered = filter_stderr(result.err);
    if (!result.succeeded()) {
        diag::err("Error running ffprobe: " + result.reason);
        if (!filtered.empty()) diag::err("ffprobe Stderr: " + filtered);
        return std::nullopt;
    }
    // A run can succeed and still complain; the complaint is shown and the answer kept.
    if (!filtered.empty()) diag::err("ffprobe Stderr: " + filtered);
    return nlohmann::json::parse(result.out);
}

// Unlike the video side, this prints standard error unfiltered, and only on failure; what a
// successful run wrote there is dropped.
std::optional<nlohmann::json> finish_audio_probe(const process::Result& result) {
    if (result.stopped) return std::nullopt;
    if (result.status == process::Status::not_found) {
        diag::err(FFPROBE_NOT_FOUND);
        return std::nullopt;
    }
    throw_if_unstartable(result);
    if (!result.succeeded()) {
        diag::err("Error running ffprobe: " + result.reason);
        diag::err("Stderr: " + result.err);
        return std::nullopt;
    }
    return nlohmann::json::parse(result.out);
}

}  // namespace

std::optional<nlohmann::json> get_video_info(const std::string& file_path) {
    // A default stop_token has no stop state behind it, so this form cannot be stopped early.
    return get_video_info(file_path, {});
}

std::optional<nlohmann::json> get_video_info(const std::string& file_path, std::stop_token stop) {
    // A named local, so that a temporary link outlives the ffprobe run; its destructor removes the
    // link on return and on a throw alike.
    const ToolInput input(file_path);
    return finish_video_probe(run_video_probe(input.argument(), std::move(stop)));
}

std::optional<nlohmann::json> get_audio_info(const std::string& file_path) {
    return get_audio_info(file_path, {});
}

std::optional<nlohmann::json> get_audio_info(const std::string& file_path, std::stop_token stop) {
    const ToolInput input(file_path);
    return finish_audio_probe(run_audio_probe(input.argument(), std::move(stop)));
}

StreamInfo get_stream_info(const std::string& file_path) { return get_stream_info(file_path, {}); }

StreamInfo get_stream_info(const std::string& file_path, std::stop_token stop) {
    // Most of a probe's time is ffprobe starting up, so the two run side by side; their results
    // are reported in the same order as one after the other.
    const ToolInput input(file_path);
    // launch::async forces a real thread; a deferred task would start only at get(), one probe
    // after the other. `input` is declared before `audio` on purpose of order: if the video run
    // throws, the future is destroyed first and waits for the audio run, and only then does the
    // link go away.
    auto audio = std::async(std::launch::async, run_audio_probe, input.argument(), stop);
    const auto video_result = run_video_probe(input.argument(), stop);
    const auto audio_result = audio.get();
    StreamInfo info;
    // Reporting starts once both runs are over. If this call throws, the audio outcome goes
    // unreported.
    info.video = finish_video_probe(video_result);
    info.audio = finish_audio_probe(audio_result);
    return info;
}

StreamInfo stream_info_of(const nlohmann::json& streams, const std::string& said) {
    const auto first = [&streams](const char* type) {
        // The same {"streams": [...]} shape that ffprobe prints, with at most one element. No
        // match leaves the array empty but the optional filled, so callers must look inside the
        // array to learn whether there is a stream.
        nlohmann::json found = {{"streams", nlohmann::json::array()}};
        if (!streams.is_array()) return found;
        for (const auto& stream : streams) {
            // value() throws on anything but an object, hence the test before it. A stream without
            // "codec_type" reads as "" and matches neither type.
            if (stream.is_object() && stream.value("codec_type", "") == type) {
                found["streams"].push_back(stream);
                break;
            }
        }
        return found;
    };
    const std::string filtered = filter_stderr(said);
    if (!filtered.empty()) diag::err("ffprobe Stderr: " + filtered);
    return StreamInfo{first("video"), first("audio")};
}

std::optional<double> get_video_duration(const std::string& file_path) {
    return get_video_duration(file_path, {});
}

std::optional<double> get_video_duration(const std::string& file_path, std::stop_token stop) {
    const ToolInput input(file_path);
    // These output options leave the bare number, such as "12.345000" and a line break, with no
    // key or section lines to strip.
    const auto result = process::run_captured(
        {config::FFPROBE_PATH, "-v", "error", "-show_entries", "format=duration", "-of",
         "default=noprint_wrappers=1:nokey=1", input.argument()},
        std::move(stop));
    if (result.stopped) return std::nullopt;
    throw_if_unstartable(result);
    if (!result.succeeded()) {
        diag::err("Error getting video duration: " + result.reason);
        return std::nullopt;
    }
    // parse_decimal trims the line break itself. Where ffprobe knows no duration it prints "N/A",
    // which ends in the branch below.
    const auto duration = parse_decimal<double>(result.out);
    if (!duration) {
        diag::err("Error getting video duration: could not convert string to float: '" +
                  std::string(trim(result.out)) + "'");
        return std::nullopt;
    }
    // "nan", "inf" and negative numbers read as numbers, but none of them is a length of time.
    if (!std::isfinite(*duration) || *duration < 0) {
        diag::err("Error getting video duration: not a finite, non-negative number: '" +
                  std::string(trim(result.out)) + "'");
        return std::nullopt;
    }
    return duration;
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    // An empty result means the working directory; join_path, name_max and absolute_normalised all
    // take "" that way.
    if (slash == std::string::npos) return {};
    std::string head = path.substr(0, slash + 1);
    // A head made of separators alone is the root and stays as it is: "/a" gives "/", while
    // "/x//f" gives "/x//" and is trimmed to "/x".
    if (head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') head.pop_back();
    }
    return head;
}

std::pair<std::string, std::string> split_extension(const std::string& path) {
    // Where the last component begins. A dot before this point belongs to a folder, so "a.b/c" has
    // no extension.
    const size_t start = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < start) return {path, ""};
    // Dots at the very start of the last component do not begin an extension.
    const size_t first_other = path.find_first_not_of('.', start);
    if (first_other == std::string::npos || dot < first_other) return {path, ""};
    // The dot goes with the extension, so the two halves always join back into the path:
    // ".hidden.txt" gives ".hidden" and ".txt", "a.tar.gz" gives "a.tar" and ".gz".
    return {path.substr(0, dot), path.substr(dot)};
}

std::string absolute_normalised(const std::string& path) {
    std::string full = path;
    // An empty path resolves to the working directory itself.
    if (full.empty() || full.front() != '/') {
        // With a null buffer getcwd allocates the string, so it has to be freed once copied.
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr)
            throw std::system_error(errno, std::generic_category(), "working directory");
        full = join_path(cwd, path);
        std::free(cwd);
    }
    std::vector<std::string> parts;
    size_t pos = 0;
    // A trailing "/" leaves pos equal to the size, which gives one empty part that is dropped;
    // after the last part pos is size + 1 and the loop ends.
    while (pos <= full.size()) {
        size_t next = full.find('/', pos);
        if (next == std::string::npos) next = full.size();
        std::string part = full.substr(pos, next - pos);
        if (part == "..") {
            // ".." drops the previous component by text alone, without asking the file system, and
            // stops at the root: "/../a" gives "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        pos = next + 1;
    }
    std::string normal;
    for (const auto& part : parts) normal += "/" + part;
    return normal.empty() ? "/" : normal;
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// The result is a view into the caller's buffer and is valid only as long as that buffer. Text of
// white space alone gives an empty view.
std::string_view trim(std::string_view text) {
    const char* space = " \t\n\r\f\v";
    const size_t begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(space);
    return text.substr(begin, end - begin + 1);
}

std::string path_argument(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    const bool option_like = path.front() == '-';
    // Only the part before the first "/" counts: "b:c" becomes "./b:c", while "a/b:c" stays as it
    // is.
    const bool protocol_like = path.substr(0, path.find('/')).find(':') != std::string::npos;
    return option_like || protocol_like ? "./" + path : path;
}

// argument_ is filled first, so each early return below leaves a usable argument: the plain path,
// after a warning if the link could not be made.
ToolInput::ToolInput(const std::string& path) : argument_(path_argument(path)) {
    if (base_name(path).find('%') == std::string::npos) return;
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X's in place, so `dir` must be writable and afterwards holds the
    // real name. The folder is open to its owner only.
    std::string dir = join_path(tmp && *tmp ? tmp : "/tmp", "video-converter-input-XXXXXX");
    if (::mkdtemp(dir.data()) == nullptr) {
        diag::err("Warning: Could not make a private link to '" + path +
                  "': " + diag::errno_reason(errno, dir));
        return;
    }
    // The extension tells FFmpeg what kind of file it is, so the link keeps it (when it holds no
    // "%" itself); the target is absolute, since the link lives elsewhere.
    std::string extension = split_extension(base_name(path)).second;
    if (extension.find('%') != std::string::npos) extension.clear();
    // "pic%d.png" becomes "input.png" in the new folder.
    const std::string link = join_path(dir, "input" + extension);
    std::string target = path;
    // front() is valid here: the base name holds a "%", so the path is not empty.
    if (target.front() != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd != nullptr) target = join_path(cwd, path);
        std::free(cwd);
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        diag::err("Warning: Could not make a private link to '" + path +
                  "': " + diag::errno_reason(errno, link));
        ::rmdir(dir.c_str());
        return;
    }
    // Set together and last, after the failure paths: a filled link_dir_ means the destructor has
    // both a link and a folder to remove.
    link_dir_ = dir;
    argument_ = link;
}

ToolInput::~ToolInput() {
    // Without a link argument_ may name the caller's own file, so the unlink below must not be
    // reached. The link goes before the folder because rmdir takes only an empty one.
    if (link_dir_.empty()) return;
    ::unlink(argument_.c_str());
    ::rmdir(link_dir_.c_str());
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    // Folds both fields into one integer: 2 s and 5 ns give 2000000005. 64 bits hold such times
    // until the year 2262.
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<long long>(time.tv_sec) * 1'000'000'000LL + time.tv_nsec;
    };
    return FileStamp{info.st_dev, info.st_ino, static_cast<long long>(info.st_size),
                     nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

std::string without_reader_name(const std::string& line) {
    if (!line.starts_with("[")) return line;
    // Only the first bracketed prefix goes: "[a] [b] c" gives "[b] c". A line with no "] " is
    // returned whole.
    const size_t close = line.find("] ");
    return close == std::string::npos ? line : line.substr(close + 2);
}

std::string join_path(const std::string& dir, const std::string& name) {
    // An empty `dir` adds no separator, so the name stays relative instead of becoming "/name".
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

FileError::FileError(int error_number, const std::string& path)
    : std::runtime_error(diag::errno_reason(error_number, path)), error(error_number) {}

std::string read_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of tools that another thread starts during the read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError(errno, path);
    std::string content;
    char buffer[65536];
    while (true) {
        // Reads until end of file instead of relying on a reported size. A read interrupted by a
        // signal (EINTR) matches no branch below and is tried again.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw FileError(error, path);
        }
    }
    ::close(fd);
    return content;
}

std::vector<std::string> split_lines_keep_ends(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            // Steps over the "\n" so that "\r\n" counts as one break: "a\r\nb" gives "a\r\n" and
            // "b".
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    // A last line without a break is kept; text that ends in a break gets no empty line after it.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

namespace {

// Room a shortened name keeps for the free-name rule's counter: "_" and up to four digits.
constexpr size_t COUNTER_ROOM = 5;

// The longest file name the file system of `dir` takes.
size_t name_max(const std::string& dir) {
    // pathconf returns -1 both on failure, as for a missing folder, and when there is no fixed
    // limit; either way NAME_MAX stands in.
    const long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

}  // namespace

FreeNameSearch::FreeNameSearch(std::string first_choice) : name_(std::move(first_choice)) {
    // The first choice may hold folders, since the split looks only at the last component:
    // "d.x/a.mp4" gives "d.x/a" and ".mp4".
    std::tie(base_, extension_) = split_extension(name_);
}

void FreeNameSearch::next() {
    // Built from base_, not from the current name_, so "a.mp4" leads to "a_1.mp4" and then
    // "a_2.mp4", not "a_1_2.mp4".
    name_ = base_ + "_" + std::to_string(++number_) + extension_;
}

bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    // Nothing notifies the condition and the predicate stays false, so the wait ends only at the
    // timeout or on a stop request, which wakes it through the token. A stop made beforehand
    // returns at once.
    never_notified.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

std::string human_size(std::uintmax_t bytes) {
    const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
    // 1500 is divided once and gives "1.5 kB"; 512 is not divided and prints without decimals. The
    // unit index stops at 6, the last entry, which is enough for the largest 64-bit count, about
    // 18.4 EB.
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1000 && unit < 6) value /= 1000, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

std::string cut_at_character(const std::string& text, size_t size) {
    if (text.size() <= size) return text;
    // text[end] is the first byte dropped, and is in range because the text is longer than `size`.
    // Cutting "aé" (3 bytes) to 2 finds the second byte of "é" there, steps back once and returns
    // "a".
    size_t end = size;
    // A continuation byte (10xxxxxx) lies inside a sequence: cut before the byte that began it.
    // A sequence is at most four bytes long, so bytes that are not UTF-8 cost at most three.
    for (int step = 0; step < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
         ++step)
        --end;
    return text.substr(0, end);
}

std::string generate_output_path(const std::string& input_file_path, const std::string& output_dir,
                                 const std::string& suffix, const std::string& prefix,
                                 const std::string& new_extension) {
    std::string stem = split_extension(base_name(input_file_path)).first;
    // Both sides are normalised, so "", "." and the full path of the working directory count as
    // the same folder.
    const bool own_dir =
        absolute_normalised(output_dir) == absolute_normalised(dir_name(input_file_path));
    // The prefix counts only when it is used. The extension is appended as given, so it has to
    // bring its own dot.
    const size_t affixes = (own_dir ? prefix.size() : 0) + suffix.size() + new_extension.size();
    // With a limit of 255 and 12 bytes of affixes, the stem may take 255 - 12 - 5 = 238 bytes. The
    // sizes are unsigned, so the comparison before the subtraction prevents a wrap-around; affixes
    // that leave no room give an empty stem.
    const size_t limit = name_max(output_dir);
    if (affixes + stem.size() + COUNTER_ROOM > limit)
        stem = cut_at_character(stem, limit > affixes + COUNTER_ROOM ? limit - affixes - COUNTER_ROOM : 0);
    const std::string name = (own_dir ? prefix : "") + stem + suffix + new_extension;
    return join_path(output_dir, name);
}

}  // namespace utils
