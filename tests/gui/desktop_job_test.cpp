// The real program on an X server of its own, driven from the keyboard the way a user drives it:
// closed while a job runs, it ends at once with status 0, and the job's external tool ends with it
// and leaves no partial file behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "test_support.hpp"
#include "x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::exists;
using testing_support::eventually;
using testing_support::read_file;
using x11_session::Keyboard;

// The fake tool the program leaves running: ended with its process group when the test ends,
// whatever the outcome. It is not our child, so init reaps it.
class LeftoverTool {
  public:
    explicit LeftoverTool(std::string pid_file) : pid_file_(std::move(pid_file)) {}
    ~LeftoverTool() {
        const int pid = this->pid();
        if (pid <= 0)
            return;
        ::killpg(pid, SIGKILL);
        eventually([pid] { return !testing_support::process_running(pid); }, 5s);
    }
    LeftoverTool(const LeftoverTool&) = delete;
    LeftoverTool& operator=(const LeftoverTool&) = delete;

    // The pid the tool recorded when it started, or 0 before that.
    int pid() const {
        if (!exists(pid_file_))
            return 0;
        const std::string text = read_file(pid_file_);
        return text.find('\n') == std::string::npos ? 0 : std::stoi(text);
    }

  private:
    std::string pid_file_;
};

// What the job starts with: an address typed into the address field, whose download the fake
// yt-dlp stands for, or a clip chosen in the open-file dialog, whose conversion the fake ffmpeg
// stands for (the duration probe before it is the real ffprobe, so the progress monitor runs too).
struct JobCase {
    const char* name;
    bool by_address;
};

void PrintTo(const JobCase& job, std::ostream* out) {
    *out << job.name;
}

class DesktopJobTest : public testing_support::TempDirTest,
                       public ::testing::WithParamInterface<JobCase> {};

// The address the user types: a loopback port nothing listens on, as the fake never reads it.
const std::string ADDRESS = "http://127.0.0.1:9/clip.mp4";

