#include "watch_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "batch.hpp"
#include "files.hpp"
#include "paths.hpp"

namespace watch_folder {

namespace {

using Clock = std::chrono::steady_clock;

bool ends_with(const std::string& text, const char* end) {
    return text.ends_with(end);
}

// The file systems whose change events do not tell of changes made by other machines (NFS,
// SMB/CIFS, FUSE such as sshfs, 9p, AFS, Ceph, GlusterFS through FUSE): their magic numbers
// (statfs(2)) and names for the message.
const char* network_file_system(const std::string& folder) {
    struct statfs info;
    if (::statfs(folder.c_str(), &info) != 0) return nullptr;
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x6969: return "NFS";
        case 0x517B: return "SMB";
        case 0xFF534D42: return "CIFS";
        case 0xFE534D42: return "SMB2";
        case 0x65735546: return "FUSE";
        case 0x01021997: return "9p";
        case 0x5346414F: return "AFS";
        case 0x00C36400: return "Ceph";
        default: return nullptr;
    }
}

bool is_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

long long wall_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Why a folder is scanned, in the words its event tells (`file_system`: a network file system's
// kind).
std::string polling_reason(Polling why, const char* file_system) {
    switch (why) {
        case Polling::asked:
            return "asked for (--poll)";
        case Polling::no_events:
            return "change events are not available";
        case Polling::network:
            return std::string("a network file system (") + file_system +
                   ") does not tell of changes made elsewhere";
        case Polling::no_watches:
            return "no more change watches may be set (fs.inotify.max_user_watches)";
        case Polling::events_lost:
            return "change events were lost (the event queue overflowed)";
        case Polling::gone:
            return "the folder is gone; waiting for it to come back";
    }
    return {};
}

// How a file came to be seen, which tells how its end is known.
enum class Landing {
    created,  // made in the folder: its writer may hold it open still, and its close tells here
    closed,   // its writer closed it or moved it in, or a scan found it: complete once settled
    linked,   // linked in (a hard or a symbolic link): written elsewhere, so no close is told
              // here; complete once seen unchanged for a whole settle time
};

// Whether a file just made in a folder was linked in rather than created empty for writing: a
// symbolic link, or a second name of a file (`cp -l`, `ln`, rsync's --link-dest). A file a writer
// creates has one name until it is done with it.
bool linked_in(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISLNK(info.st_mode) || (S_ISREG(info.st_mode) && info.st_nlink > 1);
}

// An event of a kind other than polling.
Event told(Event::Kind kind, const std::string& path) {
    Event event;
    event.kind = kind;
    event.path = path;
    return event;
}

}  // namespace

bool is_temporary_name(const std::string& name) {
    if (name.empty() || name[0] == '.' || name.starts_with("~syncthing~")) return true;
    for (const char* end : {".part", ".crdownload", ".download", ".partial", ".tmp", "~"})
        if (ends_with(name, end)) return true;
    return false;
}

struct Watcher::Impl {
    Options options;
    std::function<void(const Event&)> tell;

    // One watched folder as given.
    struct Root {
        std::string path;
        bool polled = false;      // scanned every period instead of (or besides) events
        bool gone = false;        // not there at the last look
        Polling why = Polling::asked;  // why it is polled
    };
    std::vector<Root> roots;

    // A file that landed and is not handed over yet.
    struct Pending {
        size_t root = 0;
        files::FileStamp stamp;
        bool closed = false;      // its writer closed it or moved it in (or it was found by a scan)
        Clock::time_point due{};  // when to look again
    };
    std::map<std::string, Pending> pending;
    // The stamps of the files handed over: taken again only once changed.
    std::unordered_map<std::string, files::FileStamp> taken;

    int inotify_fd = -1;
    int wake_fd = -1;
    // The mount table, which poll(2) tells of changes in: a file system mounted or unmounted where
    // a watched folder is (a card taken out and put back) ends change watches or hides them.
    int mounts_fd = -1;
    std::unordered_map<int, std::pair<size_t, std::string>> watches;  // descriptor → root, folder
    Clock::time_point next_poll{};
    // Folders added while run() runs, taken up by its thread.
    std::mutex added_lock;
    std::vector<std::string> added;

    // Files handed over that are to be handed over again (look_again): when due, or when the
    // file watched for them (through a change watch of its own) is gone.
    struct Again {
        Clock::time_point at;
        std::string when_gone;
        int watch = -1;            // the change watch on `when_gone`, -1 none
    };
    std::map<std::string, Again> again;          // the run's own
    std::vector<std::pair<std::string, Again>> asked_again;  // from other threads, under added_lock

