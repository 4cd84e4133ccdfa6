// video-converter-cli: the batch runner from a terminal or a script. Engine only, no Qt.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch.hpp"
#include "batch_verify.hpp"
#include "batch_progress.hpp"
#include "cli_args.hpp"
#include "cli_json.hpp"
#include "cli_output.hpp"
#include "batch_folders.hpp"
#include "watch_folder.hpp"
#include "watch_retry.hpp"
#include "diag.hpp"
#include "process.hpp"
#include "ytdlp.hpp"
#include "ytdlp_update.hpp"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_RETRY = 75;  // EX_TEMPFAIL: a later run may well succeed
constexpr int EXIT_INTERRUPTED = 130;
const std::string PROGRAM = "video-converter-cli";

void say(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// What gets no proxy although proxies were asked for (sound files, upload outputs): told once
// a run, never per item. Called one item at a time.
class NoProxyNotice {
public:
    NoProxyNotice(const converter::Settings& settings, int fd) : settings_(settings), fd_(fd) {}
    void tell(bool sound_file) {
        const char* reason = converter::no_proxy_reason(settings_, sound_file);
        if (reason && told_.insert(reason).second) say(fd_, std::string(reason) + "\n");
    }
    void tell(const batch::ItemPlan& planned) {
        if (!planned.left_as_is && !planned.will_fail) tell(planned.sound);
    }

private:
    const converter::Settings& settings_;
    int fd_;
    std::set<std::string> told_;
};

int usage_error(const std::string& reason) {
    say(STDERR_FILENO, PROGRAM + ": " + diag::escaped(reason) + "\n" + cli_args::usage() + "Try '" + PROGRAM +
                           " --help' for more information.\n");
    return EXIT_USAGE;
}

// Ctrl-C (and a polite kill) become the batch's stop request. The signals are blocked in every
// thread and taken here, so no tool run is interrupted half-way by a handler; the tools run in
// process groups of their own and never see the terminal's Ctrl-C: the stop ends them. The
// thread sleeps until a signal comes or its own end is asked (a signalfd and an eventfd in one
// poll(2)), so an idle watch is asleep.
class Interrupts {
public:
    Interrupts() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGHUP);
        sigaddset(&set_, SIGTSTP);
        sigaddset(&set_, SIGCONT);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        signals_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
        end_ = ::eventfd(0, EFD_CLOEXEC);
        watcher_ = std::thread([this] { watch(); });
    }
    ~Interrupts() {
        ending_ = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(end_, &one, sizeof one);
        watcher_.join();
        if (signals_ >= 0) ::close(signals_);
        if (end_ >= 0) ::close(end_);
    }
    std::stop_token token() const { return stop_.get_token(); }
    bool interrupted() const { return interrupted_; }
    // The signal that asked for the stop (SIGINT, SIGTERM, SIGHUP), 0 before one came.
    int signal() const { return signal_; }

