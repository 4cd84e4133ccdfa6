// The window from the keyboard under Qt's offscreen platform: Tab walks the controls in the order
// they are shown, each shortcut does its command (and Escape only while a job runs), and the
// focused control shows a ring that stands out in both appearances.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDesktopServices>
#include <QFile>
#include <QImage>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "gui.hpp"
#include "qt_support.hpp"
#include "test_support.hpp"
#include "window_fixture.hpp"

namespace {

// The initialiser of this variable is what registers the environment, so it has to live at
// namespace scope, where it runs before the tests start. GoogleTest takes ownership of the
// pointer, so nothing here may delete it; the variable itself is never read.
[[maybe_unused]] const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new qt_support::QtEnvironment);

// The base of the tests below. It makes gui() and window() public because the check functions in
// the shortcut table are lambdas outside the class, which get the test only as a reference.
class KeyboardTest : public qt_support::WindowFixture {
  protected:
    // These tests read QApplication::focusWidget(), which is null while no widget of the
    // application has the focus, so the window must be active.
    KeyboardTest() : WindowFixture(Show::active) {}

    // Presses `key` where the keyboard focus is, as the keyboard would.
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // Looked up anew at each press, so a run of Tab presses follows the focus as it moves.
        // With no focus widget the key goes to the window itself.
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target ? target : &window(), static_cast<Qt::Key>(key), modifiers);
    }

    // Starts a job whose conversion runs until it is stopped: the real duration probe of a real
    // clip, then an ffmpeg that only waits.
    void start_endless_job() {
        ::mkdir(path("bin").c_str(), 0755);
        ::mkdir(path("out").c_str(), 0755);
        // Must come before the PATH is changed below: the script put there under the name ffmpeg
        // would only sleep and write no clip.
        testing_support::make_clip(path("clip.mp4"));  // with the real ffmpeg
        // With exec the shell becomes the sleep instead of starting it as a child, so ending that
        // one process leaves no sleep behind.
        testing_support::write_script(path("bin/ffmpeg"), "exec sleep 600\n");
        put_first_on_path(path("bin"));
        gui().choose_file(QFile::decodeName(path("clip.mp4").c_str()));
        gui().choose_output_dir(QFile::decodeName(path("out").c_str()));
        gui().convert();
        // A fatal failure here only returns from this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(gui().job_running());
    }

  public:
    using WindowFixture::gui;
    using WindowFixture::window;
};

