// The main window under Qt's offscreen platform: its initial state and layout, the appearance
// switch, the bound text variables, the real file dialogs, the footer link, drops, and the input
// checks of Convert. Dialogs and message boxes are answered the way a user would: a timer finds
// the active modal window and types into it or clicks its button.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "gui.hpp"
#include "qt_support.hpp"
#include "test_support.hpp"
#include "window_fixture.hpp"

namespace {

using qt_support::BoxAnswerer;
using qt_support::ModalResponder;
using qt_support::SeenBox;

// Drives a real main window through its public widgets and text variables, then checks what a user
// would see and what the next conversion would be given. The environment registered here belongs
// to gtest, which sets it up before the first test runs. The window tests share a fixture that
// supplies a fresh window and a temporary directory; reopening that window stands for a program
// restart, so widget pointers have to be fetched again afterwards. Tables of parameters feed the
// chooser, drop, Convert and progress bar tests. Helpers that answer dialogs have to exist before
// the click that opens the dialog, because the click returns when the dialog has closed.
[[maybe_unused]] const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new qt_support::QtEnvironment);

using qt_support::contrast;
using qt_support::FileDialogAnswerer;

// A window built the way the program builds it, shown, in a temporary working directory.
class WindowTest : public qt_support::WindowFixture {
  protected:
    // Top edge, left edge and width of `widget` in the window.
    QRect place(const QWidget* widget) const {
        // Widgets may sit inside nested frames, so the corner is mapped to window coordinates;
        // geometry() would be relative to the parent. The right() and bottom() of the returned
        // QRect are the last pixels inside it, so a widget at left 20 with width 560 has right()
        // 579.
        return {widget->mapTo(&window(), QPoint(0, 0)), widget->size()};
    }
};

// Finds the text by trying the widget classes in turn, so that one table can hold labels, buttons,
// entries and menus. A widget of another class, such as the progress bar or a frame, gives an
// empty string.
QString text_of(const QWidget* widget) {
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (auto* entry = qobject_cast<const QLineEdit*>(widget))
        return entry->text();
    if (auto* menu = qobject_cast<const QComboBox*>(widget))
        return menu->currentText();
    return {};
}

// Gives the entries in menu order, so a comparison with a list checks the order as well as the
// texts; other tests pick entries by index and depend on it.
QStringList options_of(const QComboBox* menu) {
    QStringList options;
    for (int i = 0; i < menu->count(); ++i)
        options.append(menu->itemText(i));
    return options;
}

// QColor's lightness runs from 0 to 255. The two field greys used below fall clearly on either
// side of the limit: 0x40 is 64 and counts as dark, 0xbf is 191 and does not.
bool is_dark(const QColor& colour) {
    return colour.lightness() < 100;
}

// --- Initial state ------------------------------------------------------------------------------

TEST_F(WindowTest, StartsIdleWithEveryControlInPlaceAndTheDarkAppearance) {
    EXPECT_EQ(window().windowTitle(), "Video Converter");
    // Placed by its outer corner, like any window; sized without its frame.
    EXPECT_EQ(window().pos(), QPoint(100, 100));
    EXPECT_EQ(window().size(), QSize(600, 750));
    EXPECT_FALSE(QApplication::windowIcon().isNull());

    const std::vector<std::pair<QWidget*, QString>> texts = {
        {gui().mode_switch, "Dark Mode"},
        {gui().label, "Select video file or enter URL:"},
        {gui().filepath_label, "No file selected"},
        {gui().browse_button, "Browse"},
        {gui().url_label, "URL:"},
        {gui().url_entry, ""},
        {gui().quality_label, "Quality:"},
        {gui().quality_menu, "medium"},
        {gui().cookies_label, "Cookies from Browser:"},
        {gui().cookies_menu, "none"},
        {gui().output_dir_label, "Output Directory:"},
        {gui().output_dir_button, "Select Directory"},
        {gui().output_dir_path_label, "No directory selected"},
        {gui().convert_button, "Convert"},
        {gui().cancel_button, "Cancel"},
        {gui().status_label, "Ready"},
        {gui().nickname_label, "by Velmaund"},
        {gui().gitea_link, QString::fromStdString(config::PROJECT_PAGE_URL)},
    };
    // The expected text is also the failure message, which tells which row of the table went
    // wrong.
    for (const auto& [widget, text] : texts)
        EXPECT_EQ(text_of(widget), text) << text.toStdString();

    EXPECT_EQ(gui().url_entry->placeholderText(), "https://...");
    EXPECT_EQ(options_of(gui().quality_menu), QStringList({"low", "medium", "high", "archive"}));
    // The positions matter beyond this test: index 5 is used later to choose firefox, and one step
    // down from none has to give brave.
    EXPECT_EQ(options_of(gui().cookies_menu),
              QStringList({"none", "brave", "chrome", "chromium", "edge", "firefox", "opera",
                           "safari", "vivaldi", "whale"}));
    EXPECT_EQ(gui().quality_var.get(), "medium");
    EXPECT_EQ(gui().cookies_var.get(), "none");
    EXPECT_EQ(gui().status_var.get(), "Ready");

    EXPECT_TRUE(gui().convert_button->isEnabled());
    EXPECT_FALSE(gui().cancel_button->isEnabled());
    // get() is the fraction the bar was given, while value() is Qt's own integer step, so both are
    // checked at zero.
    EXPECT_EQ(gui().progress->get(), 0.0);
    EXPECT_EQ(gui().progress->value(), 0);
    EXPECT_EQ(gui().progress->mode(), ProgressBar::Mode::determinate);
    EXPECT_FALSE(gui().progress->running());

    EXPECT_TRUE(gui().mode_switch->isChecked());
    EXPECT_TRUE(is_dark(window().palette().color(QPalette::Window)));
    // The application palette is checked apart from the window's, since windows without a parent,
    // such as a plain message box, take their colours from it.
    EXPECT_TRUE(is_dark(QApplication::palette().color(QPalette::Window)));
}

