/*
 * Replaces the program's own copy of yt-dlp with the newest release, leaving the work to other
 * programs: python3 fetches, gpgv checks the signature, sha256sum computes the checksum. `update`
 * calls `attempt`, which takes the steps in a fixed order because each check rests on the one
 * before: the signature covers the list, the list covers the program file, and only then is that
 * file run and installed. A Run carries the limits, the Deadline and the WorkFolder through the
 * steps. Helpers report trouble by throwing Failed, which `update` turns into an Outcome.
 * `keep_current` puts a stamp file in front of `update`, whose modification time decides whether a
 * check is due.
 */
#include "ytdlp_update.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "diag.hpp"
#include "process.hpp"

namespace ytdlp_update {

namespace {

// Our names for what is fetched, in the private folder: the server's names are never used.
const std::string PROGRAM_FILE = "yt-dlp.new";
// This name and the next serve twice, as the release's name in the address and as the local file's
// name.
const std::string SUMS_FILE = "SHA2-256SUMS";
const std::string SIGNATURE_FILE = "SHA2-256SUMS.sig";
const std::string KEYRING_FILE = "trusted.gpg";
// The release's names, as yt-dlp's release page lays them out.
const std::string RELEASE_PROGRAM = "yt-dlp";
// 67,108,864 bytes. The script counts what arrives and fails on the chunk that goes past this, so
// the limit holds even when the server sends no Content-Length.
constexpr long long MAX_FETCH_BYTES = 64LL * 1024 * 1024;
constexpr int EXIT_NOT_THERE = 4;  // the fetch script's word for HTTP 404
// Lies in the managed folder rather than the work folder, so it outlasts the update. Only its
// modification time counts; nothing is written into it.
const std::string STAMP_FILE = "yt-dlp.checked";

// Fetches one address into a new file; one plain line on standard error when it cannot, exit
// status EXIT_NOT_THERE for a file the server does not have.
const char* const FETCH_SCRIPT = R"(import errno, os, sys, urllib.error, urllib.request
url, dest, name, folder, silence, limit = sys.argv[1:7]
def fail(text, status=1):
    sys.stderr.write(text + '\n')
    sys.exit(status)
try:
    with urllib.request.urlopen(url, timeout=float(silence)) as answer:
        expected = answer.headers.get('Content-Length')
        got = 0
        with open(dest, 'xb') as out:
            while True:
                chunk = answer.read(65536)
                if not chunk:
                    break
                got += len(chunk)
                if got > int(limit):
                    fail(name + ' is larger than ' + limit + ' bytes')
                out.write(chunk)
            out.flush()
            os.fsync(out.fileno())
    if expected is not None and expected.isdigit() and got != int(expected):
        fail(name + ' was cut off after ' + str(got) + ' of ' + expected + ' bytes')
except urllib.error.HTTPError as e:
    fail('the server answered HTTP %d (%s) for %s' % (e.code, e.reason, name),
         4 if e.code == 404 else 1)
except urllib.error.URLError as e:
    why = e.reason.strerror if isinstance(e.reason, OSError) and e.reason.strerror else str(e.reason)
    fail('cannot reach the release server: ' + why)
except TimeoutError:
    fail('the release server stopped answering while sending ' + name)
except OSError as e:
    if e.errno in (errno.ENOSPC, errno.EDQUOT):
        fail('disk full: no space left in ' + folder)
    fail('the transfer of ' + name + ' broke off: ' + (e.strerror or str(e)))
except Exception as e:
    fail('the transfer of ' + name + ' broke off: ' + str(e))
)";

// Its text becomes Outcome::line unchanged, so a message must be one plain line that makes sense
// alone.
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The last line that is not empty, or an empty string when there is none: "a\nb\n\n" gives "b".
// The fetch script writes its reason last, after any warnings python3 may print.
std::string last_line(const std::string& text) {
    std::string line;
    std::istringstream lines(text);
    for (std::string next; std::getline(lines, next);)
        if (!next.empty()) line = next;
    return line;
}

// A stop request from outside or the end of the time allowed, whichever comes first; the time
// allowed may be moved on (once the server has answered).
class Deadline {
public:
    // When `outer` is already stopped, the callback runs inside this constructor, so source_ has
    // to exist before forward_.
    Deadline(std::stop_token outer, std::chrono::milliseconds limit)
        : end_(std::chrono::steady_clock::now() + limit),
          forward_(outer, [this] { source_.request_stop(); }),
          timer_([this](std::stop_token finished) { watch(finished); }) {}
    std::stop_token token() const { return source_.get_token(); }
    bool timed_out() const { return timed_out_; }
    // The new limit counts from now, not from the start: an answer after 10 s with a limit of 5
    // min ends the update at 5 min 10 s. Once the timer has fired this changes nothing, since a
    // stop request cannot be taken back.
    void extend(std::chrono::milliseconds limit) {
        std::lock_guard held(lock_);
        end_ = std::chrono::steady_clock::now() + limit;
        moved_.notify_all();
    }

private:
    // Runs on timer_'s thread. `finished` is the jthread's own token, which its destructor stops,
    // so an update that ends early does not wait for its limit.
    void watch(std::stop_token finished) {
        std::unique_lock held(lock_);
        while (!finished.stop_requested()) {
            const auto end = end_;
            // The wait returns true when `extend` has moved the end, and the loop starts over with
            // the new one. It returns false both when time is up and when the jthread is told to
            // finish; the second test keeps the latter from counting as a timeout.
            if (!moved_.wait_until(held, finished, end, [&] { return end_ != end; }) &&
                !finished.stop_requested()) {
                // Set before the stop is requested, so whoever sees the token stopped by the limit
                // also finds timed_out() true.
                timed_out_ = true;
                source_.request_stop();
                return;
            }
        }
    }
    std::mutex lock_;
    std::condition_variable_any moved_;
    std::chrono::steady_clock::time_point end_;
    std::stop_source source_;
    // Declared after source_, which its callback uses, and therefore destroyed before it.
    std::stop_callback<std::function<void()>> forward_;
    std::atomic<bool> timed_out_{false};
    // Must stay the last member: its thread uses the lock, the condition, the end and the source,
    // so it may start only when they are built and must be joined before they go.
    std::jthread timer_;
};

// The private folder of one update, beside the copy it may replace (so that the new copy moves
// in by a rename); it goes with whatever it holds.
class WorkFolder {
public:
    explicit WorkFolder(const std::string& beside) {
        std::error_code error;
        // An error here is not reported at once: if the folder is missing, mkdtemp below fails and
        // names the reason.
        std::filesystem::create_directories(beside, error);
        remove_abandoned(beside);
        std::string pattern = beside + "/" + PREFIX + "XXXXXX";
        // mkdtemp writes the real name over the six X's in place and makes the folder for this
        // user alone (mode 0700).
        if (::mkdtemp(pattern.data()) == nullptr)
            throw Failed("cannot make a folder in " + beside + ": " + std::strerror(errno));
        path_ = pattern;
    }
    // Also runs when a step throws. After a successful install the program file has already been
    // renamed out, so only the lists, the keyring and the like are removed.
    ~WorkFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    static constexpr const char* PREFIX = ".yt-dlp-update~";
    // What an update that was killed left: no update runs for a day.
    static void remove_abandoned(const std::string& folder) {
        std::error_code error;
        // Younger folders are left alone, since they may belong to an update running in another
        // process.
        const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            std::error_code ignored;
            if (entry.path().filename().string().starts_with(PREFIX) &&
                entry.last_write_time(ignored) < old)
                std::filesystem::remove_all(entry.path(), ignored);
        }
    }
    std::string path_;
};

