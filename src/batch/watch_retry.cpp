/*
 * Keeps one record per source file whose last try may go otherwise later, and turns each such end
 * into a time to look again. A file's end makes, updates or erases its record, and the output of
 * another run being there erases it too. Finding room clears only the no-room mark, so the count
 * of tries, and with it the pause, goes on growing. The records have no lock, so calls must not
 * overlap.
 */
#include "watch_retry.hpp"

#include <algorithm>
#include <cstdlib>

#include "batch_space.hpp"
#include "files.hpp"

namespace watch_retry {

Pauses pauses_from_environment() {
    Pauses pauses;
    const char* given = std::getenv("VIDEO_CONVERTER_RETRY_PAUSES");
    if (!given || !*given) return pauses;
    char* end = nullptr;
    const long long first = std::strtoll(given, &end, 10);
    if (first > 0) pauses.first = std::chrono::milliseconds(first);
    const long long longest = *end == ',' ? std::strtoll(end + 1, nullptr, 10) : 0;
    // The longest pause is never below the first: "2000,500" gives 2000 for both, while "2000"
    // alone keeps the default longest.
    pauses.longest = std::max(pauses.first, longest > 0 ? std::chrono::milliseconds(longest)
                                                        : pauses.longest);
    return pauses;
}

Retries::Retries(Pauses pauses, FreeSpace free_space)
    : pauses_(pauses),
      free_space_(free_space ? std::move(free_space) : FreeSpace(batch_space::free_space)) {}

std::chrono::milliseconds Retries::pause_after(unsigned tries) const {
    auto pause = pauses_.first;
    // Stops doubling at the longest pause, so a high count cannot overflow. With the defaults the
    // fifth try gives 480 s, and the sixth reaches 960 s and is cut to 600 s.
    for (unsigned i = 1; i < tries && pause < pauses_.longest; ++i) pause *= 2;
    return std::min(pause, pauses_.longest);
}

std::optional<Again> Retries::ended(const batch::Item& item, const batch::ItemUpdate& update,
                                    std::uintmax_t need) {
    const std::string& file = item.source;
    using batch::State;
    const bool ended = update.state == State::done || update.state == State::skipped ||
                       update.state == State::failed;
    if (!ended) return std::nullopt;  // under way, or cancelled: the watch is ending
    const bool taken = update.state == State::skipped && !update.claim.empty();
    const bool retryable = update.state == State::failed && update.retryable;
    if (!taken && !retryable) {
        // Forgotten, so a later failure of the same file starts again at the first pause.
        waiting_.erase(file);
        return std::nullopt;
    }
    Waiting& waiting = waiting_[file];
    ++waiting.tries;
    // All but the count is overwritten, since a file first taken by another run may next fail for
    // want of room.
    waiting.taken = taken;
    waiting.output = taken ? update.output_path : "";
    waiting.no_room = update.no_room;
    waiting.output_dir = item.output_dir;
    waiting.need = need;
    return Again{Clock::now() + pause_after(waiting.tries), taken ? update.claim : ""};
}

std::vector<std::string> Retries::to_convert(const std::vector<std::string>& files) {
    std::vector<std::string> kept;
    for (const auto& file : files) {
        const auto known = waiting_.find(file);
        // Without that output the file is kept for converting, and its record stays so that the
        // tries add up.
        if (known != waiting_.end() && known->second.taken && files::exists(known->second.output)) {
            waiting_.erase(known);
            continue;
        }
        kept.push_back(file);
    }
    return kept;
}

std::vector<std::string> Retries::room_found(const std::vector<std::string>& handed) {
    std::vector<std::string> found;
    for (auto& [file, waiting] : waiting_) {
        if (!waiting.no_room || std::find(handed.begin(), handed.end(), file) != handed.end())
            continue;
        const auto free = free_space_(waiting.output_dir);
        if (!free || *free == 0 || *free < waiting.need) continue;
        // Cleared so the file is told once; ended() sets it again if the next try also lacks room.
        waiting.no_room = false;
        found.push_back(file);
    }
    return found;
}

}  // namespace watch_retry
