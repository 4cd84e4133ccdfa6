// video-converter-cli as a Slurm job array: the README's script, run as written (only the folders,
// the array's size and the cores put in) with `sbatch --wait` on a real one-node Slurm on this
// machine. Each task converts its shard of one folder; a task whose failures a retry can cure
// exits 75, puts itself back in the queue and finishes its items on its second run.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <set>

#include "cli_runs.hpp"
#include "slurm_session.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string CLI = VC_CLI;
const std::string README = VC_README;
const int TASKS = 3;

// Replaces every `from` in `text` with `to`; how many there were.
int replace_all(std::string& text, const std::string& from, const std::string& to) {
    int count = 0;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        ++count;
    }
    return count;
}

// The README's job array script, as a user copies it.
std::string readme_script() {
    const std::string readme = read_file(README);
    const size_t heading = readme.find("**A Slurm job array**");
    if (heading == std::string::npos) return "";
    const std::string fence = "```sh\n";
    const size_t open = readme.find(fence, heading);
    if (open == std::string::npos) return "";
    const size_t body = open + fence.size();
    return readme.substr(body, readme.find("```", body) - body);
}

// A field of one line of `scontrol -o show job`: "Restarts" gives "0" for "... Restarts=0 ...".
std::string field(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    const size_t value = at + name.size() + 2;
    return line.substr(value, line.find(' ', value) - value);
}

// How each task of a job array ended: "state restarts=N exit=E" by task number.
std::map<int, std::string> task_ends(const std::string& job) {
    std::map<int, std::string> ends;
    const auto shown = process::run_captured({"scontrol", "-o", "show", "job", job});
    EXPECT_TRUE(shown.succeeded()) << shown.reason << shown.err;
    for (const auto& line : lines(shown.out)) {
        if (line.empty()) continue;
        ends[std::atoi(field(line, "ArrayTaskId").c_str())] =
            field(line, "JobState") + " restarts=" + field(line, "Restarts") + " exit=" +
            field(line, "ExitCode");
    }
    return ends;
}

class SlurmTest : public StateHomeTest {
protected:
    void SetUp() override {
        StateHomeTest::SetUp();
        if (const auto why = LoopbackSlurm::cannot_run(); !why.empty()) GTEST_SKIP() << why;
        slurm_ = std::make_unique<LoopbackSlurm>(path("slurm"));
        // The script names the program as a user's PATH finds it.
        fs::create_directory("bin");
        fs::create_symlink(CLI, path("bin/video-converter-cli"));
        on_path_ = std::make_unique<PathPrepend>(path("bin"));
        // The batch's own folder of each task goes to the state folder, where the test sees it
        // (jobs take the submitter's environment along).
        fs::create_directory("in");
        fs::create_directory("out");
    }
    void TearDown() override {
        on_path_.reset();
        slurm_.reset();
        StateHomeTest::TearDown();
    }

    // The README's script with this test's folders, TASKS tasks and one core each, submitted
    // from the test's folder with `sbatch --wait`: its exit status, and the job's number.
    std::pair<int, std::string> run_script() {
        std::string script = readme_script();
        EXPECT_EQ(replace_all(script, "#SBATCH --array=1-8\n",
                              "#SBATCH --array=1-" + std::to_string(TASKS) + "\n"), 1)
            << script;
        EXPECT_EQ(replace_all(script, "#SBATCH --cpus-per-task=4\n", "#SBATCH --cpus-per-task=1\n"),
                  1) << script;
        EXPECT_EQ(replace_all(script, "/nas/out", path("out")), 1) << script;
        EXPECT_EQ(replace_all(script, "/nas/in", path("in")), 1) << script;
        write_file("convert.sh", script);
        const pid_t sbatch = spawn_to_files({"sbatch", "--wait", path("convert.sh")},
                                            path("sbatch.out"), path("sbatch.err"));
        auto code = wait_for_exit(sbatch, 240s);
        if (!code) {
            ADD_FAILURE() << "the job did not end:\n"
                          << process::run_captured({"squeue"}).out << slurm_->logs();
            ::kill(sbatch, SIGKILL);
            code = wait_for_exit(sbatch, 30s);
        }
        const std::string said = read_file(path("sbatch.out"));
        const std::string prefix = "Submitted batch job ";
        const size_t at = said.find(prefix);
        std::string job;
        if (at != std::string::npos) {
            const size_t number = at + prefix.size();
            job = said.substr(number, said.find('\n', number) - number);
        }
        EXPECT_FALSE(job.empty()) << "no job was submitted:\n" << job_output();
        return {code.value_or(-1), job};
    }

