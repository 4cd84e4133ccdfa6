/*
 * Gives each test a freshly built window, with its settings under the test's folder and its status
 * texts collected in `statuses`. SetUp saves PATH before a test can change it, and TearDown writes
 * that copy back once the window is gone. Both go through close_window, as does each rebuild.
 */
#include "window_fixture.hpp"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTest>
#include <cstdlib>

namespace qt_support {

void WindowFixture::SetUp() {
    TempDirTest::SetUp();
    const char* search_path = std::getenv("PATH");
    saved_path_ = search_path ? search_path : "";
    // Each test's window starts as on a first start, and keeps its choices in the test's folder.
    const QString config = QString::fromStdString(path("config"));
    // Set before the window is built, because setPath does not affect QSettings objects that
    // already exist.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
    reopen_window();
}

void WindowFixture::reopen_window() {
    close_window();
    root_ = std::make_unique<QWidget>();
    gui_ = std::make_unique<VideoConverterGUI>(root_.get());
    // Connected anew for each window; texts set during construction are missed, and `statuses`
    // keeps its entries across a reopen.
    QObject::connect(&gui_->status_var, &TextVar::changed,
                     [this](const QString& text) { statuses.push_back(text); });
    if (show_ == Show::hidden)
        return;
    root_->show();
    if (show_ == Show::active) {
        root_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(root_.get()));
    } else {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root_.get()));
    }
}

void WindowFixture::TearDown() {
    close_window();
    ::setenv("PATH", saved_path_.c_str(), 1);
    TempDirTest::TearDown();
}

void WindowFixture::close_window() {
    // Resetting an empty pointer does nothing, so the first reopen_window can call this too.
    gui_.reset();
    root_.reset();
}

void WindowFixture::wait_until_idle(int limit_ms) {
    ASSERT_TRUE(process_events_until([this] { return !gui().job_running(); }, limit_ms))
        << "the job was still running after " << limit_ms << " ms";
    // Everything the worker handed to the window was queued before it finished.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

void WindowFixture::put_first_on_path(const std::string& dir) {
    const char* search_path = std::getenv("PATH");
    ::setenv("PATH", (dir + ":" + (search_path ? search_path : "")).c_str(), 1);
}

// Builds on the saved PATH, not the current one: with /usr/bin saved, a second fake still gives
// bin:/usr/bin, and directories added by put_first_on_path drop out.
void WindowFixture::fake_first_on_path(const std::string& tool, const std::string& body) {
    ::mkdir(path("bin").c_str(), 0755);
    testing_support::write_script(path("bin/" + tool), body);
    ::setenv("PATH", (path("bin") + ":" + saved_path_).c_str(), 1);
}

}  // namespace qt_support
