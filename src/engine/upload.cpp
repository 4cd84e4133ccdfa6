#include "upload.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>

#include "config.hpp"
#include "process.hpp"
#include "progress_file.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace upload {

const std::string OUTPUT_SUFFIX = "_upload";
const std::string CONTAINER = ".mp4";

namespace {

// Constant quality per level. Measured on a grainy 4-second 720p30 clip (lavfi mandelbrot with
// temporal noise): CRF 16 / 18 / 20 / 23 / 26 gave 4.87 / 3.97 / 3.21 / 2.27 / 1.51 MB at an SSIM
// of 0.9653 / 0.9651 / 0.9643 / 0.9629 / 0.9599 against the source. Each level up costs about a
// third more bits for a small but steady gain; below 23 the loss grows faster, so 23 is the
// floor, and 16 keeps grain for a second generation of encoding.
const std::map<std::string, int> CRF_BY_QUALITY = {
    {"low", 23}, {"medium", 20}, {"high", 18}, {"archive", 16}};

// x264's speed preset per quality. Measured with bench_upload_presets on 10-second 1080p25
// masters (fine detail with grain, a camera pan, flat graphics) at each quality's constant-quality
// value: at medium quality "faster" does 1.9 times less work than x264's default "medium" on
// detail and motion at a higher SSIM and the same size (flat graphics gain little at any preset:
// decoding the master is most of their time); "veryfast" would do 2.3-2.7 times less but loses
// 0.006 SSIM on fine detail, and the presets faster still make flat graphics a third larger or
// more. Low goes further (veryfast), archive keeps x264's own default.
const std::map<std::string, std::string> PRESET_BY_QUALITY = {
    {"low", "veryfast"}, {"medium", "faster"}, {"high", "faster"}, {"archive", "medium"}};

// The video's bit rate cap per quality, in bits per pixel of each frame. Far above what the
// constant quality needs for ordinary footage (0.05 to 0.3); it only bites on noise, and it makes
// the output's size boundable before the encode (a batch's disk check needs that).
const std::map<std::string, double> MAX_BITS_PER_PIXEL = {
    {"low", 0.25}, {"medium", 0.4}, {"high", 0.55}, {"archive", 0.8}};
// Small pictures need more bits per pixel; no cap goes below this.
constexpr double MIN_MAX_RATE = 2e6;
// The encoder's buffer, in seconds of the cap.
constexpr double BUFFER_SECONDS = 2;
// The longest time between two key frames, in seconds: sites cut and seek at key frames.
constexpr int KEY_FRAME_SECONDS = 2;
// Room below the ceiling for the resampling of the output (its true peak moves by hundredths of
// a dB).
constexpr double PEAK_MARGIN = 0.1;
// Below this a track counts as silent (EBU R128's absolute gate).
constexpr double SILENCE_LUFS = -70;

std::string text(const nlohmann::json& stream, const char* key) {
    const auto entry = stream.find(key);
    return entry != stream.end() && entry->is_string() ? entry->get<std::string>() : "";
}

std::string decibels(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

std::string one_decimal(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    // "-0.0" reads oddly.
    return std::string(buffer) == "-0.0" ? "0.0" : buffer;
}

std::string layout_name(int channels) {
    switch (channels) {
        case 1: return "mono";
        case 2: return "stereo";
        case 6: return "5.1";
        default: return std::to_string(channels) + " channels";
    }
}

// The audio filter both passes share: the first track mixed as the output will be.
std::string mix_filter(const Source& source) {
    return source.channels > 6 ? "aformat=channel_layouts=5.1" : "";
}

std::string joined(std::vector<std::string> parts) {
    std::string chain;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!chain.empty()) chain += ',';
        chain += part;
    }
    return chain;
}

double max_rate(long long width, long long height, double frame_rate,
                const std::string& quality) {
    const auto row = MAX_BITS_PER_PIXEL.find(quality);
    const double bits_per_pixel = row == MAX_BITS_PER_PIXEL.end() ? 0.4 : row->second;
    const double even_width = static_cast<double>(width + width % 2);
    const double even_height = static_cast<double>(height + height % 2);
    const double rate = frame_rate > 0 && std::isfinite(frame_rate) ? frame_rate : 30;
    return std::max(MIN_MAX_RATE, bits_per_pixel * even_width * even_height * rate);
}

std::optional<double> json_number(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    const std::string shown = value.get<std::string>();
    if (shown == "-inf") return -std::numeric_limits<double>::infinity();
    if (shown == "inf" || shown == "+inf") return std::numeric_limits<double>::infinity();
    return text::parse_decimal<double>(shown);
}

}  // namespace