private:
    void watch() {
        while (!ending_) {
            const int sig = next_signal();
            if (sig == SIGTSTP) {
                // Ctrl-Z: the tools stop with the program, and continue with it (SIGCONT).
                process::stop_tools();
                ::kill(::getpid(), SIGSTOP);
            } else if (sig == SIGCONT) {
                process::continue_tools();
            } else if (sig > 0) {
                if (signal_ == 0) signal_ = sig;
                interrupted_ = true;
                stop_.request_stop();
            }
        }
    }
    // The next signal of the set, or 0 when the end is asked. Without a signalfd or an eventfd
    // (no descriptor left) the signals are looked for every 50 ms instead.
    int next_signal() {
        if (signals_ < 0 || end_ < 0) {
            const timespec period{0, 50'000'000};
            return ::sigtimedwait(&set_, nullptr, &period);
        }
        pollfd fds[2] = {{signals_, POLLIN, 0}, {end_, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) return 0;
        signalfd_siginfo info{};
        if (::read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
        return static_cast<int>(info.ssi_signo);
    }
    sigset_t set_;
    int signals_ = -1;
    int end_ = -1;
    std::stop_source stop_;
    std::atomic<bool> interrupted_{false};
    std::atomic<int> signal_{0};
    std::atomic<bool> ending_{false};
    std::thread watcher_;
};

bool is_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The inputs given on the command line and then those of --files-from, or the reason the list
// cannot be read.
std::optional<std::vector<std::string>> all_inputs(const cli_args::Arguments& arguments,
                                                   std::string& error) {
    std::vector<std::string> inputs = arguments.inputs;
    if (!arguments.files_from) return inputs;
    const std::string& name = *arguments.files_from;
    std::string text;
    if (name == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream file(name, std::ios::binary);
        if (!file || is_directory(name)) {
            error = "cannot read the input list '" + name + "'";
            return std::nullopt;
        }
        std::ostringstream content;
        content << file.rdbuf();
        text = content.str();
    }
    for (auto& entry : cli_args::split_list(text, arguments.null_separated))
        inputs.push_back(std::move(entry));
    return inputs;
}

// Keeps the items of shard K of N: each by its path relative to the folder given, or by the
// input as given for a file or address named directly.
void keep_shard(batch::Collected& collected, const std::vector<std::string>& inputs,
                const cli_args::Arguments& arguments) {
    if (arguments.shard_count <= 1) return;
    const std::set<std::string> given(inputs.begin(), inputs.end());
    std::erase_if(collected.items, [&](const batch::Item& item) {
        const std::string& key = given.contains(item.source) ? item.source : item.display_name;
        return !cli_args::in_shard(key, arguments.shard_index, arguments.shard_count);
    });
}

// --watch: what the folders hold is converted as a batch, then each file that lands once it is
// complete, each group of files that become complete together in a batch of its own (plan and run
// as for any batch: the outputs' names and folders, the claims that keep two watchers from
// converting one file twice, "already converted"). It ends on SIGINT (status 130, as Ctrl-C
// ends a batch) or SIGTERM (status 0: a service manager's stop is the watch's normal end).
// Runs a planned batch, each update told in the item lines and, with --json, as an event.
// `also` (if given) hears each update after them.
batch::Summary run_told(const batch::Collected& collected, const batch::Plan& plan,
                        const batch::Options& options, cli_output::BatchLines& item_lines,
                        cli_json::Writer* events, std::stop_token stop,
                        const std::function<void(const batch::ItemUpdate&)>& also = {}) {
    return batch::run(
        collected.items, plan, options,
        [&](const batch::ItemUpdate& update) {
            item_lines.update(update);
            if (events) events->update(update);
            if (also) also(update);
        },
        std::move(stop));
}

int run_watch(const cli_args::Arguments& arguments, batch::Options options) {
    // A folder not there yet (a share mounted later at boot) is waited for, as one that goes
    // away is: a service started before it must not fail. Something that is no folder is wrong.
    for (const auto& input : arguments.inputs) {
        struct stat info;
        if (::stat(input.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
            return usage_error("--watch takes folders; '" + input + "' is not one");
    }
    if (arguments.inputs.empty()) return usage_error("--watch needs at least one folder");
    if (arguments.files_from || arguments.dry_run || arguments.shard_count > 1)
        return usage_error("--watch cannot be used with --files-from, --dry-run or --shard");
    const int human_fd = arguments.json ? STDERR_FILENO : STDOUT_FILENO;
    const bool terminal = ::isatty(human_fd) == 1;
    Interrupts interrupts;
    batch::Summary total;
    cli_json::Writer::Extent extent;  // the items and bytes of every batch, for the closing summary
    const auto started = std::chrono::steady_clock::now();
    bool status_shown = false;
    const auto status_text = [&] { return batch::watching_text(arguments.inputs.size(), total); };
    // On a terminal the status line stays below the items' lines, redrawn in place.
    const auto clear_status = [&] {
        if (status_shown) say(human_fd, "\r\033[K");
        status_shown = false;
    };
    const auto show_status = [&] {
        if (!terminal) return;
        say(human_fd, "\r\033[K" + cli_output::fit_to_terminal(status_text(), human_fd));
        status_shown = true;
    };
    const auto tell_line = [&](const std::string& text) {
        clear_status();
        say(human_fd, text + "\n");
    };
    const auto event = [&](const nlohmann::json& object) {
        if (arguments.json) say(STDOUT_FILENO, cli_json::line(object));
    };

    watch_folder::Options watch;
    watch.folders = arguments.inputs;
    watch.settle = std::chrono::milliseconds(static_cast<long long>(arguments.settle_seconds * 1000));
    if (arguments.poll_seconds)
        watch.poll = std::chrono::milliseconds(static_cast<long long>(*arguments.poll_seconds * 1000));
    watch_folder::Watcher watcher(watch, [&](const watch_folder::Event& told) {
        using Kind = watch_folder::Event::Kind;
        switch (told.kind) {
            case Kind::watching:
                tell_line("Watching " + diag::escaped(told.path));
                event({{"event", "watching"}, {"folder", told.path}});
                break;
            case Kind::polling:
                tell_line("Scanning " + diag::escaped(told.path) + " every " +
                          cli_output::human_duration(std::chrono::duration<double>(
                              watch.poll.value_or(watch.fallback_poll)).count()) +
                          ": " + told.reason);
                event({{"event", "polling"}, {"folder", told.path}, {"reason", told.reason}});
                break;
            case Kind::seen:
                event({{"event", "seen"}, {"input", told.path}});
                break;
        }
        show_status();
    });

    // A file another watcher converts is left to it, and looked at again when that watcher lets
    // go of it; a retryable failure is tried again after a pause (watch_retry).
    options.skip_taken = true;
    watch_retry::Retries retries(watch_retry::pauses_from_environment());
    const auto look_again_later = [&](const batch::Item& item, const batch::ItemUpdate& update,
                                      const batch::Plan& plan) {
        const std::uintmax_t need =
            update.index < plan.items.size() ? plan.items[update.index].estimated_bytes : 0;
        if (const auto again = retries.ended(item, update, need))
            watcher.look_again(item.source, again->at, again->when_gone);
    };

    // Files that are no media, or left as they are, are told once for each version of them.
    const auto take = [&](const std::string& folder, const std::vector<std::string>& arrived) {
        for (const auto& file : retries.room_found(arrived))
            watcher.look_again(file, std::chrono::steady_clock::now());
        const auto files = retries.to_convert(arrived);
        if (files.empty()) return show_status();
        auto collected = batch::collect_found(folder, files, options.output_dir);
        // Each named as a batch names them, all of them: a file lands once.
        for (const auto& [paths, reason] : collected.left_out_by_reason())
            for (const auto& line : cli_output::left_out_lines(paths, reason, SIZE_MAX))
                tell_line(line);
        for (const auto& line : cli_output::left_as_is_lines(collected.left_as_is, SIZE_MAX))
            tell_line(line);
        if (collected.items.empty()) return show_status();
        clear_status();
        const auto plan = batch::plan(collected.items, options, interrupts.token());
        if (interrupts.interrupted()) return;
        std::unique_ptr<cli_json::Writer> events;
        if (arguments.json) {
            events = std::make_unique<cli_json::Writer>(collected.items, STDOUT_FILENO);
            events->plan(plan, options, collected);
        }
        cli_output::BatchLines item_lines(collected.items, options.again, human_fd, terminal);
        for (size_t i = 0; i < plan.items.size(); ++i) item_lines.planned(i, plan.items[i]);
        const auto summary =
            run_told(collected, plan, options, item_lines, events.get(), interrupts.token(),
                     [&](const batch::ItemUpdate& update) {
                         look_again_later(collected.items[update.index], update, plan);
                     });
        item_lines.clear();
        total += summary;
        if (events) extent += events->extent();
        show_status();
    };
    watcher.run(take, interrupts.token());
    clear_status();
    say(human_fd, "Stopped watching: " + batch::summary_text(total) + "\n");
    const int status = interrupts.signal() == SIGTERM ? 0 : EXIT_INTERRUPTED;
    if (arguments.json) {
        const std::vector<batch::Item> none;
        cli_json::Writer closing(none, STDOUT_FILENO);
        closing.summary(total, 0, status, extent, started);
    }
    return status;
}

// The message of a batch stopped for want of space, and "" when it was not.
std::string no_room_text(const batch::Shortfall& shortfall, const std::string& output_dir) {
    const std::string who = shortfall.planned < shortfall.total
                                ? "the first " + std::to_string(shortfall.planned) + " of " +
                                      std::to_string(shortfall.total) + " files need"
                                : "the converted files need";
    return PROGRAM + ": " + who + " about " + cli_output::human_size(shortfall.estimated_bytes) +
           " but only " + cli_output::human_size(shortfall.free_bytes) + " is free in " +
           diag::escaped(output_dir) + "; " +
           (shortfall.started == 0 ? "nothing was converted" : "no further file was started") +
           " (--yes starts anyway)\n";
}

// The batch converted while it is planned: its first item starts at once however many there are.
int run_live(const cli_args::Arguments& arguments, const batch::Options& options,
             const batch::Collected& collected, const Interrupts& interrupts, int human_fd,
             NoProxyNotice& no_proxy) {
    const bool problems = !collected.problems.empty();
    cli_output::BatchLines item_lines(collected.items, options.again, human_fd, ::isatty(human_fd) == 1);
    std::optional<batch::Shortfall> refused;
    batch::Live live;
    live.on_update = [&](const batch::ItemUpdate& update) { item_lines.update(update); };
    live.on_planned = [&](size_t index, const batch::ItemPlan& planned) {
        no_proxy.tell(planned);
        item_lines.planned(index, planned);
    };
    live.on_no_room = [&](const batch::Shortfall& shortfall) {
        if (arguments.yes) return true;
        refused = shortfall;
        return false;
    };
    const auto summary = batch::plan_and_run(collected.items, options, live, interrupts.token());
    if (refused && refused->started == 0 && !interrupts.interrupted()) {
        // As a batch refused before it started: nothing but the reason.
        say(STDERR_FILENO, no_room_text(*refused, options.output_dir));
        return EXIT_FAILED;
    }
    item_lines.finish(summary);
    for (const auto& line : cli_output::left_alone_lines(collected)) say(human_fd, line + "\n");
    if (refused) say(STDERR_FILENO, no_room_text(*refused, options.output_dir));
    if (interrupts.interrupted()) return EXIT_INTERRUPTED;
    if (summary.failed > 0 && !problems && !refused && summary.retryable == summary.failed)
        return EXIT_RETRY;
    if (summary.failed > 0 || problems || refused) return EXIT_FAILED;
    return 0;
}

// --update-yt-dlp: the steps on standard error, the outcome in one line.
int update_yt_dlp() {
    Interrupts interrupts;
    const auto outcome = ytdlp_update::update(interrupts.token(), [](const ytdlp_update::Step& step) {
        if (step.fraction < 1) say(STDERR_FILENO, step.text + "…\n");
    });
    if (interrupts.interrupted()) return EXIT_INTERRUPTED;
    if (!outcome.updated) {
        say(STDERR_FILENO, PROGRAM + ": yt-dlp was not updated: " + diag::escaped(outcome.line) + "\n");
        return EXIT_FAILED;
    }
    say(STDOUT_FILENO, diag::escaped(outcome.line) + "\n");
    return 0;
}

// --keep-yt-dlp-current: before the first address is downloaded, when a week has passed. Its
// failure is told and costs the download nothing.
void keep_yt_dlp_current(const batch::Collected& collected, std::stop_token stop) {
    const bool downloads = std::any_of(collected.items.begin(), collected.items.end(),
                                       [](const batch::Item& item) { return item.is_address; });
    if (!downloads) return;
    const auto outcome = ytdlp_update::keep_current(std::move(stop));
    if (!outcome) return;
    say(STDERR_FILENO, PROGRAM + ": " + (outcome->updated ? "" : "yt-dlp was not updated: ") +
                           diag::escaped(outcome->line) + "\n");
}

// The inputs (all_inputs), or empty once the reason the list cannot be read has been told.
std::optional<std::vector<std::string>> inputs_told(const cli_args::Arguments& arguments) {
    std::string list_error;
    auto inputs = all_inputs(arguments, list_error);
    if (!inputs) say(STDERR_FILENO, PROGRAM + ": " + diag::escaped(list_error) + "\n");
    return inputs;
}

// With --json standard output carries the events alone; the lines for people go to stderr.
int human_fd_of(const cli_args::Arguments& arguments) {
    return arguments.json ? STDERR_FILENO : STDOUT_FILENO;
}

void tell_problems(const batch::Collected& collected) {
    for (const auto& problem : collected.problems)
        say(STDERR_FILENO, PROGRAM + ": " + diag::escaped(problem) + "\n");
}

// --verify: each file checked in turn, one line each (with --json, the events on standard output
// and the lines on standard error).
int run_verify(const cli_args::Arguments& arguments) {
    const auto inputs = inputs_told(arguments);
    if (!inputs) return EXIT_FAILED;
    const int human_fd = human_fd_of(arguments);
    Interrupts interrupts;
    const auto collected = batch::collect_outputs(*inputs);
    tell_problems(collected);
    batch_verify::Options options;
    options.decode = arguments.verify_decode;
    const auto started = std::chrono::steady_clock::now();
    const auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    size_t good = 0;
    for (size_t index = 0; index < collected.items.size(); ++index) {
        const auto& item = collected.items[index];
        const auto check_started = std::chrono::steady_clock::now();
        const auto result = batch_verify::check(item.source, options, interrupts.token());
        if (interrupts.interrupted()) return EXIT_INTERRUPTED;
        good += result.good() ? 1 : 0;
        say(human_fd, diag::escaped(item.display_name) + ": " + diag::escaped(result.line) + "\n");
        if (arguments.json)
            say(STDOUT_FILENO,
                cli_json::line(cli_json::verified_event(index, item, result, since(check_started))));
    }
    if (collected.items.empty() && collected.problems.empty())
        say(STDERR_FILENO, PROGRAM + ": no video or sound file to check\n");
    const bool all_good =
        !collected.items.empty() && good == collected.items.size() && collected.problems.empty();
    const int status = all_good ? 0 : EXIT_FAILED;
    if (arguments.json)
        say(STDOUT_FILENO, cli_json::line(cli_json::verify_summary(
                               collected.items.size(), good, collected.problems.size(),
                               since(started), status)));
    return status;
}

int run(const cli_args::Arguments& arguments) {
    batch::Options options;
    options.settings = arguments.settings;
    options.output_dir = arguments.output_dir.value_or(".");
    options.cookies_from_browser = arguments.cookies_from_browser;
    options.jobs = arguments.jobs;
    options.again = arguments.again;
    options.threads = static_cast<int>(arguments.threads);
    options.piece_seconds = arguments.piece_seconds;
    if (!is_directory(options.output_dir))
        return usage_error("output directory '" + options.output_dir +
                           "' does not exist or is not a directory");
    NoProxyNotice no_proxy(options.settings, human_fd_of(arguments));
    no_proxy.tell(false);
    if (arguments.watch) return run_watch(arguments, options);

    const auto inputs = inputs_told(arguments);
    if (!inputs) return EXIT_FAILED;
    const int human_fd = human_fd_of(arguments);

    Interrupts interrupts;
    auto collected = batch::collect(*inputs, options.output_dir);
    keep_shard(collected, *inputs, arguments);
    tell_problems(collected);
    const bool problems = !collected.problems.empty();
    if (arguments.keep_yt_dlp_current && !arguments.dry_run)
        keep_yt_dlp_current(collected, interrupts.token());
    std::unique_ptr<cli_json::Writer> events;
    if (arguments.json) events = std::make_unique<cli_json::Writer>(collected.items, STDOUT_FILENO);
    // The closing event of a run that converts nothing: its items all count as not started.
    const auto end_without_run = [&](int status) {
        if (events) events->summary({}, collected.problems.size(), status);
        return status;
    };
    if (collected.items.empty()) {
        // An empty shard of a good list is no failure: another task has the items.
        if (!problems && (arguments.shard_count > 1 || (inputs->empty() && arguments.files_from))) {
            if (events) events->plan(batch::Plan{}, options, collected);
            return end_without_run(0);
        }
        for (const auto& [paths, reason] : collected.left_out_by_reason())
            for (const auto& line : cli_output::left_out_lines(paths, reason)) say(human_fd, line + "\n");
        for (const auto& line : cli_output::left_as_is_lines(collected.left_as_is))
            say(human_fd, line + "\n");
        const std::string left = batch::left_alone_text(
            collected.left_out.size(), collected.own_outputs.size(), collected.left_as_is.size());
        say(STDERR_FILENO, PROGRAM + ": nothing to convert" +
                               (left.empty() ? "" : " (" + left + ")") + "\n");
        if (events) events->plan(batch::Plan{}, options, collected);
        // Sound files the editor reads as they are need nothing: no failure.
        const bool all_fine = !problems && collected.left_out.empty() && !collected.left_as_is.empty();
        return end_without_run(all_fine ? 0 : EXIT_FAILED);
    }

    // A run for people starts converting while the plan goes on; a dry run and the JSON events
    // (whose "plan" comes first) plan everything before.
    if (!arguments.dry_run && !events)
        return run_live(arguments, options, collected, interrupts, human_fd, no_proxy);

    std::optional<batch::Plan> planned;
    {
        cli_output::PlanProgress examining(human_fd, ::isatty(human_fd) == 1);
        options.on_plan_progress = [&examining](size_t done, size_t total) { examining(done, total); };
        planned = batch::plan(collected.items, options, interrupts.token());
        options.on_plan_progress = nullptr;
    }
    const batch::Plan& plan = *planned;
    if (interrupts.interrupted()) return end_without_run(EXIT_INTERRUPTED);
    if (events) events->plan(plan, options, collected);
    for (const auto& item_plan : plan.items) no_proxy.tell(item_plan);
    // Files a folder scan saw and left alone are told, never passed over in silence.
    const auto tell_left_out = [&] {
        for (const auto& line : cli_output::left_alone_lines(collected)) say(human_fd, line + "\n");
    };
    if (arguments.dry_run) {
        for (const auto& line : cli_output::plan_lines(collected.items, plan, options))
            say(human_fd, line + "\n");
        tell_left_out();
        // As the run itself would: an item that would fail makes the status 1.
        return end_without_run(
            problems || cli_output::would_fail(collected.items, plan, options) > 0 ? EXIT_FAILED : 0);
    }
    if (!plan.fits() && !arguments.yes) {
        say(STDERR_FILENO, PROGRAM + ": the converted files need about " +
                               cli_output::human_size(plan.estimated_bytes) + " but only " +
                               cli_output::human_size(plan.free_bytes) + " is free in " +
                               diag::escaped(options.output_dir) + "; nothing was converted (--yes starts anyway)\n");
        return end_without_run(EXIT_FAILED);
    }

    cli_output::BatchLines item_lines(collected.items, plan, options.again, human_fd,
                                      ::isatty(human_fd) == 1);
    const auto summary =
        run_told(collected, plan, options, item_lines, events.get(), interrupts.token());
    item_lines.finish(summary);
    tell_left_out();
    int status = 0;
    if (interrupts.interrupted())
        status = EXIT_INTERRUPTED;
    else if (summary.failed > 0 && !problems && summary.retryable == summary.failed)
        status = EXIT_RETRY;
    else if (summary.failed > 0 || problems)
        status = EXIT_FAILED;
    if (events) events->summary(summary, collected.problems.size(), status);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything can open a file or a pipe: see open_closed_standard_streams().
    diag::open_closed_standard_streams();
    // A reader that goes away (`| head`) ends the output, not the program with its tools running.
    ::signal(SIGPIPE, SIG_IGN);
    const auto parsed = cli_args::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.arguments) return usage_error(parsed.error);
    const auto& arguments = *parsed.arguments;
    if (arguments.help) {
        say(STDOUT_FILENO, cli_args::help());
        return 0;
    }
    if (arguments.version) {
        say(STDOUT_FILENO, PROGRAM + " " VC_VERSION "\n" + ytdlp::describe(ytdlp::in_use()) + "\n");
        return 0;
    }
    try {
        if (arguments.update_yt_dlp) return update_yt_dlp();
        if (arguments.verify) return run_verify(arguments);
        return run(arguments);
    } catch (const batch_folders::NoWorkFolder& e) {
        say(STDERR_FILENO, PROGRAM + ": " + diag::escaped(e.what()) + "\n");
        return EXIT_FAILED;
    } catch (const std::exception& e) {
        say(STDERR_FILENO,
            PROGRAM + ": an unexpected error occurred: " + diag::escaped(e.what()) + "\n");
        return EXIT_FAILED;
    }
}
