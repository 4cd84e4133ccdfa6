#pragma once
// Whether an output made earlier is still as it was made: for someone who deletes the originals
// after converting, or keeps outputs on a backup disk. An output is checked whole (its streams and
// length, from its container's index, against what its made-from record says it held), unchanged
// (the digest of its media data against the record's; one read of the file at disk speed) and,
// when asked, decodable (every frame decoded by ffmpeg, which takes far longer).

#include <optional>
#include <stop_token>
#include <string>

namespace batch_verify {

enum class Finding {
    ok,                  // whole and unchanged (and decoded, when asked)
    ok_without_digest,   // whole as far as can be told: made by a version that kept no digest
    not_made_here,       // no made-from record: this program did not make it
    cut_short,           // holds less than it was made with
    not_whole,           // streams missing or of another length than it was made with
    changed,             // its media data is not what it was made with
    does_not_decode,     // a frame or packet ffmpeg cannot decode
    unreadable,          // the file cannot be read
};

// The finding's name in JSON events: "ok", "ok_without_digest", "not_made_here", "cut_short", ...
const char* finding_name(Finding finding);

struct Result {
    std::string path;
    Finding finding = Finding::ok;
    // One plain line: "ok", "changed since it was made", "cut short: 00:03:02 of 00:43:10",
    // "does not decode from 00:12:03", "not made by this program"
    std::string line;
    std::optional<double> held_seconds;     // a short output's length
    std::optional<double> made_seconds;     // the length it was made with
    std::optional<double> decode_error_at;  // where the first undecodable frame is

    bool good() const { return finding == Finding::ok || finding == Finding::ok_without_digest; }
};

struct Options {
    bool decode = false;  // also decode every frame
};

// Checks the file at `path`. Stoppable: a stopped check's result is unreadable.
Result check(const std::string& path, const Options& options, std::stop_token stop = {});

}  // namespace batch_verify
