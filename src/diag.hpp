#pragma once
// Diagnostic lines. Each line goes out in a single write and is never buffered, so lines from
// different threads never interleave and nothing is lost if the program ends abruptly.

#include <string>
#include <string_view>
#include <vector>

namespace diag {

// One line on standard output (progress lines only).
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

// The one-line reason for a failed system call on `name`: "[Errno 2] No such file or directory:
// 'name'".
std::string errno_reason(int error, const std::string& name);

}  // namespace diag
