#pragma once
// Diagnostic lines. Each line goes out in a single write and is never buffered, so lines from
// different threads never interleave and nothing is lost if the program ends abruptly.

#include <string>
#include <string_view>

namespace diag {

// One line on standard output (progress lines only).
void out(std::string_view line);
// One line on standard error (everything else).
void err(std::string_view line);

// The one-line reason for a failed system call on `name`: "[Errno 2] No such file or directory:
// 'name'".
std::string errno_reason(int error, const std::string& name);

}  // namespace diag
