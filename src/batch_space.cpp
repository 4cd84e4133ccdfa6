/*
 * Admits an item only if its estimated need fits beside what the items already admitted have yet
 * to write.
 */
#include "batch_space.hpp"

#include <algorithm>

#include "batch.hpp"

namespace batch_space {

std::optional<std::string> SpaceLedger::reserve(size_t index, std::uintmax_t need,
                                                const std::string& dir) {
    std::lock_guard lock(mutex_);
    std::uintmax_t pending = 0;
    for (const auto& [other, bytes] : reserved_) {
        const double left = 1.0 - written_(other);
        // A reservation of 1000 bytes with 0.25 written still claims 750. A fraction above 1
        // counts as nothing left.
        pending += static_cast<std::uintmax_t>(static_cast<double>(bytes) * std::max(left, 0.0));
    }
    const auto free = free_space_(dir);
    // When the free space is unknown, the reservation is accepted unchecked.
    if (free && need + pending > *free)
        return "Not enough free space: needs about " + batch::human_size(need) + ", " +
               batch::human_size(*free > pending ? *free - pending : 0) + " free in " + dir;
    reserved_[index] = need;
    return std::nullopt;
}

void SpaceLedger::release(size_t index) {
    std::lock_guard lock(mutex_);
    reserved_.erase(index);
}

}  // namespace batch_space
