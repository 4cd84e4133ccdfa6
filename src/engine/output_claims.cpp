#include "output_claims.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <vector>

#include "files.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "text.hpp"

namespace output_claims {

namespace {

// Field 22 of a /proc/…/stat: when the process started, in clock ticks after boot; 0 when unknown.
long long start_time_in(const std::string& stat_path) {
    std::string stat;
    try {
        stat = files::read_file(stat_path);
    } catch (const std::exception&) {
        return 0;
    }
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) return text::parse_decimal<long long>(field).value_or(0);
    }
    return 0;
}

long long start_time_of(pid_t pid) { return start_time_in("/proc/" + std::to_string(pid) + "/stat"); }

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string host = name;
    // The host is a field of file names and of a claim's first line: nothing in it may split them.
    for (char& c : host) {
        if (c == '~' || c == '/' || c == ' ' || c == '\n' || c == '\t') c = '_';
    }
    return host;
}

bool is_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The first 16 hex digits of this boot's id (the kernel's, shared by every PID namespace on this
// machine); "" when it cannot be read.
std::string boot_of_this_machine() {
    std::string id;
    try {
        id = files::read_file("/proc/sys/kernel/random/boot_id");
    } catch (const std::exception&) {
        return "";
    }
    std::string digits;
    for (char c : id) {
        if (c != '-' && c != '\n') digits += c;
    }
    if (digits.size() < 16 || !is_hex(digits)) return "";
    return digits.substr(0, 16);
}

// The inode of the PID namespace of `process` ("self" or a pid) as /proc shows it; 0 unknown.
unsigned long long pid_namespace_of(const std::string& process) {
    struct stat info;
    if (::stat(("/proc/" + process + "/ns/pid").c_str(), &info) != 0) return 0;
    return static_cast<unsigned long long>(info.st_ino);
}

// Whether the /proc mounted here shows this process's PID namespace, so that a pid read there
// names a process of this namespace (not so in a namespace that kept its parent's /proc).
bool proc_shows_own_namespace() {
    static const bool shows = [] {
        char link[32] = {};
        const ssize_t size = ::readlink("/proc/self", link, sizeof link - 1);
        return size > 0 && std::string(link, static_cast<size_t>(size)) == std::to_string(::getpid());
    }();
    return shows;
}

const std::string TEMPORARY_PREFIX = ".vc-part~";
const std::string DOWNLOAD_PREFIX = ".yt_dlp_download~";
const std::string CLAIM_SUFFIX = ".claim";
const std::string UNKNOWN_BOOT = "-";

std::optional<Owner> parse_owner_line(const std::string& line) {
    std::istringstream fields(line);
    Owner owner;
    if (!(fields >> owner.host >> owner.pid >> owner.start)) return std::nullopt;
    // Older versions wrote the first three fields only: boot and namespace stay unknown.
    std::string boot;
    unsigned long long pid_namespace = 0;
    if (fields >> boot >> pid_namespace && boot.size() == 16 && is_hex(boot)) {
        owner.boot = boot;
        owner.pid_namespace = pid_namespace;
    }
    return owner;
}

