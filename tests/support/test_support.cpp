/*
 * Gives tests throwaway folders, small media, scripts that stand in for real tools, and helpers
 * that control timing and look at processes. Media tools run through process::run_captured(), and
 * their failures become exceptions carrying the tool's error output. PathPrepend, CapturedStreams
 * and LoopbackServer change state of the whole process (environment variables or descriptors 1 and
 * 2) and restore it when they go, so overlapping ones of a kind must end in reverse order. Fake
 * tools talk to the test through files: a recorded call or an opened gate is a file that the other
 * side looks for. The helpers with background threads use the thread's own stop token to learn
 * that they should finish.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process.hpp"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// The tools run ten steps nicer than the program that starts them. On a machine busy with other
// work at the normal priority they get a small share of a core, and a suite that starts hundreds
// of them would crawl past its time limits. Where it is allowed (as root), every test program
// runs that much less nice, so that its tools compete with the other work as equals; the tools'
// priority relative to the program stays what the program sets.
const bool tools_at_normal_priority = [] {
    // getpriority() can return -1 as a real niceness, so only errno tells an error apart, and it
    // has to be cleared first.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    if (own == -1 && errno != 0) return false;
    // With a niceness of 0 and tools ten steps nicer, the program moves to -10 and its tools land
    // at 0. Without the right to do so the call fails and the priority stays as it was.
    return ::setpriority(PRIO_PROCESS, 0, own - process::TOOL_NICENESS) == 0;
}();

}  // namespace

void TempDirTest::SetUp() {
    previous_ = fs::current_path().string();
    // mkdtemp() replaces the X's inside this string, so afterwards pattern holds the name of the
    // folder it made.
    std::string pattern = (fs::temp_directory_path() / "vc-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
}

void TempDirTest::TearDown() {
    // The process leaves the folder before it is deleted, since asking for the current path fails
    // once that folder is gone.
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void StateHomeTest::SetUp() {
    TempDirTest::SetUp();
    // The pid keeps test programs running at the same time apart. Tests within one program use the
    // same name in turn, which works because TearDown() empties it between them.
    state_ = fs::temp_directory_path() / ("vc-state-" + std::to_string(::getpid()));
    fs::create_directories(state_);
    ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
}

void StateHomeTest::TearDown() {
    ::unsetenv("XDG_STATE_HOME");
    std::error_code ignored;
    fs::remove_all(state_, ignored);
    TempDirTest::TearDown();
}

// Replaces an existing file, but does not make missing parent folders: the open fails then and
// this throws.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + path);
    file << content;
}

// The mode is set afterwards because a file made through a stream has no execute permission.
void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// Throws when the file cannot be opened, which processes_matching() relies on to notice a process
// that has gone.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat info;
    // lstat() does not follow links, so a symbolic link counts as existing even when its target
    // does not.
    return ::lstat(path.c_str(), &info) == 0;
}

// With the default ClipSpec the source is "testsrc=s=256x144:d=0.2:r=10", which is two frames of
// video.
void make_clip(const std::string& path, const ClipSpec& clip) {
    std::ostringstream video;
    video << "testsrc=s=" << clip.width << "x" << clip.height << ":d=" << clip.seconds
          << ":r=" << clip.rate;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi",
                                     "-i", video.str()};
    // ffmpeg applies options to the next file named, so the second input has to be complete before
    // the codec options, and those have to precede the output path.
    if (clip.audio) {
        std::ostringstream audio;
        audio << "sine=f=440:d=" << clip.seconds;
        argv.insert(argv.end(), {"-f", "lavfi", "-i", audio.str(), "-c:a", "aac"});
    }
    argv.insert(argv.end(), {"-c:v", "mpeg4", "-q:v", "5", path});
    const auto result = process::run_captured(argv);
    if (!result.succeeded())
        throw std::runtime_error("could not make clip: " + result.reason + "\n" + result.err);
}

std::vector<std::string> describe_streams(const std::string& path) {
    const auto result = process::run_captured({"ffprobe", "-v", "error", "-show_entries",
                                               "stream=codec_name,profile,pix_fmt", "-of",
                                               "csv=p=0", path});
    if (!result.succeeded()) throw std::runtime_error("ffprobe failed: " + result.err);
    auto rows = lines(result.out);
    // Blank lines in the CSV are dropped, so that the rows can be compared directly with a list of
    // expected streams.
    rows.erase(std::remove(rows.begin(), rows.end(), std::string()), rows.end());
    return rows;
}

std::string run_tool(const std::vector<std::string>& argv) {
    const auto result = process::run_captured(argv);
    if (!result.succeeded()) throw std::runtime_error(result.reason + "\n" + result.err);
    return result.out;
}

std::vector<std::string> probe_entries(const std::string& path, const std::string& entries) {
    auto rows = lines(run_tool({"ffprobe", "-v", "error", "-show_entries", entries, "-of",
                                "csv=p=0", path}));
    rows.erase(std::remove(rows.begin(), rows.end(), std::string()), rows.end());
    return rows;
}

// The index counts streams of every type together: 1 becomes "0:1", the second stream of the only
// input, be it sound or picture.
std::string stream_frames(const std::string& path, int stream) {
    return run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map",
                     "0:" + std::to_string(stream), "-f", "framemd5", "-"});
}

// The string is binary and may contain zero bytes, so use its size and not a C string. A 256x144
// picture gives 36864 bytes.
std::string first_frame_grey(const std::string& path) {
    return run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-frames:v", "1", "-f",
                     "rawvideo", "-pix_fmt", "gray", "-"});
}

// With PATH "/usr/bin" and dir "/tmp/t" the new value is "/tmp/t:/usr/bin". Give an absolute
// folder, since a relative one would change meaning with the working directory.
PathPrepend::PathPrepend(const std::string& dir) {
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "";
    ::setenv("PATH", (dir + ":" + saved_).c_str(), 1);
}

PathPrepend::~PathPrepend() { ::setenv("PATH", saved_.c_str(), 1); }

namespace {
// Returns a duplicate of the old target, which the caller must keep to undo the redirection and
// then close. O_CLOEXEC applies to the temporary descriptor only: dup2() does not copy it, so
// programs started meanwhile inherit the redirected stream.
int redirect(int target, const std::string& file) {
    const int saved = ::dup(target);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, target);
    ::close(fd);
    return saved;
}
}  // namespace

CapturedStreams::CapturedStreams() {
    // mkstemp() serves only to find an unused name. The two capture files are named after it, and
    // the file it made is deleted.
    std::string base = (fs::temp_directory_path() / "vc-streams-XXXXXX").string();
    ::close(::mkstemp(base.data()));
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    ::unlink(base.c_str());
    ::fflush(stdout);
    ::fflush(stderr);
    // Both streams were flushed just before, or text printed before the capture began would end up
    // in the capture files.
    saved_out_ = redirect(STDOUT_FILENO, out_path_);
    saved_err_ = redirect(STDERR_FILENO, err_path_);
}

void CapturedStreams::restore() {
    // A negative value marks the capture as already undone, so the destructor can follow an early
    // call. Flushing before the descriptors are switched back sends the remaining buffered text to
    // the files, which stay readable until the object goes.
    if (saved_out_ < 0) return;
    ::fflush(stdout);
    ::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
}

CapturedStreams::~CapturedStreams() {
    restore();
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
}

// Text still in the stdio buffer is not in the file yet. Call restore() or flush before reading
// what the test printed.
std::string CapturedStreams::out() const { return read_file(out_path_); }
std::string CapturedStreams::err() const { return read_file(err_path_); }

pid_t dead_pid() {
    const pid_t pid = ::fork();
    // _exit() skips the exit handlers and the flushing of stdio buffers, so the child does not
    // print the parent's pending output a second time.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// The shift counts from the file's present time, not from now, so two calls with 60 seconds age it
// by 120.
void age_by(const std::string& path, std::chrono::seconds age) {
    const auto when = fs::last_write_time(path) - age;
    fs::last_write_time(path, when);
}

// Starts from this process's own identity, so everything except the pid and the start time matches
// the caller.
output_claims::Owner here_as(pid_t pid, long long start) {
    output_claims::Owner owner = output_claims::self();
    owner.pid = pid;
    owner.start = start;
    return owner;
}

// "a\n\nb\n" gives "a", "" and "b": empty lines in the middle are kept, while a final line break
// adds no extra entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::string line;
    std::istringstream stream(text);
    while (std::getline(stream, line)) result.push_back(line);
    return result;
}

void write_recording_script(const std::string& path, const std::string& record_dir,
                            const std::string& then) {
    // The script writes under a .tmp name and renames the file when it is complete, so
    // recorded_calls() never reads half a record. Code in `then` runs after that and decides the
    // exit status. The folder's name stands in single quotes in the script and so must not contain
    // one.
    fs::create_directories(record_dir);
    // Named by the time of the call, and the pid for calls made at the same moment.
    write_script(path, "f='" + record_dir + "'/$(date +%s%N)-$$\n"
                       "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f.tmp\"\n"
                       "mv \"$f.tmp\" \"$f\"\n" + then);
}

std::vector<std::vector<std::string>> recorded_calls(const std::string& record_dir) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(record_dir))
        if (entry.path().extension() != ".tmp") files.push_back(entry.path());
    // The names begin with nanoseconds since the epoch, which have equally many digits, so sorting
    // them as text sorts by time.
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::string>> calls;
    for (const auto& file : files) {
        const std::string content = read_file(file);
        std::vector<std::string> args;
        size_t start = 0;
        // Every argument ends with a NUL, so "a\0\0b\0" gives "a", "" and "b". A call without
        // arguments leaves an empty file and yields an empty vector.
        for (size_t end; (end = content.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(content.substr(start, end - start));
        calls.push_back(args);
    }
    return calls;
}

std::vector<int> processes_matching(const std::function<bool(const std::string& cmdline)>& match) {
    std::vector<int> pids;
    for (const pid_t pid : host_support::process_ids()) {
        std::string cmdline;
        try {
            cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        } catch (const std::exception&) {
            continue;  // gone meanwhile
        }
        // The process may have ended since its command line was read, so it is checked again after
        // the match. The calling program is not filtered out here and can match as well.
        if (match(cmdline) && process_running(pid)) pids.push_back(pid);
    }
    return pids;
}

// Arguments are separated by NUL and not by spaces, so "-i x" is not found when "-i" and "x" are
// two arguments.
std::vector<int> processes_mentioning(const std::string& text) {
    return processes_matching(
        [&](const std::string& cmdline) { return cmdline.find(text) != std::string::npos; });
}

std::string which(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH stands for the current directory, by the shell's convention.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

GatedProbe::GatedProbe(const std::string& dir) : dir_(dir) {
    // The real program is looked up before the caller puts dir_ on PATH. Found later, the script
    // would be its own target and run itself without end.
    const std::string real = which("ffprobe");
    if (real.empty()) throw std::runtime_error("ffprobe is not on PATH");
    write_script(dir_ + "/ffprobe",
                 "until [ -e '" + dir_ + "/gate-open' ]; do\n"
                 "  for arg in \"$@\"; do\n"
                 "    [ -e \"" + dir_ + "/gate-${arg##*/}\" ] && break 2\n"
                 // An output being checked before it is placed is never held.
                 "    case \"${arg##*/}\" in .vc-part~*) break 2;; esac\n"
                 "  done\n"
                 "  sleep 0.02\n"
                 "done\n"
                 "exec '" + real + "' \"$@\"\n");
}

