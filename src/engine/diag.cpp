#include "diag.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace diag {

namespace {
thread_local ThreadCapture* capture = nullptr;
}  // namespace

ThreadCapture::ThreadCapture() : outer_(capture) { capture = this; }
ThreadCapture::~ThreadCapture() { capture = outer_; }

namespace {
// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one.
size_t utf8_length(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4;
    if (length == 0 || text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
    }
    // Overlong forms and code points past U+10FFFF or in the surrogate range are not UTF-8.
    if (lead == 0xe0 && byte(1) < 0xa0) return 0;
    if (lead == 0xed && byte(1) > 0x9f) return 0;
    if (lead == 0xf0 && byte(1) < 0x90) return 0;
    if (lead == 0xf4 && byte(1) > 0x8f) return 0;
    return length;
}

void append_code(std::string& shown, const char* prefix, unsigned value) {
    static const char digits[] = "0123456789abcdef";
    shown += prefix;
    shown.push_back(digits[(value >> 4) & 0xf]);
    shown.push_back(digits[value & 0xf]);
}

std::string escape(std::string_view text, bool keep_line_breaks) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 || c == 0x7f) && !(keep_line_breaks && c == '\n'))
                append_code(shown, "\\x", c);
            else
                shown.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const size_t length = utf8_length(text.substr(i));
        if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            append_code(shown, "\\u00", static_cast<unsigned char>(text[i + 1]));
        } else if (length > 0) {
            shown.append(text.substr(i, length));
        } else {
            // A byte outside UTF-8: one in the C1 range is a control to an 8-bit terminal.
            if (c < 0xa0) append_code(shown, "\\x", c);
            else shown.push_back(static_cast<char>(c));
            i += 1;
            continue;
        }
        i += length;
    }
    return shown;
}

void write_line(int fd, std::string_view line) {
    if (capture != nullptr) {
        capture->keep(line);
        return;
    }
    std::string buffer = escaped_keeping_lines(line);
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

std::string escaped(std::string_view text) { return escape(text, false); }
std::string escaped_keeping_lines(std::string_view text) { return escape(text, true); }

void open_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, and the ones below are open by now: it is `fd`.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

std::string errno_reason(int error, const std::string& name) {
    return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + name + "'";
}

}  // namespace diag
