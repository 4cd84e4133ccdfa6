// video-converter-cli on "many machines": GNU parallel spreads the items over two ssh logins to a
// real sshd on 127.0.0.1, with a shared output folder, without one (files sent and returned), and
// with a job killed half-way that --resume-failed finishes.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "cli_runs.hpp"
#include "process.hpp"
#include "sshd_session.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string CLI = VC_CLI;

// One row of parallel's --joblog: the host it ran on, its exit value and its command.
struct JobRow {
    std::string host;
    int exit_value = -1;
    int signal = 0;
    std::string command;
};

std::vector<JobRow> joblog(const std::string& path) {
    std::vector<JobRow> rows;
    const auto all = lines(read_file(path));
    for (size_t i = 1; i < all.size(); ++i) {  // the first line names the columns
        std::vector<std::string> fields;
        std::string rest = all[i];
        for (int f = 0; f < 8; ++f) {
            const size_t tab = rest.find('\t');
            fields.push_back(rest.substr(0, tab));
            rest = tab == std::string::npos ? "" : rest.substr(tab + 1);
        }
        if (fields[0].empty()) continue;
        rows.push_back({fields[1], std::stoi(fields[6]), std::stoi(fields[7]), rest});
    }
    return rows;
}

class ParallelTest : public StateHomeTest {
protected:
    void SetUp() override {
        StateHomeTest::SetUp();
        if (which("parallel").empty()) GTEST_SKIP() << "GNU parallel is not installed";
        sshd_ = std::make_unique<LoopbackSshd>(path("ssh"));
        // Two "machines": two logins that parallel tells apart by their ssh options.
        write_file("hosts.txt", sshd_->sshlogin("-o ServerAliveInterval=30") + "\n" +
                                    sshd_->sshlogin("-o ServerAliveInterval=31") + "\n");
        // The batch's own folder of each job goes to the state folder, where the test sees it;
        // parallel takes the variable along to the other end.
        fs::create_directory("in");
        fs::create_directory("out");
    }
    void TearDown() override {
        sshd_.reset();
        StateHomeTest::TearDown();
    }
    // GNU parallel over both logins, from the test's folder; `tail` follows parallel's options.
    process::Result parallel(const std::vector<std::string>& options,
                             const std::vector<std::string>& command) {
        std::vector<std::string> argv = {"parallel", "--will-cite", "--sshloginfile",
                                         path("hosts.txt"), "--env", "XDG_STATE_HOME"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), command.begin(), command.end());
        return process::run_captured(argv);
    }
    // Writes clips in/<name>.mp4 and a NUL-separated list of them: by their absolute paths, as on
    // a folder every machine mounts at the same place, or relative to the test's folder.
    void make_inputs(const std::vector<std::string>& names, const ClipSpec& clip, bool absolute) {
        std::string list;
        for (const auto& name : names) {
            make_clip("in/" + name + ".mp4", clip);
            list += (absolute ? path("in/") : "in/") + name + ".mp4" + std::string(1, '\0');
        }
        write_file("list0", list);
    }
    std::unique_ptr<LoopbackSshd> sshd_;
};

// Every input converted once over all the events of every job, and each output complete.
void expect_each_converted_once(const std::string& events_text, const std::vector<std::string>& names,
                                const std::string& out_dir, double seconds) {
    std::map<std::string, int> converted;
    for (const auto& done : events_of(json_lines(events_text), "done"))
        ++converted[fs::path(done.at("output").get<std::string>()).filename()];
    std::vector<std::string> expected;
    for (const auto& name : names) {
        const std::string file = name + "_DR_compatible.mov";
        expected.push_back(file);
        EXPECT_EQ(converted[file], 1) << file;
        EXPECT_TRUE(complete_media(out_dir + "/" + file, seconds)) << file;
    }
    EXPECT_EQ(all_files(out_dir), expected);
}

}  // namespace

// The logins work at all: a command run through each reports this machine's user.
TEST_F(ParallelTest, BothLoginsRunCommands) {
    const auto result = parallel({"--tag", "--nonall"}, {"echo", "ran"});
    EXPECT_TRUE(result.succeeded()) << result.reason << result.err << sshd_->log();
    EXPECT_EQ(lines(result.out).size(), 2u) << result.out;
}

// A shared output folder: parallel hands each clip to one of two machines; each clip is converted
// exactly once, every output is complete and the job log lists every item as done on either host.
TEST_F(ParallelTest, SharedFolderEachItemConvertedOnce) {
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
    make_inputs(names, {256, 144, 1.0, true, 25}, true);
    const auto result = parallel({"-0", "--joblog", path("jobs.log")},
                                 {CLI, "--json", "-q", "low", "-o", path("out"), "{}", "::::",
                                  path("list0")});
    ASSERT_TRUE(result.succeeded()) << result.reason << result.out << result.err;
    expect_each_converted_once(result.out, names, path("out"), 1.0);

    const auto rows = joblog(path("jobs.log"));
    ASSERT_EQ(rows.size(), names.size());
    std::set<std::string> hosts, items;
    for (const auto& row : rows) {
        EXPECT_EQ(row.exit_value, 0) << row.command;
        hosts.insert(row.host);
        for (const auto& name : names) {
            if (row.command.find("in/" + name + ".mp4") != std::string::npos) items.insert(name);
        }
    }
    EXPECT_EQ(hosts.size(), 2u) << "both machines take work";
    EXPECT_EQ(items.size(), names.size());
}

