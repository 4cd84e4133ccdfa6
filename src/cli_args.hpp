#pragma once
// The command line of video-converter-cli: what it accepts and the texts it shows about itself.

#include <optional>
#include <string>
#include <vector>

namespace cli_args {

struct Arguments {
    std::string quality;               // empty: the default quality level
    std::optional<std::string> output_dir;
    std::string cookies_from_browser;
    unsigned jobs = 0;                 // 0: the batch runner's default
    std::string to = "edit";           // the output's target: "edit" or "upload"
    std::optional<double> loudness;    // --loudness LUFS (upload outputs only)
    bool again = false;
    bool dry_run = false;
    bool yes = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> inputs;
};

// The parsed command line, or the one-line reason it is wrong (without the program's name).
struct Parsed {
    std::optional<Arguments> arguments;
    std::string error;
};
Parsed parse(const std::vector<std::string>& args);

// The synopsis lines, starting with "Usage: ".
std::string usage();
// The whole --help text.
std::string help();

}  // namespace cli_args