// The controls Tab can reach now, ordered as the eye reads the window: by their top edge, then
// from the left.
std::vector<QWidget*> shown_order(QWidget* window) {
    // Disabled and hidden controls are left out, so the result holds only for the window's present
    // state and must be computed again after a job starts. The policy is tested as a bit, which
    // lets Qt::StrongFocus and Qt::WheelFocus match too.
    std::vector<QWidget*> controls;
    for (QWidget* widget : window->findChildren<QWidget*>())
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisible() && widget->isEnabled())
            controls.push_back(widget);
    // A widget's own position is relative to its parent, so corners are mapped to the window
    // before controls in different containers are compared.
    auto place = [window](const QWidget* widget) { return widget->mapTo(window, QPoint(0, 0)); };
    // Controls at (200, 10), (120, 40) and (10, 40) come out as (200, 10), (10, 40), (120, 40).
    // Only exactly equal top edges count as one row: a control one pixel higher goes first,
    // however far right it is.
    std::stable_sort(controls.begin(), controls.end(), [&](QWidget* a, QWidget* b) {
        const QPoint pa = place(a), pb = place(b);
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    return controls;
}

// Turns a list of controls into text, so that a failed comparison shows readable names instead of
// addresses. A button gives its text, another widget its accessible name, and one with neither its
// class name. Each pointer is dereferenced, so none may be null.
std::string names(const std::vector<QWidget*>& widgets) {
    std::string text;
    for (const QWidget* widget : widgets) {
        QString name = widget->accessibleName();
        if (auto* button = qobject_cast<const QAbstractButton*>(widget))
            name = button->text();
        text += (name.isEmpty() ? QString(widget->metaObject()->className()) : name).toStdString();
        text += " | ";
    }
    return text;
}

TEST_F(KeyboardTest, TabWalksTheControlsInTheOrderShownAndShiftTabWalksBack) {
    for (const bool job_running : {false, true}) {
        SCOPED_TRACE(job_running ? "during a job" : "idle");
        if (job_running) {
            ASSERT_NO_FATAL_FAILURE(start_endless_job());
        }
        // Taken after the job has started, since a job changes which controls are enabled.
        const std::vector<QWidget*> expected = shown_order(&window());
        ASSERT_GE(expected.size(), 8u);
        // Focus enters the window on its first control.
        if (!job_running) {
            // Checked in the idle pass only; by the second pass the first one has already moved
            // the focus.
            EXPECT_EQ(names({QApplication::focusWidget()}), names({gui().mode_switch}));
        }
        expected.front()->setFocus(Qt::TabFocusReason);

        std::vector<QWidget*> forwards = {QApplication::focusWidget()};
        // The first control is already in the list, so n controls take n - 1 presses; the next
        // press, after the loop, must wrap round.
        for (size_t i = 1; i < expected.size(); ++i) {
            press(Qt::Key_Tab);
            forwards.push_back(QApplication::focusWidget());
        }
        EXPECT_EQ(names(forwards), names(expected));
        press(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected.front()) << "Tab does not wrap around";

        std::vector<QWidget*> backwards;
        // The focus is back on the first control, so the first Shift+Tab goes to the last. For A,
        // B, C the presses give C, B, A, and inserting each at the front restores A, B, C for the
        // comparison.
        for (size_t i = 0; i < expected.size(); ++i) {
            press(Qt::Key_Backtab, Qt::ShiftModifier);
            backwards.insert(backwards.begin(), QApplication::focusWidget());
        }
        EXPECT_EQ(names(backwards), names(expected));
    }
    EXPECT_TRUE(gui().cancel_button->isEnabled());
}

// One row of the table of shortcuts. The name becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct Shortcut {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    // Makes the test start the endless job before it presses the key.
    bool during_job;
    // Checks the effect, given the boxes that opened and the texts the file dialogs got.
    std::function<void(KeyboardTest&, VideoConverterGUI&, const std::vector<qt_support::SeenBox>&,
                       const std::string& dir)>
        check;
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Shortcut& shortcut, std::ostream* out) {
    *out << shortcut.name;
}

class ShortcutTest : public KeyboardTest, public ::testing::WithParamInterface<Shortcut> {};

TEST_P(ShortcutTest, DoesItsCommand) {
    const Shortcut& shortcut = GetParam();
    if (shortcut.during_job) {
        ASSERT_NO_FATAL_FAILURE(start_endless_job());
    }
    // Whatever the focus, the shortcut belongs to the window.
    gui().url_entry->setFocus(Qt::OtherFocusReason);
    ::mkdir(path("chosen").c_str(), 0755);
    testing_support::write_file(path("chosen/clip.mp4"), "");
    // The answer for a file dialog: the clip for Ctrl+O, the directory for every other key.
    // Shortcuts that open no dialog leave it unused.
    const QString picked = QFile::decodeName(
        path(shortcut.key == Qt::Key_O ? "chosen/clip.mp4" : "chosen").c_str());
    qt_support::FileDialogAnswerer dialogs(picked);
    qt_support::BoxAnswerer boxes;

    press(shortcut.key, shortcut.modifiers);
    // A button's shortcut presses it the way a click looks, after a short moment.
    QTest::qWait(400);
    shortcut.check(*this, gui(), boxes.seen, dir());
}

