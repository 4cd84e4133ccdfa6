#include "slurm_session.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host_support.hpp"
#include "process.hpp"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const MUNGED = "/usr/sbin/munged";
const char* const SLURMCTLD = "/usr/sbin/slurmctld";
const char* const SLURMD = "/usr/sbin/slurmd";
// How long a requeued job waits before it may start again, and how long a job's launch
// credential lasts (Slurm's AuthInfo cred_expire, 120 s by default): short, so that a test that
// requeues a task is not kept waiting two minutes; long enough for a launch on a busy machine.
const int CREDENTIAL_SECONDS = 15;

std::string read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The last `count` lines of `text`.
std::string last_lines(const std::string& text, size_t count) {
    size_t start = text.size();
    size_t seen = 0;
    while (start > 0) {
        if (text[start - 1] == '\n' && start != text.size() && ++seen == count) break;
        --start;
    }
    return text.substr(start);
}

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Whether a server answers on the UNIX socket `path`.
bool accepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::string short_host_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::string host = name;
    return host.substr(0, host.find('.'));
}

std::string user_name() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "root";
}

// Waits up to `limit` for the child `pid` to end and reaps it; whether it ended.
bool reaped(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

std::string LoopbackSlurm::cannot_run() {
    if (::geteuid() != 0) return "Slurm's daemons start jobs as their users and need root";
    for (const char* daemon : {MUNGED, SLURMCTLD, SLURMD}) {
        if (::access(daemon, X_OK) != 0)
            return std::string(daemon) + " is not installed (packages munge, slurmctld, slurmd)";
    }
    for (const char* command : {"sbatch", "scontrol", "sinfo", "squeue", "scancel"}) {
        if (!on_path(command))
            return std::string(command) + " is not installed (package slurm-client)";
    }
    return "";
}

LoopbackSlurm::LoopbackSlurm(const std::string& dir)
    : dir_(fs::absolute(dir).string()), config_(dir_ + "/slurm.conf"), node_(short_host_name()) {
    const char* previous = std::getenv("SLURM_CONF");
    had_conf_ = previous != nullptr;
    if (previous) saved_conf_ = previous;
    // The daemons inherit it too, and with them every job step they start: the mark by which
    // stop() finds what they leave behind.
    ::setenv("SLURM_CONF", config_.c_str(), 1);
    try {
        fs::create_directories(dir_);
        if ((dir_ + "/munge/munge.sock").size() >= sizeof(sockaddr_un::sun_path))
            throw std::runtime_error("the folder's path is too long for a socket: " + dir_);
        // The node as slurmd sees this machine: its cores, sockets and memory, so that the
        // controller neither drains it for promising more nor offers less.
        const auto detected = process::run_captured({SLURMD, "-C"});
        std::istringstream lines(detected.out);
        std::getline(lines, node_line_);
        const size_t cpus_at = node_line_.find(" CPUs=");
        if (!detected.succeeded() || node_line_.rfind("NodeName=", 0) != 0 ||
            cpus_at == std::string::npos)
            throw std::runtime_error("slurmd -C did not describe this machine: " + detected.out +
                                     detected.err + detected.reason);
        cpus_ = std::atoi(node_line_.c_str() + cpus_at + 6);
        node_line_ = "NodeName=" + node_ + " NodeAddr=127.0.0.1" + node_line_.substr(cpus_at);
        std::string why;
        // A daemon that ends at once most likely lost its port to someone else: try others.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (start(why)) return;
            stop();
            if (why.find("ended") == std::string::npos) break;
        }
        throw std::runtime_error("Slurm did not come up: " + why + "\n" + logs());
    } catch (...) {
        stop();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        if (had_conf_) ::setenv("SLURM_CONF", saved_conf_.c_str(), 1);
        else ::unsetenv("SLURM_CONF");
        throw;
    }
}

LoopbackSlurm::~LoopbackSlurm() {
    stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    if (had_conf_) ::setenv("SLURM_CONF", saved_conf_.c_str(), 1);
    else ::unsetenv("SLURM_CONF");
}

