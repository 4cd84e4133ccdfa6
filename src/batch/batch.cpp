#include "batch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "output_claims.hpp"
#include "batch_folders.hpp"
#include "batch_log.hpp"
#include "batch_origin.hpp"
#include "proxy.hpp"
#include "batch_plan.hpp"
#include "batch_report.hpp"
#include "batch_space.hpp"
#include "batch_threads.hpp"
#include "progress_watch.hpp"
#include "converter.hpp"
#include "diag.hpp"
#include "footage.hpp"
#include "downloader.hpp"
#include "process.hpp"
#include "sound.hpp"
#include "upload.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace batch {

using batch_plan::LivePlan;
using batch_plan::jobs_of;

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
        for (const auto& line : text::split_lines_keep_ends(files::read_file(path)))
            lines.emplace_back(text::trim(line));
        return join_lines(lines, last);
    } catch (const files::FileError&) {
        return {};
    }
}

ItemUpdate update_of(size_t index, State state) {
    ItemUpdate update;
    update.index = index;
    update.state = state;
    return update;
}

// A failure's reason for a list of many items: the converter's plain line.
std::string plain_reason(const converter::ConvertResult& outcome) {
    return outcome.plain_error.empty() ? "Conversion failed." : outcome.plain_error;
}

// How an item's ffmpeg runs: the item's own log and progress file, its threads, and what it was
// made from recorded in what it writes.
converter::ConvertOptions item_options(const Options& batch_options, const std::string& made_from,
                                       bool sound_file, const std::string& log_path,
                                       const std::string& progress_path,
                                       std::pair<int, int> threads, int filter_threads) {
    converter::ConvertOptions options;
    options.log_path = log_path;
    options.progress_path = progress_path;
    options.decoder_threads = threads.first;
    options.encoder_threads = threads.second;
    options.filter_threads = filter_threads;
    options.settings = batch_options.settings;
    batch_origin::record_in(options, made_from, sound_file);
    return options;
}

