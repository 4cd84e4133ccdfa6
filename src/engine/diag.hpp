#pragma once
// Diagnostic lines. Each line goes out in a single write and is never buffered, so lines from
// different threads never interleave and nothing is lost if the program ends abruptly.

#include <string>
#include <string_view>
#include <vector>

namespace diag {

// One line on standard output (progress lines only). Control characters in a line are written
// escaped (see escaped()), all but its line breaks: a name the line carries never drives the
// terminal.
void out(std::string_view line);
// One line on standard error (everything else).
void err(std::string_view line);

// While an object of this class lives, the diagnostic lines of the thread that made it are kept
// in it instead of being written, so work that runs side by side (the items of a batch) can
// report its own lines afterwards instead of interleaving them. Captures nest: the innermost wins.
class ThreadCapture {
public:
    ThreadCapture();
    ~ThreadCapture();
    ThreadCapture(const ThreadCapture&) = delete;
    ThreadCapture& operator=(const ThreadCapture&) = delete;
    // The lines captured so far, in order, without their line breaks.
    const std::vector<std::string>& lines() const { return lines_; }
    void keep(std::string_view line) { lines_.emplace_back(line); }

private:
    std::vector<std::string> lines_;
    ThreadCapture* outer_;
};

// `text` as it can be shown on a terminal: every control character is written out as its code
// instead of being sent raw - C0 and DEL as "\x1b", the C1 controls (U+0080 to U+009F, in UTF-8
// or as lone bytes) as "\u009b" or "\x9b". Everything else, other text in UTF-8 or not, stays.
std::string escaped(std::string_view text);
// As escaped(), but keeps line breaks: for text of several lines.
std::string escaped_keeping_lines(std::string_view text);

// Opens any of the standard descriptors 0, 1 and 2 that is closed on /dev/null, so that the
// program's own lines never land in a file or pipe that later took the free number. Run first
// thing in main().
void open_closed_standard_streams();

// The one-line reason for a failed system call on `name`: "[Errno 2] No such file or directory:
// 'name'".
std::string errno_reason(int error, const std::string& name);

}  // namespace diag
