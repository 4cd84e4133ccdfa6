// The program on a real desktop: started on an X server of its own it maps its window, and ends
// with status 0 when the window is closed; installed, it brings a desktop entry, an icon and
// metainfo that the desktop's tools accept.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>

#include "process.hpp"
#include "test_support.hpp"
#include "x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::exists;
using testing_support::read_file;

class DesktopTest : public testing_support::TempDirTest {};

TEST_F(DesktopTest, StartsItsWindowOnXAndExitsCleanlyWhenClosed) {
    x11_session::VirtualDisplay display;
    x11_session::Watcher watcher(display.name());
    const std::string log = path("program.log");
    x11_session::Child program({VC_PROGRAM},
                               {{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}}, log);

    const unsigned long window = watcher.wait_for_window("Video Converter", 60s);
    ASSERT_NE(window, 0u) << "no window mapped; program output:\n" << read_file(log);
    const x11_session::Geometry geometry = watcher.geometry(window);
    EXPECT_EQ(geometry.width, 600);
    EXPECT_EQ(geometry.height, 750);
    EXPECT_EQ(geometry.x, 100);
    EXPECT_EQ(geometry.y, 100);

    watcher.request_close(window);
    const auto status = program.wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running after the window was closed";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n"
                                    << read_file(log);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(log);
}

// On a 1366x768 laptop screen with a window manager and a 32-px panel at the bottom, the window
// fits the area the panel leaves, title bar and borders included, and its minimum lets every
// control and the status line show there: it is no taller than that area less the decorations.
TEST_F(DesktopTest, FitsALaptopScreenBelowItsTitleBarAndAbovePanel) {
    constexpr int PANEL_HEIGHT = 32;
    x11_session::VirtualDisplay display(1366, 768);
    x11_session::Watcher watcher(display.name());
    // The panel is there before the window manager, which takes it in as it starts.
    x11_session::Panel panel(display.name(), PANEL_HEIGHT);
    const std::string openbox = testing_support::which("openbox");
    ASSERT_FALSE(openbox.empty()) << "openbox is not installed";
    x11_session::Child manager({openbox, "--sm-disable"}, {{"DISPLAY", display.name()}},
                               path("openbox.log"));
    ASSERT_TRUE(watcher.wait_until(
        [&] {
            const auto area = watcher.work_area();
            return area && area->height == 768 - PANEL_HEIGHT;
        },
        60s))
        << "the window manager did not leave room for the panel: "
        << (watcher.work_area() ? watcher.work_area()->height : -1);
    const x11_session::Geometry area = *watcher.work_area();

    const std::string log = path("program.log");
    x11_session::Child program({VC_PROGRAM},
                               {{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}}, log);
    const unsigned long window = watcher.wait_for_window("Video Converter", 60s);
    ASSERT_NE(window, 0u) << "no window mapped; program output:\n" << read_file(log);

    auto inside = [&](const x11_session::Geometry& box) {
        return box.x >= area.x && box.y >= area.y && box.x + box.width <= area.x + area.width &&
               box.y + box.height <= area.y + area.height;
    };
    // Decorated (the frame is wider than the window) and inside the area, once the program has
    // placed it; it has no reason to move after that.
    const bool fits = watcher.wait_until(
        [&] {
            const auto frame = watcher.frame(window);
            return frame.height > watcher.geometry(window).height && inside(frame);
        },
        30s);
    const x11_session::Geometry frame = watcher.frame(window);
    const x11_session::Geometry client = watcher.geometry(window);
    EXPECT_TRUE(fits) << "frame " << frame.width << "x" << frame.height << "+" << frame.x << "+"
                      << frame.y << " outside the area " << area.width << "x" << area.height
                      << "+" << area.x << "+" << area.y;
    // The whole width where it fits, the room the area leaves for the height.
    EXPECT_EQ(client.width, 600);
    EXPECT_EQ(frame.height, area.height);
    // The layout shows every row down to the status line at its minimum (checked under the
    // offscreen platform); that minimum fits the area with the decorations too.
    const x11_session::Geometry minimum = watcher.minimum_size(window);
    EXPECT_GT(minimum.height, 0);
    EXPECT_LE(minimum.height + (frame.height - client.height), area.height);
    EXPECT_GE(client.height, minimum.height);

    watcher.request_close(window);
    const auto status = program.wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running after the window was closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(log);
}

// The value of `key` in the desktop entry's main group.
std::string entry_value(const std::string& desktop_file, const std::string& key) {
    std::ifstream file(desktop_file);
    std::string line;
    while (std::getline(file, line))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return {};
}

TEST_F(DesktopTest, InstallBringsAnEntryForTheApplicationMenu) {
    const std::string prefix = path("prefix");
    const auto install =
        process::run_captured({VC_CMAKE, "--install", VC_BUILD_DIR, "--prefix", prefix});
    ASSERT_TRUE(install.succeeded()) << install.reason << "\n" << install.out << install.err;

    const std::string app_id = VC_APP_ID;
    const std::string entry = prefix + "/share/applications/" + app_id + ".desktop";
    const std::string metainfo = prefix + "/share/metainfo/" + app_id + ".metainfo.xml";
    ASSERT_TRUE(exists(entry));
    ASSERT_TRUE(exists(metainfo));

    // The entry starts the installed program and names the installed icon.
    // Files opened with it from a file manager come after the program's name, as a list (%F).
    const std::string exec = entry_value(entry, "Exec");
    ASSERT_TRUE(exec.ends_with(" %F")) << exec;
    const std::string program = prefix + "/bin/" + exec.substr(0, exec.size() - 3);
    const std::string types = entry_value(entry, "MimeType");
    for (const char* type : {"video/mp4;", "video/quicktime;", "video/x-matroska;", "video/webm;"})
        EXPECT_NE(types.find(type), std::string::npos) << type;
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0) << program;
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    const std::string icon = entry_value(entry, "Icon");
    EXPECT_TRUE(exists(prefix + "/share/icons/hicolor/scalable/apps/" + icon + ".svg")) << icon;
    EXPECT_EQ(entry_value(entry, "Name"), "Video Converter");
    EXPECT_NE(read_file(metainfo).find("<launchable type=\"desktop-id\">" + app_id + ".desktop<"),
              std::string::npos);

    const auto entry_check = process::run_captured({"desktop-file-validate", entry});
    EXPECT_TRUE(entry_check.succeeded() && entry_check.out.empty())
        << entry_check.reason << "\n"
        << entry_check.out << entry_check.err;
    const auto metainfo_check =
        process::run_captured({"appstreamcli", "validate", "--no-net", metainfo});
    EXPECT_TRUE(metainfo_check.succeeded()) << metainfo_check.reason << "\n"
                                            << metainfo_check.out << metainfo_check.err;
}

}  // namespace
