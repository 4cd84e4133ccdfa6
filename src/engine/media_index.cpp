#include "media_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <numeric>
#include <vector>

#include "footage.hpp"
#include "text.hpp"

namespace media_index {

namespace {

// An index larger than this is no index this program writes (a ten-hour DNxHR output's is a few
// megabytes): left to ffprobe.
constexpr std::uint64_t LARGEST_INDEX = 256ull << 20;

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

std::uint64_t big_at(std::string_view bytes, size_t at, int width) {
    return at + width <= bytes.size() ? big_endian(bytes_of(bytes) + at, width) : 0;
}

std::uint64_t little_at(std::string_view bytes, size_t at, int width) {
    return at + width <= bytes.size() ? little_endian(bytes_of(bytes) + at, width) : 0;
}

// Hands each box inside `body` to `visit` with its own body; stops at the first that does not
// fit (a damaged box is not guessed at).
template <typename Visit>
void for_each_box(std::string_view body, Visit&& visit) {
    std::uint64_t at = 0;
    while (at + 8 <= body.size()) {
        const auto box = box_at(body.substr(at, 16), at, body.size());
        if (!box || box->end() > body.size()) return;
        visit(*box, body.substr(box->body(), box->size - box->header));
        at = box->end();
    }
}

std::string_view child(std::string_view body, std::string_view type) {
    std::string_view found;
    for_each_box(body, [&](const Box& box, std::string_view inner) {
        if (found.empty() && box.type == type) found = inner;
    });
    return found;
}

// A number as ffprobe writes it ("%f") and output_check reads it back: the checks and the
// sealed record see the same value whichever measured the file.
double as_printed(double value) {
    char printed[64];
    std::snprintf(printed, sizeof printed, "%f", value);
    return text::parse_decimal<double>(printed).value_or(value);
}

// FFmpeg's av_rescale: a * b / c, rounded to the nearest (halves away from zero), without
// overflow in between.
__extension__ using Wide = __int128;

std::int64_t rescale(std::int64_t a, std::int64_t b, std::int64_t c) {
    if (c <= 0) return 0;
    const Wide product = static_cast<Wide>(a) * b;
    const Wide half = c / 2;
    return static_cast<std::int64_t>(product >= 0 ? (product + half) / c : (product - half) / c);
}

// The time scale and duration of an "mvhd" or "mdhd" body (versions 0 and 1).
struct Timing {
    std::uint64_t scale = 0;
    std::uint64_t duration = 0;
};

Timing timing_of(std::string_view body) {
    if (big_at(body, 0, 1) == 1) return {big_at(body, 20, 4), big_at(body, 24, 8)};
    return {big_at(body, 12, 4), big_at(body, 16, 4)};
}

// One entry of an edit list, in the movie's and the track's time scales.
struct Edit {
    std::uint64_t duration = 0;
    std::int64_t media_time = 0;
};

// What one track tells.
struct Track {
    output_check::Kind kind = output_check::Kind::other;
    std::string codec;
    bool known_codec = false;
    Timing media;
    std::uint64_t samples = 0;         // "stts" counts
    std::uint64_t sample_ticks = 0;    // "stts" durations
    std::uint64_t first_delta = 0;     // the first "stts" entry's duration
    bool one_rate = false;             // one "stts" entry (or a last frame of its own)
    std::vector<Edit> edits;
    bool edits_known = true;
};

output_check::Kind kind_of_handler(std::string_view handler) {
    if (handler == "vide") return output_check::Kind::video;
    if (handler == "soun") return output_check::Kind::sound;
    return output_check::Kind::other;
}

// AAC in an MP4 sample entry: the object type of its "esds" decoder configuration.
bool aac_config(std::string_view esds) {
    size_t at = 4;  // version and flags
    const auto descriptor = [&](int tag) {
        if (big_at(esds, at, 1) != static_cast<std::uint64_t>(tag)) return false;
        ++at;
        for (int i = 0; i < 4 && at < esds.size(); ++i)
            if (!(static_cast<unsigned char>(esds[at++]) & 0x80)) break;
        return at <= esds.size();
    };
    if (!descriptor(0x03)) return false;
    const auto flags = big_at(esds, at + 2, 1);
    at += 3;
    if (flags & 0x80) at += 2;
    if (flags & 0x40) at += 1 + big_at(esds, at, 1);
    if (flags & 0x20) at += 2;
    if (!descriptor(0x04)) return false;
    const auto object = big_at(esds, at, 1);
    return object == 0x40 || object == 0x66 || object == 0x67 || object == 0x68;
}

// The child boxes of a sound sample entry follow its fixed fields, whose length its version
// tells (QuickTime's sound descriptions 0, 1 and 2).
std::string_view sound_entry_children(std::string_view entry) {
    const auto version = big_at(entry, 8, 2);
    const size_t fixed = version == 2 ? 64 : version == 1 ? 44 : 28;
    return entry.size() > fixed ? entry.substr(fixed) : std::string_view{};
}

// Whether a QuickTime PCM entry says its samples are little-endian ("wave" → "enda").
bool little_endian_pcm(std::string_view entry) {
    const auto wave = child(sound_entry_children(entry), "wave");
    const auto enda = child(wave, "enda");
    return big_at(enda, 0, 2) & 0xFF;
}

// FFmpeg's codec name for the first sample entry of "stsd" ("" for a time code track, data of
// no codec); empty for an entry the reader does not model.
std::optional<std::string> codec_of(std::string_view stsd) {
    std::optional<std::string> codec;
    std::string_view entries = stsd.size() > 8 ? stsd.substr(8) : std::string_view{};
    for_each_box(entries, [&](const Box& box, std::string_view entry) {
        if (box.start != 0) return;
        const std::string& type = box.type;
        if (type == "AVdh" || type == "AVdn") codec = "dnxhd";
        else if (type == "avc1" || type == "avc3") codec = "h264";
        else if (type == "mp4a" && aac_config(child(sound_entry_children(entry), "esds")))
            codec = "aac";
        else if (type == "sowt") codec = "pcm_s16le";
        else if (type == "twos") codec = "pcm_s16be";
        else if (type == "in24") codec = little_endian_pcm(entry) ? "pcm_s24le" : "pcm_s24be";
        else if (type == "in32") codec = little_endian_pcm(entry) ? "pcm_s32le" : "pcm_s32be";
        else if (type == "text" || type == "tx3g") codec = "mov_text";
        else if (type == "tmcd") codec = "";
    });
    return codec;
}

void read_time_to_sample(std::string_view stts, Track& track) {
    const auto entries = big_at(stts, 4, 4);
    if (8 + entries * 8 > stts.size()) {
        track.known_codec = false;  // a table cut short: ffprobe tells what it makes of it
        return;
    }
    for (std::uint64_t i = 0; i < entries; ++i) {
        const auto count = big_at(stts, 8 + i * 8, 4);
        const auto delta = big_at(stts, 12 + i * 8, 4);
        if (i == 0) track.first_delta = delta;
        track.samples += count;
        track.sample_ticks += count * delta;
    }
    track.one_rate = entries == 1 || (entries == 2 && big_at(stts, 16, 4) == 1);
}

void read_edits(std::string_view elst, Track& track) {
    const bool wide = big_at(elst, 0, 1) == 1;
    const size_t width = wide ? 20 : 12;
    const auto entries = big_at(elst, 4, 4);
    if (8 + entries * width > elst.size()) {
        track.edits_known = false;
        return;
    }
    for (std::uint64_t i = 0; i < entries; ++i) {
        const size_t at = 8 + i * width;
        Edit edit;
        edit.duration = big_at(elst, at, wide ? 8 : 4);
        const auto time = big_at(elst, at + (wide ? 8 : 4), wide ? 8 : 4);
        edit.media_time = wide ? static_cast<std::int64_t>(time)
                               : static_cast<std::int64_t>(static_cast<std::int32_t>(time));
        const auto rate = big_at(elst, at + (wide ? 16 : 8), 4);
        if (rate != 0x00010000) track.edits_known = false;
        track.edits.push_back(edit);
    }
}

Track track_of(std::string_view trak) {
    Track track;
    if (const auto edts = child(trak, "edts"); !edts.empty())
        read_edits(child(edts, "elst"), track);
    const auto mdia = child(trak, "mdia");
    track.media = timing_of(child(mdia, "mdhd"));
    const auto handler = child(mdia, "hdlr");
    track.kind = kind_of_handler(handler.size() >= 12 ? handler.substr(8, 4) : "");
    const auto stbl = child(child(mdia, "minf"), "stbl");
    const auto codec = codec_of(child(stbl, "stsd"));
    track.codec = codec.value_or("");
    track.known_codec = codec.has_value();
    read_time_to_sample(child(stbl, "stts"), track);
    return track;
}

// The track's length in its own time scale as FFmpeg's demuxer leaves it: the media header's,
// no longer than its samples, no longer than its one edit (an edit list of more than that
// is not modelled).
std::optional<std::uint64_t> track_ticks(const Track& track, std::uint64_t movie_scale) {
    std::uint64_t ticks = track.media.duration;
    if (track.sample_ticks) ticks = std::min(ticks, track.sample_ticks);
    if (track.edits.empty()) return ticks;
    if (!track.edits_known || track.edits.size() != 1 || track.edits[0].media_time < 0)
        return std::nullopt;
    if (track.edits[0].duration > 0)
        ticks = std::min<std::uint64_t>(
            ticks, rescale(static_cast<std::int64_t>(track.edits[0].duration),
                           static_cast<std::int64_t>(track.media.scale),
                           static_cast<std::int64_t>(movie_scale)));
    return ticks;
}

// The video's rate: its one frame duration where the table has one, else its frames over their
// time.
std::optional<double> rate_of(const Track& track) {
    const std::uint64_t num =
        track.one_rate ? track.media.scale : track.media.scale * track.samples;
    const std::uint64_t den = track.one_rate ? track.first_delta : track.sample_ticks;
    if (num == 0 || den == 0) return std::nullopt;
    const auto divisor = std::gcd(num, den);
    return footage::Rate{static_cast<long long>(num / divisor),
                         static_cast<long long>(den / divisor)}
        .value();
}

// Tags of free names: "keys" names them, "ilst" holds each one's "data" by its key's number.
void read_tags(std::string_view udta, std::map<std::string, std::string>& tags) {
    const auto meta = child(udta, "meta");
    if (meta.size() < 4) return;
    const auto inside = meta.substr(4);  // version and flags
    const auto keys = child(inside, "keys");
    std::vector<std::string> names;
    size_t at = 8;
    for (std::uint64_t i = 0, count = big_at(keys, 4, 4); i < count && at + 8 <= keys.size(); ++i) {
        const auto size = big_at(keys, at, 4);
        if (size < 8 || at + size > keys.size()) break;
        names.emplace_back(keys.substr(at + 8, size - 8));
        at += size;
    }
    for_each_box(child(inside, "ilst"), [&](const Box& item, std::string_view body) {
        const auto number = big_endian(bytes_of(item.type), 4);
        const auto data = child(body, "data");
        if (number == 0 || number > names.size() || data.size() < 8) return;
        tags[names[number - 1]] = std::string(data.substr(8));
    });
}

}  // namespace

std::uint64_t big_endian(const unsigned char* bytes, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | bytes[i];
    return value;
}

std::uint64_t little_endian(const unsigned char* bytes, int width) {
    std::uint64_t value = 0;
    for (int i = width; i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

std::optional<Box> box_at(std::string_view bytes, std::uint64_t start, std::uint64_t end) {
    if (bytes.size() < 8) return std::nullopt;
    Box box;
    box.start = start;
    box.type = std::string(bytes.substr(4, 4));
    box.size = big_endian(bytes_of(bytes), 4);
    if (box.size == 1) {
        if (bytes.size() < 16) return std::nullopt;
        box.size = big_endian(bytes_of(bytes) + 8, 8);
        box.header = 16;
    } else if (box.size == 0) {
        box.size = end > start ? end - start : 0;
    }
    if (box.size < box.header) return std::nullopt;
    return box;
}

bool opens_quicktime(std::string_view type) {
    for (const char* known : {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot", "uuid"})
        if (type == known) return true;
    return false;
}

bool walk_top_level(int fd, std::uint64_t file_size,
                    const std::function<bool(const Box&)>& visit) {
    std::uint64_t at = 0;
    for (bool first = true;; first = false) {
        std::array<char, 16> header{};
        const ssize_t got = at + 8 <= file_size ? ::pread(fd, header.data(), header.size(),
                                                          static_cast<off_t>(at))
                                                : 0;
        if (got < 8) return !first;  // a file too small for one box is none of these
        const auto box = box_at(std::string_view(header.data(), static_cast<size_t>(got)), at,
                                file_size);
        if (first && (!box || !opens_quicktime(box->type))) return false;
        if (!box || !visit(*box)) return true;
        at = box->end();
    }
}

Index of_movie(std::string_view moov) {
    Index index;
    index.layout = Layout::quicktime;
    const Timing movie = timing_of(child(moov, "mvhd"));
    output_check::Found found;
    if (movie.scale > 0)
        found.seconds = as_printed(
            double(rescale(static_cast<std::int64_t>(movie.duration), 1000000,
                           static_cast<std::int64_t>(movie.scale))) * (1.0 / 1000000));
    index.complete = true;
    int position = 0;
    for_each_box(moov, [&](const Box& box, std::string_view body) {
        if (box.type == "udta") read_tags(body, index.tags);
        if (box.type != "trak") return;
        const Track track = track_of(body);
        const auto ticks = track_ticks(track, movie.scale);
        if (!track.known_codec || !ticks || track.media.scale == 0) index.complete = false;
        output_check::Stream stream;
        stream.index = position++;
        stream.kind = track.kind;
        stream.codec = track.codec;
        if (track.samples > 0) stream.frames = static_cast<long long>(track.samples);
        if (ticks && track.media.scale > 0)
            stream.seconds = as_printed(double(*ticks) * (1.0 / double(track.media.scale)));
        if (track.kind == output_check::Kind::video) stream.rate = rate_of(track);
        found.streams.push_back(std::move(stream));
    });
    index.found = std::move(found);
    return index;
}

namespace {

struct File {
    int fd = -1;
    std::uint64_t size = 0;
    ~File() {
        if (fd >= 0) ::close(fd);
    }
};

// `count` bytes at `offset`, or empty when the file holds fewer.
std::optional<std::string> bytes_at(const File& file, std::uint64_t offset, std::uint64_t count) {
    std::string bytes(count, '\0');
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(file.fd, bytes.data() + done, count - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        done += static_cast<size_t>(got);
    }
    return bytes;
}

Index read_movie(const File& file) {
    Index index;
    index.layout = Layout::quicktime;
    // No movie box in the file (it was cut before it): nothing can read it. A movie box cut
    // short or too big is left to ffprobe, which reads what it can of it.
    index.complete = true;
    const bool quicktime = walk_top_level(file.fd, file.size, [&](const Box& box) {
        if (box.type != "moov") return true;
        index.complete = false;
        if (box.end() > file.size || box.size > LARGEST_INDEX) return false;
        if (const auto moov = bytes_at(file, box.body(), box.size - box.header))
            index = of_movie(*moov);
        return false;
    });
    return quicktime ? index : Index{};
}

// FFmpeg's name of a WAV file's PCM samples: the format chunk's tag (the extensible form's
// sub-format) and bits.
std::string wav_codec(std::string_view fmt) {
    auto tag = little_at(fmt, 0, 2);
    if (tag == 0xFFFE) tag = little_at(fmt, 24, 2);
    const auto bits = little_at(fmt, 14, 2);
    if (tag == 1 && bits == 8) return "pcm_u8";
    if (tag == 1 && (bits == 16 || bits == 24 || bits == 32))
        return "pcm_s" + std::to_string(bits) + "le";
    if (tag == 3 && (bits == 32 || bits == 64)) return "pcm_f" + std::to_string(bits) + "le";
    return {};
}

// An INFO list's entries: a four-letter name, a size and text ending at its first NUL.
void read_info(std::string_view list, std::map<std::string, std::string>& tags) {
    if (list.substr(0, 4) != "INFO") return;
    for (size_t at = 4; at + 8 <= list.size();) {
        const auto size = little_at(list, at + 4, 4);
        if (at + 8 + size > list.size()) break;
        const auto value = list.substr(at + 8, size);
        tags[std::string(list.substr(at, 4))] = std::string(value.substr(0, value.find('\0')));
        at += 8 + size + (size & 1);
    }
}

// WAV and RF64: the format chunk's codec and rate, and the data chunk's size in samples (the
// length FFmpeg's demuxer tells: from the data's size when the file holds it all, else from the
// count RF64 keeps beside it).
Index read_wave(const File& file, bool rf64) {
    Index index;
    index.layout = Layout::wav;
    std::string fmt;
    std::uint64_t big_data = 0, counted_samples = 0;
    for (std::uint64_t at = 12; at + 8 <= file.size;) {
        const auto header = bytes_at(file, at, 8);
        if (!header) break;
        const std::string id = header->substr(0, 4);
        std::uint64_t size = little_at(*header, 4, 4);
        if (id == "data") {
            if (rf64) size = big_data;  // RF64 keeps the data's size in "ds64" alone
            const auto channels = little_at(fmt, 2, 2), rate = little_at(fmt, 4, 4);
            const auto bits = little_at(fmt, 14, 2);
            output_check::Stream sound;
            sound.index = 0;
            sound.kind = output_check::Kind::sound;
            sound.codec = wav_codec(fmt);
            std::uint64_t samples = counted_samples;
            if (channels && bits && size && at + 8 + size <= file.size)
                samples = size * 8 / (channels * bits);
            if (samples && rate)
                sound.seconds = as_printed(double(samples) * (1.0 / double(rate)));
            index.complete = !sound.codec.empty();
            index.found = output_check::Found{{sound}, std::nullopt};
            return index;
        }
        if (size > LARGEST_INDEX) break;
        const auto body = bytes_at(file, at + 8, size);
        if (!body) break;
        if (id == "fmt ") fmt = *body;
        if (id == "LIST") read_info(*body, index.tags);
        if (id == "ds64") {
            big_data = little_at(*body, 8, 8);
            counted_samples = little_at(*body, 16, 8);
        }
        at += 8 + size + (size & 1);
    }
    return index;  // no data chunk: nothing ffprobe could read either
}

}  // namespace

std::optional<Index> read(const std::string& path) {
    File file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return std::nullopt;
    const off_t end = ::lseek(file.fd, 0, SEEK_END);
    if (end < 0) return std::nullopt;
    file.size = static_cast<std::uint64_t>(end);
    const auto head = bytes_at(file, 0, std::min<std::uint64_t>(12, file.size));
    if (!head) return std::nullopt;
    if (head->size() == 12 && (head->starts_with("RIFF") || head->starts_with("RF64")) &&
        head->substr(8, 4) == "WAVE")
        return read_wave(file, head->starts_with("RF64"));
    return read_movie(file);
}

}  // namespace media_index