    Impl(Options given, std::function<void(const Event&)> teller)
        : options(std::move(given)), tell(std::move(teller)) {
        inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        for (const auto& folder : options.folders)
            roots.push_back(Root{folder, false, false, Polling::asked});
    }
    ~Impl() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
        if (mounts_fd >= 0) ::close(mounts_fd);
    }

    // Wakes run() from another thread.
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }

    std::chrono::milliseconds poll_period() const {
        return options.poll.value_or(options.fallback_poll);
    }

    // Root `index` scanned from now on, and told why (`file_system`: the network file system's
    // kind).
    void start_polling(size_t index, Polling why, const char* file_system = "") {
        Root& root = roots[index];
        if (root.polled && root.why == why) return;
        root.polled = true;
        root.why = why;
        tell(Event{Event::Kind::polling, root.path, polling_reason(why, file_system), why});
    }

    // Watches `dir` and its subfolders (hidden ones left out) for root `index`, and looks at the
    // files already in them.
    void add_tree(size_t index, const std::string& dir, bool consider_files) {
        if (inotify_fd >= 0 && !roots[index].polled) {
            const int wd = ::inotify_add_watch(
                inotify_fd, dir.c_str(),
                IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd >= 0) {
                watches[wd] = {index, dir};
            } else if (errno == ENOSPC) {
                start_polling(index, Polling::no_watches);
            }
        }
        walk(index, dir, consider_files);
    }

    void walk(size_t index, const std::string& dir, bool consider_files, bool add_watches = true) {
        DIR* stream = ::opendir(dir.c_str());
        if (!stream) return;
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(stream))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        ::closedir(stream);
        // A scan's order: what a folder holds becomes complete, and is told, as a batch tells it.
        std::sort(names.begin(), names.end(), batch::natural_less);
        for (const auto& name : names) {
            const std::string path = paths::join_path(dir, name);
            struct stat info;
            if (::lstat(path.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                if (add_watches)
                    add_tree(index, path, consider_files);
                else
                    walk(index, path, consider_files, false);
            } else if (consider_files) {
                consider(index, path, Landing::closed);
            }
        }
    }

    // A file of root `index` that may have landed, and how. A symbolic link is followed: a link to
    // a regular file is that file; one to a folder, a dangling one and a loop are no file.
    void consider(size_t index, const std::string& path, Landing landing) {
        if (is_temporary_name(paths::base_name(path))) return;
        const bool closed = landing != Landing::created;
        const auto stamp = files::file_stamp(path);
        struct stat info;
        if (!stamp || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
        const auto known = taken.find(path);
        if (known != taken.end() && known->second == *stamp) return;
        auto [entry, added] = pending.try_emplace(path);
        Pending& file = entry->second;
        const bool was_closed = file.closed;
        file.root = index;
        file.closed = file.closed || closed;
        if (!added && file.stamp == *stamp && was_closed == file.closed) return;
        file.stamp = *stamp;
        const bool old_enough = wall_now_ns() - stamp->modified_ns >=
                                std::chrono::nanoseconds(options.settle).count();
        // A linked file's times are those of its writing elsewhere, which may go on: only a
        // settle time seen here tells that it has ended.
        const bool complete = old_enough && file.closed && landing != Landing::linked;
        file.due = Clock::now() + (complete ? std::chrono::milliseconds(0) : options.settle);
        if (added && !complete) tell(told(Event::Kind::seen, path));
    }

    void forget(const std::string& path) {
        pending.erase(path);
        taken.erase(path);
    }

    // Reads the queued change events.
    void read_events() {
        alignas(inotify_event) char buffer[64 * 1024];
        while (true) {
            const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                handle(*event);
            }
        }
    }

    void handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost: a scan at once finds what they would have told (the folders
            // already scanned are found by their own scans).
            for (size_t i = 0; i < roots.size(); ++i)
                if (!roots[i].polled) start_polling(i, Polling::events_lost);
            next_poll = Clock::now();
            return;
        }
        if (gone_watched(event)) return;
        const auto watch = watches.find(event.wd);
        if (watch == watches.end()) return;
        const auto [index, dir] = watch->second;
        if (event.mask & IN_IGNORED) {
            watches.erase(watch);
            return;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (dir == roots[index].path) {
                roots[index].gone = true;
                start_polling(index, Polling::gone);
                next_poll = Clock::now() + poll_period();
            }
            return;
        }
        if (event.len == 0) return;
        const std::string name = event.name;
        if (name.empty() || name[0] == '.') return;
        const std::string path = paths::join_path(dir, name);
        if (event.mask & IN_ISDIR) {
            if (event.mask & (IN_CREATE | IN_MOVED_TO)) add_tree(index, path, true);
            return;
        }
        if (event.mask & (IN_DELETE | IN_MOVED_FROM)) return forget(path);
        if (event.mask & IN_CREATE)
            return consider(index, path, linked_in(path) ? Landing::linked : Landing::created);
        if (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) return consider(index, path, Landing::closed);
    }

    // The polled folders scanned; a folder that is back is watched again.
    void scan_polled() {
        for (size_t i = 0; i < roots.size(); ++i) {
            Root& root = roots[i];
            if (!root.polled) continue;
            if (!is_directory(root.path)) {
                if (!root.gone) {
                    root.gone = true;
                    start_polling(i, Polling::gone);
                }
                continue;
            }
            if (root.gone) {
                root.gone = false;
                // Back: through events again where they can be trusted.
                if (!options.poll && !network_file_system(root.path) &&
                    root.why == Polling::gone) {
                    root.polled = false;
                    add_tree(i, root.path, true);
                    tell(told(Event::Kind::watching, root.path));
                    continue;
                }
            }
            if (root.why == Polling::events_lost) {
                catch_up(i);
                continue;
            }
            walk(i, root.path, true, false);
        }
        next_poll = Clock::now() + poll_period();
    }

    // Root `index`, whose change events were lost, scanned once with its change watches set again
    // (on folders made meanwhile too): what the lost events would have told is found, and the
    // events tell the rest. A file whose close was lost is complete once settled.
    void catch_up(size_t index) {
        Root& root = roots[index];
        root.polled = false;
        add_tree(index, root.path, true);
        if (!root.polled) tell(told(Event::Kind::watching, root.path));
    }

    // A file system was mounted or unmounted: the folders watched through events are watched
    // again, and looked at. Where a folder is now another directory (a file system mounted on it,
    // or the one under it bared by an unmount) that is a new watch and its files are found;
    // elsewhere a watch is set again on what it is already on, and what is known stays known.
    void mounts_changed() {
        for (size_t i = 0; i < roots.size(); ++i) {
            Root& root = roots[i];
            if (root.polled) continue;  // the scans see it
            if (!is_directory(root.path)) {
                root.gone = true;
                start_polling(i, Polling::gone);
                next_poll = Clock::now() + poll_period();
                continue;
            }
            add_tree(i, root.path, true);
        }
    }

    // The pending files that are complete now, by root, in the order they became due.
    std::vector<std::pair<size_t, std::string>> complete_files() {
        std::vector<std::pair<Clock::time_point, std::pair<size_t, std::string>>> ready;
        const auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            Pending& file = it->second;
            if (!file.closed || file.due > now) {
                ++it;
                continue;
            }
            const auto stamp = files::file_stamp(it->first);
            if (!stamp) {
                it = pending.erase(it);
                continue;
            }
            if (!(*stamp == file.stamp)) {
                file.stamp = *stamp;
                file.due = now + options.settle;
                ++it;
                continue;
            }
            ready.push_back({file.due, {file.root, it->first}});
            taken[it->first] = file.stamp;
            it = pending.erase(it);
        }
        std::sort(ready.begin(), ready.end());
        std::vector<std::pair<size_t, std::string>> files;
        for (auto& [due, file] : ready) files.push_back(std::move(file));
        return files;
    }

    // How long poll(2) may sleep: until the next pending file is due or the next scan; -1: until
    // an event comes.
    int timeout_ms() const {
        std::optional<Clock::time_point> next;
        for (const auto& [path, file] : pending)
            if (file.closed && (!next || file.due < *next)) next = file.due;
        for (const auto& [path, file] : again)
            if (!next || file.at < *next) next = file.at;
        const bool polling = std::any_of(roots.begin(), roots.end(),
                                         [](const Root& root) { return root.polled; });
        if (polling && (!next || next_poll < *next)) next = next_poll;
        if (!next) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
        return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, INT_MAX));
    }

    // Root `index` watched (or polled, where events cannot be trusted), its files looked at.
    void start_root(size_t index) {
        Root& root = roots[index];
        if (options.poll)
            start_polling(index, Polling::asked);
        else if (inotify_fd < 0)
            start_polling(index, Polling::no_events);
        else if (const char* kind = network_file_system(root.path))
            start_polling(index, Polling::network, kind);
        if (!is_directory(root.path)) {
            root.gone = true;
            start_polling(index, Polling::gone);
            return;
        }
        if (!root.polled) tell(told(Event::Kind::watching, root.path));
        add_tree(index, root.path, true);
    }

    // The root `file` lies in (the deepest, should roots nest), or none.
    std::optional<size_t> root_of(const std::string& file) const {
        std::optional<size_t> found;
        for (size_t i = 0; i < roots.size(); ++i)
            if (file.starts_with(roots[i].path + "/") &&
                (!found || roots[i].path.size() > roots[*found].path.size()))
                found = i;
        return found;
    }

    // Files asked for again from other threads, taken up: each waits for its time, or for the
    // file it waits on to go (already gone: due now).
    void take_asked_again() {
        std::vector<std::pair<std::string, Again>> asked;
        {
            std::lock_guard lock(added_lock);
            asked.swap(asked_again);
        }
        for (auto& [file, wanted] : asked) {
            const auto [entry, added] = again.try_emplace(file, wanted);
            Again& waiting = entry->second;
            if (!added && waiting.at <= wanted.at) continue;
            if (!added) stop_watching_gone(waiting);
            waiting = wanted;
            if (waiting.when_gone.empty() || inotify_fd < 0) continue;
            waiting.watch = ::inotify_add_watch(inotify_fd, waiting.when_gone.c_str(),
                                                IN_DELETE_SELF | IN_MOVE_SELF);
            if (waiting.watch < 0 && errno == ENOENT) waiting.at = Clock::now();
        }
    }

    void stop_watching_gone(Again& waiting) {
        if (waiting.watch >= 0) ::inotify_rm_watch(inotify_fd, waiting.watch);
        waiting.watch = -1;
    }

    // Whether `event` is of a file waited on to go (it has gone: its file is due now).
    bool gone_watched(const inotify_event& event) {
        for (auto& [file, waiting] : again) {
            if (waiting.watch != event.wd) continue;
            if (!(event.mask & IN_IGNORED)) stop_watching_gone(waiting);
            waiting.watch = -1;
            waiting.at = Clock::now();
            return true;
        }
        return false;
    }

    // The files asked for again that are due: pending again, complete now unless changed.
    void due_again() {
        const auto now = Clock::now();
        for (auto it = again.begin(); it != again.end();) {
            if (it->second.at > now) {
                ++it;
                continue;
            }
            stop_watching_gone(it->second);
            const std::string file = it->first;
            it = again.erase(it);
            taken.erase(file);
            if (const auto root = root_of(file)) consider(*root, file, Landing::closed);
        }
    }

    void take_added() {
        take_asked_again();
        due_again();
        std::vector<std::string> folders;
        {
            std::lock_guard lock(added_lock);
            folders.swap(added);
        }
        for (auto& folder : folders) {
            roots.push_back(Root{std::move(folder), false, false, Polling::asked});
            start_root(roots.size() - 1);
        }
    }

    void run(const Take& take, std::stop_token stop) {
        std::stop_callback wake(stop, [this] {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
        });
        for (size_t i = 0; i < roots.size(); ++i) start_root(i);
        next_poll = Clock::now() + poll_period();
        while (!stop.stop_requested()) {
            take_added();
            auto files = complete_files();
            if (!files.empty()) {
                // By folder, in the order they became complete.
                for (size_t i = 0; i < roots.size() && !stop.stop_requested(); ++i) {
                    std::vector<std::string> of_root;
                    for (const auto& [root, path] : files)
                        if (root == i) of_root.push_back(path);
                    if (!of_root.empty()) take(roots[i].path, of_root);
                }
                continue;
            }
            pollfd fds[3] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {mounts_fd, POLLPRI, 0}};
            const int ready = ::poll(fds, 3, timeout_ms());
            if (ready < 0 && errno != EINTR) break;
            if (stop.stop_requested()) break;
            if (ready > 0 && (fds[0].revents & POLLIN)) read_events();
            if (ready > 0 && (fds[1].revents & POLLIN)) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
            }
            if (ready > 0 && (fds[2].revents & (POLLPRI | POLLERR))) mounts_changed();
            const bool polling = std::any_of(roots.begin(), roots.end(),
                                             [](const Root& root) { return root.polled; });
            if (polling && Clock::now() >= next_poll) scan_polled();
        }
    }
};

Watcher::Watcher(Options options, std::function<void(const Event&)> tell)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(tell))) {}

Watcher::~Watcher() = default;

void Watcher::run(const Take& take, std::stop_token stop) { impl_->run(take, std::move(stop)); }

void Watcher::add_folder(const std::string& folder) {
    {
        std::lock_guard lock(impl_->added_lock);
        impl_->added.push_back(folder);
    }
    impl_->wake();
}

void Watcher::look_again(const std::string& file, std::chrono::steady_clock::time_point at,
                         const std::string& when_gone) {
    {
        std::lock_guard lock(impl_->added_lock);
        impl_->asked_again.push_back({file, Impl::Again{at, when_gone}});
    }
    impl_->wake();
}

}  // namespace watch_folder
