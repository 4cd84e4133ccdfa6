#pragma once
// The window as the program builds it (a root widget holding VideoConverterGUI), in a test's own
// temporary working directory: every status line it shows is recorded, and PATH is given back as
// it was when the test ends, whatever the test put in front of it.

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "gui.hpp"
#include "qt_support.hpp"
#include "test_support.hpp"

namespace qt_support {

class WindowFixture : public testing_support::TempDirTest {
  public:
    // How far the window is brought up before a test starts.
    enum class Show {
        hidden,   // built, never shown
        exposed,  // shown and drawn
        active,   // shown and holding the keyboard focus
    };

  protected:
    explicit WindowFixture(Show show = Show::exposed) : show_(show) {}

    void SetUp() override;
    void TearDown() override;

    VideoConverterGUI& gui() { return *gui_; }
    const VideoConverterGUI& gui() const { return *gui_; }
    QWidget& window() { return *root_; }
    const QWidget& window() const { return *root_; }
    // Ends the window as the program's end would: the window object first, then its root.
    void close_window();
    // Ends the window and builds it anew, as the next start of the program would.
    void reopen_window();

    // Runs the event loop until the running job or batch has finished and its last call to the
    // window, the clean-up, has been applied; fails the test when that takes over `limit_ms`.
    void wait_until_idle(int limit_ms = 120000);

    // Puts `dir` in front of PATH (given back in TearDown).
    void put_first_on_path(const std::string& dir);
    // Writes a fake `tool` (a shell script with `body`) into bin/ and puts bin/ in front of PATH.
    void fake_first_on_path(const std::string& tool, const std::string& body);

    // Every text the status line took, in order.
    std::vector<QString> statuses;

  private:
    Show show_;
    std::string saved_path_;
    std::unique_ptr<QWidget> root_;
    std::unique_ptr<VideoConverterGUI> gui_;
};

}  // namespace qt_support