// One conversion through the engine into `output` (a temporary name), with the item's own log
// and progress file, recording what it was made from in the output.
converter::ConvertResult convert_one(const std::string& input, const std::string& output_dir,
                                     const std::string& output,
                                     const std::string& final_output,
                                     const std::string& made_from, bool sound_file,
                                     const Options& batch_options, const std::string& log_path,
                                     const std::string& progress_path,
                                     std::pair<int, int> threads, int filter_threads,
                                     std::shared_ptr<const source_look::Look> probed,
                                     std::function<void(double, double)> on_resume,
                                     std::stop_token stop) {
    converter::ConvertOptions options = item_options(batch_options, made_from, sound_file,
                                                     log_path, progress_path, threads,
                                                     filter_threads);
    options.output_path = output;
    options.named_after = final_output;
    options.probed = std::move(probed);
    options.piece_seconds = batch_options.piece_seconds;
    options.on_resume = std::move(on_resume);
    return converter::convert_video(input, output_dir, options, stop);
}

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
          reporter_(items.size(), on_update),
          watch_(durations_of(items, plan),
                 [this](size_t index, double fraction) {
                     ItemUpdate update = update_of(index, State::converting);
                     update.fraction = fraction;
                     report(update);
                 }),
          keep_alive_([this] {
              claims_.refresh();
              folder_.refresh();
          }),
          space_([&options](const std::string& dir) { return batch_plan::free_space(options, dir); },
                 [this](size_t index) { return watch_.fraction(index); }),
          shares_(std::thread::hardware_concurrency(), jobs_of(options),
                  expected_to_convert(items, plan ? *plan : Plan{}, options), options.threads) {
        estimates_.resize(items.size());
        sound_.resize(items.size());
        no_room_.resize(items.size());
        settled_.resize(items.size());
        for (size_t i = 0; plan && i < items.size() && i < plan->items.size(); ++i) {
            estimates_[i] = plan->items[i].estimated_bytes;
            sound_[i] = plan->items[i].sound;
        }
    }

    Summary run() {
        // What runs that are gone left in the output folders.
        std::set<std::string> dirs;
        for (const auto& item : items_) dirs.insert(item.output_dir);
        for (const auto& dir : dirs) {
            output_claims::remove_leftovers(dir);
            if (options_.settings.proxy)
                output_claims::remove_leftovers(paths::join_path(dir, proxy::FOLDER));
            pieces::remove_stale(dir);
        }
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
    static bool converts(const ItemPlan& item, const Options& options) {
        return !item.will_fail && (options.again || !item.already_converted);
    }
    static bool converts(size_t index, const Plan& plan, const Options& options) {
        return index >= plan.items.size() || converts(plan.items[index], options);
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
        // A live plan has told every item before this one: those it will not convert stop
        // counting as yet to start now, not only once their own worker has reported them.
        if (live_) {
            const std::lock_guard lock(settle_mutex_);
            for (; told_settled_ < index; ++told_settled_) {
                if (!converts(live_->item(told_settled_), options_))
                    settle_locked(told_settled_);
            }
        }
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
        const ItemPlan* planned = nullptr;
        for (auto i = next_to_run(planned); i; i = next_to_run(planned)) {
            guarded(*i, [&] { run_item(*i, planned); });
            after_item(*i);
        }
    }

    // The next item that runs a step of its own, and its plan. The items before it whose end
    // is known without one (skipped as converted, left as they are, failing by the plan,
    // cancelled before their turn) are told here, under the lock that hands the items out: two
    // workers never race to tell them, so they come in the batch's order.
    std::optional<size_t> next_to_run(const ItemPlan*& planned) {
        const std::lock_guard lock(hand_out_mutex_);
        for (size_t i = next_++; i < items_.size(); i = next_++) {
            bool runs = false;
            guarded(i, [&] { runs = plan_of(i, planned) && !ended_by_plan(i, planned); });
            if (runs) return i;
            after_item(i);
        }
        return std::nullopt;
    }

    // Runs a step of item `index`; an unexpected error fails the item, never the batch.
    template <typename Step>
    void guarded(size_t index, const Step& step) {
        try {
            step();
        } catch (const std::exception& e) {
            finish_failed(index, std::string("An unexpected error occurred: ") + e.what(), "");
        }
    }

    void after_item(size_t index) {
        // A live plan's items all count as to convert until they are known not to.
        if (live_ || converts(index, *plan_, options_)) settle(index);
    }

    void report(const ItemUpdate& update) { reporter_.report(update); }

    // Item `index` waits for cores no more; once only, whoever sees it first.
    void settle(size_t index) {
        const std::lock_guard lock(settle_mutex_);
        settle_locked(index);
    }
    void settle_locked(size_t index) {
        if (settled_[index]) return;
        settled_[index] = 1;
        shares_.settled();
    }

    void finish_failed(size_t index, const std::string& reason, const std::string& log_tail,
                       bool retryable = false, const std::string& log_path = {}) {
        ItemUpdate update = update_of(index, State::failed);
        update.reason = reason;
        update.log_tail = log_tail;
        update.retryable = retryable;
        update.no_room = retryable && no_room_[index];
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

    // Another live run converts the item's input into `output`: told as skipped, with the claim
    // to look at.
    void report_taken(size_t index, const std::string& output) {
        ItemUpdate update = update_of(index, State::skipped);
        update.reason = TAKEN_BY_ANOTHER_RUN;
        update.output_path = output;
        update.claim = output_claims::claim_path(output);
        report(update);
    }

    // Tells the end of item `index` when it is known before any step of its own: true when it
    // has been told.
    bool ended_by_plan(size_t index, const ItemPlan* planned) {
        if (stop_.stop_requested()) {
            finish_cancelled(index);
            return true;
        }
        if (!planned) return false;
        if (planned->already_converted && !options_.again) {
            ItemUpdate update = update_of(index, State::skipped);
            update.reason = "already converted";
            update.output_path = planned->existing_output;
            report(update);
            return true;
        }
        sound_[index] = planned->sound;
        if (planned->left_as_is) {
            report_left_as_is(index, items_[index].source);
            return true;
        }
        if (planned->will_fail) {
            // It starts, as every item does, and ends at once with the plan's reason.
            report(update_of(index, State::converting));
            finish_failed(index, planned->problem, "");
            return true;
        }
        return false;
    }

    void run_item(size_t index, const ItemPlan* planned) {
        const Item& item = items_[index];
        diag::ThreadCapture lines;
        std::string input = item.source;
        std::shared_ptr<const source_look::Look> probed = planned ? planned->probed : nullptr;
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
                    failure.reason.empty() ? "Download failed." : failure.reason,
                    join_lines(lines.lines(), LOG_TAIL_LINES), failure.retryable,
                    item.display_name, join_lines(lines.lines(), SIZE_MAX), "");
            input = *downloaded;
            // The downloaded file is looked at as the plan looks at a local one: what it holds
            // sizes it, a file that is no video is told plainly, and the answer serves the
            // conversion.
            std::string problem;
            const auto facts =
                batch_plan::probe(input, options_.settings.target, stop_, &problem, &probed);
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
            estimates_[index] = batch_plan::estimate(*facts, options_.settings);
        }
        const auto made_from = batch_origin::record_for(input, options_.settings);
        if (!made_from)
            return finish_failed(index, diag::errno_reason(errno, input), "");
        const std::string log_path = folder_.file(index, "ffmpeg_output.log");
        std::optional<converter::ConvertResult> converted =
            convert_claimed(index, input, *made_from, log_path, std::move(probed));
        if (!converted) return;
        const converter::ConvertResult& outcome = *converted;
        if (outcome.cancelled || stop_.stop_requested()) return finish_cancelled(index);
        if (!outcome.succeeded) {
            no_room_[index] = outcome.no_room;
            return fail_keeping_log(index,
                                    plain_reason(outcome),
                                    files::exists(log_path)
                                        ? file_tail(log_path, LOG_TAIL_LINES)
                                        : join_lines(lines.lines(), LOG_TAIL_LINES),
                                    outcome.retryable, item.display_name,
                                    join_lines(lines.lines(), SIZE_MAX), log_path);
        }
        ItemUpdate update = update_of(index, State::done);
        update.fraction = 1;
        if (const auto planned = watch_.duration(index);
            planned && *planned > 0 && outcome.output_seconds)
            update.made = std::clamp(*outcome.output_seconds / *planned, 0.0, 1.0);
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
    std::optional<converter::ConvertResult> convert_claimed(size_t index, const std::string& input,
                                           const std::string& made_from,
                                           const std::string& log_path,
                                           std::shared_ptr<const source_look::Look> probed) {
        const Item& item = items_[index];
        if (!claim_space(index)) return std::nullopt;
        const Releaser space([&] { release_space(index); });
        std::vector<std::string> naming_notes;
        bool proxy_only = false;
        const auto output = claim_output(index, input, made_from, naming_notes, proxy_only);
        if (!output) return std::nullopt;
        if (proxy_only) return make_missing_proxy(index, *output, made_from, log_path);
        const Releaser name([&] { claims_.release(*output); });
        const std::string temporary = output_claims::temporary_path(*output);
        // Whatever is left under the temporary names is this run's unfinished files.
        const Releaser partial([&] { ::unlink(temporary.c_str()); });
        const std::string proxy_temporary =
            output_claims::temporary_path(proxy::path_for(*output));
        const Releaser partial_proxy([&] { ::unlink(proxy_temporary.c_str()); });
        converter::ConvertResult outcome = while_converting(
            index, [&](const std::string& progress_path, std::pair<int, int> threads) {
                return convert_one(input, item.output_dir, temporary, *output, made_from,
                                   sound_[index], options_, log_path, progress_path, threads,
                                   std::max(options_.threads, 0), std::move(probed),
                                   resumed_reporter(index), stop_);
            });
        if (!outcome.succeeded || outcome.cancelled) return outcome;
        outcome.notes.insert(outcome.notes.begin(), naming_notes.begin(), naming_notes.end());
        const std::string placed = place_output(temporary, outcome.proxy_path, *output);
        if (placed.empty()) {
            outcome.succeeded = false;
            outcome.error = "Could not put the output in place: " +
                            diag::errno_reason(errno, *output);
            outcome.plain_error = outcome.error;
        } else {
            pieces::remove_all(pieces::home_for(*output));
        }
        outcome.output_path = placed;
        if (!outcome.proxy_path.empty()) outcome.proxy_path = proxy::path_for(placed);
        return outcome;
    }

    // Runs an item's ffmpeg work (`convert`, given the item's progress file and its threads)
    // told as converting, its progress watched and its share of the cores held while it runs.
    template <typename Convert>
    converter::ConvertResult while_converting(size_t index, Convert convert) {
        report(update_of(index, State::converting));
        const std::string progress_path = folder_.file(index, "ffmpeg_progress.log");
        watch_.watch(index, progress_path);
        const Releaser progress([&] { watch_.unwatch(index); });
        const auto threads = threads_for(index);
        const Releaser cores([&] { shares_.ended(index); });
        return convert(progress_path, threads);
    }

    // The proxy of an output an earlier run made without one (Settings::proxy), made from that
    // output under its own claim, sealed and placed at its name; the outcome tells the output.
    std::optional<converter::ConvertResult> make_missing_proxy(size_t index,
                                                               const std::string& output,
                                                               const std::string& made_from,
                                                               const std::string& log_path) {
        const std::string proxy_name = proxy::path_for(output);
        output_claims::Refusal refusal;
        const auto claimed = proxy::make_folder(proxy_name)
                                 ? claims_.claim(proxy_name, made_from, &refusal)
                                 : output_claims::Outcome::failed;
        if (claimed == output_claims::Outcome::failed) {
            const int error = refusal.path.empty() ? errno : refusal.error;
            finish_failed(index, "Could not claim the proxy's name: " +
                                     diag::errno_reason(error, refusal.path.empty()
                                                                   ? paths::dir_name(proxy_name)
                                                                   : refusal.path),
                          "");
            return std::nullopt;
        }
        if (claimed != output_claims::Outcome::claimed) {
            finish_failed(index, "claimed by another run", "", true);
            return std::nullopt;
        }
        const Releaser name([&] { claims_.release(proxy_name); });
        const std::string temporary = output_claims::temporary_path(proxy_name);
        const Releaser partial([&] { ::unlink(temporary.c_str()); });
        converter::ConvertResult outcome = while_converting(
            index, [&](const std::string& progress_path, std::pair<int, int> threads) {
                return converter::make_proxy(
                    output,
                    item_options(options_, made_from, false, log_path, progress_path, threads,
                                 std::max(options_.threads, 0)),
                    stop_);
            });
        if (!outcome.succeeded || outcome.cancelled) return outcome;
        if (!output_claims::place(outcome.proxy_path, proxy_name)) {
            outcome.succeeded = false;
            outcome.error = "Could not put the proxy in place: " +
                            diag::errno_reason(errno, proxy_name);
            outcome.plain_error = outcome.error;
            return outcome;
        }
        outcome.proxy_path = proxy_name;
        outcome.notes.push_back("Made the missing proxy: " + proxy_name);
        return outcome;
    }

    // Tells that the item resumes from the finished pieces of an earlier run, with the part they
    // hold counted as converted.
    std::function<void(double, double)> resumed_reporter(size_t index) {
        return [this, index](double seconds, double fraction) {
            ItemUpdate update = update_of(index, State::converting);
            update.fraction = fraction;
            update.resumes_at = seconds;
            report(update);
        };
    }

    // The name the item's output gets, claimed for this run: the first name that is neither
    // taken by a file nor claimed by another item or run, nor blocked by something at its
    // claim's name (which `notes` then tells). Empty when the item ended instead (it has been
    // reported): already converted (by another run meanwhile), claimed by another run for the
    // same work (a failure a retry cures), or the claim could not be made.
    // An output converted before whose proxy is missing (Settings::proxy) is handed back
    // unclaimed with `proxy_only` set.
    std::optional<std::string> claim_output(size_t index, const std::string& input,
                                            const std::string& made_from,
                                            std::vector<std::string>& notes, bool& proxy_only) {
        const Item& item = items_[index];
        paths::FreeNameSearch names(converter::output_path_for(
            input, item.output_dir, options_.settings.target, sound_[index]));
        while (true) {
            const std::string& candidate = names.name();
            if (stop_.stop_requested()) {
                finish_cancelled(index);
                return std::nullopt;
            }
            if (files::exists(candidate)) {
                if (!options_.again &&
                    batch_origin::converted_from(candidate, made_from, options_.settings.target,
                                                 sound_[index], stop_)) {
                    if (batch_origin::proxy_missing(candidate, made_from, options_.settings,
                                                     sound_[index], stop_)) {
                        proxy_only = true;
                        return candidate;
                    }
                    ItemUpdate update = update_of(index, State::skipped);
                    update.reason = "already converted";
                    update.output_path = candidate;
                    report(update);
                    return std::nullopt;
                }
                names.next();
                continue;
            }
            // A proxy goes by its output's name: one already at it takes the name too.
            if (converter::makes_proxy(options_.settings, sound_[index]) &&
                files::exists(proxy::path_for(candidate))) {
                names.next();
                continue;
            }
            output_claims::Refusal refusal;
            switch (claims_.claim(candidate, made_from, &refusal)) {
                case output_claims::Outcome::claimed:
                    // Finished by another run just before: looked at again.
                    if (files::exists(candidate)) {
                        claims_.release(candidate);
                        continue;
                    }
                    return candidate;
                case output_claims::Outcome::same_work:
                    if (options_.again) break;
                    // Not converted by this run, and nothing is at the name yet: a retry, once
                    // the other run has ended, finds it converted or takes the claim over.
                    if (options_.skip_taken)
                        report_taken(index, candidate);
                    else
                        finish_failed(index, "claimed by another run", "", true);
                    return std::nullopt;
                case output_claims::Outcome::other_work:
                    break;
                case output_claims::Outcome::blocked: {
                    const std::string line = "the name " + paths::base_name(candidate) +
                                             " was not used: " + refusal.what + " is in the way at " +
                                             refusal.path;
                    diag::err("Warning: " + line + ".");
                    notes.push_back(line);
                    break;
                }
                case output_claims::Outcome::failed:
                    finish_failed(index, "Could not claim the output's name: " +
                                             diag::errno_reason(refusal.error, refusal.path),
                                  "");
                    return std::nullopt;
            }
            names.next();
        }
    }

    // Moves the complete temporary file (and its proxy's, when it has one: both or neither) onto
    // `output`, or onto the next free name should a program that does not claim names have put
    // a file there meanwhile; "" on failure (errno).
    static std::string place_output(const std::string& temporary,
                                    const std::string& proxy_temporary,
                                    const std::string& output) {
        for (paths::FreeNameSearch names(output); names.number() < 9999; names.next()) {
            if (converter::place_with_proxy(temporary, proxy_temporary, names.name()))
                return names.name();
            if (errno != EEXIST) return {};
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
        no_room_[index] = 1;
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
    output_claims::Claims claims_;                 // the output names this run writes
    batch_report::Reporter reporter_;            // updates one at a time, and the summary
    progress_watch::ProgressWatch watch_;           // running items' progress
    output_claims::KeepTouched keep_alive_;        // the claims and the work folder kept fresh
    batch_space::SpaceLedger space_;             // bytes the running items have yet to write
    batch_threads::Shares shares_;               // the cores, shared by the running ffmpegs
    batch_folders::FolderMaker folders_;         // output subfolders made, the empty ones removed
    std::mutex hand_out_mutex_;                  // guards the next item and the ends told with it
    size_t next_ = 0;                            // the worker pool's next item
    std::vector<std::uintmax_t> estimates_;      // each item's output size (its worker's own)
    std::vector<char> sound_;                    // each item's output is a WAV file (its worker's)
    std::vector<char> no_room_;                  // each item failed for want of room (its worker's)
    std::unique_ptr<LivePlan> live_;             // the plan made while the batch runs
    std::mutex settle_mutex_;                    // guards the two below
    std::vector<char> settled_;                  // each item no longer waits for cores
    size_t told_settled_ = 0;                    // a live plan's items looked at so far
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