// What the steps of one `attempt` share. It holds references, so it must not outlive that call's
// locals and parameters.
struct Run {
    const Limits& limits;
    Deadline& deadline;
    const WorkFolder& work;
    const std::function<void(const Step&)>& on_step;
    bool answered = false;  // the server has sent a whole file

    // Changes both the time allowed and the reason `stopped_reason` gives if that time runs out.
    void server_answered() {
        answered = true;
        deadline.extend(limits.total);
    }

    // The stop is looked at first, so a stopped update neither announces nor begins the next step.
    // A stop that arrives just after the trial run thus ends it before `install` touches the copy
    // in use.
    void step(const char* text, double fraction) const {
        if (deadline.token().stop_requested()) throw Failed(stopped_reason());
        if (on_step) on_step(Step{text, fraction});
    }
    std::string stopped_reason() const {
        if (!deadline.timed_out()) return "update cancelled";
        if (!answered) return "the release server did not answer within " + seconds(limits.first_answer);
        return "the update took longer than " + seconds(limits.total) + " and was given up";
    }
    // Cuts to tenths without rounding: 5000 ms gives "5 s", 2500 ms "2.5 s", and 2590 ms also "2.5
    // s".
    static std::string seconds(std::chrono::milliseconds limit) {
        const auto tenths = limit.count() / 100;
        return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") +
               " s";
    }
    // Turns only a stop into an exception. A tool that is missing or fails comes back as a result,
    // because each caller has its own words for that.
    process::Result tool(const std::vector<std::string>& argv) const {
        auto result = process::run_captured(argv, deadline.token(), work.path());
        if (result.stopped) throw Failed(stopped_reason());
        return result;
    }
};

