#pragma once
// Files as a whole: whether one is there, what tells one version of it from another (its stamp),
// and reading it whole.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace files {

// Whether anything is at `path`, following links: a broken link counts as nothing.
bool exists(const std::string& path);

// What tells one version of a file from another: where it lives (device and inode), its size, and
// the times of its last change of content and of its last change of any kind (which no program can
// set back, as it can the first). The modification time alone is not enough: file systems stamp
// times from a coarse clock (a few milliseconds, whole seconds on some), so a write within one
// tick shows only in the size or the change time.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    long long size = 0;
    long long modified_ns = 0;
    long long changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of what stat(2) or fstat(2) told: the one place a stamp is filled.
FileStamp stamp_of(const struct stat& info);
// The stamp of the file at `path` (links followed), or empty when it cannot be read.
std::optional<FileStamp> file_stamp(const std::string& path);

// Raised when a file cannot be read; `error` is the errno.
struct FileError : std::runtime_error {
    FileError(int error, const std::string& path);
    int error;
};

// Gives the file at `to` the access and modification times of the file at `from`, to the
// nanosecond (as `cp -p` does); false when either cannot be reached or the file system refuses,
// which leaves `to` with its own times.
bool copy_times(const std::string& from, const std::string& to);

// The whole content of a file, as bytes.
std::string read_file(const std::string& path);

}  // namespace files
