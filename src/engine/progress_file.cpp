#include "progress_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "files.hpp"
#include "text.hpp"

namespace progress_file {

namespace {

// Large enough for several of ffmpeg's report blocks (about 300 bytes each).
constexpr off_t TAIL_BYTES = 4096;

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string& path) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot read progress file '" + path + "'");
}

// The last TAIL_BYTES of the file, or empty when there is no file. `stamp`, when given, receives
// the state of the file that was read.
std::optional<std::string> read_tail(const std::string& path, files::FileStamp* stamp = nullptr) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(path);
    }
    struct stat info;
    if (::fstat(file.get(), &info) != 0) fail(path);
    if (stamp) *stamp = files::stamp_of(info);
    const off_t start = S_ISREG(info.st_mode) ? std::max<off_t>(0, info.st_size - TAIL_BYTES) : 0;
    std::string tail(static_cast<size_t>(TAIL_BYTES), '\0');
    size_t filled = 0;
    while (filled < tail.size()) {
        const ssize_t n = ::pread(file.get(), tail.data() + filled, tail.size() - filled,
                                  start + static_cast<off_t>(filled));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(path);
        }
        filled += static_cast<size_t>(n);
    }
    tail.resize(filled);
    return tail;
}


// The seconds from the newest "out_time_ms" line of `tail`.
std::optional<double> newest_seconds(const std::string& tail) {
    const auto lines = text::split_lines_keep_ends(tail);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->find("out_time_ms") == std::string::npos) continue;
        // The value is the text between the first and second "=".
        const size_t first = line->find('=');
        if (first == std::string::npos) return std::nullopt;
        const size_t second = line->find('=', first + 1);
        const auto micros = text::parse_decimal<long long>(std::string_view(*line).substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
        if (!micros) return std::nullopt;
        return static_cast<double>(*micros) / 1000000.0;
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> read_progress_seconds(const std::string& path) {
    const auto tail = read_tail(path);
    return tail ? newest_seconds(*tail) : std::nullopt;
}

ProgressReader::ProgressReader(std::string path) : path_(std::move(path)) {
    // A file that cannot be looked at now counts as none: the turns then read it, and report
    // whatever keeps them from it.
    earlier_ = files::file_stamp(path_);
}

std::optional<double> ProgressReader::read_seconds() {
    files::FileStamp now;
    const auto tail = read_tail(path_, &now);
    if (!tail) return std::nullopt;
    // Once written since the start, always: later writes may well come back to an earlier size.
    if (!written_since_ && earlier_ && now == *earlier_) return std::nullopt;
    written_since_ = true;
    return newest_seconds(*tail);
}

std::optional<double> progress_fraction(double seconds, std::optional<double> duration) {
    if (!duration || !(*duration > 0)) return std::nullopt;
    return std::clamp(seconds / *duration, 0.0, 1.0);
}

}  // namespace progress_file
