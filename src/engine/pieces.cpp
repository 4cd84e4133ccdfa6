/*
 * Converts a long source piece by piece in a hidden folder beside the output and joins the pieces,
 * so that a run broken off can go on from those already finished. split cuts the source into frame
 * ranges, and the option and filter builders turn a range into seek and trim text. convert drives
 * the work: it clears out foreign files, reuses or makes each piece in order, then makes the
 * sound, then joins. File names carry the state between runs: a draft gets its finished name, with
 * key, index, frame count and digest, only after it was measured.
 */
#include "pieces.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "diag.hpp"
#include "files.hpp"
#include "media_digest.hpp"
#include "output_check.hpp"
#include "output_claims.hpp"
#include "paths.hpp"

namespace pieces {

namespace {

constexpr const char* SUFFIX = ".pieces";
// Its presence in a name is what tells a draft from a finished piece, so no finished name may hold
// it; throw_away_others counts on its length of 6.
constexpr const char* DRAFT = "draft~";

// Nine decimals keep the rounding error of times such as 1001/30000 s under a nanosecond, far less
// than the half frame keep_own_frames leaves.
std::string seconds_text(double seconds) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9f", seconds);
    return text;
}

// The time of output frame `frame` at `rate`.
double time_of(long long frame, const footage::Rate& rate) {
    return static_cast<double>(frame) * static_cast<double>(rate.den) /
           static_cast<double>(rate.num);
}

// The start of every piece's name of `key` for `piece`: "<key>.<index>.".
std::string name_start(const std::string& key, const Piece& piece) {
    // The dot after the index matters: without it piece 1 would also match the files of piece 10.
    return key + "." + std::to_string(piece.index) + ".";
}

// Collects the names before anything is done with them, so callers may delete while they walk the
// list. A folder that cannot be opened looks like an empty one.
std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Seconds since the file at `path` was last written; empty when it is not there.
std::optional<long long> age_of(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<long long>(std::time(nullptr)) - static_cast<long long>(info.st_mtime);
}

}  // namespace

double Piece::start_seconds(const footage::Rate& rate) const { return time_of(first, rate); }

// Cuts at whole frames. For 24 s at 25 frames a second and a length of 10 s, pieces begin at
// frames 0, 250 and 500; the last would hold 100 of the 600 frames, less than 125, so it goes and
// the second runs to the end. An empty result means the source is not cut.
std::vector<Piece> split(double seconds, const footage::Rate& rate, double length) {
    if (rate.num <= 0 || rate.den <= 0 || !(length > 0) || !(seconds > length)) return {};
    const auto frames_per_piece = std::llround(length * rate.value());
    if (frames_per_piece < 1) return {};
    const double total_frames = seconds * rate.value();
    std::vector<Piece> pieces;
    for (long long first = 0; static_cast<double>(first) < total_frames;
         first += frames_per_piece) {
        Piece piece;
        piece.index = static_cast<int>(pieces.size());
        piece.first = first;
        piece.end = first + frames_per_piece;
        pieces.push_back(piece);
    }
    // A remainder shorter than half a piece goes with the piece before it.
    if (pieces.size() > 1 &&
        total_frames - static_cast<double>(pieces.back().first) < frames_per_piece / 2.0)
        pieces.pop_back();
    // Open-ended, so frames beyond what `seconds` promised still land in the last piece.
    pieces.back().end.reset();
    if (pieces.size() < 2) return {};
    return pieces;
}

std::vector<std::string> input_options(const Piece& piece, const footage::Rate& rate) {
    if (piece.first == 0) return {};
    const double seek = std::max(0.0, piece.start_seconds(rate) - LEAD_SECONDS);
    // -copyts with -start_at_zero shifts the times as a whole conversion does (by the file's
    // start), and -noaccurate_seek keeps the frames before the seek's point for the filters.
    return {"-ss", seconds_text(seek), "-noaccurate_seek", "-copyts", "-start_at_zero"};
}

