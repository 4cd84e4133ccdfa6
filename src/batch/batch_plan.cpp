#include "batch_plan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "batch_origin.hpp"
#include "proxy.hpp"
#include "batch_space.hpp"
#include "footage.hpp"
#include "process.hpp"
#include "prober.hpp"
#include "source_look.hpp"
#include "tool_failure.hpp"
#include "upload.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace batch_plan {

using batch::Item;
using batch::ItemPlan;
using batch::Options;
using batch::Plan;
using batch::Shortfall;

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
    width = std::max(width, footage::DNXHR_MIN_WIDTH);
    height = std::max(height, footage::DNXHR_MIN_HEIGHT);
    const std::uintmax_t macroblocks =
        static_cast<std::uintmax_t>((width + 15) / 16) * static_cast<std::uintmax_t>((height + 15) / 16);
    const std::uintmax_t bytes = (macroblocks * scale / 255 + 2048) / 4096 * 4096;
    return std::max<std::uintmax_t>(bytes, 8192);
}

// An edit output's bytes: its DNxHR frames of `profile` at `width` × `height`, its PCM sound and
// its index.
std::uintmax_t edit_bytes(const MediaFacts& facts, const std::string& profile, long long width,
                          long long height) {
    const double frames = std::ceil(facts.video_seconds * facts.frame_rate);
    const double video = frames * static_cast<double>(dnxhr_frame_bytes(profile, width, height));
    double audio = 0;
    const double seconds = facts.duration.value_or(facts.video_seconds);
    for (const auto& [sample_rate, channels] : facts.audio)
        audio += seconds * static_cast<double>(sample_rate) * static_cast<double>(channels) * 2;
    // The QuickTime index: a few bytes per frame and per audio chunk, and a header.
    const double index = frames * 16 + 4096;
    return static_cast<std::uintmax_t>(video + audio + index);
}

std::optional<double> number(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return text::parse_decimal<double>(value.get<std::string>());
    return std::nullopt;
}

std::optional<double> rate(const nlohmann::json& stream, const char* key) {
    if (!stream.contains(key) || !stream[key].is_string()) return std::nullopt;
    const std::string text = stream[key].get<std::string>();
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return text::parse_decimal<double>(text);
    const auto num = text::parse_decimal<double>(text.substr(0, slash));
    const auto den = text::parse_decimal<double>(text.substr(slash + 1));
    if (!num || !den || *den <= 0 || *num <= 0) return std::nullopt;
    return *num / *den;
}

