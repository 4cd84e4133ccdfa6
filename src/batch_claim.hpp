#pragma once
// One writer per output, and outputs whole or absent — also across machines sharing a folder.
//
// Before a batch item writes an output it claims the output's name: an exclusive create of a
// small hidden claim file beside it (".<name>.claim"), holding who claims it (host, process,
// its start time) and what for (the item's made-from key). An exclusive create works on a
// network folder too, where flock does not reliably. The output is written under a temporary
// hidden name in the same folder (".vc-part~<host>~<pid>~<start>~<name>") and moved onto its
// final name only when complete, by a rename that never replaces a file. A claim whose owner is
// dead is taken over: at once for a process of this host, after STALE_AGE without a refresh for
// another host's (a live claim is refreshed every REFRESH_PERIOD). A run removes only the files
// it made, and leftovers (temporary files, claims, download folders) once no live process owns
// them.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace batch_claim {

// Another host's claim not refreshed for this long is taken for dead.
inline constexpr std::chrono::seconds STALE_AGE{600};
// How often a live claim's file is touched.
inline constexpr std::chrono::seconds REFRESH_PERIOD{60};

// A process that may own claims and temporary files.
struct Owner {
    std::string host;
    pid_t pid = 0;
    long long start = 0;  // its start time in clock ticks after boot (tells a reused pid apart)
    bool operator==(const Owner&) const = default;
};

// This process.
const Owner& self();

// Whether `owner` may still be running: a process of this host that runs with the same start
// time; another host's is not known here (true).
bool alive_here(const Owner& owner);

// ".<name>.claim" beside `output`.
std::string claim_path(const std::string& output);

// The temporary name this process writes `output` under: hidden, in the same folder, with the
// same extension (which picks ffmpeg's container).
std::string temporary_path(const std::string& output);

// The owner encoded in a temporary or download-folder name made by this program, if it is one.
std::optional<Owner> owner_of_leftover(const std::string& name);

// The prefix of a temporary name this process makes ("...~<host>~<pid>~<start>~"), for the
// downloader's private folders.
std::string owner_tag();

// The owner named in `name` right after `prefix` ("<prefix><host>~<pid>~<start>~…"), if `name`
// is such a name.
std::optional<Owner> owner_after(const std::string& name, const std::string& prefix);

// Whether what `owner` left at `path` may be removed: `owner` is a process of this host that is
// gone, or another host's and `path` has not been touched for STALE_AGE. Never this process.
bool owner_gone(const Owner& owner, const std::string& path);

// Moves the complete file `from` onto `to` unless something is there already; false with errno
// EEXIST when it is. Never replaces a file.
bool place(const std::string& from, const std::string& to);

enum class Outcome {
    claimed,       // this run owns the name now
    same_work,     // another live run holds it for the same work
    other_work,    // another live run holds it for other work: try another name
    failed,        // the claim file could not be made (errno says why)
};

// The claims this run holds. One lock; every member is safe from any thread.
class Claims {
public:
    Claims() = default;
    ~Claims();
    Claims(const Claims&) = delete;
    Claims& operator=(const Claims&) = delete;

    // Claims `output` for the work named by `key` (one line).
    Outcome claim(const std::string& output, const std::string& key);
    // Gives the claim back (removes its file if it is still this run's).
    void release(const std::string& output);
    // Touches every claim held, so other hosts see them alive.
    void refresh();

private:
    std::mutex mutex_;
    std::set<std::string> held_;  // claim files
};

// Removes from `dir` what runs that are gone left: temporary outputs, claims and download
// folders whose owner is dead (this host) or silent for STALE_AGE (another host).
void remove_leftovers(const std::string& dir);

// Removes from `dir` what is named `prefix` followed by an owner tag (owner_tag()) and whose
// owner is gone, as told by owner_gone(); everything else there is left alone.
void remove_gone_owners(const std::string& dir, const std::string& prefix);

}  // namespace batch_claim
