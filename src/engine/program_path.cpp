/*
 * Looks a bare program name up in the search folders in order, asking access() about each
 * candidate, so the answer holds only for the moment of the call.
 */
#include "program_path.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace program_path {

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

std::string resolved(const std::string& program) {
    if (program.find('/') != std::string::npos) return executable(program) ? program : "";
    const char* search = std::getenv("PATH");
    std::istringstream dirs(search && *search ? search : "/bin:/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry between two colons stands for the current folder.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (executable(candidate)) return candidate;
    }
    return {};
}

}  // namespace program_path