bool usable(std::optional<double> value) {
    return value && std::isfinite(*value) && *value >= 0;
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

// Why a file's look gave nothing to convert: a QuickTime or MP4 file cut short says so, whatever
// the tool made of what is there ("not a media file", no streams); else what was `said`.
std::string why_unread(const std::string& path, std::string said) {
    return source_look::cut_short(path).value_or(std::move(said));
}

// What the estimate reads of a source, from its probe's stream and container objects; empty with
// `problem` filled when it has no picture.
std::optional<MediaFacts> facts_of(const source_look::Look& probed, converter::Target target,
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
    // A cut file converts only as far as it can be read.
    if (const auto readable = format.contains("readable_duration")
                                  ? number(format["readable_duration"])
                                  : std::optional<double>();
        usable(readable)) {
        facts.duration = std::min(facts.duration.value_or(*readable), *readable);
        facts.video_seconds = std::min(facts.video_seconds, *readable);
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

}  // namespace

std::optional<MediaFacts> probe(const std::string& path, converter::Target target,
                                std::stop_token stop, std::string* problem,
                                std::shared_ptr<const source_look::Look>* kept) {
    process::Result run;
    auto probed = source_look::look(path, std::move(stop), &run);
    if (!probed) {
        if (problem)
            *problem = run.stopped ? "Cancelled."
                                   : why_unread(path, !run.succeeded()
                                                          ? tool_failure::classify(
                                                                tool_failure::Tool::ffprobe, run,
                                                                run.err)
                                                                .reason
                                                          : "ffprobe gave no readable answer for " +
                                                                path);
        return std::nullopt;
    }
    auto facts = facts_of(*probed, target, problem);
    if (!facts && problem) *problem = why_unread(path, *problem);
    if (facts && kept) *kept = std::make_shared<const source_look::Look>(std::move(*probed));
    return facts;
}

std::uintmax_t estimate(const MediaFacts& facts, const converter::Settings& settings) {
    const std::string& quality = settings.quality;
    if (facts.sound) return sound::estimate_bytes(*facts.sound);
    // A constant-quality H.264 size cannot be known before; its bit rate is capped, which bounds it.
    if (settings.target == converter::Target::upload)
        return upload::max_output_bytes(facts.width, facts.height, facts.frame_rate,
                                        facts.duration.value_or(facts.video_seconds),
                                        facts.audio.empty() ? 0 : static_cast<int>(facts.audio.front().second),
                                        quality);
    const std::string profile =
        footage::profile_for(quality, facts.height, facts.bit_depth, settings.sdr && facts.hdr)
            .value_or("dnxhr_hq");
    const std::uintmax_t full = edit_bytes(facts, profile, facts.width, facts.height);
    return full + (converter::makes_proxy(settings, false) ? proxy_estimate(facts) : 0);
}

std::uintmax_t proxy_estimate(const MediaFacts& facts) {
    const auto size = proxy::size_for(std::max(facts.width, footage::DNXHR_MIN_WIDTH),
                                      std::max(facts.height, footage::DNXHR_MIN_HEIGHT));
    return edit_bytes(facts, proxy::PROFILE, size.width, size.height);
}

std::optional<std::uintmax_t> free_space(const Options& options, const std::string& dir) {
    return options.free_space ? options.free_space(dir) : batch_space::free_space(dir);
}

LookRuns::LookRuns(size_t count) : count_(count), grow_(!prober::helper().empty()) {}

std::pair<size_t, size_t> LookRuns::next() {
    std::lock_guard lock(mutex_);
    const size_t first = next_;
    next_ = std::min(count_, first + length_);
    if (grow_) length_ = std::min(length_ * 2, LONGEST);
    return {first, next_};
}

namespace {

// The header reader's answers for items [first, last), in order; empty for an address and for a
// file the reader did not answer.
std::vector<std::optional<source_look::Look>> look_at(const std::vector<Item>& items, size_t first,
                                                    size_t last, std::stop_token stop) {
    std::vector<std::string> paths;
    std::vector<size_t> places;
    for (size_t i = first; i < last; ++i) {
        if (items[i].is_address) continue;
        paths.push_back(items[i].source);
        places.push_back(i - first);
    }
    std::vector<std::optional<source_look::Look>> answers(last - first);
    auto looked = prober::look(paths, std::move(stop));
    for (size_t k = 0; k < places.size(); ++k) answers[places[k]] = std::move(looked[k]);
    return answers;
}

}  // namespace

unsigned jobs_of(const Options& options) {
    return options.jobs == 0 ? batch::default_jobs() : options.jobs;
}

namespace {

// `looked` is the header reader's answer for the item, when it gave one; ffprobe is asked
// otherwise.
ItemPlan plan_item(const Item& item, const Options& options, std::stop_token stop,
                   std::optional<source_look::Look> looked) {
    ItemPlan item_plan;
    if (item.is_address) return item_plan;
    if (const auto no_media = no_media_by_its_first_bytes(item.source)) {
        item_plan.problem = *no_media;
        item_plan.will_fail = true;
        return item_plan;
    }
    std::optional<MediaFacts> facts;
    if (looked) {
        facts = facts_of(*looked, options.settings.target, &item_plan.problem);
        if (!facts) item_plan.problem = why_unread(item.source, item_plan.problem);
        if (facts) item_plan.probed = std::make_shared<const source_look::Look>(std::move(*looked));
    } else {
        facts = probe(item.source, options.settings.target, stop, &item_plan.problem,
                      &item_plan.probed);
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
    item_plan.estimated_bytes = estimate(*facts, options.settings);
    // The names the converter would have tried, in its order: a partial file at the first one
    // sends a conversion to the next free name, and that one counts too on the next run.
    const auto made_from = batch_origin::record_for(item.source, options.settings);
    if (!made_from) return item_plan;
    for (paths::FreeNameSearch names(converter::output_path_for(
             item.source, item.output_dir, options.settings.target, item_plan.sound));
         files::exists(names.name()); names.next()) {
        if (batch_origin::converted_from(names.name(), *made_from, options.settings.target,
                                         item_plan.sound, stop)) {
            // Made without the proxy now asked for: the run makes only that.
            if (batch_origin::proxy_missing(names.name(), *made_from, options.settings,
                                            item_plan.sound, stop)) {
                item_plan.estimated_bytes = proxy_estimate(*facts);
                break;
            }
            item_plan.already_converted = true;
            item_plan.existing_output = names.name();
            break;
        }
    }
    return item_plan;
}

}  // namespace

LivePlan::LivePlan(const std::vector<Item>& items, const Options& options, const Live& live,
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

void LivePlan::start() {
    head_start_end_ = std::chrono::steady_clock::now() + options_.head_start;
    const size_t count = std::min<size_t>(std::max(jobs_of(options_), 2u), items_.size());
    for (size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

void LivePlan::finish() {
    planning_.request_stop();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
}

LivePlan::Turn LivePlan::wait_turn(size_t index) {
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

batch::Plan LivePlan::so_far() {
    std::lock_guard lock(mutex_);
    Plan plan;
    plan.items.resize(items_.size());
    for (size_t i = 0; i < items_.size(); ++i)
        if (ready_[i]) plan.items[i] = plan_.items[i];
    plan.estimated_bytes = total_;
    plan.free_bytes = free_;
    return plan;
}

void LivePlan::work() {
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

void LivePlan::tell() {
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

}  // namespace batch_plan

namespace batch {

unsigned default_jobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 4u);
}

Plan plan(const std::vector<Item>& items, const Options& options, std::stop_token stop) {
    Plan result;
    result.items.resize(items.size());
    // Most of a look's time is a program starting up: the header reader looks at a run of items
    // in one start, and several workers run side by side.
    batch_plan::LookRuns runs(items.size());
    std::mutex progress_mutex;
    size_t done = 0;
    auto worker = [&] {
        for (auto run = runs.next(); run.first < run.second && !stop.stop_requested();
             run = runs.next()) {
            auto looked = batch_plan::look_at(items, run.first, run.second, stop);
            for (size_t i = run.first; i < run.second && !stop.stop_requested(); ++i) {
                // Nothing may escape a thread; an item that cannot be sized is told as such.
                try {
                    result.items[i] = batch_plan::plan_item(items[i], options, stop,
                                                            std::move(looked[i - run.first]));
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
        const unsigned count = std::min<size_t>(std::max(batch_plan::jobs_of(options), 2u), items.size());
        for (unsigned i = 1; i < count; ++i) workers.emplace_back(worker);
        worker();
    }
    for (const auto& item_plan : result.items) {
        if (!item_plan.already_converted || options.again)
            result.estimated_bytes += item_plan.estimated_bytes;
    }
    result.free_bytes = batch_plan::free_space(options, options.output_dir).value_or(0);
    return result;
}

}  // namespace batch
