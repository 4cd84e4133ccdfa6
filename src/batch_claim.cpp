/*
 * Guards output names through small files beside the outputs, and clears away what ended processes
 * left. A claim is drafted under a private name and linked into place; when the name is taken, the
 * holder is read back and judged by process for this host and by file age for others. Cleaning up
 * uses the same judgement. The owner's host, pid and start time are written both into file names
 * and into claim text, so writing and parsing must stay in step. While claims are held, refresh()
 * has to be called regularly, or other hosts come to take them for dead.
 */
#include "batch_claim.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "utils.hpp"

namespace batch_claim {

namespace {

// Field 22 of /proc/PID/stat: when the process started, in clock ticks after boot; 0 when unknown.
long long start_time_of(pid_t pid) {
    std::string stat;
    try {
        stat = utils::read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return 0;
    }
    // The process name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted only after the last one.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Counting starts at 3 because the pid and the name, fields 1 and 2, lie before the cut.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) return std::stoll(field);
    }
    return 0;
}

std::string host_name() {
    // Zero-filled and one byte longer than the call may use, so even a name cut short stays
    // terminated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string host = name;
    // The host is a field of file names: nothing in it may split them.
    for (char& c : host) {
        // A space or line break would also split the owner line of a claim, which is read field by
        // field. "my~pc" becomes "my_pc".
        if (c == '~' || c == '/' || c == ' ' || c == '\n') c = '_';
    }
    return host;
}

const std::string TEMPORARY_PREFIX = ".vc-part~";
const std::string DOWNLOAD_PREFIX = ".yt_dlp_download~";
const std::string CLAIM_SUFFIX = ".claim";

std::string owner_line(const Owner& owner) {
    return owner.host + " " + std::to_string(owner.pid) + " " + std::to_string(owner.start);
}

// Reads back what owner_line() writes, such as "pc 4711 88000"; a missing or non-numeric field
// gives no owner.
std::optional<Owner> parse_owner_line(const std::string& line) {
    std::istringstream fields(line);
    Owner owner;
    if (!(fields >> owner.host >> owner.pid >> owner.start)) return std::nullopt;
    return owner;
}

// Without an owner only the file's age can tell that the claim is dead. The whole text is kept so
// claim() can see whether the file it moved aside is the one it had judged.
struct ClaimFile {
    std::optional<Owner> owner;
    std::string key;
    std::string text;
};

std::optional<ClaimFile> read_claim(const std::string& file) {
    std::string text;
    try {
        text = utils::read_file(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    ClaimFile claim;
    claim.text = text;
    const size_t first_end = text.find('\n');
    // With no line break the whole text is taken as the owner line and the key stays empty.
    claim.owner = parse_owner_line(text.substr(0, first_end));
    if (first_end != std::string::npos) {
        const size_t second_end = text.find('\n', first_end + 1);
        // The key is what lies between the two line breaks: in "h 1 2\nk\n" they are at 5 and 7,
        // so its length is 7 - 5 - 1 = 1.
        claim.key = text.substr(first_end + 1, second_end == std::string::npos
                                                   ? std::string::npos
                                                   : second_end - first_end - 1);
    }
    return claim;
}

// Seconds since `path` was last changed; empty when it is gone.
std::optional<double> age_of(const std::string& path) {
    // Looks at the entry itself, so a symbolic link is judged by its own age and not its target's.
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return std::difftime(std::time(nullptr), info.st_mtime);
}

// Whether what `owner` left may be removed: it is gone from this host, or another host's that
// has been silent for STALE_AGE (as told by `path`'s modification time).
bool gone(const std::optional<Owner>& owner, const std::string& path) {
    // An owner that could not be read goes by age, like another host's. A path that has vanished
    // has no age and counts as not gone.
    if (owner && owner->host == self().host) return !alive_here(*owner);
    const auto age = age_of(path);
    return age && *age >= static_cast<double>(STALE_AGE.count());
}

// The names in `dir` that `keep` accepts.
template <typename Keep>
std::vector<std::string> names_in(const std::string& dir, Keep keep) {
    // The names are gathered before anything is done with them, so callers can remove entries
    // without disturbing the directory read. A folder that cannot be opened gives none.
    std::vector<std::string> names;
    DIR* stream = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!stream) return names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && keep(name)) names.push_back(name);
    }
    ::closedir(stream);
    return names;
}

}  // namespace

