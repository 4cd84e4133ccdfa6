/*
 * Runs a private OpenSSH server as a child process and builds the command strings that reach it.
 * The constructor prepares keys and folders once, then calls start() with one free port after
 * another until a connection yields the SSH greeting. pid_ is the shared state: it is positive
 * while a child waits to be reaped and -1 otherwise, which lets stop() be called at any time. The
 * string builders read port_ and dir_, so what they return fits the attempt that succeeded.
 */
#include "sshd_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host_support.hpp"

extern char** environ;

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* const SSHD = "/usr/sbin/sshd";

// Runs a program to its end (streams to /dev/null); whether it exited with 0.
bool run_quietly(std::vector<std::string> argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets its own /dev/null streams, so a tool that asks a question reads end of file
    // instead of waiting on the test's terminal.
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // The pointers refer to the strings inside argv, so argv must not change between here and the
    // spawn.
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(),
                                      environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: pid holds a real child only when the spawn succeeded, so waitpid() is
    // reached only then. A child ended by a signal counts as a failure.
    return failed == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Whether the server answers with its greeting ("SSH-2.0-…").
bool greets(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // A listener that accepts but stays silent would otherwise block recv() and with it the
        // deadline loop in start().
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char greeting[4] = {};
        ok = ::recv(fd, greeting, sizeof greeting, MSG_WAITALL) == 4 &&
             std::string(greeting, 4) == "SSH-";
    }
    ::close(fd);
    return ok;
}

// Both AllowUsers and destination() take the name from here, so the server admits the very account
// the clients log in as.
std::string user_name() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "root";
}

}  // namespace

// The path is made absolute because it goes into the configuration and the ssh commands, which
// must still work after a test changes its working directory.
LoopbackSshd::LoopbackSshd(const std::string& dir) : dir_(fs::absolute(dir).string()) {
    fs::create_directories(dir_);
    // sshd refuses to start without its privilege separation folder (a fresh container lacks it).
    std::error_code ignored;
    fs::create_directories("/run/sshd", ignored);
    for (const char* key : {"host_key", "client_key"}) {
        // ssh-keygen asks before it overwrites a key, and with /dev/null as its input it would get
        // no answer, so keys left in a reused folder go first.
        fs::remove(dir_ + "/" + key, ignored);
        if (!run_quietly({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "",
                          "-f", dir_ + "/" + key}))
            throw std::runtime_error(std::string("ssh-keygen could not make ") + key);
    }
    fs::copy_file(dir_ + "/client_key.pub", dir_ + "/authorized_keys",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(dir_ + "/home");
    // A port taken by someone else between the look and sshd's bind: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // False means this attempt's server has ended and been reaped, so the next port can be
        // tried. An exception from start() ends the attempts at once.
        if (start(host_support::free_port())) return;
    }
    throw std::runtime_error("sshd did not come up on 127.0.0.1:\n" + log());
}

bool LoopbackSshd::start(int port) {
    port_ = port;
    // Each attempt rewrites the whole file, since the port differs.
    std::ofstream config(dir_ + "/sshd_config", std::ios::trunc);
    config << "ListenAddress 127.0.0.1\n"
           << "Port " << port << "\n"
           << "HostKey " << dir_ << "/host_key\n"
           << "PidFile " << dir_ << "/sshd.pid\n"
           << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
           << "StrictModes no\n"
           << "UsePAM no\n"
           << "PermitRootLogin prohibit-password\n"
           << "PubkeyAuthentication yes\n"
           << "PasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\n"
           << "AllowUsers " << user_name() << "\n"
           // $HOME of the logins' own, as a fresh account on another machine has: bash reads
           // ~/.bashrc for every command sshd runs, and this machine's user's one may start slow
           // tools (seconds on a busy machine, at every login). Commands still start in the
           // user's home directory (parallel's --workdir ... makes its folders there).
           << "SetEnv HOME=" << dir_ << "/home" << "\n"
           // GNU parallel opens several connections at once.
           << "MaxStartups 100:30:200\n"
           << "MaxSessions 100\n"
           << "LogLevel ERROR\n";
    // Closing flushes the text to disk before sshd reads it.
    config.close();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string log_path = dir_ + "/sshd.log";
    // Appending keeps the messages of earlier attempts, so the constructor's exception shows all
    // of them.
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // With -D sshd stays in the foreground, so pid_ is the server itself and not a parent that
    // exits at once. With -e it logs to standard error, which is the log file here.
    std::vector<std::string> argv = {SSHD, "-D", "-e", "-f", dir_ + "/sshd_config"};
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const int failed = ::posix_spawn(&pid_, SSHD, &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + std::string(SSHD));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        int status = 0;
        // The child is checked before the port: once it has exited, a greeting could come only
        // from another program's SSH server on that port.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // ended: the port was taken, or worse
            pid_ = -1;
            return false;
        }
        if (greets(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

void LoopbackSshd::stop() {
    // This guard also protects other processes: kill() with -1 would signal every process it may,
    // and with 0 the whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The server gets ten seconds to end after SIGTERM, then SIGKILL, which it cannot ignore.
    // Either way it is reaped before pid_ is cleared.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

LoopbackSshd::~LoopbackSshd() {
    // A shared connection's master outlives its last command by ControlPersist: end it first.
    if (fs::exists(control_path()))
        run_quietly({"ssh", "-o", "ControlPath=" + control_path(), "-O", "exit", destination()});
    stop();
}

// The words are joined without quoting, so dir_ must hold no spaces or shell characters.
// IdentitiesOnly keeps an agent's keys from being offered before the client key, and the null
// known-hosts file avoids clashes with an earlier server's host key on the same port.
std::string LoopbackSshd::ssh_command() const {
    return "ssh -p " + std::to_string(port_) + " -i " + dir_ + "/client_key" +
           " -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=no"
           " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
}

std::string LoopbackSshd::shared_connection_options() const {
    return "-o ControlMaster=auto -o ControlPath=" + control_path() + " -o ControlPersist=60";
}

// This names a Unix socket, whose path may be only about a hundred bytes long, so the caller's
// folder must not be nested deeply.
std::string LoopbackSshd::control_path() const { return dir_ + "/master.sock"; }

std::string LoopbackSshd::destination() const { return user_name() + "@127.0.0.1"; }

std::string LoopbackSshd::sshlogin(const std::string& extra_options) const {
    return "1/" + ssh_command() + (extra_options.empty() ? "" : " " + extra_options) + " " +
           destination();
}

// A log that does not exist yet reads as empty text instead of raising an error, so this can be
// used while reporting another failure.
std::string LoopbackSshd::log() const {
    std::ifstream file(dir_ + "/sshd.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace testing_support