std::optional<Source> source_of(const source_look::Look& look, std::string* problem) {
    Source source;
    const nlohmann::json* video = source_look::first_stream(look, "video");
    if (!video) {
        if (problem) *problem = "No video stream found.";
        return std::nullopt;
    }
    source.width = video->value("width", 0LL);
    source.height = video->value("height", 0LL);
    for (const auto& stream : look.streams) {
        if (!stream.is_object() || text(stream, "codec_type") != "audio") continue;
        if (source.audio_tracks++ == 0) source.channels = stream.value("channels", 0);
    }
    source.footage = look.footage;
    return source;
}

bool is_variable_rate(const Source& source) {
    return source.footage.timing.variable && source.footage.timing.constant.has_value();
}

double output_rate(const Source& source) {
    const footage::Timing& timing = source.footage.timing;
    for (const auto& rate : {timing.constant, timing.base, timing.average}) {
        if (rate && rate->value() > 0) return rate->value();
    }
    return 25;
}

int crf_for(const std::string& quality) {
    const auto row = CRF_BY_QUALITY.find(quality);
    if (row == CRF_BY_QUALITY.end())
        throw std::invalid_argument("Unknown quality level: '" + quality + "'");
    return row->second;
}

int output_channels(int channels) { return channels <= 0 ? 2 : std::min(channels, 6); }

int audio_kbps(int channels) {
    if (channels <= 1) return 128;
    if (channels == 2) return 320;
    return 512;
}

namespace {

// The last "time=HH:MM:SS.ss" of ffmpeg's running figures before `end` in `log`, in seconds.
std::optional<double> last_time_before(const std::string& log, size_t end) {
    const size_t at = log.rfind("time=", end);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + 5;
    const size_t stop = log.find_first_of(" \r\n", start);
    const std::string text = log.substr(start, stop == std::string::npos ? stop : stop - start);
    double seconds = 0;
    size_t field_start = 0;
    for (int field = 0; field < 3; ++field) {
        const size_t colon = text.find(':', field_start);
        if ((field < 2) != (colon != std::string::npos)) return std::nullopt;
        const auto value = text::parse_decimal<double>(
            text.substr(field_start, colon == std::string::npos ? colon : colon - field_start));
        if (!value || *value < 0) return std::nullopt;
        seconds = seconds * 60 + *value;
        field_start = colon + 1;
    }
    return seconds;
}

}  // namespace