const Owner& self() {
    // Worked out once, at the first call, so names and claims written earlier keep matching this
    // process.
    static const Owner owner{host_name(), ::getpid(), start_time_of(::getpid())};
    return owner;
}

// Looks only at pid and start time, so the answer means something only for an owner of this host,
// which gone() makes sure of first.
bool alive_here(const Owner& owner) {
    // kill() takes zero and negative numbers for process groups, not for one process.
    if (owner.pid <= 0) return false;
    // Signal 0 sends nothing and only tests for the process; EPERM means it exists but belongs to
    // another user.
    if (::kill(owner.pid, 0) != 0 && errno != EPERM) return false;
    const long long start = start_time_of(owner.pid);
    // An unknown start time on either side counts as alive, so doubt never frees a claim. Two
    // known but different times mean the pid was reused.
    return start == 0 || owner.start == 0 || start == owner.start;
}

std::string claim_path(const std::string& output) {
    return utils::join_path(utils::dir_name(output), "." + utils::base_name(output) + CLAIM_SUFFIX);
}

std::string owner_tag() {
    return self().host + "~" + std::to_string(self().pid) + "~" + std::to_string(self().start) +
           "~";
}

std::string temporary_path(const std::string& output) {
    return utils::join_path(utils::dir_name(output),
                            TEMPORARY_PREFIX + owner_tag() + utils::base_name(output));
}

// Only the first three '~' after the prefix are separators, so the output's own name may hold
// more: "pc~12~900~a~b.mp4" gives pc, 12 and 900. Fewer than three give no owner.
std::optional<Owner> owner_after(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string rest = name.substr(prefix.size());
    std::string fields[3];
    size_t at = 0;
    for (auto& field : fields) {
        const size_t end = rest.find('~', at);
        if (end == std::string::npos) return std::nullopt;
        field = rest.substr(at, end - at);
        at = end + 1;
    }
    const auto pid = utils::parse_decimal<long long>(fields[1]);
    const auto start = utils::parse_decimal<long long>(fields[2]);
    if (fields[0].empty() || !pid || !start) return std::nullopt;
    return Owner{fields[0], static_cast<pid_t>(*pid), *start};
}

std::optional<Owner> owner_of_leftover(const std::string& name) {
    for (const auto& prefix : {TEMPORARY_PREFIX, DOWNLOAD_PREFIX}) {
        // A name with a known prefix but no valid owner tag gives no owner, so it is not taken for
        // a leftover of ours.
        if (name.starts_with(prefix)) return owner_after(name, prefix);
    }
    return std::nullopt;
}

bool owner_gone(const Owner& owner, const std::string& path) {
    return !(owner == self()) && gone(owner, path);
}