// 64-bit FNV-1a of `text`, in 16 hex digits: the same on every machine.
std::string hash_of(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

// The longest name `dir` takes, at most 255 bytes.
size_t name_limit(const std::string& dir) {
    const long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    return limit > 0 && limit < 255 ? static_cast<size_t>(limit) : 255;
}

// `head` + `whole` + `whole_tail` when that fits `dir`; else `head`, as much of `kept` (the part
// of `whole` shown) as fits, cut at a UTF-8 character, "~", a hash of `whole`, and `tail`.
std::string fitted_name(const std::string& dir, const std::string& head, const std::string& whole,
                        const std::string& whole_tail, const std::string& kept,
                        const std::string& tail) {
    const size_t limit = name_limit(dir);
    if (head.size() + whole.size() + whole_tail.size() <= limit) return head + whole + whole_tail;
    const std::string hash = "~" + hash_of(whole);
    const size_t fixed = head.size() + hash.size() + tail.size();
    return head + text::cut_at_character(kept, limit > fixed ? limit - fixed : 0) + hash + tail;
}

// A name in `dir` that no other claim of this process uses: `what` and a number of this
// process's own.
std::string private_path(const std::string& dir, const std::string& what) {
    static std::atomic<unsigned long long> counter{0};
    return paths::join_path(dir, TEMPORARY_PREFIX + owner_tag() + what + "~" +
                                     std::to_string(++counter));
}

struct ClaimFile {
    Owner owner;
    std::string key;
    std::string text;
};

// A claim file as read, or why it could not be: `error` ENOENT when nothing is there (given
// back meanwhile), else what is in the way.
struct ReadClaim {
    std::optional<ClaimFile> claim;
    int error = 0;
    std::string what;
};

std::string unreadable(int error) {
    return "a file that cannot be read (" + std::string(std::strerror(error)) + ")";
}

ReadClaim read_claim(const std::string& file) {
    ReadClaim result;
    // Never a link followed, never a wait on a pipe: a claim is a plain file this program made.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        result.what = errno == ELOOP ? "a link" : unreadable(errno);
        return result;
    }
    struct stat info;
    std::string text;
    if (::fstat(fd, &info) != 0) {
        result.error = errno;
        result.what = unreadable(errno);
    } else if (S_ISDIR(info.st_mode)) {
        result.error = EISDIR;
        result.what = "a folder";
    } else if (!S_ISREG(info.st_mode)) {
        result.error = EINVAL;
        result.what = "a special file";
    } else {
        char buffer[4096];
        while (text.size() < 65536) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                result.error = errno;
                result.what = unreadable(errno);
                break;
            }
            if (got == 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    if (result.error != 0) return result;
    // A claim is written whole, as two lines: its owner and its made-from key. Anything else at a
    // claim's name — a user's own ".insurance.claim" — is the user's: never read as a claim, so
    // never removed as a stale one.
    const size_t first_end = text.find('\n');
    const size_t second_end =
        first_end == std::string::npos ? std::string::npos : text.find('\n', first_end + 1);
    const auto owner = first_end == std::string::npos
                           ? std::nullopt
                           : parse_owner_line(text.substr(0, first_end));
    if (!owner || second_end != text.size() - 1) {
        result.error = EEXIST;
        result.what = "a file this program did not write";
        return result;
    }
    result.claim = ClaimFile{*owner, text.substr(first_end + 1, second_end - first_end - 1), text};
    return result;
}

// Seconds since `path` was last touched; empty when it is gone. A time in the future (another
// machine's clock ahead, a hand's `touch -d`) is set back to now, so that its age counts from
// now on instead of never.
std::optional<double> age_of(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    const double age = std::difftime(std::time(nullptr), info.st_mtime);
    if (age >= 0) return age;
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return 0.0;
}

enum class Life { alive, gone, unknown };

// Whether `owner` runs, as far as this process can see: only a process of this boot and PID
// namespace, seen through a /proc of that namespace, can be told gone.
Life life_of(const Owner& owner) {
    const Owner& me = self();
    if (owner == me) return Life::alive;
    if (owner.host != me.host || owner.boot.empty() || owner.boot != me.boot ||
        owner.pid_namespace == 0 || owner.pid_namespace != me.pid_namespace ||
        !proc_shows_own_namespace())
        return Life::unknown;
    if (owner.pid <= 0) return Life::gone;
    if (::kill(owner.pid, 0) != 0 && errno == ESRCH) return Life::gone;
    const long long start = start_time_of(owner.pid);
    if (start != 0 && owner.start != 0 && start != owner.start) return Life::gone;
    return Life::alive;
}

// Whether what `owner` left at `path` may be removed: it is provably gone, or it cannot be seen
// from here and `path` has not been touched for STALE_AGE.
bool gone(const Owner& owner, const std::string& path) {
    const Life life = life_of(owner);
    if (life != Life::unknown) return life == Life::gone;
    const auto age = age_of(path);
    return age && *age >= static_cast<double>(STALE_AGE.count());
}

// The names in `dir` that `keep` accepts.
template <typename Keep>
std::vector<std::string> names_in(const std::string& dir, Keep keep) {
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

std::atomic<long long> refresh_milliseconds{
    std::chrono::duration_cast<std::chrono::milliseconds>(REFRESH_PERIOD).count()};

}  // namespace

const Owner& self() {
    static const Owner owner{host_name(), ::getpid(), start_time_in("/proc/self/stat"),
                             boot_of_this_machine(), pid_namespace_of("self")};
    return owner;
}

bool alive_here(const Owner& owner) { return life_of(owner) != Life::gone; }

std::string claim_path(const std::string& output) {
    const std::string dir = paths::dir_name(output);
    const std::string name = paths::base_name(output);
    return paths::join_path(dir, fitted_name(dir, ".", name, CLAIM_SUFFIX, name, CLAIM_SUFFIX));
}

std::string owner_tag(const Owner& owner) {
    return owner.host + "~" + std::to_string(owner.pid) + "~" + std::to_string(owner.start) + "~" +
           (owner.boot.empty() ? UNKNOWN_BOOT : owner.boot) + "~" +
           std::to_string(owner.pid_namespace) + "~";
}

std::string owner_tag() {
    static const std::string tag = owner_tag(self());
    return tag;
}

std::string owner_line(const Owner& owner) {
    return owner.host + " " + std::to_string(owner.pid) + " " + std::to_string(owner.start) + " " +
           (owner.boot.empty() ? UNKNOWN_BOOT : owner.boot) + " " +
           std::to_string(owner.pid_namespace);
}

std::string temporary_path(const std::string& output) {
    const std::string dir = paths::dir_name(output);
    const std::string name = paths::base_name(output);
    const auto [stem, extension] = paths::split_extension(name);
    // The extension stays whole: it picks ffmpeg's container.
    return paths::join_path(dir, fitted_name(dir, TEMPORARY_PREFIX + owner_tag(), name, "", stem,
                                             extension.size() <= 16 ? extension : ""));
}

std::optional<Owner> owner_after(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string rest = name.substr(prefix.size());
    std::vector<std::string> fields;
    size_t at = 0;
    for (int i = 0; i < 5; ++i) {
        const size_t end = rest.find('~', at);
        if (end == std::string::npos) break;
        fields.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 3) return std::nullopt;
    const auto pid = text::parse_decimal<long long>(fields[1]);
    const auto start = text::parse_decimal<long long>(fields[2]);
    if (fields[0].empty() || !pid || !start) return std::nullopt;
    Owner owner{fields[0], static_cast<pid_t>(*pid), *start, "", 0};
    // Boot and namespace follow in this version's tags; an older tag's name goes on instead.
    if (fields.size() == 5 && (fields[3] == UNKNOWN_BOOT || (fields[3].size() == 16 && is_hex(fields[3])))) {
        if (const auto pid_namespace = text::parse_decimal<unsigned long long>(fields[4])) {
            owner.boot = fields[3] == UNKNOWN_BOOT ? "" : fields[3];
            owner.pid_namespace = *pid_namespace;
        }
    }
    return owner;
}

std::optional<Owner> owner_of_leftover(const std::string& name) {
    for (const auto& prefix : {TEMPORARY_PREFIX, DOWNLOAD_PREFIX}) {
        if (name.starts_with(prefix)) return owner_after(name, prefix);
    }
    return std::nullopt;
}

bool owner_gone(const Owner& owner, const std::string& path) {
    return !(owner == self()) && gone(owner, path);
}

bool place(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    // A file system without that kind of rename (a network folder): a hard link cannot replace
    // either, and is one step on the server too.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

Claims::~Claims() {
    std::lock_guard lock(mutex_);
    for (const auto& [file, output] : held_) give_back(file);
}

void Claims::give_back(const std::string& file) {
    const auto read = read_claim(file);
    if (read.claim && read.claim->owner == self()) ::unlink(file.c_str());
}

Outcome Claims::claim(const std::string& output, const std::string& key, Refusal* refusal) {
    Refusal ignored;
    Refusal& why = refusal ? *refusal : ignored;
    const std::string dir = paths::dir_name(output);
    const std::string file = claim_path(output);
    const std::string text = owner_line(self()) + "\n" + key + "\n";
    // The claim is written whole under a name of its own (no other claim, of this run's items
    // either, uses it) and linked onto the claim's name, so a reader never sees a claim half
    // written, and the link fails when the name is taken.
    const std::string draft = private_path(dir, "claim");
    {
        const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            why = Refusal{draft, errno, ""};
            return Outcome::failed;
        }
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const int error = errno;
        ::close(fd);
        if (!written) {
            ::unlink(draft.c_str());
            why = Refusal{draft, error == 0 ? EIO : error, ""};
            return Outcome::failed;
        }
    }
    struct DraftRemover {
        const std::string& path;
        ~DraftRemover() { ::unlink(path.c_str()); }
    } remover{draft};

    for (int attempt = 0; attempt < 8; ++attempt) {
        if (::link(draft.c_str(), file.c_str()) == 0) {
            std::lock_guard lock(mutex_);
            held_[file] = output;
            return Outcome::claimed;
        }
        if (errno != EEXIST) {
            why = Refusal{file, errno, ""};
            return Outcome::failed;
        }
        const auto read = read_claim(file);
        if (!read.claim) {
            if (read.error == ENOENT) continue;  // given back meanwhile
            why = Refusal{file, read.error, read.what};
            return Outcome::blocked;
        }
        const auto& existing = *read.claim;
        const bool ours = existing.owner == self();
        if (ours) return Outcome::other_work;  // another item of this run
        if (!gone(existing.owner, file))
            return existing.key == key ? Outcome::same_work : Outcome::other_work;
        // The owner is gone: its claim is moved aside and removed, unless a live claim took its
        // place meanwhile, which is put back.
        const std::string aside = private_path(dir, "stale");
        if (::rename(file.c_str(), aside.c_str()) != 0) continue;
        const auto moved = read_claim(aside);
        if (moved.claim && moved.claim->text != existing.text) {
            if (::link(aside.c_str(), file.c_str()) != 0) {
                // Another claim took the name meanwhile; the moved one is lost to its owner,
                // who finds out when it gives it back.
            }
        }
        ::unlink(aside.c_str());
    }
    why = Refusal{file, EAGAIN, ""};
    return Outcome::failed;
}

void Claims::release(const std::string& output) {
    const std::string file = claim_path(output);
    std::lock_guard lock(mutex_);
    if (held_.erase(file)) give_back(file);
}

void Claims::refresh() {
    std::lock_guard lock(mutex_);
    for (const auto& [file, output] : held_) {
        ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
        ::utimensat(AT_FDCWD, temporary_path(output).c_str(), nullptr, 0);
    }
}

std::chrono::milliseconds refresh_period() {
    return std::chrono::milliseconds(refresh_milliseconds.load());
}

void set_refresh_period(std::chrono::milliseconds period) {
    refresh_milliseconds = period.count();
}

KeepTouched::KeepTouched(std::string path)
    : KeepTouched([path = std::move(path)] { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }) {}

KeepTouched::KeepTouched(std::function<void()> touch) {
    thread_ = std::jthread([touch = std::move(touch)](std::stop_token stop) {
        while (process::sleep_unless_stopped(refresh_period(), stop)) touch();
    });
}

KeepTouched::~KeepTouched() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void remove_leftovers(const std::string& dir) {
    const auto names = names_in(dir, [](const std::string& name) { return name[0] == '.'; });
    for (const auto& name : names) {
        const std::string path = paths::join_path(dir, name);
        if (const auto owner = owner_of_leftover(name)) {
            if (!owner_gone(*owner, path)) continue;
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        } else if (name.ends_with(CLAIM_SUFFIX)) {
            // Only a claim file this program made; whatever else is there is left alone.
            const auto read = read_claim(path);
            if (read.claim && owner_gone(read.claim->owner, path)) ::unlink(path.c_str());
        }
    }
}

void remove_gone_owners(const std::string& dir, const std::string& prefix) {
    const auto names =
        names_in(dir, [&](const std::string& name) { return name.starts_with(prefix); });
    for (const auto& name : names) {
        const std::string path = paths::join_path(dir, name);
        const auto owner = owner_after(name, prefix);
        if (!owner || !owner_gone(*owner, path)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

}  // namespace output_claims
