/*
 * Turns ffprobe's JSON description of a source, and the log of an ffmpeg run, into the facts and
 * choices a conversion needs. analyse reads the probe into a Footage of length, colour, timing,
 * sound and subtitle tracks; other functions map such values to a DNxHR profile, a tone-mapping
 * chain, colour options or a frame rate. Damage takes a second path: marked_filter plants position
 * lines in the log, read_damage pairs them with the error lines to count and place the damage, and
 * damage_warning puts the result into words. Apart from constant tables, no state is kept between
 * calls.
 */
#include "footage.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>

#include "config.hpp"
#include "text.hpp"

namespace footage {

namespace {

// Gives empty text for a missing key, a value that is no string and a stream that is no object, so
// callers need no checks of their own. The contains test must come before the brackets: on a const
// object, operator[] with an absent key is undefined behaviour.
std::string text_entry(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

// ffprobe says "unknown" (and a few builds "unspecified" or "reserved") where a stream gives no
// colour entry.
std::string known(std::string value) {
    // All of these become empty text, which leaves one sign for "not given"; colour_arguments then
    // leaves the option out instead of passing the word on.
    if (value == "unknown" || value == "unspecified" || value == "reserved" || value == "N/A")
        return {};
    return value;
}

// Takes a time as a JSON number or as decimal text. Anything else is empty rather than zero, so a
// missing time is not mistaken for the start.
std::optional<double> seconds_of(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return text::parse_decimal<double>(value.get<std::string>());
    return std::nullopt;
}

// `key` must be given in lower case, since only the tag's own name is lowered before the two are
// compared.
std::string tag(const nlohmann::json& stream, const char* key) {
    if (!stream.is_object() || !stream.contains("tags") || !stream["tags"].is_object()) return {};
    // Matroska's tags arrive as written ("language", "LANGUAGE" or "title" / "TITLE").
    for (const auto& [name, value] : stream["tags"].items()) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == key && value.is_string()) return value.get<std::string>();
    }
    return {};
}

// Decides SubtitleTrack::text in analyse: a codec that is not in this set, such as a bitmap
// format, counts as not text.
const std::set<std::string>& text_subtitle_codecs() {
    static const std::set<std::string> codecs = {
        "subrip", "srt",     "ass",       "ssa",     "mov_text", "webvtt", "text",
        "microdvd", "subviewer", "subviewer1", "sami", "realtext", "mpl2", "vplayer",
        "pjs",    "jacosub", "stl"};
    return codecs;
}

// Whether the first video stream is a cover picture rather than footage does not matter here:
// the conversion takes the first video stream ("0:v:0"), and so does the analysis.
const nlohmann::json* first_video(const nlohmann::json& streams) {
    // The pointer returned leads into `streams`, so the caller has to keep that array alive and
    // unchanged while using it.
    for (const auto& stream : streams)
        if (text_entry(stream, "codec_type") == "video") return &stream;
    return nullptr;
}

// Bounds for a believable frame rate. A base such as 90000/1, which is a clock's tick rather than
// a rate of frames, is turned away here.
bool sane_base(const Rate& rate) { return rate.value() >= 1 && rate.value() <= 240; }

// The packet timestamps of stream `index`, in seconds, in presentation order.
std::vector<double> packet_times(const nlohmann::json& probe, long long index) {
    std::vector<double> times;
    if (!probe.contains("packets") || !probe["packets"].is_array()) return times;
    for (const auto& packet : probe["packets"]) {
        if (!packet.is_object() || packet.value("stream_index", -1LL) != index) continue;
        if (!packet.contains("pts_time")) continue;
        const auto time = seconds_of(packet["pts_time"]);
        if (time && std::isfinite(*time)) times.push_back(*time);
    }
    // Packets come in decoding order, which differs from presentation order when frames are
    // predicted from later ones. Unsorted, such streams would show negative gaps and gaps several
    // frames long.
    std::sort(times.begin(), times.end());
    return times;
}

// Whether the gaps between `times` stray from one frame at `fps`; `tick` is the time base's step.
bool irregular(const std::vector<double>& times, double fps, double tick) {
    // Fewer than three times give at most one gap, too little to judge; without a rate there is
    // nothing to compare the gaps with.
    if (times.size() < 3 || fps <= 0) return false;
    const double frame = 1.0 / fps;
    // The time base rounds each timestamp, so a steady stream may still be a tick off. At 240 fps
    // with a 1 ms tick, a frame lasts 4.17 ms and the gaps read 4 or 5 ms; 15% of a frame is only
    // 0.63 ms, so the tick's 1.01 ms has to be the limit.
    const double tolerance = std::max(0.15 * frame, tick * 1.01);
    size_t gaps = 0, stray = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        const double gap = times[i] - times[i - 1];
        if (gap <= 0) continue;  // the same timestamp twice says nothing of the rate
        ++gaps;
        if (std::abs(gap - frame) > tolerance) ++stray;
    }
    // A single odd gap, such as one dropped frame, does not make a stream irregular, nor do a few
    // in a long one: among 100 gaps it takes 6 strays, in a short stream at least 2.
    return stray >= 2 && static_cast<double>(stray) > 0.05 * static_cast<double>(gaps);
}