std::string release_address(const std::string& name) {
    const char* base = std::getenv("VIDEO_CONVERTER_YTDLP_RELEASES");
    std::string address = base && *base ? base : RELEASES;
    // urllib would also open other kinds of address, such as file:, so the scheme is checked here.
    if (!address.starts_with("http://") && !address.starts_with("https://"))
        throw Failed("VIDEO_CONVERTER_YTDLP_RELEASES must be an http:// or https:// address: " +
                     address);
    while (address.ends_with("/")) address.pop_back();
    // With trailing slashes gone the join has exactly one: a base ending in "releases//" gives
    // "releases/latest/download/yt-dlp".
    return address + "/latest/download/" + name;
}

// Fetches the release's `name` into the work folder as `file`.
void fetch(const Run& run, const std::string& name, const std::string& file) {
    // The six arguments after the script must keep the order in which it unpacks sys.argv[1:7].
    // The silence goes over in seconds (30000 ms as "30.000000") and bounds each wait on the
    // socket, not the whole transfer; the Deadline bounds that.
    const auto result = run.tool(
        {"python3", "-c", FETCH_SCRIPT, release_address(name), run.work.file(file), name,
         ytdlp::managed_folder(), std::to_string(run.limits.silence.count() / 1000.0),
         std::to_string(MAX_FETCH_BYTES)});
    if (result.status == process::Status::not_found)
        throw Failed("updating yt-dlp needs python3, which is not installed");
    if (result.succeeded()) return;
    const std::string said = last_line(result.err);
    // The status is tested before the code because for a process ended by a signal the code is the
    // signal's number, and 4 would then be mistaken for the script's "not there".
    if (name == SIGNATURE_FILE && result.status == process::Status::exited &&
        result.code == EXIT_NOT_THERE)
        throw Failed("the release has no signature (" + SIGNATURE_FILE +
                     " is not there): nothing fetched can be trusted");
    throw Failed(said.empty() ? "python3 failed: " + result.reason : said);
}

// The key's packets: an ASCII-armored key ("-----BEGIN PGP PUBLIC KEY BLOCK-----") decoded,
// anything else taken as binary already, since gpgv reads only binary keyrings.
std::string key_packets(const std::string& text) {
    const size_t begin = text.find("-----BEGIN PGP PUBLIC KEY BLOCK-----");
    if (begin == std::string::npos) return text;
    // The armor's header lines end at the first empty line; its checksum line starts with "=".
    size_t at = text.find("\n\n", begin);
    // With "\r\n" line ends the empty line reads "\n\r\n", which the first search does not match.
    if (at == std::string::npos) at = text.find("\n\r\n", begin);
    if (at == std::string::npos) throw Failed("the release key is no OpenPGP key");
    std::string packets;
    unsigned bits = 0;
    int count = 0;
    std::istringstream lines(text.substr(at));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("=") || line.starts_with("-----END")) break;
        for (const char c : line) {
            const char* digits =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            // strchr also finds the zero that ends `digits`, so a zero byte is ruled out first; it
            // would otherwise count as digit 64.
            const char* found = c ? std::strchr(digits, c) : nullptr;
            if (!found) continue;  // line ends, padding
            // Each character adds 6 bits, and a byte leaves as soon as 8 are waiting. "TWFu" is
            // 19, 22, 5, 46: after "W" 12 bits wait, the upper 8 give 77 ("M") and 4 stay; "F"
            // then gives "a" and "u" gives "n". Older bits may run off the top of `bits`, since at
            // most 12 are still needed.
            bits = (bits << 6) | static_cast<unsigned>(found - digits);
            if ((count += 6) >= 8) {
                count -= 8;
                packets.push_back(static_cast<char>((bits >> count) & 0xff));
            }
        }
    }
    if (packets.empty()) throw Failed("the release key is no OpenPGP key");
    return packets;
}

