#pragma once
// Paths as text (no links followed), the output naming rule with its free-name search, and the
// names under which the media tools are handed a file.

#include <string>
#include <utility>

#include "config.hpp"

namespace paths {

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
// `dir` and `name` with exactly one separator between them (none added after a trailing one).
std::string join_path(const std::string& dir, const std::string& name);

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

}  // namespace paths