void GatedProbe::let_through(const std::string& name) { write_file(dir_ + "/gate-" + name, ""); }

// The destructor calls this too, so dir_ must still exist by then: write_file() throws when it
// cannot create the marker.
void GatedProbe::let_everything_through() { write_file(dir_ + "/gate-open", ""); }

// Two stop signals are in play: `source` stops the work under test, while `ended` is this thread's
// own token, set by finish() once the work is over. `source` is held by reference and must outlive
// the thread, and `ready` and `release` are called on that thread. thread_ is the last member, so
// both flags exist before it starts.
StopWhenReady::StopWhenReady(std::stop_source& source, std::function<bool()> ready,
                             std::function<void()> release, std::chrono::milliseconds limit)
    : thread_([this, &source, ready = std::move(ready), release = std::move(release),
               limit](std::stop_token ended) {
          // The wait also ends when the work finishes first or after a minute. Neither counts as
          // reached, but the stop is requested all the same.
          reached_ = eventually([&] { return ended.stop_requested() || ready(); },
                                std::chrono::seconds(60)) &&
                     !ended.stop_requested();
          source.request_stop();
          if (eventually([&] { return ended.stop_requested(); }, limit)) return;
          released_ = true;
          // One release may not be enough, for instance when the work blocks again, so it is
          // repeated about every 100 ms until finish() is called.
          while (!ended.stop_requested()) {
              release();
              eventually([&] { return ended.stop_requested(); }, std::chrono::milliseconds(100));
          }
      }) {}