// The usual distance between frames, which a few long pauses do not shift as they would a mean.
// Repeated timestamps are left out, and 0 means there was no gap to measure.
double median_gap(const std::vector<double>& times) {
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i)
        if (times[i] > times[i - 1]) gaps.push_back(times[i] - times[i - 1]);
    if (gaps.empty()) return 0;
    // Only the middle element has to be in its place, so a full sort is not needed. With an even
    // count it is the upper of the two middle gaps: the third smallest of four.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return gaps[gaps.size() / 2];
}

// Settles the rates in steps: the base and average rates are screened and compared first, then the
// packet times are consulted, and only a variable stream gets a constant rate to be converted to.
Timing timing_of(const nlohmann::json& probe, const nlohmann::json& video) {
    Timing timing;
    const auto base = parse_rate(text_entry(video, "r_frame_rate"));
    const auto average = parse_rate(text_entry(video, "avg_frame_rate"));
    if (average && average->value() > 0 && average->value() <= 1000) timing.average = average;
    const bool base_in_range = base && sane_base(*base);
    // A base rate below the average cannot hold all the frames, so it is not kept: 25 against an
    // average of 50 is dropped, while 30 against 29.97 stays. The dropped rate still takes part in
    // the comparison that marks the stream as variable.
    if (base_in_range && (!timing.average || base->value() >= timing.average->value() * 0.99))
        timing.base = base;
    // An average away from the base rate, above or below, says the frames keep no one rate.
    if (base_in_range && timing.average &&
        std::abs(timing.average->value() - base->value()) > 0.01 * base->value())
        timing.variable = true;

    const auto times = packet_times(probe, video.value("index", -1LL));
    const auto tick = parse_rate(text_entry(video, "time_base"));
    const double tick_seconds = tick ? tick->value() : 0;
    double expected = timing.base ? timing.base->value() : 0;
    // With no usable base rate, the gaps are measured against their own median: a median of 0.04 s
    // gives 25 fps. It stays 0 when there are no gaps, and irregular then answers false.
    if (expected <= 0) {
        const double gap = median_gap(times);
        expected = gap > 0 ? 1.0 / gap : 0;
    }
    // Catches streams whose two stated rates agree, or cannot be compared, although their frames
    // come unevenly.
    if (!timing.variable && irregular(times, expected, tick_seconds)) timing.variable = true;

    if (timing.variable) {
        // The rate to even out to, by order of trust: base, average, then the rate from the median
        // gap. With a base of 30 and an average of 25, the base wins and `constant` becomes 30. If
        // none is usable, `constant` stays unset although `variable` is true.
        double nominal = 0;
        if (timing.base) {
            nominal = timing.base->value();
        } else if (timing.average && timing.average->value() <= 240) {
            nominal = timing.average->value();
        } else if (expected >= 1 && expected <= 240) {
            nominal = expected;
        }
        if (nominal > 0) timing.constant = nearest_common_rate(nominal);
    }
    return timing;
}

std::string two_digits(long long value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%02lld", value);
    return buffer;
}

}  // namespace

Colour colour_of(const nlohmann::json& stream) {
    return Colour{known(text_entry(stream, "color_primaries")),
                  known(text_entry(stream, "color_transfer")),
                  known(text_entry(stream, "color_space")), known(text_entry(stream, "color_range"))};
}

