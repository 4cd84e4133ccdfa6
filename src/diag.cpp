/*
 * Writes each diagnostic line to standard output or standard error, unless the calling thread has
 * a ThreadCapture alive, which then keeps the line instead. The thread-local capture pointer joins
 * the two: ThreadCapture sets and restores it, and write_line consults it for each line.
 */
#include "diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace diag {

namespace {
thread_local ThreadCapture* capture = nullptr;
}  // namespace

// outer_ links nested captures into a stack, so they must end in reverse order, on the thread that
// made them.
ThreadCapture::ThreadCapture() : outer_(capture) { capture = this; }
ThreadCapture::~ThreadCapture() { capture = outer_; }

namespace {
void write_line(int fd, std::string_view line) {
    if (capture != nullptr) {
        capture->keep(line);
        return;
    }
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    const char* data = buffer.data();
    size_t left = buffer.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // Nowhere left to report a failing diagnostic stream.
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}
}  // namespace

void out(std::string_view line) { write_line(STDOUT_FILENO, line); }
void err(std::string_view line) { write_line(STDERR_FILENO, line); }

std::string errno_reason(int error, const std::string& name) {
    return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + name + "'";
}

}  // namespace diag
