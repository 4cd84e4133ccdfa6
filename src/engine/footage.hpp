#pragma once
// What a source's footage is and what its output must keep: bit depth, colour description, HDR,
// frame rate, subtitle and audio tracks; the tone-mapping chain that turns HDR into SDR BT.709;
// and what ffmpeg's own log tells of a damaged source. Plain functions on ffprobe's answer (the
// look at a source, source_look) and ffmpeg's log; no tool runs here.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>


namespace footage {

// A video stream's colour description in FFmpeg's own names, as ffprobe shows them and as the
// "-color_*" options take them ("bt2020", "smpte2084", "bt2020nc", "tv"); "" where the source
// does not say ("unknown", "unspecified" and absent entries all read as "").
struct Colour {
    std::string primaries;  // ffprobe's color_primaries
    std::string transfer;   // color_transfer
    std::string matrix;     // color_space
    std::string range;      // color_range: "tv" (limited) or "pc" (full)
    bool operator==(const Colour&) const = default;
};

// The colour entries of one ffprobe stream object.
Colour colour_of(const nlohmann::json& stream);

// High dynamic range by transfer: PQ (SMPTE ST 2084, "smpte2084") or HLG ("arib-std-b67").
enum class Hdr { none, pq, hlg };
Hdr hdr_of(const Colour& colour);
// "PQ", "HLG" or "".
std::string hdr_name(Hdr hdr);

// The description of SDR BT.709 video in limited range, which sdr_filter_chain produces.
Colour sdr_colour();

// The ffmpeg "-vf" chain that turns a PQ or HLG source into SDR BT.709 (limited range) in the
// pixel format `pix_fmt` ("yuv422p", "yuv420p", ...). The zscale filter reads the source's
// transfer, primaries, matrix and range from `source` (never from the frames, which not every
// demuxer tags), converts to linear light with 1.0 = 100 cd/m² in 32-bit float RGB, moves BT.2020
// primaries to BT.709, compresses the highlights with tonemap's "hable" curve (its peak comes from
// the frames' HDR10 light-level data, or 1000 cd/m² - HLG's nominal display peak and the usual PQ
// mastering peak - when there is none), then applies the BT.709 transfer and matrix. HLG is
// linearised as display light (zscale applies its system gamma), so both transfers meet the
// tone curve on the same scale. Entries `source` leaves empty default to BT.2020 non-constant
// luminance, limited range, and to PQ for the transfer. Any further filter (padding, frame rate)
// goes after this chain; tag the output with colour_arguments(sdr_colour()).
std::string sdr_filter_chain(const Colour& source, const std::string& pix_fmt);

// ffmpeg output options that tag the output with `colour`: "-color_primaries", "-color_trc",
// "-colorspace", "-color_range", each only for an entry that is known.
std::vector<std::string> colour_arguments(const Colour& colour);

// Bits per sample of an FFmpeg pixel format ("yuv420p" 8, "yuv420p10le" 10, "p010le" 10,
// "yuv422p12le" 12, "rgb48le" 16, "gbrpf32le" 32); 0 for a name it does not know (read as 8).
int bit_depth(const std::string& pix_fmt);

// The DNxHR encoder refuses pictures smaller than this; smaller ones are padded up to it.
inline constexpr long long DNXHR_MIN_WIDTH = 256;
inline constexpr long long DNXHR_MIN_HEIGHT = 120;

// The quality table's DNxHR profile for `quality_level` and a picture `height` pixels high (the
// table's "1440p" row above 1080 lines, else its "1080p" row); empty for an unknown quality.
std::optional<std::string> table_profile(const std::string& quality_level, long long height);

// Whether a conversion keeps a source's depth with DNxHR HQX (4:2:2, 10-bit) in place of the
// quality table's profile: a source deeper than 8 bits, at every quality but "archive", whose
// profiles are 10-bit already; a source tone-mapped to SDR is 8-bit by then and keeps the table's.
bool keeps_depth(const std::string& quality_level, int bit_depth, bool tone_mapped);

// The DNxHR profile a conversion uses, the one rule for the converter and a batch's estimate:
// `table_profile`, or DNxHR HQX where keeps_depth says so; empty for an unknown quality.
std::optional<std::string> profile_for(const std::string& quality_level, long long height,
                                       int bit_depth, bool tone_mapped);

// A frame rate as a fraction.
struct Rate {
    long long num = 0;
    long long den = 1;
    double value() const { return den ? static_cast<double>(num) / static_cast<double>(den) : 0; }
    // For ffmpeg's "-r"/"fps=": "30000/1001", "25".
    std::string argument() const;
    // For people: "29.97", "25", "23.976".
    std::string text() const;
    bool operator==(const Rate&) const = default;
};

// "30000/1001", "25/1" or "25"; empty for "0/0", "N/A" and other text that is no rate.
std::optional<Rate> parse_rate(const std::string& text);

// The standard rates a timeline can be set to, in ascending order: 23.976, 24, 25, 29.97, 30, 48,
// 50, 59.94, 60, 100, 119.88, 120.
const std::vector<Rate>& common_rates();
// The common rate nearest to `fps`.
Rate nearest_common_rate(double fps);

struct SubtitleTrack {
    int index = 0;           // the stream's index in the source
    int number = 0;          // its place among the source's subtitle tracks, from 0 ("0:s:N")
    std::string codec;       // ffprobe's codec_name
    std::string language;    // "" when untagged or "und"
    std::string title;
    bool text = false;       // SubRip, ASS/SSA, mov_text, WebVTT and the other text formats
};
// Short name of an image subtitle format for people: "PGS", "DVD", "DVB", or the codec's name.
std::string subtitle_kind(const std::string& codec);

// `language` (ISO 639-2) as FFmpeg's QuickTime writer keeps it: "fre" becomes "fra", "deu"
// "ger" and so on, since it writes only the old Macintosh table's codes and drops the others.
std::string quicktime_language(const std::string& language);

struct AudioTrack {
    int number = 0;  // its place among the source's audio tracks, from 0
    std::string language;
    std::string title;
    int index = 0;  // the stream's index in the source
};

// What the first video stream's frame timing is.
struct Timing {
    std::optional<Rate> base;     // r_frame_rate, when sane
    std::optional<Rate> average;  // avg_frame_rate, when sane
    bool variable = false;
    // For a variable rate: the common rate nearest to its nominal rate (the base rate where sane,
    // else the average); empty for a constant rate, and for a variable one with no usable rate.
    std::optional<Rate> constant;
};

struct Footage {
    int video_index = -1;  // the first video stream's index in the source ("0:v:0"); -1: none
    std::string pix_fmt;
    int bit_depth = 8;
    Colour colour;
    Hdr hdr = Hdr::none;
    Timing timing;
    std::optional<double> duration;  // the container's, in seconds
    std::vector<SubtitleTrack> subtitles;
    std::vector<AudioTrack> audio;
};

// Whether an ffprobe stream object is a picture to convert: a video stream that is not a cover
// picture (an "attached picture", as music files carry their album art).
bool is_picture(const nlohmann::json& stream);

// The footage that ffprobe's answer to the look at a source (source_look::command) describes. A
// document without a video stream gives the defaults (8-bit, no colour description, constant
// rate, no tracks).
//
// Variable frame rate, told without decoding: the rate is variable when the average rate
// differs from the base rate by more than 1% (MP4 and QuickTime work the average out of every
// frame's duration in their index), or when more than 5% of the gaps between the first few
// hundred frames' timestamps (at least two of them) stray from one frame at the base rate by more
// than 15% or one tick of the stream's time base, whichever is more (Matroska and WebM carry only
// a nominal rate in their header, so only the timestamps show it). A base rate is sane between 1
// and 240 frames per second and not below the average; above that it is a time base
// ("1000/1", "90000/1"), not a frame rate.
Footage analyse(const nlohmann::json& probe);

// What ffmpeg's log of a conversion says of the source's damage.
struct Damage {
    int spots = 0;  // broken packets and frames, and the place where a cut file ends
    // Where the first one was, in seconds of output: the position mark (marked_filter) its stream
    // had last passed; empty when its stream carried no marks.
    std::optional<double> first;
    // How much output ffmpeg had made by its last progress line: the output's length.
    std::optional<double> output_seconds;
};

// The filter graph for `-vf` (`audio` false) or one audio stream's `-filter:a:N` that runs the
// decoded frames of source stream `stream_index` through `chain` ("" for none) and, beside it,
// logs a position mark at the first frame of every second: a line of its own in ffmpeg's log,
// written on the thread that decodes, so that read_damage can place the damage that stream's
// decoder reports by the stream's own frames, whatever ffmpeg's threads and the machine's load.
// The output is the same as with `chain` alone.
std::string marked_filter(const std::string& chain, int stream_index, bool audio);

// Counts the unreadable spots in ffmpeg's log (written at "-loglevel info", no second pass over
// the source), from the lines ffmpeg's own thread writes in the order it reads and decodes:
// packets the demuxer or ffmpeg call corrupt ("Packet corrupt (stream = N", "corrupt input packet
// in stream N"), packets a decoder fails on ("Error while decoding stream #0:N"), frames it marks
// broken ("corrupt decoded frame in stream N"), and a cut file's end (the demuxer's "partial
// file" lines: one place however often it is met); "Last message repeated N times" counts N more
// of the line before. A broken packet the demuxer tells of is the same spot as its decoder's
// failure or broken frame, so each stream counts the more of the two; hidden damage a decoder
// tells of only by "concealing … errors in … frame" counts beyond its stream's broken frames.
// Where the first spot was comes from the first a decoder tells of, else the first the demuxer
// tells of (it may read ahead while ffmpeg opens the file): the last mark of its stream before it
// in the log, or 0 before the stream's first mark. None of it depends on when ffmpeg wrote its
// progress lines, how many threads it had or how busy the machine was.
Damage read_damage(const std::string& log_text);

// The warning for a conversion of a source of `source_seconds` whose output lasts
// `output_seconds`, with `damage` read from its log; "" when there is nothing to warn of. An
// output counts as short when it lacks more than one second, and more than 2%, of the source.
std::string damage_warning(const Damage& damage, std::optional<double> source_seconds,
                           std::optional<double> output_seconds);

// Whether an output of `output_seconds` is short of a source of `source_seconds`: it lacks more
// than one second, and more than 2%, of it.
bool short_of(double source_seconds, double output_seconds);

// "HH:MM:SS" of a number of seconds (rounded down).
std::string clock(double seconds);

}  // namespace footage