// The transfer curve alone decides. BT.2020 primaries without one of these two curves do not make
// a source HDR.
Hdr hdr_of(const Colour& colour) {
    if (colour.transfer == "smpte2084") return Hdr::pq;
    if (colour.transfer == "arib-std-b67") return Hdr::hlg;
    return Hdr::none;
}

std::string hdr_name(Hdr hdr) {
    switch (hdr) {
        case Hdr::pq: return "PQ";
        case Hdr::hlg: return "HLG";
        case Hdr::none: break;
    }
    return "";
}

Colour sdr_colour() { return Colour{"bt709", "bt709", "bt709", "tv"}; }

// Builds the chain in an order that matters: the tonemap filter works on linear light in floating
// point, so the first zscale and the gbrpf32le format come before it, and the BT.709 curve, matrix
// and limited range are applied after it. The last step sets `pix_fmt`, the format the encoder is
// to receive.
std::string sdr_filter_chain(const Colour& source, const std::string& pix_fmt) {
    // zscale knows these names of FFmpeg's; anything else falls back to what HDR video uses.
    static const std::set<std::string> primaries = {"bt709", "bt470m", "bt470bg", "smpte170m",
                                                    "smpte240m", "film", "bt2020", "smpte428",
                                                    "smpte431", "smpte432", "jedec-p22", "ebu3213"};
    static const std::set<std::string> matrices = {"bt709", "fcc", "bt470bg", "smpte170m",
                                                   "smpte240m", "ycgco", "bt2020nc", "bt2020c",
                                                   "smpte2085", "chroma-derived-nc",
                                                   "chroma-derived-c", "ictcp"};
    // Whatever is not HLG is read as PQ, also a source without a transfer entry, so the caller
    // should ask for this chain only when hdr_of found HDR.
    const std::string transfer = hdr_of(source) == Hdr::hlg ? "arib-std-b67" : "smpte2084";
    const std::string primaries_in = primaries.count(source.primaries) ? source.primaries : "bt2020";
    const std::string matrix_in = matrices.count(source.matrix) ? source.matrix : "bt2020nc";
    const std::string range_in = source.range == "pc" ? "pc" : "tv";
    // To linear light and BT.709 primaries in one zscale, straight into floating point: the same
    // picture as two passes, one pass over it fewer (a tenth of the chain's processor time).
    return "zscale=tin=" + transfer + ":pin=" + primaries_in + ":min=" + matrix_in +
           ":rin=" + range_in + ":t=linear:npl=100:p=bt709,format=gbrpf32le," +
           "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=" + pix_fmt;
}

std::vector<std::string> colour_arguments(const Colour& colour) {
    std::vector<std::string> arguments;
    // An entry the source does not give adds neither the option nor a value, which keeps the list
    // in complete pairs.
    auto add = [&](const char* option, const std::string& value) {
        if (!value.empty()) arguments.insert(arguments.end(), {option, value});
    };
    // ffprobe names a few values otherwise than the options take them.
    static const std::map<std::string, std::string> transfers = {{"bt470m", "gamma22"},
                                                                 {"bt470bg", "gamma28"}};
    const auto transfer = transfers.find(colour.transfer);
    add("-color_primaries", colour.primaries);
    add("-color_trc", transfer == transfers.end() ? colour.transfer : transfer->second);
    add("-colorspace", colour.matrix == "gbr" ? "rgb" : colour.matrix);
    add("-color_range", colour.range);
    return arguments;
}