void write_whole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test so that an error in the last flush shows too; a failed open also
    // leaves the stream failed.
    out.close();
    if (!out) throw Failed("cannot write in " + ytdlp::managed_folder() + ": " + std::strerror(errno));
}

// Empty for a file that cannot be opened as well as for an empty one. The callers fail on both:
// one finds no key, the other no line for the program.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The signature must be good and by the trusted key, which is the only key gpgv is given.
void check_signature(const Run& run) {
    const std::string key_file = trusted_key_file();
    const std::string key = read_whole(key_file);
    if (key.empty()) throw Failed("yt-dlp's release key cannot be read: " + key_file);
    write_whole(run.work.file(KEYRING_FILE), key_packets(key));
    // An empty home inside the work folder keeps gpgv out of the user's own ~/.gnupg.
    const std::string home = run.work.file("gnupg");
    ::mkdir(home.c_str(), 0700);
    // Status lines go to standard output, where the tests below look for them. gpgv takes the
    // signature first, then the file it signs.
    const auto result =
        run.tool({"gpgv", "--homedir", home, "--keyring", run.work.file(KEYRING_FILE),
                  "--status-fd", "1", run.work.file(SIGNATURE_FILE), run.work.file(SUMS_FILE)});
    if (result.status == process::Status::not_found)
        throw Failed("checking yt-dlp's signature needs gpgv, which is not installed");
    // Both are required, exit status 0 and a VALIDSIG line; neither alone lets the update go on.
    const bool valid = result.out.find("[GNUPG:] VALIDSIG ") != std::string::npos;
    if (result.succeeded() && valid) return;
    // From here on only the wording is chosen: every way out throws.
    if (result.out.find("[GNUPG:] NO_PUBKEY ") != std::string::npos)
        throw Failed("the release's checksums are not signed by yt-dlp's release key");
    if (result.out.find("[GNUPG:] NODATA ") != std::string::npos)
        throw Failed(SIGNATURE_FILE + " holds no signature");
    throw Failed("the signature of the release's checksums does not verify");
}

// The checksum the signed list gives the program file.
std::string listed_checksum(const Run& run) {
    std::istringstream lines(read_whole(run.work.file(SUMS_FILE)));
    for (std::string line; std::getline(lines, line);) {
        // Without this a list with "\r\n" line ends would give the name "yt-dlp\r", which matches
        // nothing.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t gap = line.find(' ');
        // A SHA-256 in hex is 64 characters, so the first space must be at index 64. After it
        // sha256sum writes a second space or a "*" before the name; both forms are accepted.
        if (gap != 64) continue;
        std::string name = line.substr(gap);
        name.erase(0, name.find_first_not_of(' '));
        if (name.starts_with("*")) name.erase(0, 1);
        // The whole name must match, so an entry such as "yt-dlp.exe" is passed over.
        if (name == RELEASE_PROGRAM) return line.substr(0, 64);
    }
    throw Failed("the signed checksums list no file named " + RELEASE_PROGRAM);
}

