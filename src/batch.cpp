#include "batch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "batch_claim.hpp"
#include "batch_folders.hpp"
#include "batch_log.hpp"
#include "batch_origin.hpp"
#include "batch_report.hpp"
#include "batch_space.hpp"
#include "batch_threads.hpp"
#include "batch_watch.hpp"
#include "converter.hpp"
#include "diag.hpp"
#include "footage.hpp"
#include "downloader.hpp"
#include "process.hpp"
#include "prober.hpp"
#include "sound.hpp"
#include "upload.hpp"
#include "utils.hpp"

namespace batch {

const char* state_name(State state) {
    switch (state) {
        case State::waiting: return "waiting";
        case State::downloading: return "downloading";
        case State::converting: return "converting";
        case State::done: return "done";
        case State::failed: return "failed";
        case State::skipped: return "skipped";
        case State::cancelled: return "cancelled";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------------------------
// Collecting the items

namespace {

const std::set<std::string> VIDEO_EXTENSIONS = {
    "3g2", "3gp", "amv", "asf",  "avi",  "divx", "dv",   "f4v", "flv", "gif", "h264", "hevc",
    "m1v", "m2t", "m2ts", "m2v", "m4v",  "mj2",  "mkv",  "mod", "mov", "mp4", "mpe",  "mpeg",
    "mpg", "mts", "mxf", "nut",  "ogm",  "ogv",  "qt",   "rm",  "rmvb", "tod", "ts",  "vob",
    "webm", "wmv", "y4m"};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A file this program wrote: "<stem>_DR_compatible.mov" or "<stem>_DR_compatible_<n>.mov" (and
// "<stem>_upload.mp4" likewise). A scan of a folder that also receives the outputs must not take
// them for new input on the next run.
bool is_own_output(const std::string& name) {
    const auto [stem, extension] = utils::split_extension(name);
    const bool upload_output = extension == upload::CONTAINER;
    if (extension != config::DEFAULT_CONTAINER && extension != sound::CONTAINER && !upload_output)
        return false;
    std::string_view rest = stem;
    const size_t digits = rest.size() - std::min(rest.size(), size_t(rest.find_last_not_of(
                                                                  "0123456789") + 1));
    if (digits > 0 && rest.size() > digits && rest[rest.size() - digits - 1] == '_')
        rest.remove_suffix(digits + 1);
    return rest.ends_with(upload_output ? upload::OUTPUT_SUFFIX : config::OUTPUT_SUFFIX);
}

struct FileId {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileId&) const = default;
};

class Collector {
public:
    explicit Collector(std::string output_dir) : output_dir_(std::move(output_dir)) {}

    void add(const std::string& input) {
        if (is_address(input)) {
            if (addresses_.insert(input).second)
                result_.items.push_back(Item{input, true, output_dir_, input});
            return;
        }
        struct stat info;
        if (::stat(input.c_str(), &info) != 0) {
            result_.problems.push_back((errno == ENOENT ? "Not found: " : "Cannot read: ") + input);
            return;
        }
        if (S_ISDIR(info.st_mode)) {
            if (!seen_.insert({info.st_dev, info.st_ino}).second) return;
            scan(input, "", output_dir_);
        } else if (S_ISREG(info.st_mode)) {
            add_file(input, info, output_dir_, utils::base_name(input));
        } else {
            result_.problems.push_back("Not a file or folder: " + input);
        }
    }

    Collected take() { return std::move(result_); }

    // A file found inside `folder` (a watched one), taken as a scan of the folder would take it,
    // with the output subfolder and the name a scan would give it.
    void add_found(const std::string& folder, const std::string& path) {
        const std::string root = folder.ends_with('/') ? folder : folder + "/";
        if (!path.starts_with(root)) return;
        const std::string relative = path.substr(root.size());
        std::string out_dir = output_dir_;
        size_t start = 0;
        for (size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
            const std::string part = relative.substr(start, slash - start);
            if (part.empty() || part[0] == '.') return;
            out_dir = utils::join_path(out_dir, part);
        }
        const std::string name = relative.substr(start);
        struct stat info;
        if (name.empty() || name[0] == '.' || ::stat(path.c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode) || is_own_output(name))
            return;
        if (sound::has_readable_extension(name)) {
            result_.left_as_is.push_back(path);
        } else if (!has_video_extension(name) && !sound::has_sound_extension(name)) {
            result_.left_out.push_back(path);
        } else {
            add_file(path, info, out_dir, relative);
        }
    }

private:
    void add_file(const std::string& path, const struct stat& info, const std::string& out_dir,
                  const std::string& display) {
        if (!seen_.insert({info.st_dev, info.st_ino}).second) return;
        result_.items.push_back(Item{path, false, out_dir, display});
    }

    // Files of `dir` (its path relative to the scanned folder is `relative`) in natural order,
    // each subfolder's files at the subfolder's place.
    void scan(const std::string& dir, const std::string& relative, const std::string& out_dir) {
        std::vector<std::string> names;
        if (DIR* stream = ::opendir(dir.c_str())) {
            while (const dirent* entry = ::readdir(stream)) {
                if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
            }
            ::closedir(stream);
        } else {
            result_.problems.push_back("Cannot read folder: " + dir);
            return;
        }
        std::sort(names.begin(), names.end(), natural_less);
        for (const auto& name : names) {
            const std::string path = utils::join_path(dir, name);
            const std::string shown = relative.empty() ? name : relative + "/" + name;
            struct stat link_info;
            if (::lstat(path.c_str(), &link_info) != 0) continue;  // gone meanwhile
            if (S_ISDIR(link_info.st_mode)) {
                if (seen_.insert({link_info.st_dev, link_info.st_ino}).second)
                    scan(path, shown, utils::join_path(out_dir, name));
                continue;
            }
            // A link is used only when it leads to a file: links to folders could make loops.
            struct stat info;
            if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            if (is_own_output(name)) continue;
            if (sound::has_readable_extension(name)) {
                result_.left_as_is.push_back(path);
                continue;
            }
            if (!has_video_extension(name) && !sound::has_sound_extension(name)) {
                result_.left_out.push_back(path);
                continue;
            }
            add_file(path, info, out_dir, shown);
        }
    }

    std::string output_dir_;
    Collected result_;
    std::set<FileId> seen_;
    std::set<std::string> addresses_;
};

}  // namespace

bool is_address(const std::string& text) {
    const std::string start = lower(text.substr(0, 8));
    return (start.starts_with("http://") && text.size() > 7) ||
           (start.starts_with("https://") && text.size() > 8);
}

bool has_video_extension(const std::string& name) {
    const auto extension = utils::split_extension(utils::base_name(name)).second;
    return extension.size() > 1 && VIDEO_EXTENSIONS.contains(lower(extension.substr(1)));
}

std::string human_size(std::uintmax_t bytes) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1000 && unit < 4) value /= 1000, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

bool natural_less(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            // Compare the runs of digits by value: without leading zeros, the longer is larger.
            const size_t a_start = i, b_start = j;
            while (i < a.size() && is_digit(a[i])) ++i;
            while (j < b.size() && is_digit(b[j])) ++j;
            std::string_view x(a.data() + a_start, i - a_start), y(b.data() + b_start, j - b_start);
            const auto strip = [](std::string_view digits) {
                const size_t nonzero = digits.find_first_not_of('0');
                return nonzero == std::string_view::npos ? std::string_view{} : digits.substr(nonzero);
            };
            const auto xs = strip(x), ys = strip(y);
            if (xs.size() != ys.size()) return xs.size() < ys.size();
            if (xs != ys) return xs < ys;
            if (x.size() != y.size()) return x.size() < y.size();  // "2" before "02"
            continue;
        }
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb;
        ++i, ++j;
    }
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    return a < b;  // equal but for case: a fixed order all the same
}