// Rows 7 to 23 from the top with their paddings, free space, then the progress bar, the status
// line and the footer at the bottom edge.
TEST_F(WindowTest, RowsStackInOrderWithTheirPlacement) {
    // The three kinds differ in what is checked: fill fixes both the left edge and the width, left
    // fixes the left edge alone, and centre fixes the middle while leaving the width to the
    // widget.
    enum class Align { fill, left, centre };
    struct Row {
        const char* name;
        QWidget* widget;
        Align align;
        int pad_x;
    };
    // The order of this list is the expected order on screen, since the loop below compares each
    // row with the one before it. Controls that share a row with another, such as the target menu,
    // have no entry.
    const std::vector<Row> top = {
        {"mode_switch", gui().mode_switch, Align::left, 20},
        {"label", gui().label, Align::centre, 0},
        {"filepath_label", gui().filepath_label, Align::fill, 20},
        {"browse_button", gui().browse_button, Align::centre, 0},
        {"url_label", gui().url_label, Align::centre, 0},
        {"url_entry", gui().url_entry, Align::fill, 20},
        {"quality_label", gui().quality_label, Align::centre, 0},
        {"quality_menu", gui().quality_menu, Align::centre, 0},
        {"cookies_label", gui().cookies_label, Align::centre, 0},
        {"cookies_menu", gui().cookies_menu, Align::centre, 0},
        {"output_dir_label", gui().output_dir_label, Align::centre, 0},
        {"output_dir_button", gui().output_dir_button, Align::centre, 0},
        {"output_dir_path_label", gui().output_dir_path_label, Align::fill, 20},
        {"convert_button", gui().convert_button, Align::centre, 0},
        {"cancel_button", gui().cancel_button, Align::centre, 0},
    };
    const std::vector<Row> bottom = {
        {"progress", gui().progress, Align::fill, 10},
        {"status_label", gui().status_label, Align::fill, 10},
        {"footer_frame", gui().footer_frame, Align::fill, 10},
    };

    std::vector<Row> rows = top;
    rows.insert(rows.end(), bottom.begin(), bottom.end());
    // Carries the last pixel line of the row above from one pass to the next. Starting at 0 means
    // that the first row just has to lie inside the window.
    int previous_bottom = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QRect area = place(row.widget);
        EXPECT_TRUE(row.widget->isVisible());
        EXPECT_GE(area.top(), previous_bottom);
        previous_bottom = area.bottom();
        switch (row.align) {
            case Align::fill:
                EXPECT_EQ(area.left(), row.pad_x);
                // The padding applies on both sides: a pad of 20 leaves 560 of the 600 pixels, a
                // pad of 10 leaves 580.
                EXPECT_EQ(area.width(), 600 - 2 * row.pad_x);
                break;
            case Align::left:
                EXPECT_EQ(area.left(), row.pad_x);
                break;
            case Align::centre:
                // One pixel of tolerance is needed because QRect's centre is an integer, so a
                // widget of even width cannot have its centre exactly on the middle line.
                EXPECT_NEAR(area.center().x(), 300, 1);
                break;
        }
    }
    // The free space lies between Cancel and the progress bar; the footer keeps 10 px below it.
    EXPECT_GT(place(gui().progress).top(), place(gui().cancel_button).bottom() + 10);
    // bottom() is the last line inside the frame, hence the extra 1: with 10 px free under it in a
    // window 750 high, that line is 739.
    EXPECT_EQ(place(gui().footer_frame).bottom(), 750 - 10 - 1);
    EXPECT_EQ(place(gui().mode_switch).top(), 10);
    // Credit on the footer's left, link on its right.
    EXPECT_EQ(gui().nickname_label->x(), 10);
    // geometry() is relative to the footer frame, not to the window. The frame is 580 wide, so a
    // link that keeps 10 px on its right has its last pixel at 569.
    EXPECT_EQ(gui().gitea_link->geometry().right(), gui().footer_frame->width() - 10 - 1);
}

// --- Appearance ---------------------------------------------------------------------------------

