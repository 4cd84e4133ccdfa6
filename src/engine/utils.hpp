#pragma once
// Media probes (ffprobe) and the output naming rule.

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <stdexcept>
#include <vector>
#include <string>

#include "config.hpp"

namespace utils {

// Every probe comes in two forms: one that waits for ffprobe however long it takes, and one that
// a stop request ends early. A stopped probe (or one asked after the stop) returns empty without a
// diagnostic line: the caller that asked for the stop reports it.

// First video stream of `file_path` as ffprobe's JSON document, or empty after diagnostic lines.
// A tool that exists but cannot be started, or prints something that is not JSON, throws.
std::optional<nlohmann::json> get_video_info(const std::string& file_path);
std::optional<nlohmann::json> get_video_info(const std::string& file_path, std::stop_token stop);

// First audio stream of `file_path`, with the same contract as get_video_info.
std::optional<nlohmann::json> get_audio_info(const std::string& file_path);
std::optional<nlohmann::json> get_audio_info(const std::string& file_path, std::stop_token stop);

struct StreamInfo {
    std::optional<nlohmann::json> video;
    std::optional<nlohmann::json> audio;
};

// Both stream probes, with the results and diagnostic lines of get_video_info followed by those of
// get_audio_info.
StreamInfo get_stream_info(const std::string& file_path);
StreamInfo get_stream_info(const std::string& file_path, std::stop_token stop);

// The two stream probes' results taken from the stream objects of one ffprobe answer that holds
// their entries (`streams`, in the file's order), instead of running them: the first video and the
// first audio stream. `said` is what that ffprobe wrote on its standard error, reported as the
// video probe reports it.
StreamInfo stream_info_of(const nlohmann::json& streams, const std::string& said);

// The container's duration in seconds, or empty after one diagnostic line.
std::optional<double> get_video_duration(const std::string& file_path);
std::optional<double> get_video_duration(const std::string& file_path, std::stop_token stop);

// Where the converted file for `input_file_path` goes in `output_dir`. The prefix is added when
// the output lands in the input's own directory, so the result never names the input itself.
// When the name would not fit the output directory's file system (its NAME_MAX, with room kept
// for the free-name rule's counter "_1" ... "_9999"), the input's stem is shortened, at a UTF-8
// character boundary, until it does; the affixes and the extension stay whole.
std::string generate_output_path(const std::string& input_file_path, const std::string& output_dir,
                                 const std::string& suffix = config::OUTPUT_SUFFIX,
                                 const std::string& prefix = config::OUTPUT_PREFIX,
                                 const std::string& new_extension = config::DEFAULT_CONTAINER);

// The free-name rule: an output never replaces a file. When its first choice is taken it gets the
// next name in "<stem><ext>", "<stem>_1<ext>", "<stem>_2<ext>" … that is free; what "free"
// means (no file there, no claim on it, a move onto it that succeeds) is the caller's.
class FreeNameSearch {
public:
    explicit FreeNameSearch(std::string first_choice);
    // The name looked at now: the first choice, then its numbered names in rising order.
    const std::string& name() const { return name_; }
    // The number in the name looked at now (0: the first choice, which has none).
    int number() const { return number_; }
    // Moves on to the next numbered name.
    void next();

private:
    std::string base_, extension_, name_;
    int number_ = 0;
};

// "512 bytes", "1.5 kB", "2.0 GB" (powers of 1000, as file managers show them): the one size
// text, in the command line's lines, the window and the batch's messages alike.
std::string human_size(std::uintmax_t bytes);

// Sleeps for `duration`, less when a stop is requested; false when it was (the one stoppable
// pause of the program's polling threads and retries).
bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);

// `text` cut to at most `size` bytes, never inside a UTF-8 sequence.
std::string cut_at_character(const std::string& text, size_t size);

// Path helpers, on the text of a path as the user gave it (no links followed).

// The last component ("" for a path ending in a separator).
std::string base_name(const std::string& path);
// Everything before the last component, without trailing separators ("/" stays "/").
std::string dir_name(const std::string& path);
// The path split before the extension of its last component; dots that start the component do
// not count, so ".hidden" has no extension.
std::pair<std::string, std::string> split_extension(const std::string& path);
// Absolute, with ".", "..", repeated and trailing separators removed; relative paths are resolved
// against the working directory.
std::string absolute_normalised(const std::string& path);
// Whether anything is at `path`, following links: a broken link counts as nothing.
bool exists(const std::string& path);

// What tells one version of a file from another: where it lives (device and inode), its size, and
// the times of its last change of content and of its last change of any kind (which no program can
// set back, as it can the first).
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    long long size = 0;
    long long modified_ns = 0;
    long long changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at `path` (links followed), or empty when it cannot be read.
std::optional<FileStamp> file_stamp(const std::string& path);

// `dir` and `name` with exactly one separator between them (none added after a trailing one).
std::string join_path(const std::string& dir, const std::string& name);

// Raised when a file cannot be read; `error` is the errno.
struct FileError : std::runtime_error {
    FileError(int error, const std::string& path);
    int error;
};

// The whole content of a file, as bytes.
std::string read_file(const std::string& path);

// `path` as a tool argument: a relative path that begins with "-" gets "./" in front, so the tool
// cannot read it as an option, and so does one whose first component holds a ":", so that FFmpeg
// cannot read it as a protocol ("concat:a|b", "http:x").
std::string path_argument(const std::string& path);

// The name under which the media tools are handed an input file, for as long as this object
// lives. FFmpeg's image reader takes a "%" in a file name as an image-sequence pattern
// ("pic%d.png" reads "pic1.png"), and no option to turn that off is accepted by every reader; a
// name with a "%" is therefore handed over as a link with a plain name in a private temporary
// folder, which goes again with this object. Any other name is path_argument(path).
class ToolInput {
public:
    explicit ToolInput(const std::string& path);
    ~ToolInput();
    ToolInput(const ToolInput&) = delete;
    ToolInput& operator=(const ToolInput&) = delete;
    const std::string& argument() const { return argument_; }

private:
    std::string argument_;
    std::string link_dir_;  // "" when no link was made
};

// `text` without white space at either end.
std::string_view trim(std::string_view text);

// A line of ffmpeg's or ffprobe's without the name and memory address of the part that wrote it
// ("[mov,mp4,m4a @ 0x55…] moov atom not found" → "moov atom not found").
std::string without_reader_name(const std::string& line);

// A decimal number (integer or floating-point) with an optional sign and nothing around it but
// white space, or empty; the locale plays no part.
template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;  // "+-1" is no number
    }
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Lines of `text`, ending at "\n", "\r\n" or a lone "\r"; each line keeps its own line break.
std::vector<std::string> split_lines_keep_ends(const std::string& text);

}  // namespace utils