// No shared folder: each clip goes to a working folder of the job's own on the machine, is
// converted there beside it, its output comes back beside the clip here and the machine's copies
// are removed; a name with a space comes back too.
TEST_F(ParallelTest, NoSharedFolderFilesGoThereAndBack) {
    // Names of this test's own, to look for on the machines afterwards.
    const std::string own = fs::path(dir()).filename().string();
    const std::vector<std::string> names = {"a-" + own, "b c-" + own, "d-" + own, "e-" + own};
    make_inputs(names, {256, 144, 1.0, true, 25}, false);
    const std::string remote_tmp = std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root") +
                                   "/.parallel/tmp";
    // Without it, the rsync that brings a file back quotes again the name parallel quoted.
    ::setenv("RSYNC_OLD_ARGS", "1", 1);
    const auto result = parallel(
        {"-0", "--workdir", "...", "--transferfile", "{}", "--return",
         "{//}/recoded_{/.}_DR_compatible.mov", "--cleanup", "--joblog", path("jobs.log")},
        {CLI, "--json", "-q", "low", "-o", "{//}", "{}", "::::", path("list0")});
    ::unsetenv("RSYNC_OLD_ARGS");
    ASSERT_TRUE(result.succeeded()) << result.reason << result.out << result.err;
    // Each job converted into its own working folder, not into the test's.
    for (const auto& done : events_of(json_lines(result.out), "done"))
        EXPECT_EQ(done.at("output").get<std::string>().rfind("in/recoded_", 0), 0u) << done;
    fs::create_directory("back");
    std::vector<std::string> outputs;
    for (const auto& name : names) {
        const std::string output = "recoded_" + name + "_DR_compatible.mov";
        ASSERT_TRUE(exists("in/" + output)) << name << " did not come back\n" << result.err;
        fs::rename("in/" + output, "back/" + output);
        outputs.push_back("recoded_" + name);
    }
    expect_each_converted_once(result.out, outputs, path("back"), 1.0);
    EXPECT_EQ(joblog(path("jobs.log")).size(), names.size());
    // The jobs' working folders there are gone, with the clips and outputs in them.
    for (const auto& file : fs::exists(remote_tmp) ? all_files(remote_tmp) : std::vector<std::string>{}) {
        for (const auto& name : names) {
            EXPECT_FALSE(file.ends_with("/in/" + name + ".mp4") ||
                         file.ends_with("/recoded_" + name + "_DR_compatible.mov"))
                << file << " was left behind";
        }
    }
}

// One job's program killed with SIGKILL half-way through its clip: the job fails, nothing
// incomplete sits at an output's final name, and --resume-failed with the same job log runs that
// job alone again and finishes it.
TEST_F(ParallelTest, KilledJobIsFinishedByResumeFailed) {
    const std::vector<std::string> names = {"a", "b", "c"};
    make_inputs(names, {640, 360, 4.0, true, 25}, true);
    const std::vector<std::string> command = {CLI, "--json", "-q", "archive", "-o", path("out"),
                                              "{}", "::::", path("list0")};
    const std::vector<std::string> options = {"-0", "--joblog", path("jobs.log")};

    // The victim: the program converting b, once its output has begun to fill.
    std::atomic<bool> killed{false};
    std::jthread killer([&](std::stop_token stop) {
        const auto victim = [&] {
            return processes_matching([&](const std::string& cmdline) {
                return cmdline.starts_with(CLI + '\0') &&
                       cmdline.find("in/b.mp4") != std::string::npos;
            });
        };
        const auto filling = [&] {
            for (const auto& file : all_files(path("out"))) {
                std::error_code error;
                if (file.find("b_DR_compatible") != std::string::npos &&
                    fs::file_size(path("out/" + file), error) > 0 && !error)
                    return true;
            }
            return false;
        };
        if (eventually([&] { return stop.stop_requested() || (filling() && !victim().empty()); },
                       180s) && !stop.stop_requested()) {
            for (const int pid : victim()) ::kill(pid, SIGKILL);
            killed = true;
        }
    });
    const auto first = parallel(options, command);
    killer.request_stop();
    killer.join();
    ASSERT_TRUE(killed) << "b was never seen converting:\n" << first.out << first.err;
    EXPECT_EQ(first.code, 1) << "one failed job\n" << first.err;
    // Nothing incomplete at a final name, now or once any tool left behind would have ended.
    EXPECT_TRUE(eventually([&] { return processes_mentioning(path("out")).empty(); }, 30s))
        << "a tool outlived the killed program";
    for (const auto& file : all_files(path("out"))) {
        if (!fs::path(file).filename().string().starts_with(".")) {
            EXPECT_TRUE(complete_media(path("out/" + file), 4.0)) << file << " is incomplete";
        }
    }
    const auto failed_rows = joblog(path("jobs.log"));
    ASSERT_EQ(failed_rows.size(), names.size());
    EXPECT_EQ(std::count_if(failed_rows.begin(), failed_rows.end(),
                            [](const JobRow& row) { return row.exit_value != 0; }),
              1);

    auto resume_options = options;
    resume_options.push_back("--resume-failed");
    const auto second = parallel(resume_options, command);
    ASSERT_TRUE(second.succeeded()) << second.reason << second.out << second.err;
    const auto second_events = json_lines(second.out);
    EXPECT_EQ(events_of(second_events, "summary").size(), 1u) << "only the failed job runs again";
    expect_each_converted_once(first.out + second.out, names, path("out"), 4.0);
    EXPECT_TRUE(fs::is_empty(state_ + "/video-converter")) << "a work folder was left";
}