TEST_P(DesktopJobTest, ClosedDuringAJobExitsAtOnceAndItsToolEndsWithIt) {
    const JobCase job = GetParam();
    const std::string tool_pid_file = path("tool.pid");
    const std::string calls = path("calls");
    ::mkdir(path("bin").c_str(), 0755);
    // Records its arguments and pid, starts its file (ffmpeg its output, the last argument;
    // yt-dlp a part in the folder it works in), then runs far longer than the test: the job
    // surely still runs when the window closes.
    const std::string fake = path(job.by_address ? "bin/yt-dlp" : "bin/ffmpeg");
    const std::string start_file =
        job.by_address ? "echo partial > video.mp4.part\n"
                       : "for last in \"$@\"; do :; done\necho partial > \"$last\"\n";
    testing_support::write_recording_script(
        fake, calls, start_file + "echo $$ > '" + tool_pid_file + "'\nexec sleep 600");
    LeftoverTool tool(tool_pid_file);

    const std::string clip = path("holiday.mp4");
    testing_support::make_clip(clip);
    const std::string output_dir = path("converted");
    ::mkdir(output_dir.c_str(), 0755);
    // The toolkit's settings (the file dialog stores its state on closing) and run-time files
    // stay in the test's directory.
    const std::string runtime_dir = path("runtime");
    ::mkdir(runtime_dir.c_str(), 0700);

    const char* inherited_path = std::getenv("PATH");
    const std::string search_path = inherited_path ? inherited_path : "/usr/bin:/bin";

    x11_session::VirtualDisplay display;
    x11_session::Watcher watcher(display.name());
    const std::string log = path("program.log");
    x11_session::Child program(
        {VC_PROGRAM},
        {{"DISPLAY", display.name()},
         {"QT_QPA_PLATFORM", "xcb"},
         // Qt's own file dialog, whatever desktop the machine's settings name.
         {"QT_QPA_PLATFORMTHEME", "generic"},
         {"HOME", dir()},
         {"XDG_CONFIG_HOME", path("config")},
         {"XDG_RUNTIME_DIR", runtime_dir},
         {"PATH", path("bin") + ":" + search_path},
         {"FFMPEG_PATH", job.by_address ? "ffmpeg" : fake}},
        log);
    const unsigned long window = watcher.wait_for_window("Video Converter", 60s);
    ASSERT_NE(window, 0u) << "no window mapped; program output:\n" << read_file(log);

    const Keyboard keyboard(display.name());
    // Types `path` into the file dialog titled `title`, accepts it, and brings the focus back to
    // the window once the dialog is gone.
    auto choose_in_dialog = [&](const std::string& title, const std::string& path) {
        const unsigned long dialog = watcher.wait_for_window(title, 30s);
        ASSERT_NE(dialog, 0u) << "no \"" << title << "\" dialog; program output:\n"
                              << read_file(log);
        keyboard.focus(dialog);
        keyboard.type(path);
        keyboard.keys({"Return"});
        ASSERT_TRUE(eventually([&] { return !keyboard.viewable(dialog); }, 10s))
            << "the \"" << title << "\" dialog did not accept " << path;
        keyboard.focus(window);
    };

    // Focus enters the window on its first control, the appearance switch; Tab then walks the
    // controls as they are shown: Add Files…, Browse, Add Folder…, Watch for new files, the
    // address field, the quality and target menus, the HDR to SDR switch, the proxies switch, the
    // cookie menu, Select Directory, Convert.
    keyboard.focus(window);
    keyboard.keys({"Tab", "Tab"});
    if (!job.by_address) {
        keyboard.keys({"space"});
        ASSERT_NO_FATAL_FAILURE(choose_in_dialog("Open", clip));
    }
    keyboard.keys({"Tab", "Tab", "Tab"});
    if (job.by_address)
        keyboard.type(ADDRESS);
    keyboard.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
    ASSERT_NO_FATAL_FAILURE(choose_in_dialog("Choose the Output Directory", output_dir));
    keyboard.keys({"Tab", "space"});

    ASSERT_TRUE(eventually([&] { return tool.pid() > 0; }, 30s))
        << "the job's tool never started; program output:\n"
        << read_file(log);
    const auto call = testing_support::recorded_calls(calls).at(0);
    if (job.by_address) {
        ASSERT_GE(call.size(), 2u);
        EXPECT_EQ(call[call.size() - 2], "--");
        EXPECT_EQ(call.back(), ADDRESS);
    } else {
        EXPECT_NE(std::find(call.begin(), call.end(), clip), call.end());
    }
    // yt-dlp works in a private folder inside the output directory; ffmpeg is told the output path.
    std::error_code no_cwd;
    const std::string tool_dir =
        std::filesystem::read_symlink("/proc/" + std::to_string(tool.pid()) + "/cwd", no_cwd);
    const bool directory_reached =
        job.by_address ? tool_dir.starts_with(output_dir + "/")
                       : std::find_if(call.begin(), call.end(), [&](const std::string& arg) {
                             return arg.starts_with(output_dir);
                         }) != call.end();
    EXPECT_TRUE(directory_reached) << "the output directory chosen in the dialog did not reach the tool";

    watcher.request_close(window);
    const auto status = program.wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running after the window was closed";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n"
                                    << read_file(log);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(log);
    // No tool outlives the program that started it.
    const int tool_pid = tool.pid();
    EXPECT_TRUE(eventually([&] { return !testing_support::process_running(tool_pid); }, 30s))
        << "the job's tool outlived the program";
    // The partial file went with it.
    EXPECT_TRUE(std::filesystem::is_empty(output_dir)) << "something was left in " << output_dir;
}

INSTANTIATE_TEST_SUITE_P(Jobs, DesktopJobTest,
                         ::testing::Values(JobCase{"Download", true}, JobCase{"Conversion", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
