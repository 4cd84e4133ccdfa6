#include "batch_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "utils.hpp"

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

std::string folder() {
    const auto under = [](const std::string& base) {
        return utils::join_path(utils::join_path(base, "video-converter"), "logs");
    };
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') return under(state);
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return under(utils::join_path(home, ".local/state"));
    const char* temporary = std::getenv("TMPDIR");
    return under(temporary && *temporary == '/' ? temporary : "/tmp");
}

std::string keep(const std::string& item_name, const std::string& messages,
                 const std::string& tool_log) {
    const std::string dir = folder();
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    const std::string stem = utils::join_path(dir, now_text() + "_" + file_name_part(item_name));
    int fd = -1;
    std::string path;
    for (int counter = 1; fd < 0 && counter < 1000; ++counter) {
        path = stem + (counter == 1 ? "" : "_" + std::to_string(counter)) + ".log";
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return {};
    }
    if (fd < 0) return {};
    const int in = tool_log.empty() ? -1 : ::open(tool_log.c_str(), O_RDONLY | O_CLOEXEC);
    // The item's lines name the tool's log where it was written, in the batch's work folder, which
    // goes with the batch; here that log follows below.
    std::string told = messages;
    if (in >= 0) {
        const std::string below = "the log below";
        for (size_t at = 0; (at = told.find(tool_log, at)) != std::string::npos; at += below.size())
            told.replace(at, tool_log.size(), below);
    }
    bool written = write_all(fd, told.empty() || told.ends_with('\n') ? told : told + "\n");
    if (in >= 0) {
        written = written && write_all(fd, "\n--- " + utils::base_name(tool_log) + " ---\n");
        char buffer[65536];
        for (ssize_t n; written && (n = ::read(in, buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            written = write_all(fd, std::string(buffer, static_cast<size_t>(n)));
        }
        ::close(in);
    }
    if (::close(fd) != 0) written = false;
    if (!written) {
        // A log cut short by a full disk still tells something; an empty one nothing.
        std::error_code ignored;
        if (std::filesystem::file_size(path, ignored) == 0) {
            ::unlink(path.c_str());
            return {};
        }
    }
    return path;
}

}  // namespace batch_log