    // What the job told: sbatch's streams and each task's Slurm output.
    std::string job_output() const {
        std::string text = read_file(path("sbatch.out")) + read_file(path("sbatch.err"));
        for (const auto& file : all_files(dir())) {
            if (file.starts_with("slurm-")) text += "--- " + file + "\n" + read_file(path(file));
        }
        return text;
    }

    // Each task's events, as its last run left them in convert-K.jsonl.
    std::map<int, std::vector<nlohmann::json>> task_events() const {
        std::map<int, std::vector<nlohmann::json>> events;
        for (int task = 1; task <= TASKS; ++task) {
            const std::string file = path("convert-" + std::to_string(task) + ".jsonl");
            EXPECT_TRUE(exists(file)) << file;
            if (exists(file)) events[task] = json_lines(read_file(file));
        }
        return events;
    }

    void make_inputs(const std::vector<std::string>& names, const ClipSpec& clip) {
        for (const auto& name : names) make_clip("in/" + name + ".mp4", clip);
    }

    std::unique_ptr<LoopbackSlurm> slurm_;
    std::unique_ptr<PathPrepend> on_path_;
};

// The names of the items of these events' kind ("done", "failed", ...).
std::multiset<std::string> names_of(const std::vector<nlohmann::json>& events,
                                    const std::string& kind) {
    std::multiset<std::string> names;
    for (const auto& event : events_of(events, kind)) names.insert(event.at("name").get<std::string>());
    return names;
}

int exit_status_of(const std::vector<nlohmann::json>& events) {
    const auto summaries = events_of(events, "summary");
    return summaries.size() == 1 ? summaries[0].at("exit_status").get<int>() : -1;
}

// Every clip has exactly one complete output, and nothing else is in the folder.
void expect_outputs(const std::string& out, const std::vector<std::string>& names,
                    const std::map<std::string, double>& seconds) {
    std::vector<std::string> expected;
    for (const auto& name : names) {
        expected.push_back(name + "_DR_compatible.mov");
        EXPECT_TRUE(complete_media(out + "/" + expected.back(), seconds.at(name))) << name;
    }
    EXPECT_EQ(all_files(out), expected);
}

}  // namespace

// The shards split the folder: each task plans a part of its items, the parts together are the
// folder with no item twice, each item is converted exactly once, and every task ends well on its
// first run.
TEST_F(SlurmTest, ShardsConvertEachItemOnce) {
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
    make_inputs(names, {256, 144, 0.5, true, 25});
    const auto [code, job] = run_script();
    ASSERT_EQ(code, 0) << job_output() << slurm_->logs();

    std::multiset<std::string> planned, converted;
    for (const auto& [task, events] : task_events()) {
        EXPECT_EQ(exit_status_of(events), 0) << "task " << task;
        for (const auto& plan : events_of(events, "plan")) {
            for (const auto& item : plan.at("items")) planned.insert(item.at("name").get<std::string>());
        }
        converted.merge(names_of(events, "done"));
    }
    std::multiset<std::string> each_once;
    for (const auto& name : names) each_once.insert(name + ".mp4");
    EXPECT_EQ(planned, each_once) << "the shards are not a split of the folder";
    EXPECT_EQ(converted, each_once);
    std::map<std::string, double> seconds;
    for (const auto& name : names) seconds[name] = 0.5;
    expect_outputs(path("out"), names, seconds);

    const auto ends = task_ends(job);
    ASSERT_EQ(ends.size(), static_cast<size_t>(TASKS)) << job_output();
    for (const auto& [task, end] : ends) EXPECT_EQ(end, "COMPLETED restarts=0 exit=0:0") << task;
}