bool LoopbackSlurm::start(std::string& why) {
    // A fresh cluster at every try: no state from a try before.
    for (const char* sub : {"munge", "state", "spool", "log"}) {
        fs::remove_all(dir_ + "/" + sub);
        fs::create_directories(dir_ + "/" + sub);
    }
    // munged wants its socket's folder open to all and its key readable by itself only.
    fs::permissions(dir_ + "/munge", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    const std::string key = dir_ + "/munge/munge.key";
    {
        std::ifstream random("/dev/urandom", std::ios::binary);
        std::string bytes(1024, '\0');
        random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream file(key, std::ios::binary | std::ios::trunc);
        file << bytes;
    }
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    const std::string socket = dir_ + "/munge/munge.sock";

    const int controller_port = host_support::free_port();
    int node_port = host_support::free_port();
    while (node_port == controller_port) node_port = host_support::free_port();
    std::ofstream config(config_, std::ios::trunc);
    config << "ClusterName=vctest\n"
           << "SlurmctldHost=" << node_ << "(127.0.0.1)\n"
           << "SlurmctldPort=" << controller_port << "\n"
           << "SlurmdPort=" << node_port << "\n"
           << "SlurmUser=root\n"
           << "SlurmdUser=root\n"
           << "AuthType=auth/munge\n"
           << "CredType=cred/munge\n"
           << "AuthInfo=socket=" << socket << ",cred_expire=" << CREDENTIAL_SECONDS << "\n"
           << "StateSaveLocation=" << dir_ << "/state\n"
           << "SlurmdSpoolDir=" << dir_ << "/spool\n"
           << "SlurmctldPidFile=" << dir_ << "/slurmctld.pid\n"
           << "SlurmdPidFile=" << dir_ << "/slurmd.pid\n"
           << "ProctrackType=proctrack/linuxproc\n"
           << "TaskPlugin=task/none\n"
           << "JobAcctGatherType=jobacct_gather/none\n"
           << "AccountingStorageType=accounting_storage/none\n"
           << "JobCompType=jobcomp/none\n"
           << "MpiDefault=none\n"
           << "MailProg=/bin/true\n"
           << "SelectType=select/cons_tres\n"
           << "SelectTypeParameters=CR_Core\n"
           << "SchedulerType=sched/backfill\n"
           // Pending jobs looked at every second, not every minute: a requeued task starts
           // again as soon as it may.
           << "SchedulerParameters=sched_interval=1,bf_interval=1\n"
           // Finished jobs are kept for ten minutes (Slurm 22.05 keeps them 2 s at the least):
           // `sbatch --wait` on an array sees every task's end (its exit status is the
           // highest one it saw), and scontrol still shows them when it returns. The price:
           // sbatch asks every 32 s once a job has run for 10 s.
           << "MinJobAge=600\n"
           << "KillWait=5\n"
           << "ReturnToService=2\n"
           << node_line_ << " State=UNKNOWN\n"
           << "PartitionName=main Nodes=" << node_ << " Default=YES MaxTime=INFINITE State=UP\n";
    config.close();

    daemons_.clear();
    daemons_.push_back({"munged", spawn("munged", {MUNGED, "--foreground", "--force",
                                                   "--socket=" + socket, "--key-file=" + key,
                                                   "--pid-file=" + dir_ + "/munge/munged.pid",
                                                   "--seed-file=" + dir_ + "/munge/munged.seed"})});
    const auto alive = [&] {
        for (const auto& daemon : daemons_) {
            int status = 0;
            if (::waitpid(daemon.pid, &status, WNOHANG) == daemon.pid) {
                why = daemon.name + " ended at once";
                for (auto& each : daemons_) {
                    if (each.pid == daemon.pid) each.pid = -1;
                }
                return false;
            }
        }
        return true;
    };
    auto deadline = Clock::now() + 30s;
    while (!accepts(socket)) {
        if (!alive()) return false;
        if (Clock::now() >= deadline) {
            why = "munged did not open its socket";
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    daemons_.push_back({"slurmctld", spawn("slurmctld", {SLURMCTLD, "-D", "-f", config_})});
    daemons_.push_back({"slurmd", spawn("slurmd", {SLURMD, "-D", "-f", config_, "-N", node_})});
    // On a busy machine the controller takes seconds to come up and the node to register.
    deadline = Clock::now() + 120s;
    while (!node_idle()) {
        if (!alive()) return false;
        if (Clock::now() >= deadline) {
            why = "the node did not become idle";
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

pid_t LoopbackSlurm::spawn(const std::string& name, const std::vector<std::string>& argv) {
    // In the foreground each daemon logs to its standard error.
    const std::string log = dir_ + "/log/" + name + ".log";
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
    if (pid == 0) {
        // Should this program die before it ends the daemon, the daemon ends with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close_range(3, ~0u, 0);
        ::setsid();
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    return pid;
}

bool LoopbackSlurm::node_idle() const {
    const auto state = process::run_captured({"sinfo", "-h", "-N", "-n", node_, "-o", "%T"});
    return state.succeeded() && trimmed(state.out) == "idle";
}

void LoopbackSlurm::stop() {
    const auto daemon_running = [&](const char* name) {
        for (const auto& daemon : daemons_) {
            if (daemon.name == name && daemon.pid > 0) return true;
        }
        return false;
    };
    // Jobs first, while slurmd is there to end their processes.
    if (daemon_running("slurmctld") && daemon_running("slurmd")) {
        const auto jobs = [] {
            const auto listed = process::run_captured({"squeue", "-h", "-o", "%i"});
            return listed.succeeded() ? trimmed(listed.out) : std::string();
        };
        if (!jobs().empty()) {
            process::run_captured({"scancel", "-u", user_name()});
            const auto deadline = Clock::now() + 30s;
            while (!jobs().empty() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
        }
    }
    // The node, then the controller, then MUNGE which both need until they end.
    for (auto daemon = daemons_.rbegin(); daemon != daemons_.rend(); ++daemon) {
        if (daemon->pid <= 0) continue;
        ::kill(daemon->pid, SIGTERM);
        if (!reaped(daemon->pid, 20s)) {
            ::kill(daemon->pid, SIGKILL);
            reaped(daemon->pid, 20s);
        }
        daemon->pid = -1;
    }
    daemons_.clear();
    end_stray_processes();
}

void LoopbackSlurm::end_stray_processes() {
    const std::string mark = "SLURM_CONF=" + config_ + '\0';
    const auto strays = [&] {
        std::vector<pid_t> found;
        for (const pid_t pid : host_support::process_ids()) {
            if (pid == ::getpid()) continue;
            const std::string environment =
                '\0' + read_text("/proc/" + std::to_string(pid) + "/environ");
            if (environment.find('\0' + mark) != std::string::npos &&
                host_support::process_running(pid))
                found.push_back(pid);
        }
        return found;
    };
    const auto deadline = Clock::now() + 20s;
    for (auto left = strays(); !left.empty() && Clock::now() < deadline; left = strays()) {
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(20ms);
    }
}

std::string LoopbackSlurm::logs() const {
    std::string text;
    for (const char* name : {"munged", "slurmctld", "slurmd"}) {
        const std::string path = dir_ + "/log/" + name + ".log";
        if (fs::exists(path)) text += "--- " + std::string(name) + "\n" + last_lines(read_text(path), 40);
    }
    return text;
}

}  // namespace testing_support
