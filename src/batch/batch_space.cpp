/*
 * Finds a folder's free bytes and books running items' outputs against them. The check and the
 * booking in reserve() happen under one lock, so two items starting together cannot both count on
 * the same bytes; a booking stands until release().
 */
#include "batch_space.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "paths.hpp"
#include "text.hpp"

namespace batch_space {

std::optional<std::uintmax_t> free_space(const std::string& dir) {
    std::string path = dir.empty() ? "." : dir;
    while (true) {
        struct statvfs info;
        if (::statvfs(path.c_str(), &info) == 0)
            return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
        // Only a missing folder sends the search on to its parent; other errors end it.
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        std::string parent = paths::dir_name(path);
        if (parent.empty()) parent = ".";
        // Without this, a path that is its own parent would loop forever.
        if (parent == path) return std::nullopt;
        path = std::move(parent);
    }
}

std::optional<std::string> SpaceLedger::reserve(size_t index, std::uintmax_t need,
                                                const std::string& dir) {
    std::lock_guard lock(mutex_);
    std::uintmax_t pending = 0;
    for (const auto& [other, bytes] : reserved_) {
        // Of 1000 bytes reserved with 0.4 written, 600 are pending; the rest already shows in the
        // free space.
        const double left = 1.0 - written_(other);
        pending += static_cast<std::uintmax_t>(static_cast<double>(bytes) * std::max(left, 0.0));
    }
    const auto free = free_space_(dir);
    if (free && need + pending > *free)
        return "Not enough free space: needs about " + text::human_size(need) + ", " +
               text::human_size(*free > pending ? *free - pending : 0) + " free in " + dir;
    reserved_[index] = need;
    return std::nullopt;
}

void SpaceLedger::release(size_t index) {
    std::lock_guard lock(mutex_);
    reserved_.erase(index);
}

}  // namespace batch_space
