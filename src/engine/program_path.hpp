#pragma once
// Where a program named to `process` lives: the file execvp would run.

#include <string>

namespace program_path {

// Whether `path` names a file this process may run.
bool executable(const std::string& path);

// `program` itself when it holds a "/", else the first executable file of that name in a folder
// of PATH (the system's default search path when PATH is unset or empty); empty when none.
std::string resolved(const std::string& program);

}  // namespace program_path
