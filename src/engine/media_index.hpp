#pragma once
// What a QuickTime/MP4 or WAV file holds, read from its own index without a tool: the one reader
// of the boxes of QuickTime and MP4 files (their header form, the top-level walk) and of a WAV
// file's header chunks.
//
// An output is checked before it takes its name and again when it is verified; starting ffprobe
// for that cost more than reading the few kilobytes of index it reads. The reader answers what
// ffprobe answers to output_check::command for the files this program writes (edit .mov with
// DNxHR and PCM, upload .mp4 with H.264 and AAC, PCM WAV/RF64), the same numbers in ffprobe's
// own rounding, so that a record sealed from either reads the same. What it does not model (a
// codec or an edit list no output of this program carries) it leaves to ffprobe (`complete`).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "output_check.hpp"

namespace media_index {

enum class Layout { quicktime, wav, unknown };

std::uint64_t big_endian(const unsigned char* bytes, int width);
std::uint64_t little_endian(const unsigned char* bytes, int width);

// One box: a 32-bit big-endian size (1: a 64-bit size follows the type; 0: to the end of what
// holds it) and a four-letter type.
struct Box {
    std::string type;
    std::uint64_t start = 0;   // where its header starts
    std::uint64_t header = 8;  // its header's bytes (16 with a 64-bit size)
    std::uint64_t size = 0;    // header and body
    std::uint64_t body() const { return start + header; }
    std::uint64_t end() const { return start + size; }
};

// The box whose header is at the front of `bytes` (up to 16 of them), found at `start` of what
// holds it, which ends at `end`; empty when the bytes hold no box header (too few, or a size
// smaller than its header).
std::optional<Box> box_at(std::string_view bytes, std::uint64_t start, std::uint64_t end);

// Whether a file whose first box is of `type` is a QuickTime or MP4 file.
bool opens_quicktime(std::string_view type);

// Hands each top-level box of the QuickTime or MP4 file open at `fd` (`file_size` bytes) to
// `visit` (its end may lie past the file's: a cut file), until `visit` returns false, a header
// cannot be read or the file's first box is no QuickTime box; false in that last case.
bool walk_top_level(int fd, std::uint64_t file_size, const std::function<bool(const Box&)>& visit);

// What a file's index tells.
struct Index {
    Layout layout = Layout::unknown;
    // What the file holds, in ffprobe's terms; empty when its index cannot be read (the file
    // ends before its index does, or the index is damaged).
    std::optional<output_check::Found> found;
    // Whether `found` is all ffprobe would tell (empty: ffprobe could not read the file either):
    // false for a file of another kind, a codec or an edit list the reader does not model, or
    // an index cut short (ffprobe reads what it can of it).
    bool complete = false;
    // The container's tags of free names (QuickTime's "mdta" keys, a WAV file's INFO list).
    std::map<std::string, std::string> tags;
};

// What the QuickTime box `moov` holds (its body), its file's tags among it.
Index of_movie(std::string_view moov);

// Reads the index of the file at `path` (a few small reads: the movie box, a WAV file's
// header chunks); empty when the file cannot be opened or read (errno tells why). A file of
// another kind has the layout unknown.
std::optional<Index> read(const std::string& path);

}  // namespace media_index
