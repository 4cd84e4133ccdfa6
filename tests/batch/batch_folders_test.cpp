// The batch's work folders (batch_folders): those of runs that were killed are removed once their
// owner is gone; a live run's, and folders the program did not name, stay.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "batch.hpp"
#include "batch_support.hpp"
#include "output_claims.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class BatchFoldersTest : public StateHomeTest {};

// When process `pid` started (field 22 of /proc/PID/stat), as the program reads it.
long long start_of(pid_t pid) {
    return static_cast<long long>(host_support::process_stat(pid).value().start);
}

}  // namespace

// The work folders of runs that were killed are removed when a batch starts once their owner is
// gone: a process of this host that ended or whose pid now belongs to another process, another
// host's once untouched for long. A live run's folder, and folders not named by the program, stay.
TEST_F(BatchFoldersTest, WorkFoldersOfRunsThatAreGoneAreRemovedWhenABatchStarts) {
    const std::string parent = state_ + "/video-converter";
    fs::create_directories(parent);
    const std::string here = output_claims::self().host;
    const auto tag = [&here](const std::string& host, pid_t pid, long long start) {
        if (host == here) return "batch~" + output_claims::owner_tag(here_as(pid, start));
        return "batch~" + host + "~" + std::to_string(pid) + "~" + std::to_string(start) + "~";
    };
    const pid_t live = ::getppid();
    struct Case {
        std::string name;
        std::chrono::seconds age;
        bool kept;
    };
    const std::vector<Case> cases = {
        {tag(here, dead_pid(), 12345) + "a1b2c3", std::chrono::seconds(0), false},
        {tag(here, live, start_of(live) + 1) + "d4e5f6", std::chrono::seconds(0), false},
        {tag(here, live, start_of(live)) + "g7h8i9", std::chrono::seconds(3600), true},
        {tag("elsewhere", 77, 1) + "j1k2l3", std::chrono::seconds(60), true},
        {tag("elsewhere", 77, 1) + "m4n5o6", std::chrono::seconds(3600), false},
        {"batch-p7q8r9", std::chrono::seconds(3600), true},
        {"notes", std::chrono::seconds(3600), true},
    };
    for (const auto& c : cases) {
        fs::create_directories(parent + "/" + c.name);
        write_file(parent + "/" + c.name + "/item1_ffmpeg_output.log", "x");
        age_by(parent + "/" + c.name, c.age);
    }
    Recorder recorder;
    batch::Options options;
    options.output_dir = path("out");
    batch::run({}, batch::Plan{}, options, recorder.callback());
    std::vector<std::string> expected, left;
    for (const auto& c : cases) {
        if (c.kept) expected.push_back(c.name);
    }
    for (const auto& entry : fs::directory_iterator(parent))
        left.push_back(entry.path().filename().string());
    std::sort(expected.begin(), expected.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected) << "the batch's own folder stays only while it runs";
}