void StopWhenReady::finish() {
    // A second call finds the thread already joined and does nothing, which lets the destructor
    // follow an explicit call. After the join, reached() and released() no longer change.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

LoopbackServer::LoopbackServer(const std::string& root, const std::string& cut_off)
    : port_file_(root + ".port") {
    // The server binds port 0 and listens before it names the port, so once the name is
    // there it accepts connections, and no other program can have taken the port meanwhile.
    const std::string script =
        "import functools, http.server, os, sys\n"
        "class Handler(http.server.SimpleHTTPRequestHandler):\n"
        // "/status/NNN" answers with that status, as a server in trouble does.
        "    def send_head(self):\n"
        "        if self.path.startswith('/status/'):\n"
        "            self.send_error(int(self.path.split('/')[2]))\n"
        "            return None\n"
        "        return super().send_head()\n"
        "    def copyfile(self, source, out):\n"
        "        if sys.argv[3] and self.path.rsplit('/', 1)[-1] == sys.argv[3]:\n"
        "            data = source.read()\n"
        "            out.write(data[:len(data) // 2])\n"
        "        else:\n"
        "            super().copyfile(source, out)\n"
        "handler = functools.partial(Handler, directory=sys.argv[1])\n"
        "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
        "with open(sys.argv[2] + '.tmp', 'w') as f: f.write(str(server.server_address[1]))\n"
        "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
        "server.serve_forever()\n";
    // The strings are captured by value because the thread outlives this constructor's arguments
    // and locals. outcome_ is filled before ended_ is set, so whoever sees the flag finds a
    // complete result.
    thread_ = std::jthread([this, script, root, cut_off](std::stop_token stop) {
        outcome_ = process::run_captured({"python3", "-c", script, root, port_file_, cut_off}, stop);
        ended_ = true;
    });
    // Looking at ended_ as well lets a server that fails at once be reported without waiting out
    // the 20 seconds.
    const bool ready = eventually([&] { return ended_ || exists(port_file_); }, std::chrono::seconds(20));
    if (ended_ || !ready) {
        // After a timeout the thread may still be running and about to write outcome_, so it is
        // stopped and joined before the message reads it.
        thread_.request_stop();
        thread_.join();
        throw std::runtime_error("loopback server did not start: " + outcome_.reason + "\n" +
                                 outcome_.err);
    }
    // The script renames a finished file into place, so the number read here is complete.
    port_ = std::stoi(read_file(port_file_));
    // A proxy named in the environment must not take the loopback requests.
    const char* no_proxy = std::getenv("no_proxy");
    saved_no_proxy_ = no_proxy ? std::optional<std::string>(no_proxy) : std::nullopt;
    ::setenv("no_proxy", ("127.0.0.1" + (no_proxy ? "," + std::string(no_proxy) : "")).c_str(),
             1);
}

LoopbackServer::~LoopbackServer() {
    // The environment is restored while the server still runs, because members are destroyed after
    // this body. thread_ is declared last and so goes first, while the outcome_ and ended_ it
    // writes still exist.
    if (saved_no_proxy_)
        ::setenv("no_proxy", saved_no_proxy_->c_str(), 1);
    else
        ::unsetenv("no_proxy");
    // The jthread requests its stop and joins: the server's group is ended and reaped.
}

}  // namespace testing_support
