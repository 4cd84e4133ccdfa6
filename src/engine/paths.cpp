/*
 * Takes paths apart and puts them together as plain strings, then builds output names and tool
 * arguments from the parts. The helpers at the top carry the rest: naming an output cuts the
 * input's name into stem and extension, sets the affixes around the stem and joins the result to
 * the folder; the free-name search puts its number in front of the extension. The file system is
 * asked only for the working directory, a folder's longest name, and the temporary link that
 * ToolInput makes and removes.
 */
#include "paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <tuple>
#include <vector>

#include "diag.hpp"
#include "text.hpp"

namespace paths {

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path without a slash gives "", which join_path takes as no folder, so joining the two halves
// gives "a" back and not "/a".
std::string dir_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    std::string head = path.substr(0, slash + 1);
    // Slashes alone are the root and stay, or "/b" would seem to lie in no folder.
    if (head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') head.pop_back();
    }
    return head;
}

std::pair<std::string, std::string> split_extension(const std::string& path) {
    const size_t start = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < start) return {path, ""};
    // Dots at the very start of the last component do not begin an extension.
    const size_t first_other = path.find_first_not_of('.', start);
    // "..a" has its first other character at 2 and its last dot at 1, so it has no extension;
    // ".a.b" splits into ".a" and ".b".
    if (first_other == std::string::npos || dot < first_other) return {path, ""};
    return {path.substr(0, dot), path.substr(dot)};
}

std::string absolute_normalised(const std::string& path) {
    std::string full = path;
    if (full.empty() || full.front() != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr)
            throw std::system_error(errno, std::generic_category(), "working directory");
        // An empty path becomes the working directory with a trailing slash, which the loop below
        // drops. generate_output_path relies on this for a bare file name, whose dir_name is "".
        full = join_path(cwd, path);
        std::free(cwd);
    }
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= full.size()) {
        size_t next = full.find('/', pos);
        if (next == std::string::npos) next = full.size();
        std::string part = full.substr(pos, next - pos);
        if (part == "..") {
            // At the root ".." has nothing to take away: "/a/../../b" gives "/b".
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

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

namespace {

// Room a shortened name keeps for the free-name rule's counter: "_" and up to four digits.
constexpr size_t COUNTER_ROOM = 5;

// The longest file name the file system of `dir` takes.
size_t name_max(const std::string& dir) {
    const long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

}  // namespace

std::string generate_output_path(const std::string& input_file_path, const std::string& output_dir,
                                 const std::string& suffix, const std::string& prefix,
                                 const std::string& new_extension) {
    std::string stem = split_extension(base_name(input_file_path)).first;
    const bool own_dir =
        absolute_normalised(output_dir) == absolute_normalised(dir_name(input_file_path));
    const size_t affixes = (own_dir ? prefix.size() : 0) + suffix.size() + new_extension.size();
    const size_t limit = name_max(output_dir);
    // With a limit of 255 and 12 bytes of affixes the stem may keep 238 bytes. The inner test
    // guards the unsigned subtraction: affixes that fill the limit alone leave a stem of 0 bytes
    // instead of wrapping to a huge size.
    if (affixes + stem.size() + COUNTER_ROOM > limit)
        stem = text::cut_at_character(
            stem, limit > affixes + COUNTER_ROOM ? limit - affixes - COUNTER_ROOM : 0);
    const std::string name = (own_dir ? prefix : "") + stem + suffix + new_extension;
    return join_path(output_dir, name);
}

FreeNameSearch::FreeNameSearch(std::string first_choice) : name_(std::move(first_choice)) {
    std::tie(base_, extension_) = split_extension(name_);
}

// Numbers the first choice, not the name before: "a.mp4" goes to "a_1.mp4", then "a_2.mp4".
void FreeNameSearch::next() {
    name_ = base_ + "_" + std::to_string(++number_) + extension_;
}

std::string path_argument(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    const bool option_like = path.front() == '-';
    // Looks at the first component only: "a/b:c" passes unchanged, "a:b/c" gets "./".
    const bool protocol_like = path.substr(0, path.find('/')).find(':') != std::string::npos;
    return option_like || protocol_like ? "./" + path : path;
}

// When the link cannot be made, a warning is given and the argument stays the plain path.
ToolInput::ToolInput(const std::string& path) : argument_(path_argument(path)) {
    if (base_name(path).find('%') == std::string::npos) return;
    const char* tmp = std::getenv("TMPDIR");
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
    const std::string link = join_path(dir, "input" + extension);
    std::string target = path;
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
    // Set last, since the destructor takes a non-empty link_dir_ as leave to unlink argument_; set
    // before argument_ names the link, it could have the input itself deleted.
    link_dir_ = dir;
    argument_ = link;
}

ToolInput::~ToolInput() {
    if (link_dir_.empty()) return;
    ::unlink(argument_.c_str());
    ::rmdir(link_dir_.c_str());
}

}  // namespace paths
