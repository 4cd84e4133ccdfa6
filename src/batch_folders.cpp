/*
 * Creates folders while remembering which were absent, so that those still empty can be removed
 * later, and gives a batch one work folder. That folder is made in the first candidate parent
 * where mkdtemp succeeds, after remove_gone_owners has gone over all candidates, and is deleted
 * with its contents on destruction.
 */
#include "batch_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "batch_claim.hpp"
#include "diag.hpp"
#include "utils.hpp"

namespace batch_folders {

std::error_code FolderMaker::make(const std::string& dir) {
    if (dir.empty() || utils::exists(dir)) return {};
    std::error_code error;
    std::lock_guard lock(mutex_);
    // Missing levels are noted before creation, since afterwards they can't be told from older
    // ones: with only /a present, /a/b/c notes /a/b/c, then /a/b.
    for (std::string missing = dir; !missing.empty() && !utils::exists(missing);
         missing = utils::dir_name(missing))
        made_.push_back(missing);
    std::filesystem::create_directories(dir, error);
    return error;
}

void FolderMaker::remove_empty() {
    std::lock_guard lock(mutex_);
    // A child's path is longer than its parent's, so /a/b/c goes before /a/b. rmdir refuses a
    // folder that still holds something, so those stay.
    std::sort(made_.begin(), made_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& dir : made_) ::rmdir(dir.c_str());
}

namespace {

const std::string PREFIX = "batch~";

// The folders the work folder may go in, in the order they are tried.
std::vector<std::string> candidate_parents() {
    std::vector<std::string> bases;
    for (const char* variable : {"XDG_STATE_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
        const char* base = std::getenv(variable);
        // Unset, empty or relative values are passed over.
        if (base && *base == '/') bases.emplace_back(base);
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        bases.push_back(utils::join_path(home, ".cache"));
    bases.emplace_back("/tmp");
    std::vector<std::string> parents;
    for (const auto& base : bases) {
        const std::string parent = utils::join_path(base, "video-converter");
        if (std::find(parents.begin(), parents.end(), parent) == parents.end())
            parents.push_back(parent);
    }
    return parents;
}

}  // namespace

WorkFolder::WorkFolder() {
    const auto parents = candidate_parents();
    for (const auto& parent : parents) batch_claim::remove_gone_owners(parent, PREFIX);
    for (const auto& parent : parents) {
        std::error_code ignored;
        std::filesystem::create_directories(parent, ignored);
        std::string pattern = utils::join_path(parent, PREFIX + batch_claim::owner_tag() + "XXXXXX");
        // mkdtemp replaces the X's in place, so pattern then holds the real path. A parent that
        // could not be created fails here too, and the next is tried.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
            return;
        }
    }
    throw std::runtime_error("Could not make a folder for the batch's logs: " +
                             diag::errno_reason(errno, parents.back()));
}

WorkFolder::~WorkFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string WorkFolder::file(size_t index, const std::string& what) const {
    // Index 0 with "log" gives "item1_log".
    return utils::join_path(path_, "item" + std::to_string(index + 1) + "_" + what);
}

void WorkFolder::refresh() const { ::utimensat(AT_FDCWD, path_.c_str(), nullptr, 0); }

}  // namespace batch_folders
