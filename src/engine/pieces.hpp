#pragma once
// A long source converted to the edit target in pieces of picture, joined by copying packets.
//
// DNxHR codes every picture on its own, so an output cut at frame boundaries and joined again is
// the very file a whole conversion makes. Each piece decodes from a key frame a little before
// its start, keeps the source's own times (so every frame meets the filters at the time it has
// in a whole conversion, and the frame-rate filter lays it on the same grid) and keeps only its
// own output frames, chosen after the filters. The sound goes in one pass of its own, and the
// join copies the pieces and the sound into the output. A piece is written under a draft name and
// takes its name, which holds its frames and its digest, only once whole; a later run finds it
// there, checks it and converts only what is missing.
//
// Where pieces live: a hidden folder beside the output, named after it
// (".<output name>.pieces"), so that a rerun and every run converting into that folder (another
// machine's over a shared folder) find them. A piece's name starts with the key of what it is
// made from (the source's path, size and modification time, and the arguments of its
// conversion), so that the pieces of a changed source or of other settings are never taken.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "footage.hpp"

namespace pieces {

// A source longer than this is converted in pieces of this length unless told otherwise.
inline constexpr double DEFAULT_SECONDS = 300;
// Decoding of a later piece starts this long before it, so that the frames the filters keep are
// decoded whole (a key frame's leading pictures, the frame-rate filter's look back).
inline constexpr double LEAD_SECONDS = 2;
// Pieces nobody touched for this long are stale (a week): the clean-up of a folder's leftovers
// removes them.
inline constexpr long long STALE_SECONDS = 7 * 24 * 3600;

// One piece: the output frames [first, end) at the output's rate; the last runs to the source's
// end (its frame count is the whole conversion's own, so it is not fixed beforehand).
struct Piece {
    int index = 0;
    long long first = 0;
    std::optional<long long> end;  // empty: the last piece

    bool last() const { return !end; }
    // Where it starts, in seconds of output.
    double start_seconds(const footage::Rate& rate) const;
};

// The pieces of an output `seconds` long at `rate`, each `length` seconds (rounded to whole
// frames); empty when the source is not longer than one piece, or nothing fits (no rate, no
// length): such a source is converted whole.
std::vector<Piece> split(double seconds, const footage::Rate& rate, double length);

// The input options (before "-i") of a piece: none for the first; for a later one a seek to a key
// frame LEAD_SECONDS before it, every frame decoded from there kept, on the source's own times.
std::vector<std::string> input_options(const Piece& piece, const footage::Rate& rate);

// The filter that keeps only the piece's own frames, put after the whole conversion's filters
// (whose output is on the rate's grid): frames whose time falls in the piece's half-frame
// window, so that a time a rounding away from the grid still lands in its own piece.
std::string keep_own_frames(const Piece& piece, const footage::Rate& rate);

// The filter put before everything else in a piece's line (the position marks' branch too), so
// that its run stops decoding LEAD_SECONDS after the piece instead of at the source's end; empty
// for the last piece.
std::string stop_decoding(const Piece& piece, const footage::Rate& rate);

// The text of the concat demuxer's list that joins `files` in order, written beside them (it
// names them by their base names, which the demuxer finds beside the list); each piece but the
// last is given its length, since a later piece starts at its place on the source's timeline.
std::string concat_list(const std::vector<std::string>& files, const std::vector<Piece>& pieces,
                        const footage::Rate& rate);

// The folder beside `output` (its final name) where its pieces live.
std::string home_for(const std::string& output);

// The key of what pieces are made from: the source file (its absolute path, size, modification
// time) and the text of everything that shapes a piece (its conversion's arguments); empty when
// the source cannot be looked at.
std::string key_for(const std::string& source, const std::string& shaping);

// A finished piece's name in `home`: "<key>.<index>.<frames>.<digest>.mov".
std::string finished_name(const std::string& home, const std::string& key, const Piece& piece,
                          long long frames, const std::string& digest);
// The name this process writes a piece under until it is whole (its owner tag in it, so that a
// piece being written is told from one a run that is gone left).
std::string draft_name(const std::string& home, const std::string& key, const Piece& piece);

// A finished piece of `key` found in `home` for `piece`: its path, frames and digest as its name
// tells them; empty when there is none.
struct Found {
    std::string path;
    long long frames = 0;
    std::string digest;
};
std::optional<Found> find_finished(const std::string& home, const std::string& key,
                                   const Piece& piece);

// Removes from `home` what no run will join: the pieces of other keys (a changed source, other
// settings) and drafts whose writer is gone (output_claims::owner_gone); a draft being written
// stays, whatever its key.
void throw_away_others(const std::string& home, const std::string& key);

// How a conversion in pieces runs its tools: the conversion's own ffmpeg lines and runs.
struct Steps {
    // The line that writes `piece` into `file`.
    std::function<std::vector<std::string>(const Piece& piece, const std::string& file)> piece;
    // The line of the sound pass into `file` (every sound track, the subtitles beside); empty
    // when the source has neither.
    std::function<std::vector<std::string>(const std::string& file)> sound;
    // The line that joins the pieces listed in `list` and the sound file (empty: none).
    std::function<std::vector<std::string>(const std::string& list, const std::string& sound)>
        join;
    // Runs one line that writes `file`; false when it failed or was stopped (the conversion has
    // told why).
    std::function<bool(const std::vector<std::string>& line, const std::string& file)> run;
    // Whether the last run's log told of damage in the source.
    std::function<bool()> damaged;
};

// What became of a conversion in pieces.
enum class Outcome {
    joined,  // the output is written (not yet checked or placed)
    failed,  // a run failed or was stopped (told by Steps::run), or a piece came out short
    whole,   // the source is damaged, or its frames do not keep the rate the pieces were cut
             // at: it is converted whole instead, as a whole conversion decodes it (a decoder
             // hides damage from what it decoded before, which a piece's seek does not see)
};

// Converts `source` into `writing` (the output's temporary name; `output` is its final name, the
// pieces' home is beside it) in `pieces` at `rate`: each finished piece found (and checked:
// frames and digest) is kept, the others are converted, then the sound, then the join. `shaping`
// is the text of everything that shapes a piece (the key). `told` is called with where the
// conversion resumes when it found finished pieces.
Outcome convert(const std::string& source, const std::string& output, const std::string& writing,
                const std::string& shaping, const footage::Rate& rate,
                const std::vector<Piece>& pieces, const Steps& steps,
                const std::function<void(double seconds)>& told, std::stop_token stop);

// Whether `home` holds a finished piece (of any key).
bool holds_finished(const std::string& home);

// Removes the folder `home` with everything in it: the output is in place.
void remove_all(const std::string& home);

// The pieces folders under `folder` (its hidden ".*.pieces" folders) whose newest file is older
// than `stale_seconds`: removed, as what a run long gone left behind.
void remove_stale(const std::string& folder, long long stale_seconds = STALE_SECONDS);

}  // namespace pieces