// Reads the bits per component from the name in steps: drop the byte order, look in the table,
// look for a float format, then take the trailing digits. "yuv420p10le" becomes "yuv420p10" and
// gives 10; "yuv420p" has no trailing digits and gives 8. Empty text gives 0, meaning not known.
int bit_depth(const std::string& pix_fmt) {
    std::string name = pix_fmt;
    if (name.size() > 2 && (name.ends_with("le") || name.ends_with("be")))
        name.resize(name.size() - 2);
    if (name.empty()) return 0;
    // Formats whose depth their name gives another way.
    static const std::map<std::string, int> named = {
        {"p010", 10},    {"p012", 12},    {"p016", 16},    {"p210", 10},   {"p212", 12},
        {"p216", 16},    {"p410", 10},    {"p412", 12},    {"p416", 16},   {"nv20", 10},
        {"y210", 10},    {"y212", 12},    {"y216", 16},    {"xv30", 10},   {"xv36", 12},
        {"v30x", 10},    {"x2rgb10", 10}, {"x2bgr10", 10}, {"rgb48", 16},  {"bgr48", 16},
        {"rgba64", 16},  {"bgra64", 16},  {"ayuv64", 16},  {"ya16", 16},   {"v210", 10},
        {"xyz12", 12},   {"rgb30", 10},
    };
    // The table goes first because the digits of these names mislead the rule below: "p210" would
    // read as 210 and "rgb48" as 48, and both would end up as 8.
    if (const auto it = named.find(name); it != named.end()) return it->second;
    if (name.find("f32") != std::string::npos) return 32;
    if (name.find("f16") != std::string::npos) return 16;
    // Planar YUV, RGB and grey formats end in their depth when it is above 8: "yuv420p10",
    // "yuva444p16", "gbrp12", "gbrap10", "gray10", "bayer_rggb16".
    size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    if (digits < name.size() && digits > 0) {
        const int depth = std::stoi(name.substr(digits));
        const char before = name[digits - 1];
        const std::string head = name.substr(0, digits);
        // Trailing digits count as a depth only within 9 to 16 and after a known kind of head. The
        // 12 of "nv12" follows a "v" and the 24 of "rgb24" is out of range, so both fall through
        // to 8.
        if (depth >= 9 && depth <= 16 &&
            (before == 'p' || head == "gray" || head == "ya" || head.ends_with("bayer_rggb") ||
             head.starts_with("bayer_")))
            return depth;
    }
    return 8;
}

std::optional<std::string> table_profile(const std::string& quality_level, long long height) {
    const auto row = config::DNXHD_PROFILES.find(quality_level);
    if (row == config::DNXHD_PROFILES.end()) return std::nullopt;
    // The two columns split at 1080 lines: a height of exactly 1080 takes "1080p", and 1081
    // already takes "1440p".
    return row->second.at(height > 1080 ? "1440p" : "1080p");
}

// Tone-mapped output is left out because it is SDR by then, and "archive" keeps the profile its
// own table row names.
bool keeps_depth(const std::string& quality_level, int bit_depth, bool tone_mapped) {
    return bit_depth > 8 && !tone_mapped && quality_level != "archive";
}

std::optional<std::string> profile_for(const std::string& quality_level, long long height,
                                       int bit_depth, bool tone_mapped) {
    auto profile = table_profile(quality_level, height);
    // The table is asked first and its answer tested, so an unknown quality level stays empty even
    // for a 10-bit source instead of turning into HQX.
    if (profile && keeps_depth(quality_level, bit_depth, tone_mapped)) return "dnxhr_hqx";
    return profile;
}

// Keeps the exact fraction, as in "30000/1001"; a rounded 29.97 would drift away from the source
// over a long file.
std::string Rate::argument() const {
    if (den == 1) return std::to_string(num);
    return std::to_string(num) + "/" + std::to_string(den);
}

// For showing only: 30000/1001 prints as "29.970" and is cut to "29.97". Zeros are taken off
// before the point, and the loop halts at the point, so a value that rounds to "120.000" ends as
// "120" and not as "12".
std::string Rate::text() const {
    if (den != 0 && num % den == 0) return std::to_string(num / den);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", value());
    std::string shown = buffer;
    while (shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
    return shown;
}

// Accepts "25" as well as "30000/1001" and reduces the fraction, so "50/2" becomes 25/1 and prints
// as a whole number. Zero or negative parts give empty, which covers "0/0" and keeps a zero out of
// every later division.
std::optional<Rate> parse_rate(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        const auto value = text::parse_decimal<long long>(text);
        if (!value || *value <= 0) return std::nullopt;
        return Rate{*value, 1};
    }
    const auto num = text::parse_decimal<long long>(text.substr(0, slash));
    const auto den = text::parse_decimal<long long>(text.substr(slash + 1));
    if (!num || !den || *num <= 0 || *den <= 0) return std::nullopt;
    const long long divisor = std::gcd(*num, *den);
    return Rate{*num / divisor, *den / divisor};
}

