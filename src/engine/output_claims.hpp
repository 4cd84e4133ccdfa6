#pragma once
// One writer per output, and outputs whole or absent — also across machines sharing a folder.
//
// Before a batch item writes an output it claims the output's name: an exclusive create of a
// small hidden claim file beside it (".<name>.claim"), holding who claims it (its owner, below)
// and what for (the item's made-from key). An exclusive create works on a network folder too,
// where flock does not reliably. The output is written under a temporary hidden name in the same
// folder (".vc-part~<owner tag><name>") and moved onto its final name only when complete, by a
// rename that never replaces a file. Both hidden names always fit the file system's 255 bytes: a
// name that would not is shortened, with a hash of the whole name that keeps it apart.
//
// An owner is told apart by its host name, the machine's boot, its PID namespace, its pid and the
// pid's start time. What an owner left (claim, temporary output, download or work folder) is
// removed only when the owner is provably gone: a process of this same boot and PID namespace
// that no longer runs; or, where that cannot be known (another host, another boot or another
// PID namespace), when it has not been touched for STALE_AGE (live owners touch what they hold
// every REFRESH_PERIOD). A time in the future counts as now, never as a negative age.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace output_claims {

// What an owner has not touched for this long is taken for abandoned, where its owner's life
// cannot be seen from here.
inline constexpr std::chrono::seconds STALE_AGE{600};
// How often a live owner touches what it holds.
inline constexpr std::chrono::seconds REFRESH_PERIOD{60};

// A process that may own claims, temporary outputs and work folders.
struct Owner {
    std::string host;
    pid_t pid = 0;
    long long start = 0;       // its start time in clock ticks after boot (tells a reused pid apart)
    std::string boot;          // the machine's boot: 16 hex digits of its boot id; "" unknown
    unsigned long long pid_namespace = 0;  // the inode of its PID namespace; 0 unknown
    bool operator==(const Owner&) const = default;
};

// This process.
const Owner& self();

// Whether `owner` may still be running: false only when it provably is not (a process of this
// host's same boot and PID namespace that is gone, or whose pid now belongs to another process).
bool alive_here(const Owner& owner);

// ".<name>.claim" beside `output`; shortened with a hash when that is too long a name.
std::string claim_path(const std::string& output);

// The temporary name this process writes `output` under: hidden, in the same folder, with the
// same extension (which picks ffmpeg's container); shortened with a hash when too long a name.
std::string temporary_path(const std::string& output);

// The owner encoded in a temporary or download-folder name made by this program, if it is one.
std::optional<Owner> owner_of_leftover(const std::string& name);

// The owner tag of this process ("<host>~<pid>~<start>~<boot>~<pid namespace>~"), which starts
// the names of what it leaves in shared folders after their prefix; of `owner` in the second form.
std::string owner_tag();
std::string owner_tag(const Owner& owner);
// The first line of a claim file held by `owner` ("<host> <pid> <start> <boot> <pid namespace>").
std::string owner_line(const Owner& owner);

// The owner named in `name` right after `prefix` ("<prefix><owner tag>…"), if `name` is such a
// name. A tag of older versions, without boot and namespace, gives an owner with both unknown.
std::optional<Owner> owner_after(const std::string& name, const std::string& prefix);

// Whether what `owner` left at `path` may be removed: `owner` is provably gone (alive_here), or
// cannot be seen from here and `path` has not been touched for STALE_AGE. Never this process.
bool owner_gone(const Owner& owner, const std::string& path);

// Moves the complete file `from` onto `to` unless something is there already; false with errno
// EEXIST when it is. Never replaces a file.
bool place(const std::string& from, const std::string& to);

enum class Outcome {
    claimed,       // this run owns the name now
    same_work,     // another live run holds it for the same work
    other_work,    // another live run or another item of this run holds it: try another name
    blocked,       // something that is no claim is at the claim's name: try another name
    failed,        // the claim file could not be made (Refusal says why)
};

// Why a claim was not made: `failed`, the file that could not be made or read and its errno;
// `blocked`, the claim's path and what is in the way ("a folder", …).
struct Refusal {
    std::string path;
    int error = 0;
    std::string what;
};

// The claims this run holds. One lock; every member is safe from any thread, and any number of
// items of one run may claim at once, the same name too.
class Claims {
public:
    Claims() = default;
    ~Claims();
    Claims(const Claims&) = delete;
    Claims& operator=(const Claims&) = delete;

    // Claims `output` for the work named by `key` (one line).
    Outcome claim(const std::string& output, const std::string& key, Refusal* refusal = nullptr);
    // Gives the claim back (removes its file if it is still this run's).
    void release(const std::string& output);
    // Touches every claim held and the temporary output being written for it, so other hosts
    // see them alive.
    void refresh();

private:
    // Removes the claim file when it is still this run's own (another run may have taken a
    // claim over that looked abandoned).
    static void give_back(const std::string& file);

    std::mutex mutex_;
    std::map<std::string, std::string> held_;  // claim file -> its output
};

// Keeps what must look alive touched while it lives, every refresh_period(), from a thread of
// its own: a download's working folder, a batch run's claims and work folder, in output folders
// other hosts clean up too.
class KeepTouched {
public:
    // Touches the folder or file at `path`.
    explicit KeepTouched(std::string path);
    // Calls `touch` (which touches what it keeps alive) from the thread.
    explicit KeepTouched(std::function<void()> touch);
    ~KeepTouched();
    KeepTouched(const KeepTouched&) = delete;
    KeepTouched& operator=(const KeepTouched&) = delete;

private:
    std::jthread thread_;
};

// The period the program's files that must look alive are touched at (KeepTouched's folders, a
// batch run's claims and work folder): REFRESH_PERIOD unless set (tests set a short one).
std::chrono::milliseconds refresh_period();
void set_refresh_period(std::chrono::milliseconds period);

// Removes from `dir` what runs that are gone left: temporary outputs, claims and download
// folders whose owner is gone, as told by owner_gone().
void remove_leftovers(const std::string& dir);

// Removes from `dir` what is named `prefix` followed by an owner tag (owner_tag()) and whose
// owner is gone, as told by owner_gone(); everything else there is left alone.
void remove_gone_owners(const std::string& dir, const std::string& prefix);

}  // namespace output_claims
