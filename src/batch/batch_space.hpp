#pragma once
// The space a batch's running items have yet to write. Just before an item starts, its estimated
// output is checked against the free space beside what the items already running have yet to
// write (their estimates less what they have written), and reserved until the item ends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace batch_space {

// Free bytes of the file system holding `dir`, asked of the nearest folder that exists (the
// output folder of a scanned subfolder is made only when its first item starts); empty when they
// cannot be told.
std::optional<std::uintmax_t> free_space(const std::string& dir);

class SpaceLedger {
public:
    // The free bytes of the file system holding a folder, empty when they cannot be told.
    using FreeSpace = std::function<std::optional<std::uintmax_t>(const std::string& dir)>;
    // How much of an item's output is written, 0..1.
    using Written = std::function<double(size_t index)>;

    SpaceLedger(FreeSpace free_space, Written written)
        : free_space_(std::move(free_space)), written_(std::move(written)) {}
    SpaceLedger(const SpaceLedger&) = delete;
    SpaceLedger& operator=(const SpaceLedger&) = delete;

    // Reserves `need` bytes for item `index`, whose output goes into `dir`, when they fit;
    // otherwise nothing is reserved and the reason is returned ("Not enough free space: …").
    // Safe from any thread.
    std::optional<std::string> reserve(size_t index, std::uintmax_t need, const std::string& dir);
    // Gives item `index`'s reservation back.
    void release(size_t index);

private:
    const FreeSpace free_space_;
    const Written written_;
    std::mutex mutex_;
    std::map<size_t, std::uintmax_t> reserved_;
};

}  // namespace batch_space