// Cuts half a frame before the first frame wanted and before the first not wanted, so rounding
// cannot move a frame over the edge. At 25 frames a second, frames 250 to 499 are kept by
// start=9.98 and end=19.98; the next piece starts at that same 19.98, so no frame is lost or
// doubled.
std::string keep_own_frames(const Piece& piece, const footage::Rate& rate) {
    std::string trim = "trim";
    char separator = '=';
    if (piece.first > 0) {
        trim += separator + ("start=" + seconds_text(time_of(piece.first, rate) -
                                                     time_of(1, rate) / 2));
        separator = ':';
    }
    if (piece.end)
        trim += separator + ("end=" + seconds_text(time_of(*piece.end, rate) -
                                                   time_of(1, rate) / 2));
    return trim == "trim" ? "null" : trim;
}

// Lets LEAD_SECONDS past the end through, looser than keep_own_frames, which makes the exact cut.
// Empty for the last piece, which has no end to stop at.
std::string stop_decoding(const Piece& piece, const footage::Rate& rate) {
    if (!piece.end) return {};
    return "trim=end=" + seconds_text(time_of(*piece.end, rate) + LEAD_SECONDS);
}

std::string concat_list(const std::vector<std::string>& files, const std::vector<Piece>& pieces,
                        const footage::Rate& rate) {
    std::string list = "ffconcat version 1.0\n";
    for (size_t i = 0; i < files.size() && i < pieces.size(); ++i) {
        std::string quoted;
        // Nothing can be escaped inside single quotes, so a quote closes them, stands escaped and
        // opens them again: it's becomes 'it'\''s'. Bare names are looked up beside the list, so
        // the list must lie in the pieces' folder.
        for (const char c : paths::base_name(files[i])) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        list += "file '" + quoted + "'\n";
        // The length comes from the frame count, 250 frames at 25 a second giving 10 s, so the
        // next piece starts on its frame whatever the file says of its own length.
        if (pieces[i].end)
            list += "duration " + seconds_text(time_of(*pieces[i].end - pieces[i].first, rate)) +
                    "\n";
    }
    return list;
}

// Depends on the output's path alone, which is how a later run finds the folder: "/v/a.mp4" gives
// "/v/.a.mp4.pieces".
std::string home_for(const std::string& output) {
    return paths::join_path(paths::dir_name(output), "." + paths::base_name(output) + SUFFIX);
}

std::string key_for(const std::string& source, const std::string& shaping) {
    const auto stamp = files::file_stamp(source);
    // The same file whatever folder a run starts in.
    char* resolved = ::realpath(source.c_str(), nullptr);
    if (!stamp || !resolved) {
        std::free(resolved);
        return {};
    }
    const std::string absolute = resolved;
    std::free(resolved);
    // A change of size or time changes the text hashed, so pieces of an edited source are not
    // taken for this one's. The line breaks keep neighbouring numbers from running together.
    const std::string identity = absolute + '\n' + std::to_string(stamp->size) + '\n' +
                                 std::to_string(stamp->modified_ns) + '\n' + shaping;
    char key[17];
    std::snprintf(key, sizeof key, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits(identity.data(), identity.size())));
    return key;
}

std::string finished_name(const std::string& home, const std::string& key, const Piece& piece,
                          long long frames, const std::string& digest) {
    return paths::join_path(home, name_start(key, piece) + std::to_string(frames) + "." + digest +
                                      ".mov");
}

std::string draft_name(const std::string& home, const std::string& key, const Piece& piece) {
    return paths::join_path(home, name_start(key, piece) + DRAFT + output_claims::owner_tag() +
                                      ".mov");
}

std::optional<Found> find_finished(const std::string& home, const std::string& key,
                                   const Piece& piece) {
    const std::string start = name_start(key, piece);
    for (const auto& name : entries_of(home)) {
        if (!name.starts_with(start) || !name.ends_with(".mov") ||
            name.find(DRAFT) != std::string::npos)
            continue;
        const std::string rest = name.substr(start.size(), name.size() - start.size() - 4);
        const size_t dot = rest.find('.');
        if (dot == std::string::npos) continue;
        Found found;
        found.path = paths::join_path(home, name);
        found.digest = rest.substr(dot + 1);
        try {
            found.frames = std::stoll(rest.substr(0, dot));
        } catch (const std::exception&) {
            continue;
        }
        return found;
    }
    return std::nullopt;
}

