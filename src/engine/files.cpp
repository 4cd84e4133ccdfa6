/*
 * Wraps the POSIX file calls used to look at, stamp, date and read a file by its path. Trouble is
 * told in two ways: the functions built on stat and utimensat answer it in their return value,
 * while read_file throws a FileError that carries the errno. No state is kept between calls.
 */
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "diag.hpp"

namespace files {

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

FileStamp stamp_of(const struct stat& info) {
    // Seconds and nanoseconds become one count, so a stamp compares as plain integers: 2 s and 5
    // ns give 2,000,000,005.
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<long long>(time.tv_sec) * 1'000'000'000LL + time.tv_nsec;
    };
    return FileStamp{info.st_dev, info.st_ino, static_cast<long long>(info.st_size),
                     nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return stamp_of(info);
}

bool copy_times(const std::string& from, const std::string& to) {
    struct stat info;
    if (::stat(from.c_str(), &info) != 0) return false;
    const timespec times[2] = {info.st_atim, info.st_mtim};
    return ::utimensat(AT_FDCWD, to.c_str(), times, 0) == 0;
}

FileError::FileError(int error_number, const std::string& path)
    : std::runtime_error(diag::errno_reason(error_number, path)), error(error_number) {}

std::string read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError(errno, path);
    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first, because close may overwrite errno before the exception is built.
            const int error = errno;
            ::close(fd);
            throw FileError(error, path);
        }
    }
    ::close(fd);
    return content;
}

}  // namespace files