// sha256sum prints the sum first, so its first 64 characters are compared with the listed ones.
// Both are lowercased, as hex digits may be written either way.
void check_checksum(const Run& run, const std::string& listed) {
    const auto result = run.tool({"sha256sum", "-b", "--", run.work.file(PROGRAM_FILE)});
    if (!result.succeeded()) throw Failed("cannot compute a checksum: " + result.reason);
    std::string computed = result.out.substr(0, 64);
    std::string expected = listed;
    for (auto* text : {&computed, &expected})
        for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (computed != expected)
        throw Failed("the fetched yt-dlp does not match its signed checksum");
}

// The new file must run and name its release before it is used for anything.
ytdlp::Version smoke_run(const Run& run) {
    const std::string file = run.work.file(PROGRAM_FILE);
    // The script creates the file as plain data, without the right to execute it.
    if (::chmod(file.c_str(), 0755) != 0)
        throw Failed("cannot make the fetched yt-dlp runnable: " + std::string(std::strerror(errno)));
    const auto result = run.tool({file, "--version"});
    const auto version = result.succeeded() ? ytdlp::parse_version(result.out) : std::nullopt;
    if (version) return *version;
    if (result.succeeded()) throw Failed("the fetched yt-dlp names no release: " + last_line(result.out));
    // `code` is an exit status or a signal number depending on `status`. The message then reads,
    // for example, "the fetched yt-dlp does not run (exit status 1): " and the tool's last line.
    const std::string how = result.status == process::Status::exited
                                ? "exit status " + std::to_string(result.code)
                            : result.status == process::Status::signaled
                                ? "ended by signal " + std::to_string(result.code)
                                : "it cannot start";
    const std::string said = last_line(result.err);
    throw Failed("the fetched yt-dlp does not run (" + how + ")" + (said.empty() ? "" : ": " + said));
}

