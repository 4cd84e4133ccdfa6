#pragma once
// Watching folders for files that land in them: a file is handed over once it is complete — its
// writer closed it or moved it in (inotify's close-write and moved-to), and its size and times
// have not changed for the settle time — and never while a copying or syncing tool still has it
// under a temporary name. A file linked in (a hard link, `cp -l`, rsync's --link-dest, a symbolic
// link to a regular file) was written elsewhere and no close is told here: it is complete once
// seen unchanged for a whole settle time. Where change events cannot be trusted (network and FUSE
// file systems, a folder that went away and may come back) the folders are scanned every few
// seconds instead, so no file is missed; after an overflowed event queue one scan catches up with
// what the lost events would have told and the events tell again. Where a file system is mounted
// or unmounted (a card taken out and put back on the same mount point) the folders are watched
// and looked at again, as the mount table tells (poll(2) on /proc/self/mountinfo). A file handed
// over is remembered by its stamp (files::FileStamp) and handed over again only once it has
// changed: a failed file is tried again when it is replaced, never in a loop. Idle, it sleeps in
// poll(2) with no timeout unless a file is settling or a folder is polled. Plain C++ and Linux, no
// Qt.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace watch_folder {

// Whether `name` (a file's last component) is never taken: hidden names (which also covers
// rsync's ".name.XXXXXX" and this program's own ".vc-part~…"), partial downloads (".part",
// ".crdownload", ".download", ".partial", ".tmp") and Syncthing's "~syncthing~…" and
// ".syncthing.….tmp".
bool is_temporary_name(const std::string& name);

struct Options {
    std::vector<std::string> folders;
    std::chrono::milliseconds settle{5000};            // unchanged this long: complete
    std::optional<std::chrono::milliseconds> poll;     // given: always scan, this often
    std::chrono::milliseconds fallback_poll{5000};     // how often, where events cannot be trusted
};

// Why a folder is scanned every few seconds instead of watched through change events.
enum class Polling {
    asked,        // --poll
    no_events,    // change events are not available
    network,      // a network file system does not tell of changes made elsewhere
    no_watches,   // no more change watches may be set
    events_lost,  // the event queue overflowed: scanned once, then watched through events again
    gone,         // the folder went away: scanned until it comes back
};

struct Event {
    enum class Kind {
        watching,  // `path` (a folder) is watched through change events (again, after polling)
        polling,   // `path` (a folder) is scanned every few seconds; `why` says why, `reason` in words
        seen,      // `path` (a file) has landed but is not complete yet
    };
    Kind kind = Kind::watching;
    std::string path;
    std::string reason;
    Polling why = Polling::asked;
};

class Watcher {
public:
    // `tell` receives the events, on the thread that calls run().
    Watcher(Options options, std::function<void(const Event&)> tell);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Hands the complete files over to `take` (the folder each was found in, and the files, in
    // the order they became complete; on this thread, one call at a time), first those the
    // folders already hold, then each that lands, until `stop` is requested.
    using Take = std::function<void(const std::string& folder, const std::vector<std::string>& files)>;
    void run(const Take& take, std::stop_token stop);

    // Watches `folder` too, from any thread, while run() runs or before it starts: its files are
    // handed over as those of the first folders are, then each that lands in it.
    void add_folder(const std::string& folder);

    // Hands `file` (one it handed over) over again at `at`, or as soon as the file `when_gone`
    // (if given) is gone, whichever comes first, whether or not it has changed: a file whose try
    // may go otherwise later (a retryable failure, another run's claim let go). From any thread,
    // the run's own too. A file asked for again before it is due keeps the earlier time.
    void look_again(const std::string& file, std::chrono::steady_clock::time_point at,
                    const std::string& when_gone = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace watch_folder
