// The real program on an X server of its own, driven with real key events alone: a whole job
// (Ctrl+O, the path typed, Ctrl+D, the folder typed, Ctrl+Return, the Success box closed with
// Return, Ctrl+Q), and during a job Escape cancelling it and Ctrl+Q ending the program as closing
// the window does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <map>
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

// The program on its own display, with the toolkit's files in the test's directory and Qt's own
// file dialogs, whatever the machine's desktop settings say.
class KeyboardDesktopTest : public testing_support::TempDirTest {
  protected:
    void start(const std::map<std::string, std::string>& extra_env = {}) {
        ::mkdir(path("runtime").c_str(), 0700);
        const char* inherited_path = std::getenv("PATH");
        std::map<std::string, std::string> env = {
            {"DISPLAY", display.name()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"QT_QPA_PLATFORMTHEME", "generic"},
            {"HOME", dir()},
            {"XDG_CONFIG_HOME", path("config")},
            {"XDG_RUNTIME_DIR", path("runtime")},
            {"PATH", inherited_path ? inherited_path : "/usr/bin:/bin"}};
        for (const auto& [name, value] : extra_env)
            env[name] = value;
        program = std::make_unique<x11_session::Child>(std::vector<std::string>{VC_PROGRAM}, env,
                                                       path("program.log"));
        window = watcher.wait_for_window("Video Converter", 60s);
        ASSERT_NE(window, 0u) << "no window mapped:\n" << read_file(path("program.log"));
        keyboard.focus(window);
    }

    // Waits for the window titled `title`, types `answer` into it (if any), presses `key`, and
    // gives the focus back to the main window once it has gone.
    void answer(const std::string& title, const std::string& answer, const std::string& key) {
        const unsigned long dialog = watcher.wait_for_window(title, 60s);
        ASSERT_NE(dialog, 0u) << "no \"" << title << "\" window:\n"
                              << read_file(path("program.log"));
        keyboard.focus(dialog);
        if (!answer.empty())
            keyboard.type(answer);
        keyboard.keys({key});
        ASSERT_TRUE(eventually([&] { return !keyboard.viewable(dialog); }, 10s))
            << "the \"" << title << "\" window stayed open";
        keyboard.focus(window);
    }

    void expect_exits_cleanly(std::chrono::milliseconds within) {
        const auto status = program->wait(within);
        ASSERT_TRUE(status.has_value()) << "still running";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(path("program.log"));
    }

    x11_session::VirtualDisplay display;
    x11_session::Watcher watcher{display.name()};
    Keyboard keyboard{display.name()};
    std::unique_ptr<x11_session::Child> program;
    unsigned long window = 0;
};

TEST_F(KeyboardDesktopTest, AWholeJobWithTheKeyboardAlone) {
    const std::string clip = path("holiday.mp4");
    testing_support::make_clip(clip);
    ::mkdir(path("converted").c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(start());

    keyboard.keys({"ctrl+o"});
    ASSERT_NO_FATAL_FAILURE(answer("Open", clip, "Return"));
    keyboard.keys({"ctrl+d"});
    ASSERT_NO_FATAL_FAILURE(answer("Choose the Output Directory", path("converted"), "Return"));
    keyboard.keys({"ctrl+Return"});
    ASSERT_NO_FATAL_FAILURE(answer("Success", "", "Return"));
    EXPECT_TRUE(exists(path("converted/holiday_DR_compatible.mov")));

    keyboard.keys({"ctrl+q"});
    expect_exits_cleanly(30s);
}

// During a job whose conversion the fake ffmpeg stands for: it records its pid and waits.
struct DuringJob {
    const char* name;
    std::string key;
    bool ends_program;  // otherwise the job is cancelled and the window stays
};

void PrintTo(const DuringJob& during, std::ostream* out) {
    *out << during.name;
}

class DuringJobTest : public KeyboardDesktopTest,
                      public ::testing::WithParamInterface<DuringJob> {};

TEST_P(DuringJobTest, EscapeCancelsAndCtrlQQuitsAsClosingDoes) {
    const DuringJob& during = GetParam();
    const std::string clip = path("holiday.mp4");
    testing_support::make_clip(clip);
    ::mkdir(path("converted").c_str(), 0755);
    const std::string pid_file = path("ffmpeg.pid");
    testing_support::write_script(path("fake-ffmpeg"),
                                  "echo $$ > '" + pid_file + "'\nexec sleep 600\n");
    ASSERT_NO_FATAL_FAILURE(start({{"FFMPEG_PATH", path("fake-ffmpeg")}}));
    auto tool_pid = [&] {
        if (!exists(pid_file))
            return 0;
        const std::string text = read_file(pid_file);
        return text.find('\n') == std::string::npos ? 0 : std::stoi(text);
    };

    keyboard.keys({"ctrl+o"});
    ASSERT_NO_FATAL_FAILURE(answer("Open", clip, "Return"));
    keyboard.keys({"ctrl+d"});
    ASSERT_NO_FATAL_FAILURE(answer("Choose the Output Directory", path("converted"), "Return"));
    keyboard.keys({"ctrl+Return"});
    ASSERT_TRUE(eventually([&] { return tool_pid() > 0; }, 60s))
        << "the conversion never started:\n" << read_file(path("program.log"));
    const int pid = tool_pid();

    keyboard.keys({during.key});
    if (during.ends_program) {
        expect_exits_cleanly(10s);
        // As closing the window: the program ends at once, and its tool with it.
        EXPECT_TRUE(eventually([&] { return !testing_support::process_running(pid); }, 30s))
            << "the tool outlived the program";
    } else {
        ASSERT_NO_FATAL_FAILURE(answer("Cancel", "", "Return"));
        EXPECT_TRUE(eventually([&] { return !testing_support::process_running(pid); }, 20s))
            << "Escape did not stop the tool";
        // The window stays, and quits once idle.
        keyboard.keys({"ctrl+q"});
        expect_exits_cleanly(30s);
    }
    ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Keys, DuringJobTest,
                         ::testing::Values(DuringJob{"Escape", "Escape", false},
                                           DuringJob{"CtrlQ", "ctrl+q", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