// Keeps drafts of any key whose owner may still run, and whatever else begins with this key; the
// rest goes, finished pieces of other keys included. A draft whose owner cannot be read goes too.
void throw_away_others(const std::string& home, const std::string& key) {
    for (const auto& name : entries_of(home)) {
        const std::string path = paths::join_path(home, name);
        const size_t draft = name.find(DRAFT);
        if (draft != std::string::npos) {
            const auto owner = output_claims::owner_after(name, name.substr(0, draft + 6));
            if (owner && !output_claims::owner_gone(*owner, path)) continue;
        } else if (name.starts_with(key + ".")) {
            continue;
        }
        ::unlink(path.c_str());
    }
}

bool holds_finished(const std::string& home) {
    for (const auto& name : entries_of(home))
        if (name.ends_with(".mov") && name.find(DRAFT) == std::string::npos) return true;
    return false;
}

void remove_all(const std::string& home) {
    for (const auto& name : entries_of(home)) ::unlink(paths::join_path(home, name).c_str());
    ::rmdir(home.c_str());
}

// One entry younger than the limit keeps the whole folder; an empty folder counts as stale. A
// write time in the future gives a negative age and so counts as fresh.
void remove_stale(const std::string& folder, long long stale_seconds) {
    for (const auto& name : entries_of(folder)) {
        if (!name.starts_with(".") || !name.ends_with(SUFFIX)) continue;
        const std::string home = paths::join_path(folder, name);
        bool stale = true;
        for (const auto& entry : entries_of(home)) {
            const auto age = age_of(paths::join_path(home, entry));
            if (age && *age < stale_seconds) stale = false;
        }
        if (stale) remove_all(home);
    }
}

namespace {

// The hex digits of a file's media digest; empty when it cannot be read.
std::string digest_of(const std::string& path, std::stop_token stop) {
    const auto reading = media_digest::read(path, {}, stop);
    // A digest of half a file must not get into a name, so a reading cut short counts as none.
    if (!reading || reading->cut_short() || reading->digest.empty()) return {};
    const size_t colon = reading->digest.find(':');
    return colon == std::string::npos ? reading->digest : reading->digest.substr(colon + 1);
}

// The frames of the piece's picture as its file's index tells them; empty when unreadable.
std::optional<long long> frames_of(const std::string& path, std::stop_token stop) {
    const auto found = output_check::measure(path, stop);
    const auto* video = found ? found->first(output_check::Kind::video) : nullptr;
    return video ? video->frames : std::nullopt;
}

// Whether a piece holding `frames` frames is whole: a piece but the last holds exactly its own,
// the last at least one.
bool whole_count(const Piece& piece, long long frames) {
    return piece.end ? frames == *piece.end - piece.first : frames > 0;
}

// A finished piece found for `piece`, when it still holds what its name says (a piece cut short
// or changed since is never joined: it is thrown away).
std::optional<std::string> reusable(const std::string& home, const std::string& key,
                                    const Piece& piece, std::stop_token stop) {
    const auto found = find_finished(home, key, piece);
    if (!found) return std::nullopt;
    const auto frames = frames_of(found->path, stop);
    if (frames && *frames == found->frames && whole_count(piece, *frames) &&
        digest_of(found->path, stop) == found->digest)
        return found->path;
    // After a stop request the readings may have been cut short, so a mismatch proves nothing and
    // the piece is kept.
    if (!stop.stop_requested()) ::unlink(found->path.c_str());
    return std::nullopt;
}

// What became of one piece's run.
enum class Made { done, failed, off_count };

// Converts one piece and gives it its finished name (into `file`) once it holds its frames. A
// run that succeeded but made another count of frames tells that the source's frames do not
// keep the rate the pieces were cut at.
Made make_piece(const std::string& home, const std::string& key, const Piece& piece,
                const Steps& steps, std::string& file, std::stop_token stop) {
    const std::string draft = draft_name(home, key, piece);
    if (!steps.run(steps.piece(piece, draft), draft)) {
        ::unlink(draft.c_str());
        return Made::failed;
    }
    const auto frames = frames_of(draft, stop);
    const std::string digest = digest_of(draft, stop);
    if (!frames || digest.empty() || !whole_count(piece, *frames)) {
        ::unlink(draft.c_str());
        return frames && !digest.empty() ? Made::off_count : Made::failed;
    }
    file = finished_name(home, key, piece, *frames, digest);
    // A rename within one folder happens at once, so the finished name does not appear while the
    // file is still being written.
    if (::rename(draft.c_str(), file.c_str()) == 0) return Made::done;
    ::unlink(draft.c_str());
    return Made::failed;
}

// Writes the concat list beside the pieces; empty when it cannot.
std::string write_list(const std::string& home, const std::string& key,
                       const std::vector<std::string>& files, const std::vector<Piece>& pieces,
                       const footage::Rate& rate) {
    // The key in front keeps other runs of the same work from clearing the list away; the owner
    // tag keeps their lists apart.
    const std::string list = paths::join_path(home, key + ".list~" + output_claims::owner_tag());
    std::FILE* file = std::fopen(list.c_str(), "w");
    if (!file) return {};
    const std::string text = concat_list(files, pieces, rate);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written ? list : std::string();
}

}  // namespace