const std::vector<Rate>& common_rates() {
    static const std::vector<Rate> rates = {
        {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {48, 1},
        {50, 1}, {60000, 1001}, {60, 1}, {100, 1}, {120000, 1001}, {120, 1}};
    return rates;
}

// On a tie the earlier entry wins, which is the slower rate as the list ascends: 24.5 gives 24,
// while 29.5 gives 30000/1001.
Rate nearest_common_rate(double fps) {
    const auto& rates = common_rates();
    return *std::min_element(rates.begin(), rates.end(), [&](const Rate& a, const Rate& b) {
        return std::abs(a.value() - fps) < std::abs(b.value() - fps);
    });
}

std::string quicktime_language(const std::string& language) {
    // FFmpeg's QuickTime writer keeps a language only in the spelling of the old Macintosh
    // language table, which mixes ISO 639-2's bibliographic and terminological codes.
    static const std::map<std::string, std::string> spelling = {
        {"fre", "fra"}, {"deu", "ger"}, {"nld", "dut"}, {"swe", "sve"}, {"zho", "chi"},
        {"cze", "ces"}, {"ell", "gre"}, {"isl", "ice"}, {"sqi", "alb"}, {"rum", "ron"},
        {"slo", "slk"}, {"mkd", "mac"}, {"hye", "arm"}, {"kat", "geo"}, {"fas", "per"},
        {"bod", "tib"}, {"mya", "bur"}, {"msa", "may"}, {"cym", "wel"}, {"eus", "baq"},
        {"nob", "nor"}, {"nno", "nor"}};
    const auto it = spelling.find(language);
    return it == spelling.end() ? language : it->second;
}

// Short names for the bitmap formats; any other codec name is returned as it came.
std::string subtitle_kind(const std::string& codec) {
    if (codec == "hdmv_pgs_subtitle") return "PGS";
    if (codec == "dvd_subtitle") return "DVD";
    if (codec == "dvb_subtitle") return "DVB";
    if (codec == "xsub") return "XSUB";
    return codec;
}

// Tells footage from a cover picture. A video stream without a disposition, or without the
// attached_pic flag in it, counts as footage; only a flag of 1 makes it a cover.
bool is_picture(const nlohmann::json& stream) {
    if (!stream.is_object() || text_entry(stream, "codec_type") != "video") return false;
    const auto disposition = stream.find("disposition");
    if (disposition == stream.end() || !disposition->is_object()) return true;
    const auto attached = disposition->find("attached_pic");
    return attached == disposition->end() || *attached != 1;
}

// Works through an incomplete probe without failing on absent parts: a missing or unusable section
// leaves its fields at their defaults, and a probe that is no object gives an empty Footage.
Footage analyse(const nlohmann::json& probe) {
    Footage footage;
    if (!probe.is_object()) return footage;
    if (probe.contains("format") && probe["format"].is_object() &&
        probe["format"].contains("duration")) {
        const auto duration = seconds_of(probe["format"]["duration"]);
        if (duration && std::isfinite(*duration) && *duration >= 0) footage.duration = duration;
    }
    // A copy of the array that lives until the function returns, so the pointer from first_video
    // stays valid throughout.
    const nlohmann::json streams =
        probe.contains("streams") && probe["streams"].is_array() ? probe["streams"]
                                                                 : nlohmann::json::array();
    if (const nlohmann::json* video = first_video(streams)) {
        footage.video_index = static_cast<int>(video->value("index", 0LL));
        footage.pix_fmt = text_entry(*video, "pix_fmt");
        // An unknown format reads as 0 and is raised to 8 here, so it is never taken for a source
        // with extra depth.
        footage.bit_depth = std::max(bit_depth(footage.pix_fmt), 8);
        footage.colour = colour_of(*video);
        footage.hdr = hdr_of(footage.colour);
        footage.timing = timing_of(probe, *video);
    }
    // These count within one kind of stream, unlike `index`, which counts across the whole file.
    // With video 0, sound 1, subtitle 2 and sound 3, the sound tracks get numbers 0 and 1 and keep
    // indexes 1 and 3.
    int subtitle_number = 0, audio_number = 0;
    for (const auto& stream : streams) {
        const std::string type = text_entry(stream, "codec_type");
        std::string language = tag(stream, "language");
        // "und" is the ISO 639-2 code for an undetermined language, so it is treated like a
        // missing tag.
        if (language == "und") language.clear();
        if (type == "subtitle") {
            SubtitleTrack track;
            track.index = static_cast<int>(stream.value("index", 0LL));
            track.number = subtitle_number++;
            track.codec = text_entry(stream, "codec_name");
            track.language = language;
            track.title = tag(stream, "title");
            track.text = text_subtitle_codecs().count(track.codec) > 0;
            footage.subtitles.push_back(track);
        } else if (type == "audio") {
            footage.audio.push_back(AudioTrack{audio_number++, language, tag(stream, "title"),
                                               static_cast<int>(stream.value("index", 0LL))});
        }
    }
    return footage;
}

namespace {

// The seconds of a "time=HH:MM:SS.cc" progress field; empty for "N/A" and the like.
std::optional<double> progress_time(const std::string& line) {
    const size_t at = line.rfind("time=");
    if (at == std::string::npos) return std::nullopt;
    // When no space follows, find gives npos and the count becomes huge; substr then simply takes
    // the rest of the line. "time=00:01:02.50 bitrate=…" yields "00:01:02.50", which is 62.5
    // seconds.
    const std::string value = line.substr(at + 5, line.find(' ', at) - at - 5);
    int hours = 0, minutes = 0;
    double seconds = 0;
    char sign[2] = {0, 0};
    if (std::sscanf(value.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) != 3 &&
        std::sscanf(value.c_str(), "%1[-]%d:%d:%lf", sign, &hours, &minutes, &seconds) != 4)
        return std::nullopt;
    if (sign[0] == '-') return 0.0;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

// The mark filters' instance names end in the stream's index: "showinfo@mark3".
const std::string MARK_NAME = "showinfo@mark";
// The first frame of each second of the stream.
const std::string MARK_SELECT = "select='isnan(prev_selected_t)+gt(floor(t),floor(prev_selected_t))'";

// The stream and position of a mark line:
// "[showinfo@mark0 @ 0x55…] n:   4 pts:  51200 pts_time:4 pos: …" (ashowinfo for sound).
std::optional<std::pair<int, double>> mark_of(const std::string& line) {
    const size_t name = line.find(MARK_NAME);
    // The name may stand at position 1, after "[", or at 2, after "[a" for sound. Further in, it
    // is merely quoted by some other line.
    if (name == std::string::npos || name > 2 || line[0] != '[') return std::nullopt;
    int stream = -1;
    const size_t time = line.find(" pts_time:");
    // The "] n:" test keeps the lines about frames and drops whatever else the filter logs under
    // the same name.
    if (std::sscanf(line.c_str() + name + MARK_NAME.size(), "%d @", &stream) != 1 ||
        time == std::string::npos || line.find("] n:") == std::string::npos)
        return std::nullopt;
    double seconds = 0;
    if (std::sscanf(line.c_str() + time + 10, "%lf", &seconds) != 1 || !std::isfinite(seconds))
        return std::nullopt;
    return std::pair{stream, std::max(seconds, 0.0)};
}

// What a log line tells of damage, and of which stream.
enum class Told { demuxed, taken_in, failed, broken, concealed, cut_end };
// One error line, sorted by the stage that told it: reading packets (demuxed, taken_in), decoding
// them (failed, broken, concealed) or a file that ends too soon (cut_end).
struct Spot {
    Told told;
    int stream = -1;  // -1: not said (a decoder's concealment)
};

// The number after `marker` in `line`, when `marker` is there.
std::optional<int> number_after(const std::string& line, const std::string& marker) {
    const size_t at = line.find(marker);
    int number = 0;
    if (at == std::string::npos || std::sscanf(line.c_str() + at + marker.size(), "%d", &number) != 1)
        return std::nullopt;
    return number;
}

// Matches ffmpeg's own wording, so a changed message would go uncounted. "Error while decoding
// stream #0:1: …" gives a failed spot on stream 1; a line that fits no pattern gives empty.
std::optional<Spot> spot_of(const std::string& line) {
    if (auto stream = number_after(line, "] Packet corrupt (stream = "))
        return Spot{Told::demuxed, *stream};
    if (auto stream = number_after(line, ": corrupt input packet in stream "))
        return Spot{Told::taken_in, *stream};
    if (int file = 0, stream = 0;
        std::sscanf(line.c_str(), "Error while decoding stream #%d:%d", &file, &stream) == 2)
        return Spot{Told::failed, stream};
    if (auto stream = number_after(line, ": corrupt decoded frame in stream "))
        return Spot{Told::broken, *stream};
    if (line.find("] concealing ") != std::string::npos &&
        line.find(" errors in ") != std::string::npos)
        return Spot{Told::concealed, -1};
    if (line.find("] ") != std::string::npos && line.ends_with(": partial file"))
        return Spot{Told::cut_end, number_after(line, "] stream ").value_or(-1)};
    return std::nullopt;
}

// The lines one stream's damage was told in.
struct StreamDamage {
    // One counter for each kind of line except cut_end, which read_damage notes for the file as a
    // whole.
    int demuxed = 0, taken_in = 0, failed = 0, broken = 0, concealed = 0;
    // A frame the decoder hid damage in is told as concealed, and as broken when ffmpeg sees its
    // mark; with frame threads the mark may be missing, so the more of the two counts.
    int count() const {
        // The same bad packet can be told at several stages, so the stages are compared and not
        // added up. With 3 demuxed, 3 taken in, 1 failed, 2 broken and 4 concealed, the count is
        // max(3, 1 + 4) = 5.
        return std::max(std::max(demuxed, taken_in), failed + std::max(broken, concealed));
    }
};

// The first spot of one kind: its stream, and the mark that stream had last passed.
struct FirstSpot {
    int stream = -1;
    // Empty when the stream had not passed a mark yet.
    std::optional<double> mark;
};

}  // namespace

// Splits the stream in two: one branch goes through `chain` to the output, the other logs about
// one frame a second and is thrown away, so the picture or sound is not touched. For sound stream
// 1 with no chain it gives
// "asplit[main][marks];[marks]aselect='…',ashowinfo@mark1,anullsink;[main]anull". `stream_index`
// must be the number that error lines use for the stream, since read_damage matches the two.
std::string marked_filter(const std::string& chain, int stream_index, bool audio) {
    const std::string a = audio ? "a" : "";
    const std::string index = std::to_string(stream_index);
    return a + "split[main][marks];[marks]" + a + MARK_SELECT + "," + a + MARK_NAME + index +
           (audio ? "" : "=checksum=0") + "," + a + "nullsink;[main]" +
           (chain.empty() ? a + "null" : chain);
}

// Reads the log once from top to bottom. Order carries the meaning: an error is placed at the last
// mark its stream logged before it, and a repeat line belongs to the line just above it.
Damage read_damage(const std::string& log_text) {
    Damage damage;
    std::map<int, StreamDamage> streams;
    std::map<int, double> marks;  // each stream's last mark so far
    std::set<int> marked;         // the streams that had marks at all
    // The video stream, known from its marks: a decoder's concealment, which names no stream, is
    // the video decoder's.
    int video = -1;
    bool cut = false;
    std::optional<FirstSpot> first_decoded, first_demuxed, first_cut;
    // Points into an entry of `streams`, which stays valid because a std::map does not move its
    // entries when others are added.
    int* last = nullptr;  // the count the line before went to
    for (const auto& raw : text::split_lines_keep_ends(log_text)) {
        const std::string line(text::trim(raw));
        if (line.rfind("frame=", 0) == 0 || line.rfind("size=", 0) == 0) {
            // Each progress line overwrites the one before, so the last readable time remains as
            // the output's length.
            if (const auto time = progress_time(line)) damage.output_seconds = *time;
            last = nullptr;
            continue;
        }
        if (const auto mark = mark_of(line)) {
            marks[mark->first] = mark->second;
            marked.insert(mark->first);
            // Sound marks begin with "[ashowinfo", so a line that begins with the bare name can
            // only come from a video stream.
            if (line.rfind("[" + MARK_NAME, 0) == 0) video = mark->first;
            last = nullptr;
            continue;
        }
        // ffmpeg folds equal lines into one: an error followed by "Last message repeated 4 times"
        // counts 5. After a line that was no counted error `last` is null, and the repeat is
        // passed over.
        if (int repeated = 0; last && std::sscanf(line.c_str(), "Last message repeated %d times",
                                                  &repeated) == 1) {
            *last += repeated;
            continue;
        }
        auto spot = spot_of(line);
        last = nullptr;
        if (!spot) continue;
        // Before the first video mark this is still -1; the count is then parked under -1 and
        // moved over after the loop.
        if (spot->told == Told::concealed) spot->stream = video;
        StreamDamage& stream = streams[spot->stream];
        std::optional<FirstSpot>* first = &first_demuxed;
        switch (spot->told) {
            case Told::demuxed: last = &stream.demuxed; break;
            case Told::taken_in: last = &stream.taken_in; break;
            case Told::failed: last = &stream.failed; first = &first_decoded; break;
            case Told::broken: last = &stream.broken; first = &first_decoded; break;
            case Told::concealed: last = &stream.concealed; first = &first_decoded; break;
            // `last` stays null here, so a cut end adds one spot in total, however often it is
            // told.
            case Told::cut_end: cut = true; first = &first_cut; break;
        }
        if (last) ++*last;
        if (first && !*first) {
            const auto mark = marks.find(spot->stream);
            *first = FirstSpot{spot->stream, mark == marks.end() ? std::nullopt
                                                                 : std::optional(mark->second)};
        }
    }
    // Concealment told before the video stream's first mark is the video stream's too.
    if (const auto unknown = streams.find(-1); unknown != streams.end() && video >= 0) {
        streams[video].concealed += unknown->second.concealed;
        // Cleared so that the sum below does not count the moved lines twice.
        unknown->second.concealed = 0;
    }
    for (const auto& [index, stream] : streams) damage.spots += stream.count();
    damage.spots += cut ? 1 : 0;
    // The first decoding error gives the best position, then the first bad packet, then the cut
    // end. Only the first kind that occurred is used, even if its position turns out to be
    // unknown; damage.first then stays empty.
    for (auto* first : {&first_decoded, &first_demuxed, &first_cut}) {
        if (!*first) continue;
        if ((*first)->stream < 0) (*first)->stream = video;
        // Before its stream's first mark: at the stream's start, when the stream was marked.
        if ((*first)->mark) damage.first = (*first)->mark;
        else if (marked.count((*first)->stream)) damage.first = 0.0;
        break;
    }
    return damage;
}

std::string clock(double seconds) {
    // Rounds down, and takes negative values and NaN as 0. 3725.9 seconds show as 01:02:05; from
    // 100 hours on, the hours take as many digits as they need.
    const long long whole = seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
    return two_digits(whole / 3600) + ":" + two_digits(whole / 60 % 60) + ":" +
           two_digits(whole % 60);
}

bool short_of(double source_seconds, double output_seconds) {
    const double missing = source_seconds - output_seconds;
    // Both limits must be passed, so small differences in length raise no alarm. A 10 s source may
    // lack 0.8 s, being under a second, and an hour may lack 60 s, being under its 72 s; a 30 s
    // source that lacks 1.5 s is short.
    return missing > 1.0 && missing > 0.02 * source_seconds;
}

// Joins up to two findings into one sentence, such as "3 unreadable spots from 00:01:02, and it
// could be read only up to 00:05:00 of 00:10:00". Lengths are compared only when both are known,
// and empty text means there is nothing to warn of.
std::string damage_warning(const Damage& damage, std::optional<double> source_seconds,
                           std::optional<double> output_seconds) {
    std::string what;
    if (damage.spots > 0) {
        what = std::to_string(damage.spots) +
               (damage.spots == 1 ? " unreadable spot" : " unreadable spots") +
               (damage.first ? " from " + clock(*damage.first) : "");
    }
    if (source_seconds && output_seconds && short_of(*source_seconds, *output_seconds)) {
        if (!what.empty()) what += ", and ";
        what += "it could be read only up to " + clock(*output_seconds) + " of " +
                clock(*source_seconds);
    }
    if (what.empty()) return {};
    return "The source is damaged: " + what + "; the output holds what could be read";
}

}  // namespace footage
