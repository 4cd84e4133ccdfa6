// The window as a screen reader sees it, through Qt's accessibility interfaces under the offscreen
// platform: names, roles and descriptions of the controls, the path fields and the status line
// announced when they change, the bar's value text following a real job, and the link and the
// switch worked through their interfaces.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QUrl>
#include <memory>
#include <string>
#include <vector>

// Qt turns its accessibility on only when a screen reader connects; its own tests switch it on
// through the platform's accessibility object, and so does this one.
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>

#include "config.hpp"
#include "gui.hpp"
#include "qt_support.hpp"
#include "test_support.hpp"
#include "window_fixture.hpp"

namespace {

[[maybe_unused]] const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new qt_support::QtEnvironment);

// An event as the screen reader received it: its kind, its widget and what the widget's
// interface read at that moment.
struct Heard {
    QAccessible::Event type;
    QObject* object;
    QString name;
    QString value;
};

// Collects every accessibility event while it lives.
class ScreenReader {
  public:
    ScreenReader() {
        heard_ = &heard;
        previous_ = QAccessible::installUpdateHandler(&ScreenReader::hear);
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
    }
    ~ScreenReader() {
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
        QAccessible::installUpdateHandler(previous_);
        heard_ = nullptr;
    }
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    // What was heard about `object`, of the kind `type`.
    std::vector<Heard> about(const QObject* object, QAccessible::Event type) const {
        std::vector<Heard> found;
        for (const Heard& event : heard)
            if (event.object == object && event.type == type)
                found.push_back(event);
        return found;
    }

    std::vector<Heard> heard;

  private:
    static void hear(QAccessibleEvent* event) {
        if (!heard_)
            return;
        QAccessibleInterface* face = event->accessibleInterface();
        heard_->push_back({event->type(), event->object(),
                           face ? face->text(QAccessible::Name) : QString(),
                           face ? face->text(QAccessible::Value) : QString()});
    }
    static inline std::vector<Heard>* heard_ = nullptr;
    QAccessible::UpdateHandler previous_ = nullptr;
};

QAccessibleInterface* face_of(QWidget* widget) {
    return QAccessible::queryAccessibleInterface(widget);
}

// The window built while a screen reader listens, as when one runs before the program starts.
class AccessibilityTest : public qt_support::WindowFixture {
  protected:
    void SetUp() override {
        reader = std::make_unique<ScreenReader>();
        WindowFixture::SetUp();
        reader->heard.clear();
    }
    void TearDown() override {
        close_window();
        reader.reset();
        WindowFixture::TearDown();
    }

    std::unique_ptr<ScreenReader> reader;
};

TEST_F(AccessibilityTest, EveryControlHasANameARoleAndWhereNeededADescription) {
    struct Control {
        const char* member;
        QWidget* widget;
        QAccessible::Role role;
        QString name;
        QString description_part;  // empty: the name says it all
        QString labelled_by = {};  // the label a screen reader reads with it, if any
    };
    const std::vector<Control> controls = {
        {"mode_switch", gui().mode_switch, QAccessible::CheckBox, "Dark Mode", "appearance"},
        {"filepath_label", gui().filepath_label, QAccessible::StaticText,
         "Input file: No file selected", ""},
        {"browse_button", gui().browse_button, QAccessible::Button, "Browse", "Ctrl+O"},
        {"url_entry", gui().url_entry, QAccessible::EditableText, "URL", "online video", "URL:"},
        // On Linux a menu's name is its current choice; its label comes through the relation.
        {"quality_menu", gui().quality_menu, QAccessible::ComboBox, "medium", "DNxHR", "Quality:"},
        {"cookies_menu", gui().cookies_menu, QAccessible::ComboBox, "none", "cookies",
         "Cookies from Browser:"},
        {"output_dir_button", gui().output_dir_button, QAccessible::Button, "Select Directory",
         "Ctrl+D"},
        {"output_dir_path_label", gui().output_dir_path_label, QAccessible::StaticText,
         "Output directory: No directory selected", ""},
        {"convert_button", gui().convert_button, QAccessible::Button, "Convert", "Ctrl+Return"},
        {"cancel_button", gui().cancel_button, QAccessible::Button, "Cancel", "Esc"},
        {"progress", gui().progress, QAccessible::ProgressBar, "Progress", "time left"},
        {"status_label", gui().status_label, QAccessible::StatusBar, "Status: Ready", ""},
        {"gitea_link", gui().gitea_link, QAccessible::Link, "Project page",
         QString::fromStdString(config::PROJECT_PAGE_URL)},
    };
    for (const Control& control : controls) {
        SCOPED_TRACE(control.member);
        QAccessibleInterface* face = face_of(control.widget);
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->role(), control.role);
        EXPECT_EQ(face->text(QAccessible::Name), control.name);
        if (!control.description_part.isEmpty()) {
            EXPECT_TRUE(face->text(QAccessible::Description).contains(control.description_part))
                << face->text(QAccessible::Description).toStdString();
        }
        if (!control.labelled_by.isEmpty()) {
            const auto labels = face->relations(QAccessible::Label);
            ASSERT_EQ(labels.size(), 1);
            EXPECT_EQ(labels[0].first->text(QAccessible::Name), control.labelled_by);
        }
    }

    // Whatever else the window holds: every control Tab reaches has a name.
    for (QWidget* widget : window().findChildren<QWidget*>()) {
        if (!(widget->focusPolicy() & Qt::TabFocus))
            continue;
        SCOPED_TRACE(widget->metaObject()->className());
        EXPECT_FALSE(face_of(widget)->text(QAccessible::Name).trimmed().isEmpty());
    }
}

