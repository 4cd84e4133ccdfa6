#pragma once
// The folders a batch makes: the output subfolders its items need (those left empty go again at
// the batch's end) and its own work folder for the items' logs and progress files.

#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace batch_folders {

// Makes missing output folders and notes each one it made, so that those nothing was written to
// (a cancelled or failed item's) can go at the end. Safe from any thread.
class FolderMaker {
public:
    FolderMaker() = default;
    FolderMaker(const FolderMaker&) = delete;
    FolderMaker& operator=(const FolderMaker&) = delete;

    // Makes `dir` with any missing parents; nothing when it is there already.
    std::error_code make(const std::string& dir);
    // Removes the folders it made that are empty, deepest first.
    void remove_empty();

private:
    std::mutex mutex_;
    std::vector<std::string> made_;
};

// The program's own folder in the temporary directory ($TMPDIR when absolute, else /tmp), one per
// user: "video-converter-<uid>". A shared place holds other users' folders too, and one of the
// program's plain name would belong to whoever made it first and keep everyone else out. Made
// private (0700) when missing; "" with errno set when it cannot be made, or when what has its
// name is not a directory of this user's own (never used then, whoever made it).
std::string temporary_folder();

// The batch's own folder for the items' logs and progress files: under the user's state or
// cache directory, else the user's own folder in the temporary directory, named after this process
// ("batch~<host>~<pid>~<start>~XXXXXX"). Removed when the batch ends; the folders of runs that
// ended without removing theirs (killed) are removed when the next batch starts, once their
// owner is gone: at once for this host's, after output_claims::STALE_AGE without a refresh for
// another host's (a home folder shared between machines).
// No place for a batch's work folder: its message is the plain reason with the remedy.
class NoWorkFolder : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WorkFolder {
public:
    // Throws NoWorkFolder when no folder can be made.
    WorkFolder();
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    // The path of item `index`'s file `what` ("item3_ffmpeg_output.log").
    std::string file(size_t index, const std::string& what) const;
    // Touches the folder, so that runs on other hosts sharing it see it alive.
    void refresh() const;

private:
    std::string path_;
};

}  // namespace batch_folders
