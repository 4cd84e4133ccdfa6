#pragma once
// A digest of an output's media data, and what a read of the whole file shows of its shape.
//
// The made-from record lives in the output's own metadata and is written by ffmpeg while the file
// is made, so a digest cannot cover the file as a whole. It covers the media data instead: a
// QuickTime or MP4 file's `mdat` boxes, a WAV file's `data` chunk — nearly all of the file's bytes,
// which no tag writer touches. The metadata (the `moov` box, the WAV's INFO list) is left out, so a
// value reserved in the record can be written over in place once the digest is known.
//
// xxh3-128 (libxxhash): measured beside SHA-256 by bench_verify, it keeps pace with any disk on
// one core (SHA-256 reads at a fifth or less of that speed on a processor without SHA
// instructions, and a tenth here under load). The digest tells a changed byte from an untouched
// file; it does not defend against someone who means harm, who could as well rewrite the record.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "media_index.hpp"

namespace media_digest {

// The digest's written form: "xxh3-128:" and 32 lower-case hex digits.
inline constexpr std::string_view ALGORITHM = "xxh3-128";
inline constexpr size_t HEX_DIGITS = 32;

using Layout = media_index::Layout;

// What one read of a file showed.
struct Reading {
    Layout layout = Layout::unknown;
    // The digest of the media data as the file holds it ("xxh3-128:…"); empty for an unknown
    // layout.
    std::string digest;
    std::uint64_t file_size = 0;
    // Where the file's boxes or chunks say it ends: past file_size when the file was cut short.
    std::uint64_t claimed_size = 0;
    // The media data's bytes held and claimed (its boxes' or chunk's sizes).
    std::uint64_t media_bytes = 0;
    std::uint64_t media_claimed = 0;
    // A WAV file's bytes per second, from its format chunk (0 when unknown).
    std::uint64_t bytes_per_second = 0;
    // Where the mark asked for was found outside the media data.
    std::vector<std::uint64_t> marks;

    bool cut_short() const { return claimed_size > file_size; }
};

// Reads the file at `path` once, front to back: hashes the media data and looks for `mark` (when
// not empty) in the rest. Empty when the file cannot be read (errno tells why) or when stopped.
std::optional<Reading> read(const std::string& path, std::string_view mark = {},
                            std::stop_token stop = {});

// Writes `value` at each of `offsets` of the file at `path` (in place: the file keeps its size and
// its access and modification times).
// False with errno set when it could not.
bool write_at(const std::string& path, const std::vector<std::uint64_t>& offsets,
              std::string_view value);

}  // namespace media_digest