// A path far wider than its field is shown shortened; the screen reader hears all of it, each time
// it changes. The status line is announced likewise.
TEST_F(AccessibilityTest, PathFieldsAndTheStatusLineAnnounceTheirWholeNewText) {
    const QString long_path = QStringLiteral("/home/someone/") + QString(300, QLatin1Char('v')) +
                              QStringLiteral("/holiday clip.mp4");
    struct Change {
        const char* name;
        ElidedLabel* label;
        std::function<void(const QString&)> set;
        QString text;
        QString heard;
    };
    const std::vector<Change> changes = {
        {"input file", gui().filepath_label,
         [this](const QString& text) { gui().filepath_label->setText(text); }, long_path,
         "Input file: " + long_path},
        {"output directory", gui().output_dir_path_label,
         [this](const QString& text) { gui().output_dir_path_label->setText(text); }, long_path,
         "Output directory: " + long_path},
        {"status line", gui().status_label,
         [this](const QString& text) { gui().status_var.set(text); }, "Converting video...",
         "Status: Converting video..."},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        reader->heard.clear();
        change.set(change.text);
        const auto heard = reader->about(change.label, QAccessible::NameChanged);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].name, change.heard);
        EXPECT_EQ(face_of(change.label)->text(QAccessible::Name), change.heard);
    }
    EXPECT_NE(gui().filepath_label->shown_text(), long_path);
}

// The bar reads as the user sees it: the percentage, the busy state, and the time left once the
// pace is known. A new time left is announced even when the percentage stays.
TEST_F(AccessibilityTest, TheBarReadsItsPercentageBusyStateAndTimeLeft) {
    ProgressBar* bar = gui().progress;
    QAccessibleInterface* face = face_of(bar);
    ASSERT_NE(face->valueInterface(), nullptr);

    bar->set(0.42);
    EXPECT_EQ(face->text(QAccessible::Value), "42%");
    EXPECT_EQ(face->valueInterface()->currentValue().toDouble() /
                  face->valueInterface()->maximumValue().toDouble(),
              0.42);
    bar->set_mode(ProgressBar::Mode::indeterminate);
    bar->start();
    EXPECT_EQ(face->text(QAccessible::Value), "In progress");
    bar->stop();
    bar->set_mode(ProgressBar::Mode::determinate);

    // The estimate needs a few seconds of a run from 0. What it says follows the time the run
    // really took, which a busy machine stretches: it is the text for a time between the one
    // measured inside the bar's run and the one measured around it.
    QElapsedTimer around;
    around.start();
    bar->set(0);
    QElapsedTimer inside;
    inside.start();
    auto expected = [&](qint64 shortest_ms, qint64 longest_ms) {
        return QStringList{
            ProgressBar::label_text(0.5, ProgressBar::seconds_left(0.5, shortest_ms / 1000.0)),
            ProgressBar::label_text(0.5, ProgressBar::seconds_left(0.5, longest_ms / 1000.0))};
    };
    QTest::qWait(3200);
    qint64 shortest = inside.elapsed();
    bar->set(0.5);
    QStringList could_be = expected(shortest, around.elapsed());
    const QString first = face->text(QAccessible::Value);
    EXPECT_TRUE(first.startsWith("50% · about 0:")) << first.toStdString();
    EXPECT_TRUE(could_be.contains(first)) << first.toStdString();
    QTest::qWait(1000);
    reader->heard.clear();
    shortest = inside.elapsed();
    bar->set(0.5);
    could_be = expected(shortest, around.elapsed());
    const auto heard = reader->about(bar, QAccessible::ValueChanged);
    ASSERT_EQ(heard.size(), 1u) << "a new time left was not announced";
    EXPECT_NE(heard[0].value, first);
    EXPECT_TRUE(could_be.contains(heard[0].value)) << heard[0].value.toStdString();
}

