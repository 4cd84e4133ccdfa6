#include "batch_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "batch_folders.hpp"
#include "diag.hpp"
#include "paths.hpp"

namespace batch_log {

namespace {

// Longest part of a log's name taken from the item's name, in bytes.
constexpr size_t NAME_BYTES = 80;

bool write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The item's name as a file name: its last part (an address's last path part), with anything
// that is no plain printable character, a slash or a leading dot replaced, cut at a character
// boundary.
std::string file_name_part(const std::string& item_name) {
    std::string name = item_name;
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    for (char& c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '/' || c == '\\' || c == '?' || c == '*' ||
            c == ':' || c == '"' || c == '<' || c == '>' || c == '|')
            c = '_';
    }
    if (name.size() > NAME_BYTES) {
        size_t cut = NAME_BYTES;
        // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    return name.empty() ? "item" : name;
}

std::string now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return text;
}

}  // namespace

std::vector<std::string> folders() {
    const auto under = [](const std::string& base) {
        return paths::join_path(paths::join_path(base, "video-converter"), "logs");
    };
    const char* home = std::getenv("HOME");
    const bool has_home = home && *home == '/';
    std::vector<std::string> found;
    const std::pair<const char*, const char*> places[] = {{"XDG_STATE_HOME", ".local/state"},
                                                          {"XDG_CACHE_HOME", ".cache"}};
    for (const auto& [variable, in_home] : places) {
        const char* base = std::getenv(variable);
        if (base && *base == '/')
            found.push_back(under(base));
        else if (has_home)
            found.push_back(under(paths::join_path(home, in_home)));
    }
    // The temporary directory is shared: only a folder of this user's own.
    if (const std::string temporary = batch_folders::temporary_folder(); !temporary.empty())
        found.push_back(paths::join_path(temporary, "logs"));
    return found;
}

std::string folder() {
    const auto all = folders();
    return all.empty() ? std::string() : all.front();
}

namespace {

// Writes the log into a new file in `dir`; its path, or "" with errno set. A file cut short is
// removed, unless `keep_short` says to keep it as it is when it holds anything.
std::string write_log(const std::string& dir, const std::string& name, const std::string& told,
                      const std::string& tool_log, bool keep_short) {
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (made) {
        errno = made.value();
        return {};
    }
    const std::string stem = paths::join_path(dir, name);
    int fd = -1;
    std::string path;
    for (int counter = 1; fd < 0 && counter < 1000; ++counter) {
        path = stem + (counter == 1 ? "" : "_" + std::to_string(counter)) + ".log";
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return {};
    }
    if (fd < 0) return {};
    bool written = write_all(fd, told.empty() || told.ends_with('\n') ? told : told + "\n");
    int error = written ? 0 : errno;
    const int in = tool_log.empty() ? -1 : ::open(tool_log.c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
        written = written && write_all(fd, "\n--- " + paths::base_name(tool_log) + " ---\n");
        char buffer[65536];
        for (ssize_t n; written && (n = ::read(in, buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            written = write_all(fd, std::string(buffer, static_cast<size_t>(n)));
        }
        if (!written && error == 0) error = errno;
        ::close(in);
    }
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written) return path;
    std::error_code ignored;
    if (keep_short && std::filesystem::file_size(path, ignored) > 0) return path;
    ::unlink(path.c_str());
    errno = error;
    return {};
}

}  // namespace

std::string keep(const std::string& item_name, const std::string& messages,
                 const std::string& tool_log, std::string* problem) {
    // The item's lines name the tool's log where it was written, in the batch's work folder, which
    // goes with the batch; in the kept log it follows below them.
    std::string told = messages;
    if (!tool_log.empty() && ::access(tool_log.c_str(), R_OK) == 0) {
        const std::string below = "the log below";
        for (size_t at = 0; (at = told.find(tool_log, at)) != std::string::npos; at += below.size())
            told.replace(at, tool_log.size(), below);
    }
    const std::string name = now_text() + "_" + file_name_part(item_name);
    const auto places = folders();
    std::string first_problem;
    for (size_t i = 0; i < places.size(); ++i) {
        const std::string path =
            write_log(places[i], name, told, tool_log, i + 1 == places.size());
        if (!path.empty()) return path;
        if (first_problem.empty()) first_problem = diag::errno_reason(errno, places[i]);
    }
    if (problem)
        *problem = first_problem.empty() ? "no folder for logs (no home, no temporary folder)"
                                         : first_problem;
    return {};
}

}  // namespace batch_log
