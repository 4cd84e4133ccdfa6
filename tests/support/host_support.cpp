/*
 * Answers questions about the running machine by parsing Linux's /proc text and by probing with
 * system calls. A process may end between two reads, so the readers turn a missing file into an
 * empty or smaller result. process_running builds on process_stat; the others stand alone.
 */
#include "host_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace host_support {

std::vector<pid_t> process_ids() {
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

std::optional<unsigned long long> context_switches(pid_t pid) {
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    unsigned long long total = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        // A thread that has ended since the listing gives no lines and adds nothing. stoull skips
        // the tab after the colon.
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    // Set when the task folder cannot be opened, which keeps a vanished process apart from a total
    // of 0.
    if (error) return std::nullopt;
    return total;
}

std::optional<ProcessStat> process_stat(pid_t pid) {
    std::string stat;
    try {
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        stat.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::nullopt;  // it ended while being read ("No such process")
    }
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return std::nullopt;
    // For "7 (a) b) S 1" the last parenthesis is at index 7, so the rest starts at index 9, with
    // "S 1".
    std::istringstream rest(stat.substr(name_end + 2));
    ProcessStat result;
    rest >> result.state >> result.parent;
    // Fields 5 to 13 lie between the parent (4) and the processor times (14, 15); the nice value
    // is field 19, the start field 22.
    std::string skipped;
    for (int field = 5; field <= 13; ++field) rest >> skipped;
    rest >> result.user_ticks >> result.system_ticks;
    for (int field = 16; field <= 18; ++field) rest >> skipped;
    long threads = 0, interval = 0;
    rest >> result.nice >> threads >> interval >> result.start;
    // A failed read makes the later ones fail too, so this one check covers every field above.
    if (!rest) return std::nullopt;
    return result;
}

bool process_running(pid_t pid) {
    // Signal 0 delivers nothing and only tests the pid. A zombie still passes that test, hence the
    // look at its state.
    if (::kill(pid, 0) != 0) return false;
    const auto stat = process_stat(pid);
    return !stat || stat->state != 'Z';
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    // The result is 0 when bind or getsockname failed. The socket is closed by now, so the port
    // isn't reserved and the caller should use it soon.
    return port;
}

}  // namespace host_support