// A whole conversion with the real tools: the screen reader hears the bar go from 0% to 100%,
// never backwards, and the status line's new texts.
TEST_F(AccessibilityTest, TheBarsValueTextFollowsARealJob) {
    ::mkdir(path("out").c_str(), 0755);
    testing_support::make_clip(path("clip.mp4"), {.width = 320, .height = 180, .seconds = 3,
                                                  .audio = true, .rate = 25});
    gui().choose_file(QFile::decodeName(path("clip.mp4").c_str()));
    gui().choose_output_dir(QFile::decodeName(path("out").c_str()));
    reader->heard.clear();

    qt_support::BoxAnswerer boxes;
    QTest::mouseClick(gui().convert_button, Qt::LeftButton);
    ASSERT_TRUE(qt_support::process_events_until([this] { return !gui().job_running(); }, 120000));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    ASSERT_EQ(boxes.seen.size(), 1u);
    ASSERT_EQ(boxes.seen[0].title, "Success");

    const auto values = reader->about(gui().progress, QAccessible::ValueChanged);
    ASSERT_FALSE(values.empty());
    int previous = -1;
    for (const Heard& value : values) {
        const int percent = value.value.section(QLatin1Char('%'), 0, 0).toInt();
        EXPECT_GE(percent, previous) << value.value.toStdString();
        previous = percent;
    }
    EXPECT_EQ(values.back().value, "100%");
    EXPECT_EQ(face_of(gui().progress)->text(QAccessible::Value), "100%");

    std::vector<QString> announced;
    for (const Heard& status : reader->about(gui().status_label, QAccessible::NameChanged))
        announced.push_back(status.name);
    EXPECT_EQ(announced, (std::vector<QString>{"Status: Starting...", "Status: Converting video...",
                                               "Status: Conversion successful!"}));
}

TEST_F(AccessibilityTest, TheLinkIsPressedAndTheSwitchToggledThroughTheirInterfaces) {
    qt_support::UrlCatcher browser;
    QDesktopServices::setUrlHandler("https", &browser, "open");
    QAccessibleActionInterface* link = face_of(gui().gitea_link)->actionInterface();
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->actionNames().contains(QAccessibleActionInterface::pressAction()));
    link->doAction(QAccessibleActionInterface::pressAction());
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_EQ(browser.opened[0], QUrl(QString::fromStdString(config::PROJECT_PAGE_URL)));

    QAccessibleInterface* toggle = face_of(gui().mode_switch);
    EXPECT_TRUE(toggle->state().checkable);
    EXPECT_TRUE(toggle->state().checked);
    ASSERT_TRUE(
        toggle->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    toggle->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    // Qt presses a button for a screen reader the way a click looks: after a short delay.
    EXPECT_TRUE(qt_support::process_events_until([this] { return !gui().mode_switch->isChecked(); },
                                                  2000));
    EXPECT_FALSE(toggle->state().checked);
    EXPECT_FALSE(reader->about(gui().mode_switch, QAccessible::StateChanged).empty());
    EXPECT_GT(window().palette().color(QPalette::Window).lightness(), 128)
        << "toggled through its interface, the switch did not select the light appearance";
}

}  // namespace

