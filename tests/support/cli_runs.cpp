/*
 * Runs a command as a child process and turns what it leaves behind into values a test can assert
 * on. spawn_to_files returns a pid, which wait_for_exit polls and reaps; output text goes through
 * json_lines, whose result events_of narrows to one kind. The media check and the folder listing
 * work apart from that path, on files already on disk.
 */
#include "cli_runs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "process.hpp"
#include "test_support.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace testing_support {

pid_t spawn_to_files(const std::vector<std::string>& argv, const std::string& out,
                     const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawnp wants writable char pointers, so they point into this copy, which must stay
    // unchanged until the call returns.
    std::vector<std::string> copy = argv;
    std::vector<char*> pointers;
    for (auto& arg : copy) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, copy.at(0).c_str(), &actions, nullptr,
                                      pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + copy[0]);
    return pid;
}

// Polls instead of blocking, so that the limit can apply. A returned code means the child has been
// reaped: a second call for that pid finds no child and comes back empty after the limit.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> code;
    eventually(
        [&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) return false;
            // A child killed by signal 9 gives 128 + 9 = 137, while exit(3) gives 3.
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        limit);
    return code;
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> parsed;
    for (const auto& line : lines(text)) {
        if (line.empty()) continue;
        try {
            parsed.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception& e) {
            ADD_FAILURE() << "not a JSON line (" << e.what() << "): " << line;
        }
    }
    return parsed;
}

std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json>& events,
                                      const std::string& kind) {
    std::vector<nlohmann::json> found;
    for (const auto& event : events) {
        // value() throws on JSON that isn't an object, so the type is checked first.
        if (event.is_object() && event.value("event", "") == kind) found.push_back(event);
    }
    return found;
}

bool complete_media(const std::string& path, double seconds) {
    // With "-v error" only errors reach the error stream, so text there rejects the file even
    // after a successful run.
    const auto decoded = process::run_captured({"ffmpeg", "-v", "error", "-xerror", "-nostdin",
                                                "-i", path, "-f", "null", "-"});
    if (!decoded.succeeded() || !decoded.err.empty()) return false;
    const auto probed = process::run_captured({"ffprobe", "-v", "error", "-show_entries",
                                               "format=duration", "-of", "csv=p=0", path});
    if (!probed.succeeded()) return false;
    try {
        // stod stops at the newline after the number; text such as N/A throws and becomes false.
        // For 5 seconds, 5.04 passes and 5.2 does not.
        return std::fabs(std::stod(probed.out) - seconds) <= 0.1;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> all_files(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    // A failed open or step ends the loop without throwing, keeping the names found so far.
    for (auto it = fs::recursive_directory_iterator(dir, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Files come and go while a run works: one gone between the listing and the look is
        // left out rather than thrown over (a watching thread's throw ends the whole test).
        std::error_code gone;
        const bool folder = it->is_directory(gone);
        const auto name = fs::relative(it->path(), dir, gone);
        if (!gone && !folder) names.push_back(name.string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testing_support
