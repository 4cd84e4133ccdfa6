/*
 * Makes the folders a batch needs and takes them away again. FolderMaker notes the missing levels
 * before it creates an output folder, so that remove_empty can later undo those that stayed empty.
 * WorkFolder takes the first parent in which a uniquely named directory can be made, trying the
 * user's own places before temporary_folder(), and deletes that directory with its contents on
 * destruction. When no parent works, the constructor throws NoWorkFolder.
 */
#include "batch_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "output_claims.hpp"
#include "diag.hpp"
#include "files.hpp"
#include "paths.hpp"

namespace batch_folders {

std::error_code FolderMaker::make(const std::string& dir) {
    if (dir.empty() || files::exists(dir)) return {};
    std::error_code error;
    std::lock_guard lock(mutex_);
    // Noted before create_directories, since afterwards new levels look like old ones. For
    // "/out/a/b" with only "/out" present, this notes "/out/a/b", then "/out/a".
    for (std::string missing = dir; !missing.empty() && !files::exists(missing);
         missing = paths::dir_name(missing))
        made_.push_back(missing);
    std::filesystem::create_directories(dir, error);
    return error;
}

void FolderMaker::remove_empty() {
    std::lock_guard lock(mutex_);
    // A child's path is longer than its parent's, so "/out/a/b" goes before "/out/a", which can be
    // empty only then. rmdir refuses a folder that holds anything, so written outputs stay.
    std::sort(made_.begin(), made_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& dir : made_) ::rmdir(dir.c_str());
}

namespace {

std::string temporary_folder_name() {
    const char* base = std::getenv("TMPDIR");
    return paths::join_path(base && *base == '/' ? base : "/tmp",
                            "video-converter-" + std::to_string(::geteuid()));
}

}  // namespace

std::string temporary_folder() {
    const std::string folder = temporary_folder_name();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat info;
    // lstat does not follow a symbolic link, so a link with this name is turned down with ENOTDIR,
    // wherever it leads.
    if (::lstat(folder.c_str(), &info) != 0) return {};
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        errno = S_ISDIR(info.st_mode) ? EACCES : ENOTDIR;
        return {};
    }
    return folder;
}

namespace {

const std::string PREFIX = "batch~";

// The user's own places for the work folder, in the order they are tried; the user's own folder
// in the temporary directory comes after them.
std::vector<std::string> own_parents() {
    std::vector<std::string> bases;
    for (const char* variable : {"XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        const char* base = std::getenv(variable);
        if (base && *base == '/') bases.emplace_back(base);
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        bases.push_back(paths::join_path(home, ".cache"));
    std::vector<std::string> parents;
    for (const auto& base : bases) {
        const std::string parent = paths::join_path(base, "video-converter");
        // Both variables and the home folder can lead to the same place, which is then tried once.
        if (std::find(parents.begin(), parents.end(), parent) == parents.end())
            parents.push_back(parent);
    }
    return parents;
}

}  // namespace

WorkFolder::WorkFolder() {
    std::vector<std::string> parents = own_parents();
    // The temporary folder only when it is this user's own.
    const std::string temporary = temporary_folder();
    // Saved at once, because the calls below may overwrite errno before the message is built.
    const int temporary_error = errno;
    if (!temporary.empty()) parents.push_back(temporary);
    for (const auto& parent : parents) output_claims::remove_gone_owners(parent, PREFIX);
    std::string tried;
    int error = 0;
    for (const auto& parent : parents) {
        std::error_code ignored;
        std::filesystem::create_directories(parent, ignored);
        std::string pattern = paths::join_path(parent, PREFIX + output_claims::owner_tag() + "XXXXXX");
        // mkdtemp replaces the X's inside `pattern` itself, so afterwards it holds the real path.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
            return;
        }
        tried = parent;
        error = errno;
    }
    if (temporary.empty()) {
        tried = temporary_folder_name();
        error = temporary_error;
    }
    std::string why = std::strerror(error);
    // Lowers the first letter to fit mid-sentence: "Permission denied" becomes "permission
    // denied", while a reason starting with two capitals stays.
    if (why.size() > 1 && std::isupper(static_cast<unsigned char>(why[0])) &&
        !std::isupper(static_cast<unsigned char>(why[1])))
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    throw NoWorkFolder("Could not make a folder for the batch's logs in " + tried + ": " + why +
                       ". Set TMPDIR (or XDG_STATE_HOME) to a folder you can write to.");
}

WorkFolder::~WorkFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string WorkFolder::file(size_t index, const std::string& what) const {
    return paths::join_path(path_, "item" + std::to_string(index + 1) + "_" + what);
}

void WorkFolder::refresh() const { ::utimensat(AT_FDCWD, path_.c_str(), nullptr, 0); }

}  // namespace batch_folders