bool place(const std::string& from, const std::string& to) {
    // The kernel checks for `to` and moves the file in one step, so no other writer can slip in
    // between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Other errors, EEXIST among them, go back to the caller in errno; only a missing feature
    // leads to the link below.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    // A file system without that kind of rename (a network folder): a hard link cannot replace
    // either, and is one step on the server too.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

Claims::~Claims() {
    std::lock_guard lock(mutex_);
    for (const auto& file : held_) ::unlink(file.c_str());
}

Outcome Claims::claim(const std::string& output, const std::string& key) {
    const std::string file = claim_path(output);
    const std::string text = owner_line(self()) + "\n" + key + "\n";
    // The claim is written whole under a private name and linked onto the claim's name, so a
    // reader never sees a claim half written, and the link fails when the name is taken.
    const std::string draft = utils::join_path(utils::dir_name(output),
                                               TEMPORARY_PREFIX + owner_tag() + "claim~" +
                                                   std::to_string(std::hash<std::string>{}(file)));
    {
        // Truncating lets a draft left under the same name be reused, and the mode lets other
        // users' runs read the claim.
        const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return Outcome::failed;
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!written) {
            // Kept across the unlink, which may change errno, since the caller reads it for the
            // reason.
            const int error = errno;
            ::unlink(draft.c_str());
            errno = error;
            return Outcome::failed;
        }
    }
    // Removes the draft's name on every way out. After a successful link the claim's name still
    // holds the same file, so the claim stays.
    struct DraftRemover {
        const std::string& path;
        ~DraftRemover() { ::unlink(path.c_str()); }
    } remover{draft};

    // Each further round means the name changed hands between two steps, or a dead claim was
    // cleared and the link can be tried again. The limit keeps runs that contend for one name from
    // looping forever.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (::link(draft.c_str(), file.c_str()) == 0) {
            std::lock_guard lock(mutex_);
            held_.insert(file);
            return Outcome::claimed;
        }
        if (errno != EEXIST) return Outcome::failed;
        const auto existing = read_claim(file);
        if (!existing) continue;  // given back meanwhile
        const bool ours = existing->owner && *existing->owner == self();
        if (!ours && !gone(existing->owner, file))
            return existing->key == key ? Outcome::same_work : Outcome::other_work;
        // This holds for an equal key too: same_work is told only of another run's claim.
        if (ours) return Outcome::other_work;  // another item of this run
        // The owner is gone: its claim is moved aside and removed, unless a live claim took its
        // place meanwhile, which is put back.
        const std::string aside = utils::join_path(
            utils::dir_name(output), TEMPORARY_PREFIX + owner_tag() + "stale~" + utils::base_name(file));
        // Fails when another process has already moved or removed the claim, so the name is tried
        // afresh.
        if (::rename(file.c_str(), aside.c_str()) != 0) continue;
        const auto moved = read_claim(aside);
        if (moved && moved->text != existing->text) {
            if (::link(aside.c_str(), file.c_str()) != 0) {
                // Another claim took the name meanwhile; the moved one is lost to its owner,
                // who finds out when it gives it back.
            }
        }
        ::unlink(aside.c_str());
    }
    // All rounds were used up without the name settling; the caller gets an error that stands for
    // trying later.
    errno = EAGAIN;
    return Outcome::failed;
}

void Claims::release(const std::string& output) {
    const std::string file = claim_path(output);
    std::lock_guard lock(mutex_);
    // A name this run does not hold is left alone, so releasing twice does no harm.
    if (!held_.erase(file)) return;
    const auto existing = read_claim(file);
    // Another host may have taken the claim over after a long silence, so its owner is read again
    // before the file is removed.
    if (existing && existing->owner && *existing->owner == self()) ::unlink(file.c_str());
}

void Claims::refresh() {
    std::lock_guard lock(mutex_);
    // Null times set the file to now, which is the modification time age_of() reads on other
    // hosts. At one touch per 60 s, about ten in a row must be missed to reach the 600 s limit.
    for (const auto& file : held_) ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
}

void remove_leftovers(const std::string& dir) {
    // Both temporary prefixes and claim names start with a dot, so other entries need no look.
    const auto names = names_in(dir, [](const std::string& name) { return name[0] == '.'; });
    for (const auto& name : names) {
        const std::string path = utils::join_path(dir, name);
        if (const auto owner = owner_of_leftover(name)) {
            // The owner in the name decides here, and what this process made is kept.
            if (!owner_gone(*owner, path)) continue;
            std::error_code ignored;
            // Leftovers may be whole download folders, hence the recursive removal; an error on
            // one does not stop the rest.
            std::filesystem::remove_all(path, ignored);
        } else if (name.ends_with(CLAIM_SUFFIX)) {
            const auto claim = read_claim(path);
            // A claim that cannot be read, perhaps just given back, is left, as are this run's
            // own.
            if (!claim || (claim->owner && *claim->owner == self())) continue;
            if (gone(claim->owner, path)) ::unlink(path.c_str());
        }
    }
}

void remove_gone_owners(const std::string& dir, const std::string& prefix) {
    const auto names =
        names_in(dir, [&](const std::string& name) { return name.starts_with(prefix); });
    for (const auto& name : names) {
        const std::string path = utils::join_path(dir, name);
        const auto owner = owner_after(name, prefix);
        // The prefix alone is not enough: an entry without a full owner tag after it stays.
        if (!owner || !owner_gone(*owner, path)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

}  // namespace batch_claim