Collected collect_found(const std::string& folder, const std::vector<std::string>& files,
                        const std::string& output_dir) {
    Collector collector(output_dir);
    for (const auto& file : files) collector.add_found(folder, file);
    return collector.take();
}

Collected collect(const std::vector<std::string>& inputs, const std::string& output_dir) {
    Collector collector(output_dir);
    for (const auto& input : inputs) collector.add(input);
    return collector.take();
}

// ---------------------------------------------------------------------------------------------
// Sizing the outputs

unsigned default_jobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 4u);
}

namespace {

// The encoder's frame size for a DNxHR profile: a fixed number of bytes per 16×16 macroblock,
// rounded to 4 KiB, at least 8 KiB (FFmpeg's dnxhd encoder; the same figures Avid publishes as
// data rates per frame size).
std::uintmax_t dnxhr_frame_bytes(const std::string& profile, long long width, long long height) {
    static const std::map<std::string, std::uintmax_t> per_macroblock_x255 = {
        {"dnxhr_lb", 5888}, {"dnxhr_sq", 18944}, {"dnxhr_hq", 28672},
        {"dnxhr_hqx", 28672}, {"dnxhr_444", 57344}};
    const auto row = per_macroblock_x255.find(profile);
    const std::uintmax_t scale = row == per_macroblock_x255.end() ? 28672 : row->second;
    // Frames below the encoder's minimum are padded up to it.
    width = std::max(width, 256LL);
    height = std::max(height, 120LL);
    const std::uintmax_t macroblocks =
        static_cast<std::uintmax_t>((width + 15) / 16) * static_cast<std::uintmax_t>((height + 15) / 16);
    const std::uintmax_t bytes = (macroblocks * scale / 255 + 2048) / 4096 * 4096;
    return std::max<std::uintmax_t>(bytes, 8192);
}

std::optional<double> number(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return utils::parse_decimal<double>(value.get<std::string>());
    return std::nullopt;
}

std::optional<double> rate(const nlohmann::json& stream, const char* key) {
    if (!stream.contains(key) || !stream[key].is_string()) return std::nullopt;
    const std::string text = stream[key].get<std::string>();
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return utils::parse_decimal<double>(text);
    const auto num = utils::parse_decimal<double>(text.substr(0, slash));
    const auto den = utils::parse_decimal<double>(text.substr(slash + 1));
    if (!num || !den || *den <= 0 || *num <= 0) return std::nullopt;
    return *num / *den;
}

bool usable(std::optional<double> value) {
    return value && std::isfinite(*value) && *value >= 0;
}

// What the estimate and the "already converted" check need from a media file.
struct MediaFacts {
    std::optional<double> duration;    // the container's, in seconds
    std::string video_codec;
    long long width = 0, height = 0;
    double frame_rate = 0;
    int bit_depth = 8;           // of the video's samples
    bool hdr = false;            // PQ or HLG
    double video_seconds = 0;
    std::vector<std::pair<long long, long long>> audio;  // sample rate, channels per track
    std::optional<sound::Source> sound;  // a sound file (no picture) whose output is a WAV file
};

// One plain line for a file ffprobe could not read, from what it said.
std::string probe_failure(const process::Result& result) {
    if (result.err.find("moov atom not found") != std::string::npos)
        return "damaged or incomplete file (no index: 'moov atom not found')";
    if (result.err.find("Invalid data found") != std::string::npos) return "not a media file";
    // Its last line, which ends its account, without the reader's name and memory address
    // ("[mov,mp4 @ 0x55…] ") and the path ("path: "), which the person knows already.
    std::string said;
    for (const auto& line : utils::split_lines_keep_ends(result.err)) {
        if (!utils::trim(line).empty()) said = std::string(utils::trim(line));
    }
    said = utils::without_reader_name(said);
    if (const size_t colon = said.rfind(": "); colon != std::string::npos)
        said = said.substr(colon + 2);
    if (result.status != process::Status::exited) return result.reason;
    return said.empty() ? result.reason : "unreadable: " + said;
}

// What the first bytes of a file tell without a tool: empty, or text (a media container is never
// only printable text in its first block), else nothing. Keeps ffprobe from starting for files
// that are plainly no media.
std::optional<std::string> no_media_by_its_first_bytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;  // ffprobe says why
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n == 0) return "empty file";
    if (n < 0) return std::nullopt;
    for (ssize_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (!(c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    }
    return "not a media file";
}

// What the estimate reads of a source, from its probe's stream and container objects; empty with
// `problem` filled when it has no picture.
std::optional<MediaFacts> facts_of(const footage::Probed& probed, converter::Target target,
                                   std::string* problem) {
    MediaFacts facts;
    const auto& format = probed.format;
    if (format.contains("duration")) {
        const auto duration = number(format["duration"]);
        if (usable(duration)) facts.duration = duration;
    }
    bool have_video = false;
    for (const auto& stream : probed.streams) {
        if (!stream.is_object()) continue;
        const std::string type = stream.value("codec_type", "");
        if (footage::is_picture(stream) && !have_video) {
            have_video = true;
            facts.video_codec = stream.value("codec_name", "");
            facts.width = stream.value("width", 0LL);
            facts.height = stream.value("height", 0LL);
            auto fps = rate(stream, "avg_frame_rate");
            if (!fps) fps = rate(stream, "r_frame_rate");
            facts.frame_rate = fps.value_or(25.0);
            facts.bit_depth = footage::bit_depth(stream.value("pix_fmt", ""));
            facts.hdr = footage::hdr_of(footage::colour_of(stream)) != footage::Hdr::none;
            const auto seconds = stream.contains("duration") ? number(stream["duration"])
                                                             : std::optional<double>();
            facts.video_seconds = usable(seconds) ? *seconds : facts.duration.value_or(0);
        } else if (type == "audio") {
            const auto sample_rate = stream.contains("sample_rate") ? number(stream["sample_rate"])
                                                                    : std::optional<double>();
            facts.audio.emplace_back(usable(sample_rate) ? static_cast<long long>(*sample_rate) : 0,
                                     stream.value("channels", 0LL));
        }
    }
    if (!have_video && target == converter::Target::edit) {
        // Sound and no picture (a cover picture is none): a sound file for the editor.
        facts.sound = sound::source_of(probed);
        if (facts.sound) return facts;
    }
    if (!have_video) {
        if (problem)
            *problem = facts.audio.empty() ? "no picture to convert"
                                           : "audio only \u2014 no picture to convert";
        return std::nullopt;
    }
    return facts;
}

// Probes a source with the conversion's own probe, whose answer `kept` receives for the
// conversion to use.
std::optional<MediaFacts> probe(const std::string& path, converter::Target target,
                                std::stop_token stop, std::string* problem = nullptr,
                                std::shared_ptr<const footage::Probed>* kept = nullptr) {
    process::Result run;
    auto probed = footage::probe_source(path, std::move(stop), &run);
    if (!probed) {
        if (problem)
            *problem = run.stopped            ? "Cancelled."
                       : !run.succeeded()     ? probe_failure(run)
                                              : "ffprobe gave no readable answer for " + path;
        return std::nullopt;
    }
    auto facts = facts_of(*probed, target, problem);
    if (facts && kept) *kept = std::make_shared<const footage::Probed>(std::move(*probed));
    return facts;
}

// What an output records of its source and settings, and the codecs of its first video and first
// audio streams.
struct Origin {
    std::string record;
    std::string video_codec;
    std::string audio_codec;
};

// What an output says it was made from; empty when it cannot be read. A small probe of its own:
// the source's probe reads packets, which an output has no need to show. A WAV output keeps the
// record in its INFO list, whose reader gives it by its four-letter name.
std::optional<Origin> origin_of(const std::string& output, std::stop_token stop) {
    const utils::ToolInput input(output);
    const auto result = process::run_captured(
        {config::FFPROBE_PATH, "-v", "error", "-show_entries",
         "format_tags=" + std::string(batch_origin::TAG) + "," + batch_origin::WAV_TAG +
             ":stream=codec_type,codec_name",
         "-of", "json", input.argument()},
        std::move(stop));
    if (!result.succeeded()) return std::nullopt;
    const auto doc = nlohmann::json::parse(result.out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    Origin origin;
    if (doc.contains("format") && doc["format"].is_object() && doc["format"].contains("tags") &&
        doc["format"]["tags"].is_object()) {
        const auto& tags = doc["format"]["tags"];
        for (const char* tag : {batch_origin::TAG, batch_origin::WAV_TAG}) {
            if (tags.contains(tag) && tags[tag].is_string()) {
                origin.record = tags[tag].get<std::string>();
                break;
            }
        }
    }
    for (const auto& stream : doc.value("streams", nlohmann::json::array())) {
        if (!stream.is_object()) continue;
        const std::string type = stream.value("codec_type", "");
        std::string& codec = type == "video" ? origin.video_codec : origin.audio_codec;
        if ((type == "video" || type == "audio") && codec.empty())
            codec = stream.value("codec_name", "");
    }
    return origin;
}

std::uintmax_t estimate(const MediaFacts& facts, const std::string& quality, bool sdr = false,
                        converter::Target target = converter::Target::edit) {
    if (facts.sound) return sound::estimate_bytes(*facts.sound);
    // A constant-quality H.264 size cannot be known before; its bit rate is capped, which bounds it.
    if (target == converter::Target::upload)
        return upload::max_output_bytes(facts.width, facts.height, facts.frame_rate,
                                        facts.duration.value_or(facts.video_seconds),
                                        facts.audio.empty() ? 0 : static_cast<int>(facts.audio.front().second),
                                        quality);
    const auto row = config::DNXHD_PROFILES.find(quality);
    const std::string profile = footage::profile_for(
        row == config::DNXHD_PROFILES.end() ? "dnxhr_hq"
                                            : row->second.at(facts.height > 1080 ? "1440p" : "1080p"),
        quality, facts.bit_depth, sdr && facts.hdr);
    const double frames = std::ceil(facts.video_seconds * facts.frame_rate);
    const double video = frames * static_cast<double>(dnxhr_frame_bytes(profile, facts.width,
                                                                        facts.height));
    double audio = 0;
    const double seconds = facts.duration.value_or(facts.video_seconds);
    for (const auto& [sample_rate, channels] : facts.audio)
        audio += seconds * static_cast<double>(sample_rate) * static_cast<double>(channels) * 2;
    // The QuickTime index: a few bytes per frame and per audio chunk, and a header.
    const double index = frames * 16 + 4096;
    return static_cast<std::uintmax_t>(video + audio + index);
}

// Free bytes of the file system holding `dir`, asked of the nearest folder that exists (the
// output folder of a scanned subfolder is made only when its first item starts).
std::optional<std::uintmax_t> system_free_space(const std::string& dir) {
    std::string path = dir.empty() ? "." : dir;
    while (true) {
        struct statvfs info;
        if (::statvfs(path.c_str(), &info) == 0)
            return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        std::string parent = utils::dir_name(path);
        if (parent.empty()) parent = ".";
        if (parent == path) return std::nullopt;
        path = std::move(parent);
    }
}

std::optional<std::uintmax_t> free_space(const Options& options, const std::string& dir) {
    return options.free_space ? options.free_space(dir) : system_free_space(dir);
}

batch_origin::Settings settings_of(const Options& options) {
    return batch_origin::Settings{options.target, options.quality, options.sdr,
                                  options.loudness_lufs};
}

// Whether `output` is this source's conversion with these settings: it records `made_from` as
// what it was made from and has the target's codec. Outputs are only ever put at their names
// whole, so nothing else has to be checked.
bool converted_from(const std::string& output, const std::string& made_from,
                    converter::Target target, bool sound_file, std::stop_token stop) {
    if (made_from.empty() || ::access(output.c_str(), R_OK) != 0) return false;
    const auto origin = origin_of(output, std::move(stop));
    if (!origin || origin->record != made_from) return false;
    if (sound_file) return origin->video_codec.empty() && origin->audio_codec.starts_with("pcm_");
    return origin->video_codec == batch_origin::video_codec_of(target);
}

// `looked` is the header reader's answer for the item, when it gave one; ffprobe is asked
// otherwise.
ItemPlan plan_item(const Item& item, const Options& options, std::stop_token stop,
                   std::optional<footage::Probed> looked) {
    ItemPlan item_plan;
    if (item.is_address) return item_plan;
    if (const auto no_media = no_media_by_its_first_bytes(item.source)) {
        item_plan.problem = *no_media;
        item_plan.will_fail = true;
        return item_plan;
    }
    std::optional<MediaFacts> facts;
    if (looked) {
        facts = facts_of(*looked, options.target, &item_plan.problem);
        if (facts) item_plan.probed = std::make_shared<const footage::Probed>(std::move(*looked));
    } else {
        facts = probe(item.source, options.target, stop, &item_plan.problem, &item_plan.probed);
    }
    if (!facts) {
        item_plan.will_fail = !stop.stop_requested();
        return item_plan;
    }
    item_plan.sound = facts->sound.has_value();
    if (facts->sound && sound::editor_reads(*facts->sound)) {
        item_plan.left_as_is = true;
        return item_plan;
    }
    item_plan.duration = facts->duration;
    item_plan.estimated_bytes = estimate(*facts, options.quality, options.sdr, options.target);
    // The names the converter would have tried, in its order: a partial file at the first one
    // sends a conversion to the next free name, and that one counts too on the next run.
    const auto made_from = batch_origin::record_for(item.source, settings_of(options));
    if (!made_from) return item_plan;
    const std::string first_choice =
        converter::output_path_for(item.source, item.output_dir, options.target, item_plan.sound);
    const auto [base, extension] = utils::split_extension(first_choice);
    std::string candidate = first_choice;
    for (int counter = 1; utils::exists(candidate); ++counter) {
        if (converted_from(candidate, *made_from, options.target, item_plan.sound, stop)) {
            item_plan.already_converted = true;
            item_plan.existing_output = candidate;
            break;
        }
        candidate = base + "_" + std::to_string(counter) + extension;
    }
    return item_plan;
}

// The items a plan worker looks at next: runs of growing length (1, 2, 4, … up to 32) while
// there is a header reader, so that the first item is planned at once and later ones share one
// start of the reader; one item at a time without it, each with an ffprobe of its own.
class LookRuns {
public:
    explicit LookRuns(size_t count) : count_(count), grow_(!prober::helper().empty()) {}
    // The next run [first, last); empty once every item has been handed out.
    std::pair<size_t, size_t> next() {
        std::lock_guard lock(mutex_);
        const size_t first = next_;
        next_ = std::min(count_, first + length_);
        if (grow_) length_ = std::min<size_t>(length_ * 2, 32);
        return {first, next_};
    }

private:
    std::mutex mutex_;
    const size_t count_;
    const bool grow_;
    size_t next_ = 0;
    size_t length_ = 1;
};

// The header reader's answers for items [first, last), in order; empty for an address and for a
// file the reader did not answer.
std::vector<std::optional<footage::Probed>> look_at(const std::vector<Item>& items, size_t first,
                                                    size_t last, std::stop_token stop) {
    std::vector<std::string> paths;
    std::vector<size_t> places;
    for (size_t i = first; i < last; ++i) {
        if (items[i].is_address) continue;
        paths.push_back(items[i].source);
        places.push_back(i - first);
    }
    std::vector<std::optional<footage::Probed>> answers(last - first);
    auto looked = prober::look(paths, std::move(stop));
    for (size_t k = 0; k < places.size(); ++k) answers[places[k]] = std::move(looked[k]);
    return answers;
}

unsigned jobs_of(const Options& options) {
    return options.jobs == 0 ? default_jobs() : options.jobs;
}

}  // namespace

Plan plan(const std::vector<Item>& items, const Options& options, std::stop_token stop) {
    Plan result;
    result.items.resize(items.size());
    // Most of a look's time is a program starting up: the header reader looks at a run of items
    // in one start, and several workers run side by side.
    LookRuns runs(items.size());
    std::mutex progress_mutex;
    size_t done = 0;
    auto worker = [&] {
        for (auto run = runs.next(); run.first < run.second && !stop.stop_requested();
             run = runs.next()) {
            auto looked = look_at(items, run.first, run.second, stop);
            for (size_t i = run.first; i < run.second && !stop.stop_requested(); ++i) {
                // Nothing may escape a thread; an item that cannot be sized is told as such.
                try {
                    result.items[i] =
                        plan_item(items[i], options, stop, std::move(looked[i - run.first]));
                } catch (const std::exception& e) {
                    result.items[i].problem = e.what();
                    result.items[i].will_fail = true;
                }
                if (options.on_plan_progress) {
                    // One call at a time, in rising order.
                    std::lock_guard lock(progress_mutex);
                    options.on_plan_progress(++done, items.size());
                }
            }
        }
    };
    {
        std::vector<std::jthread> workers;
        const unsigned count = std::min<size_t>(std::max(jobs_of(options), 2u), items.size());
        for (unsigned i = 1; i < count; ++i) workers.emplace_back(worker);
        worker();
    }
    for (const auto& item_plan : result.items) {
        if (!item_plan.already_converted || options.again)
            result.estimated_bytes += item_plan.estimated_bytes;
    }
    result.free_bytes = free_space(options, options.output_dir).value_or(0);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Running the items

namespace {

constexpr size_t LOG_TAIL_LINES = 10;

std::string join_lines(const std::vector<std::string>& lines, size_t last) {
    std::string text;
    const size_t first = lines.size() > last ? lines.size() - last : 0;
    for (size_t i = first; i < lines.size(); ++i) {
        if (!text.empty()) text += '\n';
        text += lines[i];
    }
    return text;
}

std::string file_tail(const std::string& path, size_t last) {
    try {
        std::vector<std::string> lines;
        for (const auto& line : utils::split_lines_keep_ends(utils::read_file(path)))
            lines.emplace_back(utils::trim(line));
        return join_lines(lines, last);
    } catch (const utils::FileError&) {
        return {};
    }
}

// The line that says best why an item failed, from its diagnostic lines.
std::string failure_line(const std::vector<std::string>& lines, const std::string& fallback) {
    for (const auto& line : lines) {
        if (line.starts_with("Error") || line.starts_with("An unexpected error")) return line;
    }
    return lines.empty() ? fallback : lines.back();
}

ItemUpdate update_of(size_t index, State state) {
    ItemUpdate update;
    update.index = index;
    update.state = state;
    return update;
}

struct Outcome {
    bool succeeded = false;
    bool cancelled = false;
    std::string output_path;
    std::string error;
    std::vector<std::string> notes;
    std::string warning;
    std::string plain_error;   // the failure in one plain line, when the converter could tell
    bool retryable = false;
};

// A failure's reason for a list of many items: the converter's plain line, else its own line
// without the "Error: " a message box would start with.
std::string plain_reason(const Outcome& outcome, const std::string& fallback) {
    if (!outcome.plain_error.empty()) return outcome.plain_error;
    if (outcome.error.empty()) return fallback;
    return outcome.error.starts_with("Error: ") ? outcome.error.substr(7) : outcome.error;
}

// One conversion through the engine into `output` (a temporary name), with the item's own log
// and progress file, recording what it was made from in the output.
Outcome convert_one(const std::string& input, const std::string& output_dir,
                    const std::string& output, const std::string& final_output,
                    const std::string& made_from, bool sound_file, const Options& batch_options,
                    const std::string& log_path,
                    const std::string& progress_path, std::pair<int, int> threads,
                    int filter_threads, std::shared_ptr<const footage::Probed> probed,
                    std::stop_token stop) {
    converter::ConvertOptions options;
    options.log_path = log_path;
    options.progress_path = progress_path;
    options.decoder_threads = threads.first;
    options.encoder_threads = threads.second;
    options.filter_threads = filter_threads;
    options.target = batch_options.target;
    options.sdr = batch_options.sdr;
    options.loudness_lufs = batch_options.loudness_lufs;
    options.output_path = output;
    options.named_after = final_output;
    options.output_metadata = {
        {sound_file ? batch_origin::WAV_TAG : batch_origin::TAG, made_from}};
    options.probed = std::move(probed);
    const auto result =
        converter::convert_video(input, output_dir, batch_options.quality, options, stop);
    return Outcome{result.succeeded, result.cancelled, result.output_path, result.error,
                   result.notes, result.warning, result.plain_error, result.retryable};
}

// The plan of a batch that runs while it is planned: plan workers examine the items in order
// beside the running ones, tell the front each item's plan in order (through the runner's
// reporter, so together with the updates), and hold every item back until it is planned, the head
// start is over, and the space is answered for.
class LivePlan {
public:
    enum class Turn { go, stopped, refused };

    LivePlan(const std::vector<Item>& items, const Options& options, const Live& live,
             batch_report::Reporter& reporter, std::stop_token stop)
        : items_(items),
          options_(options),
          live_(live),
          reporter_(reporter),
          stop_(stop),
          stop_planning_(stop, [this] { planning_.request_stop(); }),
          runs_(items.size()),
          ready_(items.size(), 0) {
        plan_.items.resize(items.size());
        // Asked before anything is written: the space the whole batch has.
        free_ = free_space(options, options.output_dir).value_or(0);
    }
    ~LivePlan() { finish(); }
    LivePlan(const LivePlan&) = delete;
    LivePlan& operator=(const LivePlan&) = delete;

    void start() {
        head_start_end_ = std::chrono::steady_clock::now() + options_.head_start;
        const size_t count = std::min<size_t>(std::max(jobs_of(options_), 2u), items_.size());
        for (size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
    }

    // Stops the plan workers (when they have not ended) and waits for them.
    void finish() {
        planning_.request_stop();
        for (auto& worker : workers_)
            if (worker.joinable()) worker.join();
    }

    // Waits until item `index` may start: it has been planned and told, the head start is over
    // (or the whole batch planned), and the planned total fits or the front said to go on.
    Turn wait_turn(size_t index) {
        std::unique_lock lock(mutex_);
        while (true) {
            if (stop_.stop_requested()) return Turn::stopped;
            if (room_ == Room::refused) return Turn::refused;
            const bool complete = planned_ == items_.size();
            if (told_ > index &&
                (complete || std::chrono::steady_clock::now() >= head_start_end_)) {
                if (room_ == Room::agreed || total_ <= free_) {
                    ++started_;
                    return Turn::go;
                }
                if (room_ == Room::open) {
                    room_ = Room::asking;
                    const Shortfall shortfall{total_, free_, planned_, items_.size(), started_};
                    lock.unlock();
                    const bool go_on = live_.on_no_room && live_.on_no_room(shortfall);
                    lock.lock();
                    room_ = go_on ? Room::agreed : Room::refused;
                    // Nothing more starts: the rest need not be looked at.
                    if (!go_on) planning_.request_stop();
                    ++version_;
                    changed_.notify_all();
                    continue;
                }
            }
            const auto seen = version_;
            const auto changed = [&] { return version_ != seen; };
            if (told_ > index && !complete)
                changed_.wait_until(lock, stop_, head_start_end_, changed);
            else
                changed_.wait(lock, stop_, changed);
        }
    }

    // Item `index`'s plan, once wait_turn() has said go.
    const ItemPlan& item(size_t index) const { return plan_.items[index]; }

    // The plan as far as it went.
    Plan so_far() {
        std::lock_guard lock(mutex_);
        Plan plan;
        plan.items.resize(items_.size());
        for (size_t i = 0; i < items_.size(); ++i)
            if (ready_[i]) plan.items[i] = plan_.items[i];
        plan.estimated_bytes = total_;
        plan.free_bytes = free_;
        return plan;
    }

private:
    enum class Room { open, asking, agreed, refused };

    void work() {
        const std::stop_token stop = planning_.get_token();
        for (auto run = runs_.next(); run.first < run.second && !stop.stop_requested();
             run = runs_.next()) {
            auto looked = look_at(items_, run.first, run.second, stop);
            for (size_t i = run.first; i < run.second; ++i) {
                ItemPlan planned;
                try {
                    planned = plan_item(items_[i], options_, stop, std::move(looked[i - run.first]));
                } catch (const std::exception& e) {
                    planned.problem = e.what();
                    planned.will_fail = true;
                }
                // A look cut short says nothing of the file.
                if (stop.stop_requested()) return;
                {
                    std::lock_guard lock(mutex_);
                    plan_.items[i] = std::move(planned);
                    if (!plan_.items[i].already_converted || options_.again)
                        total_ += plan_.items[i].estimated_bytes;
                    ready_[i] = 1;
                    ++planned_;
                }
                tell();
            }
        }
    }

    // Tells the front the items planned so far, in order, each once.
    void tell() {
        std::lock_guard telling(tell_mutex_);
        while (true) {
            size_t index;
            {
                std::lock_guard lock(mutex_);
                if (told_ >= items_.size() || !ready_[told_]) break;
                index = told_;
            }
            reporter_.call([&] {
                if (live_.on_planned) live_.on_planned(index, plan_.items[index]);
                if (options_.on_plan_progress) options_.on_plan_progress(index + 1, items_.size());
            });
            std::lock_guard lock(mutex_);
            told_ = index + 1;
            ++version_;
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ++version_;
        changed_.notify_all();
    }

    const std::vector<Item>& items_;
    const Options& options_;
    const Live& live_;
    batch_report::Reporter& reporter_;
    std::stop_token stop_;
    std::stop_source planning_;
    std::stop_callback<std::function<void()>> stop_planning_;
    LookRuns runs_;
    std::mutex tell_mutex_;                 // one teller at a time, so the front hears in order
    std::mutex mutex_;                      // the rest below
    std::condition_variable_any changed_;
    Plan plan_;                             // an entry is written once, before it is ready
    std::vector<char> ready_;
    size_t planned_ = 0;
    size_t told_ = 0;                       // items 0 to told_ - 1 have been told
    size_t started_ = 0;
    std::uint64_t version_ = 0;             // rises with every change the waiters look at
    std::uintmax_t total_ = 0;
    std::uintmax_t free_ = 0;
    Room room_ = Room::open;
    std::chrono::steady_clock::time_point head_start_end_{};
    std::vector<std::jthread> workers_;
};

class Runner {
public:
    Runner(const std::vector<Item>& items, const Plan& plan, const Options& options,
           const std::function<void(const ItemUpdate&)>& on_update, std::stop_token stop)
        : Runner(items, &plan, options, on_update, stop) {}

    // A batch run while it is planned: each item waits for its plan.
    Runner(const std::vector<Item>& items, const Options& options, const Live& live,
           std::stop_token stop)
        : Runner(items, nullptr, options, live.on_update, stop) {
        live_ = std::make_unique<LivePlan>(items, options, live, reporter_, stop);
    }

    Runner(const std::vector<Item>& items, const Plan* plan, const Options& options,
           const std::function<void(const ItemUpdate&)>& on_update, std::stop_token stop)
        : items_(items),
          plan_(plan),
          options_(options),
          stop_(stop),
          reporter_(on_update),
          watch_(durations_of(items, plan),
                 [this](size_t index, double fraction) {
                     ItemUpdate update = update_of(index, State::converting);
                     update.fraction = fraction;
                     report(update);
                 },
                 [this] {
                     claims_.refresh();
                     folder_.refresh();
                 },
                 options.keep_alive_period),
          space_([&options](const std::string& dir) { return free_space(options, dir); },
                 [this](size_t index) { return watch_.fraction(index); }),
          shares_(std::thread::hardware_concurrency(), jobs_of(options),
                  expected_to_convert(items, plan ? *plan : Plan{}, options), options.threads) {
        estimates_.resize(items.size());
        sound_.resize(items.size());
        for (size_t i = 0; plan && i < items.size() && i < plan->items.size(); ++i) {
            estimates_[i] = plan->items[i].estimated_bytes;
            sound_[i] = plan->items[i].sound;
        }
    }

    Summary run() {
        // What runs that are gone left in the output folders.
        std::set<std::string> dirs;
        for (const auto& item : items_) dirs.insert(item.output_dir);
        for (const auto& dir : dirs) batch_claim::remove_leftovers(dir);
        watch_.start();
        if (live_) live_->start();
        {
            std::vector<std::jthread> workers;
            const size_t count = std::min<size_t>(jobs_of(options_), items_.size());
            for (size_t i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
            for (auto& worker : workers) worker.join();
        }
        if (live_) live_->finish();
        watch_.stop();
        folders_.remove_empty();
        return reporter_.summary();
    }

    // The plan as far as it went (a live one's), or the plan given.
    Plan plan_so_far() const { return live_ ? live_->so_far() : plan_ ? *plan_ : Plan{}; }

private:
    // Whether the plan expects item `index` to run ffmpeg (neither skipped nor failed at once).
    static bool converts(size_t index, const Plan& plan, const Options& options) {
        if (index >= plan.items.size()) return true;
        const ItemPlan& item = plan.items[index];
        return !item.will_fail && (options.again || !item.already_converted);
    }

    static size_t expected_to_convert(const std::vector<Item>& items, const Plan& plan,
                                      const Options& options) {
        size_t count = 0;
        for (size_t i = 0; i < items.size(); ++i) count += converts(i, plan, options);
        return count;
    }

    // ffmpeg's decoder and encoder threads for item `index`, which starts now: its share of the
    // cores, or the counts the options give (under the cap).
    std::pair<int, int> threads_for(size_t index) {
        const int share = shares_.started(index);
        const auto chosen = [&](int given) {
            if (given < 0) return share;
            if (options_.threads <= 0) return given;
            return given == 0 ? options_.threads : std::min(given, options_.threads);
        };
        return {chosen(options_.decoder_threads), chosen(options_.encoder_threads)};
    }

    static std::vector<std::optional<double>> durations_of(const std::vector<Item>& items,
                                                           const Plan* plan) {
        std::vector<std::optional<double>> durations(items.size());
        for (size_t i = 0; plan && i < items.size() && i < plan->items.size(); ++i)
            durations[i] = plan->items[i].duration;
        return durations;
    }

    // The item's plan, or null when there is none; a live plan's is waited for. False when the
    // item ended before its turn (it has been reported) or is not to start at all.
    bool plan_of(size_t index, const ItemPlan*& planned) {
        planned = nullptr;
        if (!live_) {
            if (plan_ && index < plan_->items.size()) planned = &plan_->items[index];
            return true;
        }
        switch (live_->wait_turn(index)) {
            case LivePlan::Turn::stopped: finish_cancelled(index); return false;
            case LivePlan::Turn::refused: return false;
            case LivePlan::Turn::go: break;
        }
        planned = &live_->item(index);
        watch_.set_duration(index, planned->duration);
        estimates_[index] = planned->estimated_bytes;
        return true;
    }

    void work() {
        for (size_t i = next_++; i < items_.size(); i = next_++) {
            try {
                run_item(i);
            } catch (const std::exception& e) {
                finish_failed(i, std::string("An unexpected error occurred: ") + e.what(), "");
            }
            // A live plan's items all count as to convert until they have run.
            if (live_ || converts(i, *plan_, options_)) shares_.settled();
        }
    }

    void report(const ItemUpdate& update) { reporter_.report(update); }

    void finish_failed(size_t index, const std::string& reason, const std::string& log_tail,
                       bool retryable = false, const std::string& log_path = {}) {
        ItemUpdate update = update_of(index, State::failed);
        update.reason = reason;
        update.log_tail = log_tail;
        update.retryable = retryable;
        update.log_path = log_path;
        report(update);
    }

    // Fails the item with its log kept after the batch (batch_log): the kept log's path goes with
    // the reason, or, when no folder could keep it, the reason says so and why.
    void fail_keeping_log(size_t index, std::string reason, const std::string& log_tail,
                          bool retryable, const std::string& item_name,
                          const std::string& messages, const std::string& tool_log) {
        std::string problem;
        const std::string kept = batch_log::keep(item_name, messages, tool_log, &problem);
        if (kept.empty()) reason += " (no log could be kept: " + problem + ")";
        finish_failed(index, reason, log_tail, retryable, kept);
    }

    void finish_cancelled(size_t index) { report(update_of(index, State::cancelled)); }

    // A sound file the editor reads as it is: nothing to write, told as skipped with the file.
    void report_left_as_is(size_t index, const std::string& file) {
        ItemUpdate update = update_of(index, State::skipped);
        update.reason = LEFT_AS_IS;
        update.output_path = file;
        report(update);
    }

    void run_item(size_t index) {
        const Item& item = items_[index];
        const ItemPlan* planned = nullptr;
        if (!plan_of(index, planned)) return;
        if (stop_.stop_requested()) return finish_cancelled(index);
        if (planned && planned->already_converted && !options_.again) {
            ItemUpdate update = update_of(index, State::skipped);
            update.reason = "already converted";
            update.output_path = planned->existing_output;
            return report(update);
        }
        if (planned) sound_[index] = planned->sound;
        if (planned && planned->left_as_is) return report_left_as_is(index, item.source);
        if (planned && planned->will_fail) {
            // It starts, as every item does, and ends at once with the plan's reason.
            report(update_of(index, State::converting));
            return finish_failed(index, planned->problem, "");
        }
        diag::ThreadCapture lines;
        std::string input = item.source;
        std::shared_ptr<const footage::Probed> probed = planned ? planned->probed : nullptr;
        if (!ensure_folder(index, item.output_dir)) return;
        if (item.is_address) {
            report(update_of(index, State::downloading));
            downloader::Failure failure;
            const auto downloaded = downloader::download_video(
                item.source, item.output_dir, options_.cookies_from_browser, stop_, &failure);
            if (stop_.stop_requested()) return finish_cancelled(index);
            if (!downloaded)
                return fail_keeping_log(
                    index,
                    failure.reason.empty() ? failure_line(lines.lines(), "Download failed.")
                                           : failure.reason,
                    join_lines(lines.lines(), LOG_TAIL_LINES), failure.retryable,
                    item.display_name, join_lines(lines.lines(), SIZE_MAX), "");
            input = *downloaded;
            // The downloaded file is looked at as the plan looks at a local one: what it holds
            // sizes it, a file that is no video is told plainly, and the answer serves the
            // conversion.
            std::string problem;
            const auto facts = probe(input, options_.target, stop_, &problem, &probed);
            if (stop_.stop_requested()) return finish_cancelled(index);
            if (!facts)
                return fail_keeping_log(
                    index, "the download is no video: " + problem,
                    join_lines(lines.lines(), LOG_TAIL_LINES), false, item.display_name,
                    join_lines(lines.lines(), SIZE_MAX), "");
            sound_[index] = facts->sound.has_value();
            if (facts->sound && sound::editor_reads(*facts->sound))
                return report_left_as_is(index, input);
            watch_.set_duration(index, facts->duration);
            estimates_[index] = estimate(*facts, options_.quality, options_.sdr, options_.target);
        }
        const auto made_from = batch_origin::record_for(input, settings_of(options_));
        if (!made_from)
            return finish_failed(index, diag::errno_reason(errno, input), "");
        const std::string log_path = folder_.file(index, "ffmpeg_output.log");
        std::optional<Outcome> converted =
            convert_claimed(index, input, *made_from, log_path, std::move(probed));
        if (!converted) return;
        const Outcome& outcome = *converted;
        if (outcome.cancelled || stop_.stop_requested()) return finish_cancelled(index);
        if (!outcome.succeeded)
            return fail_keeping_log(index,
                                    plain_reason(outcome, failure_line(lines.lines(),
                                                                       "Conversion failed.")),
                                    utils::exists(log_path)
                                        ? file_tail(log_path, LOG_TAIL_LINES)
                                        : join_lines(lines.lines(), LOG_TAIL_LINES),
                                    outcome.retryable, item.display_name,
                                    join_lines(lines.lines(), SIZE_MAX), log_path);
        ItemUpdate update = update_of(index, State::done);
        update.fraction = 1;
        update.output_path = outcome.output_path;
        update.notes = outcome.notes;
        update.warning = outcome.warning;
        struct stat info;
        if (::stat(outcome.output_path.c_str(), &info) == 0)
            update.output_size = static_cast<std::uintmax_t>(info.st_size);
        report(update);
    }

    // Converts once the item's space and output name are claimed, under a temporary name that
    // is moved onto the output's name only when complete, and gives the claims back however it
    // ends; empty when the item ended before (it has been reported).
    std::optional<Outcome> convert_claimed(size_t index, const std::string& input,
                                           const std::string& made_from,
                                           const std::string& log_path,
                                           std::shared_ptr<const footage::Probed> probed) {
        const Item& item = items_[index];
        if (!claim_space(index)) return std::nullopt;
        const Releaser space([&] { release_space(index); });
        std::vector<std::string> naming_notes;
        const auto output = claim_output(index, input, made_from, naming_notes);
        if (!output) return std::nullopt;
        const Releaser name([&] { claims_.release(*output); });
        const std::string temporary = batch_claim::temporary_path(*output);
        // Whatever is left under the temporary name is this run's unfinished file.
        const Releaser partial([&] { ::unlink(temporary.c_str()); });
        report(update_of(index, State::converting));
        const std::string progress_path = folder_.file(index, "ffmpeg_progress.log");
        watch_.watch(index, progress_path);
        const Releaser progress([&] { watch_.unwatch(index); });
        const auto threads = threads_for(index);
        const Releaser cores([&] { shares_.ended(index); });
        Outcome outcome = convert_one(input, item.output_dir, temporary, *output, made_from,
                                      sound_[index], options_,
                                      log_path, progress_path, threads,
                                      std::max(options_.threads, 0),
                                      std::move(probed), stop_);
        if (!outcome.succeeded || outcome.cancelled) return outcome;
        outcome.notes.insert(outcome.notes.begin(), naming_notes.begin(), naming_notes.end());
        const std::string placed = place_output(temporary, *output);
        if (placed.empty()) {
            outcome.succeeded = false;
            outcome.error = "Could not put the output in place: " +
                            diag::errno_reason(errno, *output);
        }
        outcome.output_path = placed;
        return outcome;
    }

    // The name the item's output gets, claimed for this run: the first name that is neither
    // taken by a file nor claimed by another item or run, nor blocked by something at its
    // claim's name (which `notes` then tells). Empty when the item ended instead (it has been
    // reported): already converted (by another run meanwhile), claimed by another run for the
    // same work (a failure a retry cures), or the claim could not be made.
    std::optional<std::string> claim_output(size_t index, const std::string& input,
                                            const std::string& made_from,
                                            std::vector<std::string>& notes) {
        const Item& item = items_[index];
        const std::string first_choice =
            converter::output_path_for(input, item.output_dir, options_.target, sound_[index]);
        const auto [base, extension] = utils::split_extension(first_choice);
        std::string candidate = first_choice;
        int counter = 0;
        const auto next = [&] { candidate = base + "_" + std::to_string(++counter) + extension; };
        while (true) {
            if (stop_.stop_requested()) {
                finish_cancelled(index);
                return std::nullopt;
            }
            if (utils::exists(candidate)) {
                if (!options_.again &&
                    converted_from(candidate, made_from, options_.target, sound_[index], stop_)) {
                    ItemUpdate update = update_of(index, State::skipped);
                    update.reason = "already converted";
                    update.output_path = candidate;
                    report(update);
                    return std::nullopt;
                }
                next();
                continue;
            }
            batch_claim::Refusal refusal;
            switch (claims_.claim(candidate, made_from, &refusal)) {
                case batch_claim::Outcome::claimed:
                    // Finished by another run just before: looked at again.
                    if (utils::exists(candidate)) {
                        claims_.release(candidate);
                        continue;
                    }
                    return candidate;
                case batch_claim::Outcome::same_work:
                    if (options_.again) break;
                    // Not converted by this run, and nothing is at the name yet: a retry, once
                    // the other run has ended, finds it converted or takes the claim over.
                    finish_failed(index, "claimed by another run", "", true);
                    return std::nullopt;
                case batch_claim::Outcome::other_work:
                    break;
                case batch_claim::Outcome::blocked: {
                    const std::string line = "the name " + utils::base_name(candidate) +
                                             " was not used: " + refusal.what + " is in the way at " +
                                             refusal.path;
                    diag::err("Warning: " + line + ".");
                    notes.push_back(line);
                    break;
                }
                case batch_claim::Outcome::failed:
                    finish_failed(index, "Could not claim the output's name: " +
                                             diag::errno_reason(refusal.error, refusal.path),
                                  "");
                    return std::nullopt;
            }
            next();
        }
    }

    // Moves the complete temporary file onto `output`, or onto the next free name should a
    // program that does not claim names have put a file there meanwhile; "" on failure (errno).
    static std::string place_output(const std::string& temporary, const std::string& output) {
        const auto [base, extension] = utils::split_extension(output);
        std::string candidate = output;
        for (int counter = 1; counter < 10000; ++counter) {
            if (batch_claim::place(temporary, candidate)) return candidate;
            if (errno != EEXIST) return {};
            candidate = base + "_" + std::to_string(counter) + extension;
        }
        return {};
    }

    // Runs its action when it goes out of scope, on every path.
    class Releaser {
    public:
        explicit Releaser(std::function<void()> action) : action_(std::move(action)) {}
        ~Releaser() { action_(); }
        Releaser(const Releaser&) = delete;
        Releaser& operator=(const Releaser&) = delete;

    private:
        std::function<void()> action_;
    };

    // Makes the item's output folder (a scanned subfolder's counterpart) when it is missing;
    // the item fails with the reason when it cannot be made.
    bool ensure_folder(size_t index, const std::string& dir) {
        const std::error_code error = folders_.make(dir);
        if (!error) return true;
        finish_failed(index, "Could not make the output folder: " +
                                 diag::errno_reason(error.value(), dir), "");
        return false;
    }

    // Checks, just before an item starts, that its estimate still fits beside what the items
    // already running have yet to write; the item fails with the reason when it does not, in a
    // way a later try may cure (as a disk that fills while an item writes).
    bool claim_space(size_t index) {
        const auto refused = space_.reserve(index, estimates_[index], items_[index].output_dir);
        if (!refused) return true;
        finish_failed(index, *refused, "", true);
        return false;
    }

    void release_space(size_t index) { space_.release(index); }

    // The runner's parts, each with one job and its own lock (the watch reports while holding
    // its lock: the reporter's lock comes after it, never before).
    const std::vector<Item>& items_;
    const Plan* plan_;                           // the plan given, or null for a live one
    const Options& options_;
    std::stop_token stop_;
    batch_folders::WorkFolder folder_;           // the items' logs and progress files
    batch_claim::Claims claims_;                 // the output names this run writes
    batch_report::Reporter reporter_;            // updates one at a time, and the summary
    batch_watch::ProgressWatch watch_;           // running items' progress, claims kept alive
    batch_space::SpaceLedger space_;             // bytes the running items have yet to write
    batch_threads::Shares shares_;               // the cores, shared by the running ffmpegs
    batch_folders::FolderMaker folders_;         // output subfolders made, the empty ones removed
    std::atomic<size_t> next_{0};                // the worker pool's next item
    std::vector<std::uintmax_t> estimates_;      // each item's output size (its worker's own)
    std::vector<char> sound_;                    // each item's output is a WAV file (its worker's)
    std::unique_ptr<LivePlan> live_;             // the plan made while the batch runs
};

}  // namespace

Summary run(const std::vector<Item>& items, const Plan& plan, const Options& options,
            const std::function<void(const ItemUpdate&)>& on_update, std::stop_token stop) {
    return Runner(items, plan, options, on_update, std::move(stop)).run();
}

Summary plan_and_run(const std::vector<Item>& items, const Options& options, const Live& live,
                     std::stop_token stop, Plan* planned) {
    Runner runner(items, options, live, std::move(stop));
    const Summary summary = runner.run();
    if (planned) *planned = runner.plan_so_far();
    return summary;
}

}  // namespace batch
