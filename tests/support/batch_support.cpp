/*
 * Runs whole batches inside the test process or the command-line program beside it, and can hold
 * the ffmpeg runs they start. GatedFfmpeg and its script talk only through files: each run leaves
 * one in `started_` and then waits for `gate_` to exist. A test can therefore watch started()
 * until the runs it expects are held, look at the batch, and call open().
 */
#include "batch_support.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <iterator>

#include "cli_runs.hpp"

namespace fs = std::filesystem;

namespace testing_support {

BatchRun run_batch(const std::vector<std::string>& inputs, batch::Options options,
                   Recorder& recorder, std::stop_token stop) {
    BatchRun result;
    result.collected = batch::collect(inputs, options.output_dir);
    // The stop token goes to planning as well as running, but not to the collecting before them.
    result.plan = batch::plan(result.collected.items, options, stop);
    result.summary = batch::run(result.collected.items, result.plan, options,
                                recorder.callback(), stop);
    return result;
}

std::vector<std::string> display_names(const batch::Collected& collected) {
    std::vector<std::string> result;
    for (const auto& item : collected.items) result.push_back(item.display_name);
    return result;
}

std::string made_from_of(const std::string& output) {
    const auto tags = probe_entries(output, "format_tags=video_converter_made_from");
    return tags.empty() ? "" : tags.front();
}

// The real ffmpeg is looked up before PATH changes at the end of the body; afterwards the lookup
// would find this script, which would then run itself.
GatedFfmpeg::GatedFfmpeg(const std::string& dir, const std::string& before)
    : gate_(dir + "/gate"), started_(dir + "/started"), real_(which("ffmpeg")) {
    fs::create_directories(dir + "/bin");
    fs::create_directories(started_);
    // `$$` is the shell's process number, so runs held together get separate marker files. exec
    // keeps that number, so a signal sent to the script's process reaches the real ffmpeg. The
    // limit is 1200 waits of 0.05 seconds, 60 seconds in sleep alone, after which ffmpeg runs
    // anyway.
    write_script(dir + "/bin/ffmpeg",
                 before + "\n: > '" + started_ + "/'$$\n"
                 "i=0\n"
                 "while [ ! -e '" + gate_ + "' ] && [ $i -lt 1200 ]; do\n"
                 "  sleep 0.05; i=$((i+1))\n"
                 "done\n"
                 "exec '" + real_ + "' \"$@\"");
    path_.emplace(dir + "/bin");
}

void GatedFfmpeg::open() {
    // Does nothing once the gate exists, so the destructor may follow an explicit open().
    if (!exists(gate_)) write_file(gate_, "");
}

size_t GatedFfmpeg::started() const {
    // Markers are not removed here, so runs that have ended still count.
    return static_cast<size_t>(std::distance(fs::directory_iterator(started_),
                                             fs::directory_iterator()));
}

CliProcess::CliProcess(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn_to_files(argv, "cli.out", "cli.err");
}

CliProcess::~CliProcess() {
    // A status already held means wait() reaped the process, and its number must not be signalled
    // again.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> CliProcess::wait(std::chrono::milliseconds limit) {
    eventually(
        [&] {
            int status = 0;
            // Once reaped, the process is unknown to waitpid, so a later call leaves the stored
            // status as it is.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
            return status_.has_value();
        },
        limit);
    return status_;
}

}  // namespace testing_support