// `output` only picks the folder; the join writes to `writing`. `whole` comes back where pieces
// cannot be used: no key or folder, an off count, or damage. Finished pieces are left in place
// even after the join; remove_all deletes them.
Outcome convert(const std::string& source, const std::string& output, const std::string& writing,
                const std::string& shaping, const footage::Rate& rate,
                const std::vector<Piece>& pieces, const Steps& steps,
                const std::function<void(double seconds)>& told, std::stop_token stop) {
    const std::string home = home_for(output);
    const std::string key = key_for(source, shaping);
    if (key.empty() || (::mkdir(home.c_str(), 0777) != 0 && errno != EEXIST)) {
        diag::err("Could not keep pieces beside the output: " + diag::errno_reason(errno, home));
        return Outcome::whole;
    }
    throw_away_others(home, key);
    std::vector<std::string> files;
    bool resumed = false;
    for (const auto& piece : pieces) {
        if (stop.stop_requested()) return Outcome::failed;
        auto file = reusable(home, key, piece, stop);
        if (file) {
            resumed = true;
        } else {
            // Told once for each stretch of reused pieces, at the first piece made after it: with
            // pieces of 10 s and the first two reused, told(20). When all are reused it is not
            // called.
            if (resumed && told) told(piece.start_seconds(rate));
            resumed = false;
            const Made made = make_piece(home, key, piece, steps, file.emplace(), stop);
            // Damage is asked about before failure, so it leads to `whole` even when the run
            // itself failed.
            if (made == Made::off_count || steps.damaged()) return Outcome::whole;
            if (made == Made::failed) return Outcome::failed;
        }
        files.push_back(*file);
    }
    std::string sound;
    if (steps.sound) {
        sound = paths::join_path(home, key + ".sound~" + output_claims::owner_tag() + ".nut");
        const bool made = steps.run(steps.sound(sound), sound);
        if (steps.damaged()) {
            ::unlink(sound.c_str());
            return Outcome::whole;
        }
        if (!made) return Outcome::failed;
    }
    const std::string list = write_list(home, key, files, pieces, rate);
    // List and sound serve only this join and go whatever its result; the pieces stay, so a failed
    // join can be tried again without converting them anew.
    const bool joined = !list.empty() && steps.run(steps.join(list, sound), writing);
    ::unlink(list.c_str());
    if (!sound.empty()) ::unlink(sound.c_str());
    return joined ? Outcome::joined : Outcome::failed;
}

}  // namespace pieces