std::optional<Measured> parse_measurement(const std::string& log) {
    // loudnorm ends its run with a JSON object on lines of their own after its "[Parsed_loudnorm"
    // line.
    const size_t mark = log.rfind("[Parsed_loudnorm");
    if (mark == std::string::npos) return std::nullopt;
    const size_t open = log.find('{', mark);
    const size_t close = open == std::string::npos ? open : log.find('}', open);
    if (close == std::string::npos) return std::nullopt;
    const auto doc = nlohmann::json::parse(log.substr(open, close - open + 1), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    Measured measured;
    const std::pair<const char*, double*> fields[] = {{"input_i", &measured.integrated},
                                                      {"input_tp", &measured.true_peak},
                                                      {"input_lra", &measured.range},
                                                      {"input_thresh", &measured.threshold}};
    for (const auto& [key, target] : fields) {
        if (!doc.contains(key)) return std::nullopt;
        const auto value = json_number(doc[key]);
        if (!value || std::isnan(*value)) return std::nullopt;
        *target = *value;
    }
    measured.seconds = last_time_before(log, mark);
    return measured;
}

Gain gain_for(const Measured& measured, double target) {
    Gain gain;
    if (!std::isfinite(measured.integrated) || measured.integrated < SILENCE_LUFS ||
        !std::isfinite(measured.true_peak)) {
        gain.silent = true;
        // Loudness is measured over blocks of 0.4 s: a shorter sound has none, however loud.
        gain.too_short = measured.seconds && *measured.seconds < MIN_MEASURABLE_SECONDS;
        gain.final_lufs = measured.integrated;
        return gain;
    }
    gain.db = target - measured.integrated;
    const double headroom = TRUE_PEAK_CEILING - PEAK_MARGIN - measured.true_peak;
    if (gain.db > headroom) {
        gain.db = headroom;
        gain.peak_limited = true;
    }
    gain.final_lufs = measured.integrated + gain.db;
    return gain;
}

std::vector<std::string> measure_arguments(const Source& source, double target) {
    const std::string loudnorm = "loudnorm=I=" + decibels(target) +
                                 ":TP=" + decibels(TRUE_PEAK_CEILING) + ":print_format=json";
    return {"-map", "0:a:0", "-vn", "-sn", "-dn", "-af", joined({mix_filter(source), loudnorm}),
            "-f", "null"};
}

std::vector<std::string> encode_arguments(const Source& source, const std::string& quality,
                                          std::optional<double> gain_db) {
    const int crf = crf_for(quality);
    std::vector<std::string> args = {"-map", "0:v:0"};
    if (source.audio_tracks > 0) args.insert(args.end(), {"-map", "0:a:0"});
    // The container's creation time comes along; a master's timecode track would only puzzle
    // players.
    args.insert(args.end(), {"-map_metadata", "0", "-map_chapters", "-1"});

    const footage::Footage& footage = source.footage;
    // A standard-definition matrix is converted, so the BT.709 tags below tell the truth.
    const bool sd_matrix = footage.hdr == footage::Hdr::none &&
                           (footage.colour.matrix == "smpte170m" || footage.colour.matrix == "bt470bg");
    const std::string video_filter = joined({
        footage.hdr != footage::Hdr::none ? footage::sdr_filter_chain(footage.colour, "yuv420p")
                                          : "",
        sd_matrix ? "scale=in_color_matrix=bt601:out_color_matrix=bt709" : "",
        // 4:2:0 needs even sizes: an odd one gets one black pixel, never a stretch.
        (source.width % 2 || source.height % 2) ? "pad=ceil(iw/2)*2:ceil(ih/2)*2:0:0:black" : "",
        // Deeper sources are dithered on the way to 8 bits (swscale's default for depth cuts).
        "format=yuv420p",
    });
    args.insert(args.end(),
                {"-vf", footage.video_index < 0
                            ? video_filter
                            : footage::marked_filter(video_filter, footage.video_index, false)});
    // MP4 output is made at a constant rate: the stream's own, or for a variable one the common
    // rate footage analysis chose.
    if (is_variable_rate(source))
        args.insert(args.end(),
                    {"-fps_mode", "cfr", "-r", footage.timing.constant->argument()});
    const double rate = output_rate(source);
    const double cap = max_rate(source.width, source.height, rate, quality);
    // At a constant rate a key frame every so many frames is one at least every two seconds.
    const long long key_interval =
        std::max(1LL, static_cast<long long>(std::floor(KEY_FRAME_SECONDS * rate + 1e-6)));
    args.insert(args.end(),
                {"-c:v", "libx264", "-preset", PRESET_BY_QUALITY.at(quality), "-profile:v",
                 "high", "-pix_fmt", "yuv420p", "-crf",
                 std::to_string(crf), "-maxrate", std::to_string(std::llround(cap)), "-bufsize",
                 std::to_string(std::llround(cap * BUFFER_SECONDS)), "-g",
                 std::to_string(key_interval)});
    const auto tags = footage::colour_arguments(footage::sdr_colour());
    args.insert(args.end(), tags.begin(), tags.end());
    if (source.audio_tracks > 0) {
        const int channels = output_channels(source.channels);
        std::string filter = mix_filter(source);
        if (gain_db) filter = joined({filter, "volume=" + decibels(*gain_db) + "dB"});
        if (!footage.audio.empty()) filter = footage::marked_filter(filter, footage.audio[0].index, true);
        if (!filter.empty()) args.insert(args.end(), {"-af", filter});
        args.insert(args.end(), {"-c:a", "aac", "-profile:a", "aac_low", "-b:a",
                                 std::to_string(audio_kbps(channels)) + "k", "-ar", "48000",
                                 "-ac", std::to_string(channels)});
    } else {
        args.push_back("-an");
    }
    args.insert(args.end(), {"-sn", "-dn", "-write_tmcd", "0", "-movflags", "+faststart", "-f",
                             "mp4"});
    return args;
}

std::vector<std::string> notes(const Source& source, const std::string& quality) {
    std::vector<std::string> lines;
    lines.push_back("H.264 High at constant quality " + std::to_string(crf_for(quality)) +
                    ", starts playing before it has fully loaded");
    const footage::Footage& footage = source.footage;
    if (footage.hdr != footage::Hdr::none)
        lines.push_back("Tone-mapped HDR (" + footage::hdr_name(footage.hdr) + ") to SDR BT.709");
    if (footage.bit_depth > 8)
        lines.push_back("Dithered " + std::to_string(footage.bit_depth) + "-bit video to 8 bits");
    if (source.width % 2 || source.height % 2)
        lines.push_back("Padded " + std::to_string(source.width) + "×" +
                        std::to_string(source.height) + " to " +
                        std::to_string(source.width + source.width % 2) + "×" +
                        std::to_string(source.height + source.height % 2) +
                        " with black, not stretched");
    if (is_variable_rate(source))
        lines.push_back("Made the variable frame rate constant at " +
                        footage.timing.constant->text() + " fps");
    if (source.audio_tracks == 0) {
        lines.push_back("No audio in the source, none in the output");
        return lines;
    }
    if (source.audio_tracks > 1) {
        const int left = source.audio_tracks - 1;
        lines.push_back("Kept the first of " + std::to_string(source.audio_tracks) +
                        " audio tracks; " + std::to_string(left) +
                        (left == 1 ? " track was" : " tracks were") + " left out");
    }
    const int channels = output_channels(source.channels);
    if (channels != source.channels)
        lines.push_back("Down-mixed " + std::to_string(source.channels) + " audio channels to " +
                        layout_name(channels));
    lines.push_back("AAC " + layout_name(channels) + " at " + std::to_string(audio_kbps(channels)) +
                    " kb/s, 48 kHz");
    return lines;
}

std::vector<std::string> loudness_notes(const Measured& measured, const Gain& gain,
                                        double target) {
    if (gain.too_short)
        return {"Loudness: the sound is too short to measure (under " +
                one_decimal(MIN_MEASURABLE_SECONDS) + " s), left as it is"};
    if (gain.silent) return {"Loudness: the sound is silent, left as it is"};
    std::string line = "Loudness: measured " + one_decimal(measured.integrated) + " LUFS, now " +
                       one_decimal(gain.final_lufs) + " LUFS (true peak " +
                       one_decimal(measured.true_peak + gain.db) + " dBTP)";
    std::vector<std::string> lines = {line};
    if (gain.peak_limited)
        lines.push_back("Loudness: raised only to " + one_decimal(gain.final_lufs) + " of " +
                        one_decimal(target) + " LUFS, so the true peak stays at or below " +
                        one_decimal(TRUE_PEAK_CEILING) + " dBTP");
    return lines;
}

std::uintmax_t max_output_bytes(long long width, long long height, double frame_rate,
                                double seconds, int channels, const std::string& quality) {
    if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
    const double cap = max_rate(width, height, frame_rate, quality);
    const double video_bits = cap * seconds + cap * BUFFER_SECONDS;
    const double audio_bits =
        channels > 0 ? audio_kbps(output_channels(channels)) * 1000.0 * seconds * 1.05 : 0;
    const double frames = seconds * (frame_rate > 0 ? frame_rate : 30);
    // The MP4 index: a few bytes per frame and per audio packet, and the headers.
    const double index = frames * 16 + seconds * 48000 / 1024 * 8 + 65536;
    return static_cast<std::uintmax_t>((video_bits + audio_bits) / 8 + index);
}

namespace {

// Seconds of output in a run's progress file; an unreadable file shows no progress (the runs
// themselves go on).
std::optional<double> pass_seconds(const std::string& path) {
    try {
        return progress_file::read_progress_seconds(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

constexpr auto RELAY_PERIOD = std::chrono::milliseconds(100);

}  // namespace

TwoPassProgress::TwoPassProgress(std::string progress_path, std::string pass_path,
                                 double duration)
    : progress_path_(std::move(progress_path)),
      pass_path_(std::move(pass_path)),
      duration_(duration > 0 && std::isfinite(duration) ? duration : 0) {
    // What an earlier run left in either file is not this job's.
    ::unlink(pass_path_.c_str());
    const int fd = ::open(progress_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    thread_ = std::jthread([this](std::stop_token stop) { relay(stop); });
}

TwoPassProgress::~TwoPassProgress() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::unlink(pass_path_.c_str());
}

void TwoPassProgress::start_second_pass() {
    std::lock_guard lock(mutex_);
    // The measuring pass's last lines must not be read as the encode's.
    ::unlink(pass_path_.c_str());
    second_ = true;
}

void TwoPassProgress::finish() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    write_seconds(std::max(written_, duration_), true);
}

void TwoPassProgress::relay(std::stop_token stop) {
    for (; !stop.stop_requested(); process::sleep_unless_stopped(RELAY_PERIOD, stop)) {
        std::lock_guard lock(mutex_);
        if (const auto seconds = pass_seconds(pass_path_)) {
            const double clamped = duration_ > 0 ? std::min(*seconds, duration_) : *seconds;
            double shown = -1;
            if (!second_) {
                if (duration_ > 0) shown = clamped * MEASURE_SHARE;
            } else {
                shown = duration_ > 0 ? duration_ * MEASURE_SHARE + clamped * (1 - MEASURE_SHARE)
                                      : clamped;
            }
            if (shown > written_) write_seconds(shown, false);
        }
    }
}

void TwoPassProgress::write_seconds(double seconds, bool end) {
    if (seconds < 0) return;
    written_ = seconds;
    const long long micro = std::llround(seconds * 1e6);
    const std::string block = "out_time_us=" + std::to_string(micro) + "\nout_time_ms=" +
                              std::to_string(micro) + "\nprogress=" + (end ? "end" : "continue") +
                              "\n";
    const int fd = ::open(progress_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, block.data(), block.size());
    ::close(fd);
}

}  // namespace upload
