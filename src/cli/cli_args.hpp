#pragma once
// The command line of video-converter-cli: what it accepts and the texts it shows about itself.

#include <optional>
#include <string>
#include <vector>

#include "converter.hpp"

namespace cli_args {

struct Arguments {
    converter::Settings settings;      // -q, --to, --sdr, --loudness: what to make
    std::optional<std::string> output_dir;
    std::string cookies_from_browser;
    unsigned jobs = 0;                 // 0: the batch runner's default
    bool again = false;
    bool dry_run = false;
    bool yes = false;
    bool help = false;
    bool version = false;
    bool update_yt_dlp = false;             // fetch, check and install a current yt-dlp, then end
    bool keep_yt_dlp_current = false;       // the same at most once a week before a download
    std::vector<std::string> inputs;
    std::optional<std::string> files_from;  // a list of inputs in a file; "-": standard input
    bool null_separated = false;            // the list's entries end in NUL, not a line feed
    bool json = false;                      // JSON Lines on standard output, human lines on stderr
    unsigned shard_index = 0;               // 1-based; with shard_count 0: no sharding
    unsigned shard_count = 0;
    unsigned threads = 0;                   // 0: the tools' own choice
    bool watch = false;                     // keep watching the folders for files that land
    double settle_seconds = 5;              // --settle: unchanged this long means complete
    std::optional<double> poll_seconds;     // --poll: scan the folders this often, no events
    bool verify = false;                    // check outputs made earlier instead of converting
    bool verify_decode = false;             // --verify=decode: and decode every frame
    double piece_seconds = pieces::DEFAULT_SECONDS;  // --pieces: a long source's piece length
};

// The parsed command line, or the one-line reason it is wrong (without the program's name).
struct Parsed {
    std::optional<Arguments> arguments;
    std::string error;
};
Parsed parse(const std::vector<std::string>& args);

// The entries of an input list: one a line (empty lines are left out), or with `null_separated`
// one per NUL-terminated run, so that any name fits, line feeds included.
std::vector<std::string> split_list(const std::string& text, bool null_separated);

// Whether an item whose key (its path relative to the folder given, or the input as given) is
// `key` belongs to shard `index` (1-based) of `count`: a stable hash (FNV-1a, 64 bits) of the
// key's bytes modulo `count`, so every machine splits the same inputs the same way.
bool in_shard(const std::string& key, unsigned index, unsigned count);

// The synopsis lines, starting with "Usage: ".
std::string usage();
// The whole --help text.
std::string help();

}  // namespace cli_args