TEST_F(WindowTest, TheTargetChoiceSitsBesideTheQualityMenuAndMovesNothingWhenItChanges) {
    EXPECT_EQ(options_of(gui().target_menu),
              QStringList({"Edit (DNxHR .mov)", "Upload (H.264 .mp4)"}));
    EXPECT_EQ(gui().target_menu->currentText(), "Edit (DNxHR .mov)");
    EXPECT_EQ(gui().chosen_settings().target, converter::Target::edit);
    EXPECT_FALSE(gui().loudness_check->isVisible());
    EXPECT_FALSE(gui().loudness_menu->isVisible());
    EXPECT_EQ(gui().loudness_check->text(), "Even out loudness to");
    // The entries use the real minus sign, U+2212, and not the ASCII hyphen, so code that looks up
    // an entry by its text has to use the same character.
    EXPECT_EQ(options_of(gui().loudness_menu),
              QStringList({"\u221214 LUFS", "\u221216 LUFS", "\u221223 LUFS"}));
    EXPECT_EQ(gui().loudness_menu->currentText(), "\u221214 LUFS");
    // For edit outputs the tone-mapping switch takes the row, off.
    ASSERT_TRUE(gui().sdr_check->isVisible());
    EXPECT_FALSE(gui().sdr_check->isChecked());
    EXPECT_FALSE(gui().chosen_settings().sdr);
    // The same switch is read through chosen_settings() and through request(), so the two have to
    // agree. It is switched off again because the geometry and upload checks below start from the
    // defaults.
    gui().sdr_check->setChecked(true);
    EXPECT_TRUE(gui().chosen_settings().sdr);
    EXPECT_TRUE(gui().request().settings.sdr);
    gui().sdr_check->setChecked(false);

    // Beside the quality menu, which stays in the middle of the window.
    const QRect quality = place(gui().quality_menu), target = place(gui().target_menu);
    EXPECT_EQ(target.top(), quality.top());
    EXPECT_GT(target.left(), quality.right());
    EXPECT_LE(target.right(), 600);
    EXPECT_NEAR(quality.center().x(), 300, 1);

    // These have to keep their exact place when the target changes. The tone-mapping switch and
    // the two loudness controls are left out, because they appear and disappear with the target.
    const std::vector<QWidget*> controls = {
        gui().mode_switch,    gui().label,           gui().filepath_label,  gui().add_files_button,
        gui().browse_button,  gui().add_folder_button, gui().url_label,     gui().url_entry,
        gui().quality_label,  gui().quality_menu,    gui().target_menu,     gui().cookies_label,
        gui().cookies_menu,   gui().output_dir_label, gui().output_dir_button,
        gui().output_dir_path_label, gui().convert_button, gui().cancel_button, gui().progress,
        gui().status_label,   gui().footer_frame};
    std::vector<QRect> before;
    for (QWidget* control : controls) before.push_back(place(control));

    // Index 1 is the upload output. Qt handles layout changes through posted events, so they have
    // to be processed before positions are read; otherwise place() could still give the old
    // layout.
    gui().target_menu->setCurrentIndex(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(gui().chosen_settings().target, converter::Target::upload);
    // An ASSERT, because the geometry of a hidden widget would make the position checks that
    // follow meaningless.
    ASSERT_TRUE(gui().loudness_check->isVisible());
    EXPECT_EQ(window().size(), QSize(600, 750));
    const QRect check = place(gui().loudness_check);
    EXPECT_LE(check.right(), 600);
    // A row of its own, under the quality and above the browser's, with its target beside it.
    ASSERT_TRUE(gui().loudness_menu->isVisible());
    const QRect menu = place(gui().loudness_menu);
    // The box and the menu may differ in height, so their middles are compared and not their top
    // edges.
    EXPECT_EQ(menu.center().y(), check.center().y());
    EXPECT_GT(menu.left(), check.right());
    EXPECT_LE(menu.right(), 600);
    EXPECT_GT(check.top(), place(gui().quality_menu).bottom());
    EXPECT_LT(check.bottom(), place(gui().cookies_label).top());
    EXPECT_FALSE(gui().sdr_check->isVisible());
    // Two things are checked for each control: it has not moved by a pixel, and the loudness box
    // and menu do not lie over it. A control could keep its place and still be covered, so the
    // first check alone would not be enough.
    for (size_t i = 0; i < controls.size(); ++i) {
        EXPECT_EQ(place(controls[i]), before[i]) << controls[i]->metaObject()->className() << " "
                                                 << text_of(controls[i]).toStdString();
        EXPECT_FALSE(place(controls[i]).intersects(check))
            << text_of(controls[i]).toStdString();
        EXPECT_FALSE(place(controls[i]).intersects(menu))
            << text_of(controls[i]).toStdString();
    }

    // The loudness counts only for upload outputs.
    EXPECT_EQ(gui().chosen_settings().loudness_lufs, std::nullopt);
    EXPECT_FALSE(gui().loudness_menu->isEnabled());
    gui().loudness_check->setChecked(true);
    EXPECT_EQ(gui().chosen_settings().loudness_lufs, std::optional<double>(-14.0));
    EXPECT_TRUE(gui().loudness_menu->isEnabled());
    // The menu stands at index 0, so the order 1, 2, 0 makes each step a real change and ends on
    // the entry it began with. The numbers are negative doubles, read from entries such as "−16
    // LUFS".
    for (const auto& [index, lufs] : {std::pair{1, -16.0}, std::pair{2, -23.0}, std::pair{0, -14.0}}) {
        gui().loudness_menu->setCurrentIndex(index);
        EXPECT_EQ(gui().chosen_settings().loudness_lufs, std::optional<double>(lufs));
        EXPECT_EQ(gui().request().settings.loudness_lufs, std::optional<double>(lufs));
    }
    // Tone-mapping is the edit output's switch; an upload is always SDR.
    gui().sdr_check->setChecked(true);
    // The box is ticked although it is hidden for uploads, so the settings have to look at the
    // target as well as at the box.
    EXPECT_FALSE(gui().chosen_settings().sdr);
    gui().sdr_check->setChecked(false);
    gui().target_menu->setCurrentIndex(0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(gui().loudness_check->isVisible());
    // The loudness box is still ticked from before; going back to the edit output has to be enough
    // to drop the value.
    EXPECT_EQ(gui().chosen_settings().loudness_lufs, std::nullopt);
    // Going back to the edit output has to restore the same layout too, not just something close
    // to it.
    for (size_t i = 0; i < controls.size(); ++i) EXPECT_EQ(place(controls[i]), before[i]);
}

// The choices come back at the next start as they were; a first start, one with the settings file
// removed, and one with values the window does not offer show the defaults.
TEST_F(WindowTest, ChoicesComeBackAtTheNextStartAndDefaultsWithoutTheSettingsFile) {
    // A snapshot of what the window shows, compared member by member through the defaulted
    // operator==. The values in the braces below follow the member order: five texts, then the two
    // ticks.
    struct Shown {
        QString output_dir, quality, target, loudness_target, cookies;
        bool sdr, loudness;
        bool operator==(const Shown&) const = default;
    };
    // Asks gui() again at each call and keeps no widget pointers, so the same lambda works before
    // and after the window is reopened.
    auto shown = [this] {
        return Shown{gui().output_dir_path_label->text(), gui().quality_menu->currentText(),
                     gui().target_menu->currentText(), gui().loudness_menu->currentText(),
                     gui().cookies_menu->currentText(), gui().sdr_check->isChecked(),
                     gui().loudness_check->isChecked()};
    };
    // Looks at the text variables as well as the widgets, because a restored menu with a stale
    // variable would look right and still be wrong. The file and the address are included, as they
    // also have to start empty.
    auto expect_defaults = [&] {
        EXPECT_TRUE(shown() == (Shown{"No directory selected", "medium", "Edit (DNxHR .mov)",
                                      "\u221214 LUFS", "none", false, false}));
        EXPECT_EQ(gui().quality_var.get(), "medium");
        EXPECT_EQ(gui().cookies_var.get(), "none");
        EXPECT_EQ(gui().filepath_label->text(), "No file selected");
        EXPECT_TRUE(gui().url_entry->text().isEmpty());
    };
    {
        SCOPED_TRACE("first start");
        expect_defaults();
    }
    // Lies under the test's temporary directory, so the settings of the user who runs the tests
    // are not touched.
    const std::string settings_file = path("config/video-converter/video-converter.conf");

    ::mkdir(path("out").c_str(), 0755);
    // The directory was made just above because it has to exist at the next start: a folder that
    // is gone counts as not chosen, as the last part of this test shows.
    gui().choose_output_dir(QString::fromStdString(path("out")));
    gui().quality_menu->setCurrentIndex(2);
    // Ticked while the edit output is still chosen. The tick has to outlive the change to upload
    // below, where the box is hidden, so the snapshot expects true for it.
    gui().sdr_check->setChecked(true);
    gui().target_menu->setCurrentIndex(1);
    gui().loudness_check->setChecked(true);
    gui().loudness_menu->setCurrentIndex(2);
    // Counting from none at 0, index 5 is firefox; likewise 2 is high in the quality menu and −23
    // LUFS in the loudness menu.
    gui().cookies_menu->setCurrentIndex(5);
    gui().choose_file("/videos/a.mp4");  // a file is chosen anew each time
    const Shown chosen{QString::fromStdString(path("out")), "high", "Upload (H.264 .mp4)",
                       "\u221223 LUFS", "firefox", true, true};
    // Shows that the choices arrived before the restart, so that a difference afterwards can be
    // put down to saving or loading.
    ASSERT_TRUE(shown() == chosen);
    reopen_window();
    EXPECT_TRUE(testing_support::exists(settings_file));
    EXPECT_TRUE(shown() == chosen) << gui().output_dir_path_label->text().toStdString() << " "
                                   << gui().quality_menu->currentText().toStdString();
    EXPECT_EQ(gui().quality_var.get(), "high");
    EXPECT_EQ(gui().cookies_var.get(), "firefox");
    EXPECT_EQ(gui().chosen_settings().loudness_lufs, std::optional<double>(-23.0));
    // Restoring the upload target has to switch the visible row as well, not just the text of the
    // target menu.
    EXPECT_TRUE(gui().loudness_menu->isVisible());
    EXPECT_EQ(gui().filepath_label->text(), "No file selected");

    // Without the file (removed while the program is not running): the defaults, exactly.
    close_window();
    // A result of 0 also proves that there was a file to remove, so the defaults seen next come
    // from its absence.
    ASSERT_EQ(::unlink(settings_file.c_str()), 0);
    reopen_window();
    {
        SCOPED_TRACE("settings file removed");
        expect_defaults();
    }

    // Values the window does not offer, and a folder that is gone, count as not chosen.
    close_window();
    // Each line holds a value that has to be refused: a folder that does not exist, menu texts
    // that no menu has, and for the two boxes "maybe" and "1", both of which have to leave the box
    // unticked.
    testing_support::write_file(settings_file,
                                "[General]\noutput_dir=" + path("gone") +
                                    "\nquality=ultra\ntarget=print\nloudness_target=-99 LUFS\n"
                                    "cookies_from_browser=netscape\nsdr=maybe\nloudness=1\n");
    reopen_window();
    // Stays in force to the end of the test, so failures inside expect_defaults() name this part
    // and not an earlier one.
    SCOPED_TRACE("values not offered");
    expect_defaults();
}

// Each entry of each menu comes back, the first one too: every quality, loudness target, target
// and browser in turn, each chosen over another value the settings file held before.
// Proxies are an edit output's choice, on the target's row beside the HDR switch, off at first
// and kept for the next start.
TEST_F(WindowTest, AlsoMakeProxiesIsAnEditChoiceThatComesBackAtTheNextStart) {
    ASSERT_TRUE(gui().proxy_check->isVisible());
    EXPECT_EQ(gui().proxy_check->text(), "Also make proxies");
    EXPECT_FALSE(gui().proxy_check->isChecked());
    EXPECT_FALSE(gui().chosen_settings().proxy);
    // Both boxes belong to the edit output and share one row, so their middles have to be level.
    EXPECT_EQ(place(gui().proxy_check).center().y(), place(gui().sdr_check).center().y());
    EXPECT_LE(place(gui().proxy_check).right(), 600);
    gui().proxy_check->setChecked(true);
    EXPECT_TRUE(gui().request().settings.proxy);

    // Upload outputs make none: the box goes with the target.
    gui().target_menu->setCurrentIndex(1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(gui().proxy_check->isVisible());
    // The box itself is still ticked here. The setting is off because of the target, and the tick
    // comes back into effect with the edit output.
    EXPECT_FALSE(gui().chosen_settings().proxy);
    gui().target_menu->setCurrentIndex(0);
    QCoreApplication::processEvents();

    reopen_window();
    // The tick went through a change to upload and back before the restart, so this also shows
    // that hiding the box did not clear it.
    EXPECT_TRUE(gui().proxy_check->isChecked());
    EXPECT_TRUE(gui().chosen_settings().proxy);
    // The off state has to be written as well: the file holds a ticked box at this point, and a
    // program that saved ticks alone would bring it back.
    gui().proxy_check->setChecked(false);
    reopen_window();
    EXPECT_FALSE(gui().proxy_check->isChecked());
}

// Moves the four menus together, reopens the window, and compares what the new menus show with the
// texts noted before, for enough rounds to reach every entry.
TEST_F(WindowTest, EachEntryOfEachMenuComesBack) {
    // The window is made anew at each start: its menus are looked up each time.
    auto menus = [this] {
        // The order is used further down: place 0 is the quality menu, which the last check of
        // each round compares with quality_var.
        return std::vector<QComboBox*>{gui().quality_menu, gui().loudness_menu, gui().target_menu,
                                       gui().cookies_menu};
    };
    int rounds = 0;
    // The longest menu sets the number of rounds. Shorter menus wrap around, so each of them
    // passes through its entries at least once, the first one included.
    for (QComboBox* menu : menus()) rounds = std::max(rounds, menu->count());
    // Each round moves every menu one entry on from the last, so that no round writes what the
    // file held already; the last round comes back to the first entries.
    for (int round = 1; round <= rounds; ++round) {
        gui().loudness_check->setChecked(true);
        std::vector<QString> chosen;
        std::string trace;
        for (QComboBox* menu : menus()) {
            // The remainder keeps the index inside each menu. With 4, 3, 2 and 10 entries, round 3
            // chooses the indexes 3, 0, 1 and 3.
            menu->setCurrentIndex(round % menu->count());
            chosen.push_back(menu->currentText());
            // Collects the chosen texts so that a failure names the whole combination of the
            // round.
            trace += menu->currentText().toStdString() + "; ";
        }
        SCOPED_TRACE(trace);
        reopen_window();
        // Fetched after the restart, because the pointers used above belonged to the window that
        // has been closed.
        const auto reopened = menus();
        for (size_t i = 0; i < chosen.size(); ++i) EXPECT_EQ(reopened[i]->currentText(), chosen[i]);
        EXPECT_EQ(gui().quality_var.get(), chosen[0]);
    }
}

// The window starts dark with the switch on, so the first click has to give light and the second
// dark again. The steps depend on this order, since a click changes the state and does not set a
// given one.
TEST_F(WindowTest, SwitchTurnsLightAndBackToDarkEverywhereAtOnce) {
    struct Step {
        bool switch_on;
        bool dark;
        QColor field;
    };
    // The third value is the exact background of the two path fields: a light grey in the light
    // appearance and a dark grey in the dark one.
    const std::vector<Step> steps = {{false, false, QColor(0xbf, 0xbf, 0xbf)},
                                     {true, true, QColor(0x40, 0x40, 0x40)}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.dark ? "dark" : "light");
        QTest::mouseClick(gui().mode_switch, Qt::LeftButton);
        EXPECT_EQ(gui().mode_switch->isChecked(), step.switch_on);
        EXPECT_EQ(is_dark(window().palette().color(QPalette::Window)), step.dark);
        EXPECT_EQ(is_dark(gui().url_entry->palette().color(QPalette::Base)), step.dark);
        EXPECT_EQ(is_dark(QApplication::palette().color(QPalette::Window)), step.dark);
        for (QLabel* field : {gui().filepath_label, gui().output_dir_path_label}) {
            // Qt paints a label's background from its palette when this flag is set; without it
            // the right colour in the palette would not show on screen.
            EXPECT_TRUE(field->autoFillBackground());
            EXPECT_EQ(field->palette().color(field->backgroundRole()), step.field);
        }
        // The blue accent stays in both appearances.
        for (QWidget* control : std::initializer_list<QWidget*>{
                 gui().browse_button, gui().convert_button, gui().quality_menu, gui().cookies_menu})
            EXPECT_EQ(control->palette().color(QPalette::Button), gui_theme::ACCENT);
        EXPECT_EQ(gui().progress->palette().color(QPalette::Highlight), gui_theme::ACCENT);
        EXPECT_EQ(gui().mode_switch->palette().color(QPalette::Highlight), gui_theme::ACCENT);
        EXPECT_EQ(gui().gitea_link->palette().color(QPalette::WindowText), gui_theme::LINK);

        // A message box opened now takes the same appearance.
        QMessageBox probe;
        // The box has no parent and is never shown. Its colours come from the application palette,
        // which is why changing the window's palette alone would not be enough.
        EXPECT_EQ(is_dark(probe.palette().color(QPalette::Window)), step.dark);
    }
}

// Text on its own background stays legible in both appearances.
TEST_F(WindowTest, BothAppearancesAreReadable) {
    using gui_theme::Appearance;
    // One text colour and the background it is drawn on, with the lowest result of contrast() that
    // is accepted for them. The group is part of the entry because disabled widgets have colours
    // of their own.
    struct Pair {
        const char* what;
        QPalette::ColorGroup group;
        QPalette::ColorRole text;
        QPalette::ColorRole background;
        double minimum;
    };
    const std::vector<Pair> pairs = {
        {"labels", QPalette::Active, QPalette::WindowText, QPalette::Window, 7.0},
        {"fields", QPalette::Active, QPalette::WindowText, gui_theme::FIELD_ROLE, 4.5},
        {"entry", QPalette::Active, QPalette::Text, QPalette::Base, 7.0},
        {"placeholder", QPalette::Active, QPalette::PlaceholderText, QPalette::Base, 3.0},
        {"buttons", QPalette::Active, QPalette::ButtonText, QPalette::Button, 4.5},
        {"disabled buttons", QPalette::Disabled, QPalette::ButtonText, QPalette::Button, 3.0},
    };
    for (const Appearance appearance : {Appearance::dark, Appearance::light}) {
        // The palette is built directly for each appearance, so this check does not depend on
        // which one the window is showing.
        const QPalette palette = gui_theme::window_palette(appearance);
        for (const Pair& pair : pairs) {
            SCOPED_TRACE(std::string(pair.what) +
                         (appearance == Appearance::dark ? " dark" : " light"));
            EXPECT_GE(contrast(palette.color(pair.group, pair.text),
                               palette.color(pair.group, pair.background)),
                      pair.minimum);
        }
    }
}

// --- Text variables -----------------------------------------------------------------------------

TEST_F(WindowTest, TextVariablesAndTheirWidgetsFollowEachOther) {
    gui().quality_var.set("high");
    EXPECT_EQ(gui().quality_menu->currentText(), "high");
    // From high, the third entry, one step down reaches archive. The key goes through the menu's
    // own handling, so this tests the way from widget to variable, while set() above tests the
    // other way.
    QTest::keyClick(gui().quality_menu, Qt::Key_Down);  // the user picks the next option
    EXPECT_EQ(gui().quality_menu->currentText(), "archive");
    EXPECT_EQ(gui().quality_var.get(), "archive");

    QTest::keyClick(gui().cookies_menu, Qt::Key_Down);
    EXPECT_EQ(gui().cookies_var.get(), "brave");
    gui().cookies_var.set("whale");
    EXPECT_EQ(gui().cookies_menu->currentText(), "whale");

    gui().status_var.set("Converting video...");
    EXPECT_EQ(gui().status_label->text(), "Converting video...");

    // A value the menu does not offer is shown as it is and not replaced by the menu.
    gui().quality_var.set("ultra");
    // No entry is selected now, and currentText() of such a menu is empty. Had the menu written
    // that back, the variable would have lost "ultra".
    EXPECT_EQ(gui().quality_var.get(), "ultra");
    EXPECT_EQ(gui().quality_menu->currentIndex(), -1);
    // Qt draws the placeholder text when the index is -1, which is how a value outside the list
    // can still be seen.
    EXPECT_EQ(gui().quality_menu->placeholderText(), "ultra");
}

// A path or an error far wider than the window never widens it; the label keeps the whole text.
TEST_F(WindowTest, LongTextsKeepTheWindowWidth) {
    // Comes to 509 characters: the slash, twenty times 25, and the 8 of the file name. It cannot
    // fit into a field of 560 pixels.
    const QString long_path = "/" + QString("very-long-directory-name/").repeated(20) + "clip.mp4";
    gui().filepath_label->setText(long_path);
    gui().output_dir_path_label->setText(long_path);
    gui().status_var.set("Error: " + long_path);
    // The new texts can trigger a new layout, which has to be done before the widths are read.
    QApplication::processEvents();

    // The minimum size is checked apart from the present width, since a label that asked for room
    // for its whole text would raise the minimum first.
    EXPECT_LE(window().minimumSizeHint().width(), 600);
    EXPECT_EQ(window().width(), 600);
    EXPECT_EQ(gui().filepath_label->text(), long_path);
    EXPECT_EQ(gui().filepath_label->width(), 560);
    // U+2026 is the ellipsis that marks the cut. text() still returns the whole path while
    // shown_text() returns what is drawn. A path keeps its end, where the file name is, and a
    // status line keeps its beginning.
    EXPECT_TRUE(gui().filepath_label->shown_text().contains(QChar(0x2026)));
    EXPECT_TRUE(gui().filepath_label->shown_text().endsWith("clip.mp4"));
    EXPECT_TRUE(gui().status_label->shown_text().startsWith("Error: "));
}

// --- Choosers -----------------------------------------------------------------------------------

struct Chooser {
    const char* name;
    // Pointers to members and not to widgets, because the table is built without a window; the
    // test applies them to the window it has.
    QPushButton* VideoConverterGUI::*button;
    ElidedLabel* VideoConverterGUI::*label;
    bool directory;
    const char* title;  // what the chooser's dialog is called
};

// gtest finds this function by the parameter's type and uses it in its messages; without it a
// failure would print the raw bytes of the struct. The other parameter types here have one for the
// same reason.
void PrintTo(const Chooser& chooser, std::ostream* out) {
    *out << chooser.name;
}

// Adds the table's parameter to the window fixture, so each entry runs in a window of its own.
class ChooserTest : public WindowTest, public ::testing::WithParamInterface<Chooser> {};

// Each chooser's dialog says what is chosen; Cancel leaves the label as it was, a pick shows the
// path, and a later cancel keeps that path.
TEST_P(ChooserTest, PickShowsThePathAndCancelChangesNothing) {
    const Chooser& chooser = GetParam();
    // Member access binds more tightly than the .* operator, so chooser.button is read first and
    // then applied to the window.
    QPushButton* button = gui().*chooser.button;
    ElidedLabel* label = gui().*chooser.label;
    const QString initial = label->text();

    // The file chooser gets picked.mp4 and the directory chooser a folder named picked. Both are
    // made on disk before the dialog opens, so the dialog has something real to choose.
    QString picked = QString::fromStdString(path("picked"));
    if (chooser.directory)
        QDir().mkdir(picked);
    else
        testing_support::write_file((picked += ".mp4").toStdString(), "video");

    // An empty answer means Cancel. The order carries the test: the first cancel has to keep the
    // initial text, the pick replaces it, and the second cancel has to keep the picked path and
    // not go back to the initial text.
    const std::vector<std::pair<QString, QString>> answers = {
        {"", initial}, {picked, picked}, {"", picked}};
    for (const auto& [answer, expected] : answers) {
        // Made before the click, because the click does not return until the modal dialog has been
        // closed. A new one for each round keeps answered from still being true from the round
        // before.
        FileDialogAnswerer dialog(answer);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(dialog.answered);
        EXPECT_EQ(dialog.title, chooser.title);
        EXPECT_EQ(label->text(), expected);
    }
}

// The last argument turns the name into the end of the test's name, so names have to be unique and
// made of letters, digits and underscores. The same holds for the other tables.
INSTANTIATE_TEST_SUITE_P(Choosers, ChooserTest,
                         ::testing::Values(Chooser{"file", &VideoConverterGUI::browse_button,
                                                   &VideoConverterGUI::filepath_label, false, "Open"},
                                           Chooser{
                                               "directory", &VideoConverterGUI::output_dir_button,
                                               &VideoConverterGUI::output_dir_path_label, true,
                                               "Choose the Output Directory"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Footer link --------------------------------------------------------------------------------

TEST_F(WindowTest, LeftClickOnTheLinkOpensTheProjectPageAndNothingElseDoes) {
    qt_support::UrlCatcher browser;
    // Sends addresses of this scheme to the catcher's open slot, so the click reaches no real
    // browser. Both web schemes are caught, so a wrong one would be noticed as well.
    QDesktopServices::setUrlHandler("https", &browser, "open");
    QDesktopServices::setUrlHandler("http", &browser, "open");

    // The clicks that must do nothing come first, while the list of opened addresses is still
    // empty.
    QTest::mouseClick(gui().nickname_label, Qt::LeftButton);
    QTest::mouseClick(gui().gitea_link, Qt::RightButton);
    EXPECT_TRUE(browser.opened.empty());

    QTest::mouseClick(gui().gitea_link, Qt::LeftButton);
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_EQ(browser.opened[0], QUrl(QString::fromStdString(config::PROJECT_PAGE_URL)));

    EXPECT_EQ(gui().gitea_link->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(gui().gitea_link->font().underline());
    // The handlers are global and the catcher is local to this test, so they are taken off before
    // it goes out of scope.
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
}

// --- Drops --------------------------------------------------------------------------------------

struct Drop {
    const char* name;
    // Fills the drop's data inside the running test, because the temporary directory is not known
    // when the table is built.
    std::function<void(QMimeData&, const std::string& dir)> fill;
    bool accepted;
    QString file_label;  // with "{dir}" for the test's directory
    QString url_entry;
};

void PrintTo(const Drop& drop, std::ostream* out) {
    *out << drop.name;
}

class DropTest : public WindowTest, public ::testing::WithParamInterface<Drop> {};

// Sends the drag and then the drop straight to the window. The drop is sent even after a refused
// drag, so the window has to refuse the data in both handlers and change neither the label nor the
// address.
TEST_P(DropTest, SetsTheFileOrTheAddress) {
    const Drop& drop = GetParam();
    testing_support::write_file(path("clip.mp4"), "video");
    QDir().mkdir(QString::fromStdString(path("folder")));
    // A folder with a video in it, so its drop fills the queue without a box about an empty one.
    testing_support::write_file(path("folder/clip.mp4"), "video");
    QMimeData data;
    drop.fill(data, dir());
    const QPoint centre = window().rect().center();
    // Offers a move as well as a copy, so that the check of the chosen action below means
    // something.
    const auto actions = Qt::CopyAction | Qt::MoveAction;

    QDragEnterEvent enter(centre, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window(), &enter);
    EXPECT_EQ(enter.isAccepted(), drop.accepted);
    QDropEvent dropped(centre, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window(), &dropped);
    EXPECT_EQ(dropped.isAccepted(), drop.accepted);
    // The window only reads what it gets: never a move that would let the source delete it.
    if (drop.accepted) {
        EXPECT_EQ(dropped.dropAction(), Qt::CopyAction);
    }

    QString expected_label = drop.file_label;
    expected_label.replace("{dir}", QString::fromStdString(dir()));
    EXPECT_EQ(gui().filepath_label->text(), expected_label);
    EXPECT_EQ(gui().url_entry->text(), drop.url_entry);
}

// Holds the address as a URL list, the form in which file managers and browsers pass links; the
// http_text case uses plain text instead.
void urls(QMimeData& data, const QString& url) {
    data.setUrls({QUrl(url)});
}
// Goes through fromLocalFile so that the path becomes a proper file: URL, as a file manager would
// send it.
QString local(const std::string& dir, const char* name) {
    return QUrl::fromLocalFile(QString::fromStdString(dir) + "/" + name).toString();
}

// The cases separate on three points. A local path has to exist, since gone.mp4 is refused; the
// scheme has to be file, http or https among those tried, since ftp is refused; and plain text
// counts if it is a web address once the surrounding space and newline are removed.
INSTANTIATE_TEST_SUITE_P(
    Drops, DropTest,
    ::testing::Values(
        Drop{"local_file",
             [](QMimeData& d, const std::string& dir) { urls(d, local(dir, "clip.mp4")); }, true,
             "{dir}/clip.mp4", ""},
        Drop{"https_link",
             [](QMimeData& d, const std::string&) { urls(d, "https://example.com/watch?v=a1"); },
             true, "No file selected", "https://example.com/watch?v=a1"},
        Drop{"http_text",
             [](QMimeData& d, const std::string&) { d.setText(" http://example.com/v/1\n"); }, true,
             "No file selected", "http://example.com/v/1"},
        // A folder goes to the batch queue (see gui_queue_test); the one-file choosers keep
        // their choice.
        Drop{"directory",
             [](QMimeData& d, const std::string& dir) {
                 testing_support::write_file(dir + "/folder/clip.mp4", "video");
                 urls(d, local(dir, "folder"));
             },
             true, "No file selected", ""},
        Drop{"missing_file",
             [](QMimeData& d, const std::string& dir) { urls(d, local(dir, "gone.mp4")); }, false,
             "No file selected", ""},
        Drop{"ftp_link",
             [](QMimeData& d, const std::string&) { urls(d, "ftp://example.com/v.mp4"); }, false,
             "No file selected", ""},
        Drop{"plain_words", [](QMimeData& d, const std::string&) { d.setText("just some words"); },
             false, "No file selected", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Convert: the input checks ------------------------------------------------------------------

struct Choices {
    const char* name;
    QString file_label;  // as the label reads before Convert; "" keeps the initial text
    QString url;
    bool directory_chosen;
    QString expected_box;  // "" when no box may appear
    QString expected_file_label;
};

void PrintTo(const Choices& choices, std::ostream* out) {
    *out << choices.name;
}

// Gives each combination of inputs a new window, so nothing chosen in one case is left for the
// next.
class ConvertCheckTest : public WindowTest, public ::testing::WithParamInterface<Choices> {};

// Sets up the choices, presses Convert and compares the message box, if one is expected, with the
// table. After a refusal the window also has to be back in its idle state.
TEST_P(ConvertCheckTest, ShowsTheMatchingErrorBox) {
    const Choices& choices = GetParam();
    if (!choices.file_label.isEmpty())
        gui().choose_file(choices.file_label);
    // Types the address key by key, as a user would; an empty address sends no keys.
    QTest::keyClicks(gui().url_entry, choices.url);
    if (choices.directory_chosen)
        gui().choose_output_dir(QString::fromStdString(dir()));

    {
        // Has to be in place before the click, since a message box blocks it until someone
        // answers. The inner scope ends the helper before the labels are checked.
        BoxAnswerer boxes;
        QTest::mouseClick(gui().convert_button, Qt::LeftButton);
        if (choices.expected_box.isEmpty()) {
            EXPECT_TRUE(boxes.seen.empty());
        } else {
            // An ASSERT, because the lines below read the first element, which does not exist if
            // no box appeared.
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].title, "Error");
            EXPECT_EQ(boxes.seen[0].text, choices.expected_box);
            EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
        }
    }
    // A typed address changes the label to "Using URL" even if the missing directory then stops
    // the conversion. The entry keeps what was typed, a single blank included.
    EXPECT_EQ(gui().filepath_label->text(), choices.expected_file_label);
    EXPECT_EQ(gui().url_entry->text(), choices.url);
    // Checked for refusals alone: when the inputs pass, the buttons and the status depend on how
    // far the conversion has got.
    if (!choices.expected_box.isEmpty()) {
        EXPECT_TRUE(gui().convert_button->isEnabled());
        EXPECT_FALSE(gui().cancel_button->isEnabled());
        EXPECT_EQ(gui().status_var.get(), "Ready");
    }
}

const QString NO_FILE_BOX = "Please select a file or enter a URL.";
const QString NO_DIRECTORY_BOX = "Please select an output directory.";

// The order of the checks shows in nothing_at_all: both the input and the directory are missing,
// and the box about the input is the one expected. A path such as /videos/clip.mp4 passes without
// a box, so a file that does not exist is no matter for these checks.
INSTANTIATE_TEST_SUITE_P(
    Checks, ConvertCheckTest,
    ::testing::Values(
        Choices{"nothing_chosen", "", "", true, NO_FILE_BOX, "No file selected"},
        Choices{"nothing_at_all", "", "", false, NO_FILE_BOX, "No file selected"},
        Choices{"file_without_directory", "/videos/clip.mp4", "", false, NO_DIRECTORY_BOX,
                "/videos/clip.mp4"},
        Choices{"address_without_directory", "", "https://example.com/v", false, NO_DIRECTORY_BOX,
                "Using URL"},
        Choices{"blank_address_counts_as_typed", "/videos/clip.mp4", " ", false, NO_DIRECTORY_BOX,
                "Using URL"},
        Choices{"address_wins_over_file", "/videos/clip.mp4", "https://example.com/v", true, "",
                "Using URL"},
        Choices{"file_and_directory", "/videos/clip.mp4", "", true, "", "/videos/clip.mp4"},
        Choices{"leftover_using_url_is_an_input", "Using URL", "", true, "", "Using URL"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Progress bar -------------------------------------------------------------------------------

struct BarCase {
    const char* name;
    // Runs on a newly made bar, so each case begins from the bar's own initial state.
    std::function<void(ProgressBar&)> act;
    int maximum;  // 0 is Qt's busy indicator
    int value;
};

void PrintTo(const BarCase& bar, std::ostream* out) {
    *out << bar.name;
}

// Needs no window: the bar is tested as a widget on its own, with the application that the global
// environment provides.
class ProgressBarTest : public testing_support::TempDirTest,
                        public ::testing::WithParamInterface<BarCase> {};

// A QProgressBar whose minimum and maximum are both 0 shows the busy indicator, so the range tells
// which of the two states the bar is in.
TEST_P(ProgressBarTest, ShowsItsFractionOrTheBusyIndicator) {
    ProgressBar bar;
    GetParam().act(bar);
    EXPECT_EQ(bar.minimum(), 0);
    EXPECT_EQ(bar.maximum(), GetParam().maximum);
    // A busy bar has no fraction to show, so its value is left unchecked and the 0 in the table is
    // not compared.
    if (GetParam().maximum > 0) {
        EXPECT_EQ(bar.value(), GetParam().value);
    }
}

using Mode = ProgressBar::Mode;
// The bar counts in thousandths: 0.5 gives 500 and 0.25 gives 250. Fractions outside 0 to 1 are
// brought to the nearer end, so 1.7 gives 1000 and -0.2 gives 0.
INSTANTIATE_TEST_SUITE_P(
    Bars, ProgressBarTest,
    ::testing::Values(BarCase{"half", [](ProgressBar& b) { b.set(0.5); }, 1000, 500},
                      BarCase{"full", [](ProgressBar& b) { b.set(1); }, 1000, 1000},
                      BarCase{"above_one_is_full", [](ProgressBar& b) { b.set(1.7); }, 1000, 1000},
                      BarCase{"below_zero_is_empty", [](ProgressBar& b) { b.set(-0.2); }, 1000, 0},
                      BarCase{"nan_is_empty",
                              [](ProgressBar& b) {
                                  // A real fraction comes first, so the bar stands at 300 and NaN
                                  // has to bring it down to 0. On a new bar, ignoring NaN would
                                  // look the same as handling it.
                                  b.set(0.3);
                                  b.set(std::numeric_limits<double>::quiet_NaN());
                              },
                              1000, 0},
                      BarCase{"indeterminate_running_is_busy",
                              [](ProgressBar& b) {
                                  // Being busy takes both the indeterminate mode and start(). The
                                  // fraction set before must not keep the normal range in place.
                                  b.set(0.4);
                                  b.set_mode(Mode::indeterminate);
                                  b.start();
                              },
                              0, 0},
                      BarCase{"indeterminate_stopped_shows_its_fraction",
                              [](ProgressBar& b) {
                                  b.set_mode(Mode::indeterminate);
                                  b.start();
                                  b.stop();
                                  // Set after stop(), while the mode is still indeterminate: a bar
                                  // that is not running shows its fraction whatever the mode.
                                  b.set(1);
                              },
                              1000, 1000},
                      BarCase{"back_to_determinate_while_running",
                              [](ProgressBar& b) {
                                  b.set_mode(Mode::indeterminate);
                                  b.start();
                                  // Changing the mode has to end the busy state by itself, since
                                  // stop() is not called here.
                                  b.set_mode(Mode::determinate);
                                  b.set(0.25);
                              },
                              1000, 250},
                      BarCase{"determinate_running_is_not_busy",
                              [](ProgressBar& b) {
                                  b.set(0.1);
                                  // Starting a determinate bar must leave its range and fraction
                                  // alone, so 0.1 still shows as 100 of 1000.
                                  b.start();
                              },
                              1000, 100}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