void expect_no_box(const std::vector<qt_support::SeenBox>& boxes) {
    // The message is evaluated only when the expectation fails, and then there is a first box to
    // name.
    EXPECT_TRUE(boxes.empty()) << boxes.front().title.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ShortcutTest,
    ::testing::Values(
        Shortcut{"ctrl_o_chooses_the_file", Qt::Key_O, Qt::ControlModifier, false,
                 [](KeyboardTest&, VideoConverterGUI& gui, const auto& boxes, const auto& dir) {
                     expect_no_box(boxes);
                     EXPECT_EQ(gui.filepath_label->text(),
                               QString::fromStdString(dir + "/chosen/clip.mp4"));
                 }},
        Shortcut{"ctrl_d_chooses_the_directory", Qt::Key_D, Qt::ControlModifier, false,
                 [](KeyboardTest&, VideoConverterGUI& gui, const auto& boxes, const auto& dir) {
                     expect_no_box(boxes);
                     EXPECT_EQ(gui.output_dir_path_label->text(),
                               QString::fromStdString(dir + "/chosen"));
                 }},
        // With nothing chosen, Convert's first check answers.
        Shortcut{"ctrl_return_converts", Qt::Key_Return, Qt::ControlModifier, false,
                 [](KeyboardTest&, VideoConverterGUI&, const auto& boxes, const auto&) {
                     // Fatal, because the next line indexes the first box. It returns from the
                     // lambda only.
                     ASSERT_EQ(boxes.size(), 1u);
                     EXPECT_EQ(boxes[0].text, "Please select a file or enter a URL.");
                 }},
        Shortcut{"ctrl_keypad_enter_converts", Qt::Key_Enter,
                 Qt::ControlModifier | Qt::KeypadModifier, false,
                 [](KeyboardTest&, VideoConverterGUI&, const auto& boxes, const auto&) {
                     ASSERT_EQ(boxes.size(), 1u);
                     EXPECT_EQ(boxes[0].text, "Please select a file or enter a URL.");
                 }},
        Shortcut{"ctrl_return_during_a_job_starts_nothing", Qt::Key_Return, Qt::ControlModifier,
                 true,
                 [](KeyboardTest&, VideoConverterGUI& gui, const auto& boxes, const auto&) {
                     expect_no_box(boxes);
                     EXPECT_TRUE(gui.job_running());
                     EXPECT_EQ(gui.status_var.get(), "Converting video...");
                 }},
        Shortcut{"escape_while_idle_does_nothing", Qt::Key_Escape, Qt::NoModifier, false,
                 [](KeyboardTest&, VideoConverterGUI& gui, const auto& boxes, const auto&) {
                     expect_no_box(boxes);
                     EXPECT_EQ(gui.status_var.get(), "Ready");
                 }},
        Shortcut{"escape_during_a_job_cancels_it", Qt::Key_Escape, Qt::NoModifier, true,
                 [](KeyboardTest&, VideoConverterGUI& gui, const auto& boxes, const auto&) {
                     ASSERT_EQ(boxes.size(), 1u);
                     EXPECT_EQ(boxes[0].title, "Cancel");
                     // The job does not end within the key press, so events are processed until it
                     // has, for up to 30 seconds.
                     EXPECT_TRUE(qt_support::process_events_until(
                         [&gui] { return !gui.job_running(); }, 30000));
                     // Lets events still queued when the job ended be handled before the status is
                     // read.
                     QCoreApplication::processEvents();
                     EXPECT_EQ(gui.status_var.get(), "Error: Conversion cancelled.");
                 }},
        Shortcut{"ctrl_q_closes_the_window", Qt::Key_Q, Qt::ControlModifier, false,
                 [](KeyboardTest& test, VideoConverterGUI&, const auto& boxes, const auto&) {
                     expect_no_box(boxes);
                     EXPECT_FALSE(test.window().isVisible());
                 }},
        Shortcut{"ctrl_q_during_a_job_closes_the_window", Qt::Key_Q, Qt::ControlModifier, true,
                 [](KeyboardTest& test, VideoConverterGUI& gui, const auto& boxes,
                    const auto&) {
                     expect_no_box(boxes);
                     EXPECT_FALSE(test.window().isVisible());
                     EXPECT_FALSE(gui.job_running()) << "closing ends the job first";
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyboardTest, SpaceTogglesTheSwitchAndReturnFollowsTheLink) {
    gui().mode_switch->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    // The first Space must switch it off, so the window is expected to start dark. Lightness runs
    // from 0 to 255, and 128 divides the two appearances.
    EXPECT_FALSE(gui().mode_switch->isChecked());
    EXPECT_GT(window().palette().color(QPalette::Window).lightness(), 128);
    press(Qt::Key_Space);
    EXPECT_TRUE(gui().mode_switch->isChecked());
    EXPECT_LT(window().palette().color(QPalette::Window).lightness(), 128);

    qt_support::UrlCatcher browser;
    // Sends https links to the catcher's "open" slot instead of a real browser. The handler is
    // removed again before the catcher goes out of scope.
    QDesktopServices::setUrlHandler("https", &browser, "open");
    gui().gitea_link->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    press(Qt::Key_Space);
    press(Qt::Key_Return, Qt::ControlModifier);  // not the link's key
    QDesktopServices::unsetUrlHandler("https");
    // Three presses, two openings: Return and Space follow the link, Ctrl+Return does not.
    EXPECT_EQ(browser.opened.size(), 2u);
}

TEST_F(KeyboardTest, ShortcutsShowInTheToolTips) {
    const std::vector<std::pair<QWidget*, QString>> tips = {
        {gui().browse_button, "Ctrl+O"}, {gui().output_dir_button, "Ctrl+D"},
        {gui().convert_button, "Ctrl+Return"}, {gui().cancel_button, "Esc"},
        {gui().mode_switch, "Space"},
    };
    for (const auto& [widget, keys] : tips)
        EXPECT_TRUE(widget->toolTip().contains(keys)) << widget->toolTip().toStdString();
}

// --- Focus ring ---------------------------------------------------------------------------------

struct FocusCase {
    const char* name;
    // A function instead of a widget, because the cases are built before any window exists; the
    // test calls it on its own window.
    QWidget* (*widget)(VideoConverterGUI&);
    bool dark;
};

void PrintTo(const FocusCase& focus, std::ostream* out) {
    *out << focus.name;
}

class FocusRingTest : public KeyboardTest, public ::testing::WithParamInterface<FocusCase> {};

// The pixels that change when the control takes the keyboard focus: enough of them, with a
// contrast of at least 3:1 against what they replace, to make a visible ring.
TEST_P(FocusRingTest, StandsOutInBothAppearances) {
    const FocusCase& focus = GetParam();
    if (gui().mode_switch->isChecked() != focus.dark)
        gui().mode_switch->click();
    QWidget* widget = focus.widget(gui());
    // Tab marks the window as navigated with the keyboard, which is when focus shows.
    press(Qt::Key_Tab);
    ASSERT_TRUE(window().testAttribute(Qt::WA_KeyboardFocusChange));
    // Takes the focus off the control, where the Tab may have put it, so that the first picture
    // shows it unfocused.
    window().setFocus(Qt::OtherFocusReason);
    QTest::qWait(300);  // the switch's knob has slid
    const QImage before = widget->grab().toImage();
    widget->setFocus(Qt::TabFocusReason);
    const QImage after = widget->grab().toImage();
    ASSERT_EQ(before.size(), after.size());

    // Counts pixels whose old and new colours differ by 3:1 or more. For scale, a one-pixel
    // outline of a 40 by 22 control has 2 * 40 + 2 * 20 = 120 pixels and would just reach the
    // limit.
    int strong = 0;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x)
            if (qt_support::contrast(before.pixelColor(x, y), after.pixelColor(x, y)) >= 3.0)
                ++strong;
    // A ring around even the smallest control, the switch's track, has more.
    EXPECT_GE(strong, 120) << "the focus hardly shows on " << focus.name;
}

// Builds twelve cases, six controls in each appearance. It runs while the tests are being
// registered, so it must not touch a window.
std::vector<FocusCase> focus_cases() {
    using Gui = VideoConverterGUI;
    std::vector<FocusCase> cases;
    for (const bool dark : {true, false}) {
        const auto add = [&](const char* dark_name, const char* light_name,
                             QWidget* (*widget)(Gui&)) {
            // The first round, with dark true, adds "switch_dark", the second "switch_light";
            // separate names keep the generated test names unique.
            cases.push_back({dark ? dark_name : light_name, widget, dark});
        };
        add("switch_dark", "switch_light", [](Gui& gui) -> QWidget* { return gui.mode_switch; });
        add("browse_dark", "browse_light", [](Gui& gui) -> QWidget* { return gui.browse_button; });
        add("url_dark", "url_light", [](Gui& gui) -> QWidget* { return gui.url_entry; });
        add("quality_dark", "quality_light", [](Gui& gui) -> QWidget* { return gui.quality_menu; });
        add("convert_dark", "convert_light",
            [](Gui& gui) -> QWidget* { return gui.convert_button; });
        add("link_dark", "link_light", [](Gui& gui) -> QWidget* { return gui.gitea_link; });
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Controls, FocusRingTest, ::testing::ValuesIn(focus_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