// The previous copy is kept by a second name for the same file, then the new one takes the
// name in one rename: at every moment the name holds a whole yt-dlp.
void install(const Run& run) {
    const std::string current = ytdlp::managed_path();
    const std::string kept = run.work.file("previous");
    // link does not replace an existing name, so the second name is made in the work folder and
    // then renamed over yt-dlp.previous. When the link fails, as on a first install with no copy
    // yet, nothing is kept and the install goes on.
    if (::link(current.c_str(), kept.c_str()) == 0) {
        if (::rename(kept.c_str(), ytdlp::previous_path().c_str()) != 0)
            throw Failed("cannot keep the previous copy: " + std::string(std::strerror(errno)));
    }
    const std::string fresh = run.work.file(PROGRAM_FILE);
    // Flushes the file before the rename gives it the real name, so that a crash is less likely to
    // leave that name on incomplete data. A failure here does not stop the install.
    if (const int fd = ::open(fresh.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    if (::rename(fresh.c_str(), current.c_str()) != 0)
        throw Failed("cannot put the new yt-dlp in place: " + std::string(std::strerror(errno)));
}

// Asks `in_use` after the install, so the new copy already takes part in the choice; installed
// does not mean used.
std::string installed_line(const ytdlp::Version& version) {
    std::string line = "yt-dlp " + version.text + " is installed: " + ytdlp::managed_path();
    const auto used = ytdlp::in_use();
    if (used.source == ytdlp::Source::environment)
        line += " (YT_DLP_PATH still names the yt-dlp in use)";
    else if (used.source == ytdlp::Source::path)
        line += " (the newer one on PATH stays in use)";
    return line;
}

Outcome attempt(std::stop_token stop, const std::function<void(const Step&)>& on_step,
                const Limits& limits) {
    // The clock starts here with the short limit, and `work` is declared later, so its folder is
    // removed while the Deadline still exists.
    Deadline deadline(stop, limits.first_answer);
    const WorkFolder work(ytdlp::managed_folder());
    Run run{limits, deadline, work, on_step};
    run.step("Fetching the release's checksums", 0.0);
    fetch(run, SUMS_FILE, SUMS_FILE);
    // The first whole file shows that the server is there. Without this call the larger program
    // file would have to arrive within first_answer as well, 5 s under `keep_current`.
    run.server_answered();
    fetch(run, SIGNATURE_FILE, SIGNATURE_FILE);
    run.step("Checking the signature", 0.1);
    check_signature(run);
    // Read only now that the signature over the list has been checked, and before the program is
    // fetched, so a release without that entry costs no large download.
    const std::string listed = listed_checksum(run);
    run.step("Fetching yt-dlp", 0.2);
    fetch(run, RELEASE_PROGRAM, PROGRAM_FILE);
    run.step("Checking the checksum", 0.8);
    check_checksum(run, listed);
    run.step("Trying the new yt-dlp", 0.85);
    const auto version = smoke_run(run);
    run.step("Installing", 0.95);
    install(run);
    run.step("Done", 1.0);
    return Outcome{true, installed_line(version), version};
}

}  // namespace

std::string trusted_key_file() {
    if (const char* named = std::getenv("VIDEO_CONVERTER_YTDLP_KEY"); named && *named) return named;
    char self[PATH_MAX];
    // readlink adds no terminating zero, which is why the length is used to build the string.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // The fallback's "x" stands where a program name would and is cut off the same way, leaving
    // "/usr/bin" and thus /usr/bin/../share/video-converter/.
    std::string folder = length > 0 ? std::string(self, static_cast<size_t>(length)) : "/usr/bin/x";
    folder.erase(folder.rfind('/'));
    return folder + "/../share/video-converter/" + KEY_FILE_NAME;
}

Outcome update(std::stop_token stop, const std::function<void(const Step&)>& on_step,
               const Limits& limits) {
    // Failed is itself a std::exception, so its handler must come first to keep its text free of
    // the general prefix.
    try {
        return attempt(std::move(stop), on_step, limits);
    } catch (const Failed& failed) {
        return Outcome{false, failed.what(), std::nullopt};
    } catch (const std::exception& e) {
        return Outcome{false, std::string("the update failed: ") + e.what(), std::nullopt};
    }
}

namespace {
// Atomic because it may be set on one thread while a download reads it on another.
std::atomic<bool> keeping_current{false};
// Downloads side by side: the first checks, the others find its stamp fresh.
std::mutex keep_current_lock;
}  // namespace

void keep_current_before_downloads(bool on) { keeping_current = on; }

void keep_current_if_chosen(std::stop_token stop) {
    if (!keeping_current) return;
    // An empty result means no check was due, and then nothing is printed.
    if (const auto outcome = keep_current(std::move(stop)))
        diag::err(outcome->updated ? outcome->line : "yt-dlp was not updated: " + outcome->line);
}

std::optional<Outcome> keep_current(std::stop_token stop) {
    // Held through the whole update, so a download that starts meanwhile waits for the result
    // instead of starting a second one.
    const std::lock_guard one_at_a_time(keep_current_lock);
    try {
        const std::string stamp = ytdlp::managed_folder() + "/" + STAMP_FILE;
        struct stat info;
        if (::stat(stamp.c_str(), &info) == 0) {
            const auto checked = std::chrono::system_clock::from_time_t(info.st_mtime);
            const auto now = std::chrono::system_clock::now();
            // A stamp 6 days old ends the call here, one exactly 7 days old is due. A stamp in the
            // future, left by a clock since set back, also counts as due; otherwise it would hold
            // off checks until the clock caught up.
            if (checked <= now && now - checked < CHECK_PERIOD) return std::nullopt;
        }
        // An attempt counts whatever its outcome: offline, the next one is a week away.
        std::filesystem::create_directories(ytdlp::managed_folder());
        // Opening an existing file does not change its modification time, so futimens sets it to
        // now. This comes before the update, so an attempt that is killed counts too.
        if (const int fd = ::open(stamp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); fd >= 0) {
            ::futimens(fd, nullptr);
            ::close(fd);
        }
        // `total` keeps its default of 5 minutes: only the wait for the checksum list and the
        // silences are shortened.
        Limits limits;
        limits.first_answer = KEEP_CURRENT_FIRST_ANSWER;
        limits.silence = KEEP_CURRENT_LIMIT;
        return update(std::move(stop), {}, limits);
    } catch (const std::exception& e) {
        // `update` reports its own failures; this catches those before it, such as a managed
        // folder that cannot be created.
        return Outcome{false, std::string("the update failed: ") + e.what(), std::nullopt};
    }
}

}  // namespace ytdlp_update