// ffmpeg killed by a signal (as the kernel's out-of-memory killer does) while one task converts
// its longest clip: that task converts the rest of its shard, exits 75 and is put back in the
// queue; its second run converts the clip, leaves the items done before alone, and the job ends
// well with every item converted once.
TEST_F(SlurmTest, RetryableFailureIsRequeuedAndFinished) {
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "v"};
    make_inputs({"a", "b", "c", "d", "e"}, {256, 144, 0.5, true, 25});
    make_clip("in/v.mp4", {640, 360, 6.0, true, 25});
    const std::string victim_input = path("in/v.mp4");

    // The first run of the task that has v: its ffmpeg killed once its output fills, then its
    // events read before the second run writes over them.
    std::atomic<bool> killed{false};
    int victim_task = 0;
    std::string first_run;
    std::jthread killer([&](std::stop_token stop) {
        const auto victim = [&] {
            return processes_matching([&](const std::string& cmdline) {
                const std::string program = cmdline.substr(0, cmdline.find('\0'));
                return fs::path(program).filename() == "ffmpeg" &&
                       cmdline.find(victim_input) != std::string::npos;
            });
        };
        const auto filling = [&] {
            for (const auto& file : all_files(path("out"))) {
                std::error_code error;
                if (file.find("v_DR_compatible") != std::string::npos &&
                    fs::file_size(path("out/" + file), error) > 0 && !error)
                    return true;
            }
            return false;
        };
        if (!eventually([&] { return stop.stop_requested() || (filling() && !victim().empty()); },
                        180s) || stop.stop_requested())
            return;
        for (const int pid : victim()) ::kill(pid, SIGKILL);
        killed = true;
        const auto summary_written = [&] {
            for (int task = 1; task <= TASKS; ++task) {
                const std::string file = path("convert-" + std::to_string(task) + ".jsonl");
                const std::string text = exists(file) ? read_file(file) : "";
                if (text.find("\"event\":\"failed\"") != std::string::npos &&
                    text.find("\"event\":\"summary\"") != std::string::npos && text.ends_with("\n")) {
                    victim_task = task;
                    first_run = text;
                    return true;
                }
            }
            return false;
        };
        eventually([&] { return stop.stop_requested() || summary_written(); }, 180s);
    });
    const auto [code, job] = run_script();
    killer.request_stop();
    killer.join();
    ASSERT_TRUE(killed) << "v was never seen converting:\n" << job_output();
    ASSERT_NE(victim_task, 0) << "the first run's events were not seen:\n" << job_output();
    EXPECT_EQ(code, 0) << job_output() << slurm_->logs();

    // The first run: v failed as retryable, the rest of the shard converted, exit status 75.
    const auto first = json_lines(first_run);
    const auto failed = events_of(first, "failed");
    ASSERT_EQ(failed.size(), 1u) << first_run;
    EXPECT_EQ(failed[0].at("name"), "v.mp4");
    EXPECT_EQ(failed[0].at("retryable"), true) << failed[0];
    EXPECT_EQ(exit_status_of(first), 75) << first_run;

    // The second run: v converted, the items done before left alone, exit status 0.
    auto events = task_events();
    const auto& second = events[victim_task];
    EXPECT_EQ(names_of(second, "done"), std::multiset<std::string>{"v.mp4"});
    EXPECT_EQ(names_of(second, "skipped"), names_of(first, "done"));
    EXPECT_EQ(exit_status_of(second), 0);

    // Once each over both runs and every task.
    std::multiset<std::string> converted = names_of(first, "done");
    for (const auto& [task, task_events] : events) {
        if (task != victim_task) {
            EXPECT_EQ(exit_status_of(task_events), 0) << "task " << task;
        }
        converted.merge(names_of(task_events, "done"));
    }
    std::multiset<std::string> each_once;
    for (const auto& name : names) each_once.insert(name + ".mp4");
    EXPECT_EQ(converted, each_once);
    std::map<std::string, double> seconds;
    for (const auto& name : names) seconds[name] = name == "v" ? 6.0 : 0.5;
    expect_outputs(path("out"), names, seconds);

    // Slurm's own account: that task ran twice and ended well, the others once.
    const auto ends = task_ends(job);
    ASSERT_EQ(ends.size(), static_cast<size_t>(TASKS)) << job_output();
    for (const auto& [task, end] : ends) {
        EXPECT_EQ(end, task == victim_task ? "COMPLETED restarts=1 exit=0:0"
                                           : "COMPLETED restarts=0 exit=0:0")
            << "task " << task;
    }
}
