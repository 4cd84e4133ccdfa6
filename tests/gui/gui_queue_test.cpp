// The window's batch queue under Qt's offscreen platform: drops and the Add controls build the
// queue, rows are removed and the list cleared, Convert runs the batch with the real engine, ffmpeg
// and ffprobe on tiny generated clips, the window asks before a batch that does not fit, Cancel
// stops it, and a notification reaches a test notification service on a private session bus when
// the window is not active at the end.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDesktopServices>
#include <QDBusConnectionInterface>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QScrollBar>
#include <QLineEdit>
#include <QMimeData>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "gui.hpp"
#include "gui_notify.hpp"
#include "qt_support.hpp"
#include "test_support.hpp"
#include "window_fixture.hpp"

using namespace testing_support;
using qt_support::BoxAnswerer;
using qt_support::ModalResponder;
using qt_support::SeenBox;

namespace {

// A session bus of the test program's own, so no test reaches the desktop the tests run on: its
// address goes into DBUS_SESSION_BUS_ADDRESS before Qt starts. The bus starts no services.
class PrivateSessionBus : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vc-bus-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        write_file(dir_ + "/bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=" + dir_ + "</listen>\n"
                   "<auth>EXTERNAL</auth>\n"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        const std::string address_file = dir_ + "/address";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, address_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string config = "--config-file=" + dir_ + "/bus.conf";
        const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--print-address", nullptr};
        const int error = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr,
                                         const_cast<char**>(argv), ::environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(error, 0) << "dbus-daemon could not start";
        std::string address;
        ASSERT_TRUE(eventually(
            [&] {
                address = read_file(address_file);
                return address.find('\n') != std::string::npos;
            },
            std::chrono::seconds(10)));
        address.erase(address.find('\n'));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

  private:
    std::string dir_;
    pid_t pid_ = 0;
};

// Registered first: the bus is there before the QApplication, which may already reach for it.
[[maybe_unused]] const auto* const bus_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);
[[maybe_unused]] const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new qt_support::QtEnvironment);

constexpr int JOB_LIMIT_MS = 120000;

// The freedesktop notification service, as a desktop runs it, recording what it is asked to show.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    struct Shown {
        QString app_name, app_icon, summary, body;
        QVariantMap hints;
    };
    std::vector<Shown> shown;

  public slots:
    uint Notify(const QString& app_name, uint, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap& hints, int) {
        shown.push_back({app_name, app_icon, summary, body, hints});
        return static_cast<uint>(shown.size());
    }
};

class QueueTest : public qt_support::WindowFixture {
  protected:
    void SetUp() override {
        WindowFixture::SetUp();
        for (const char* dir : {"in", "out"}) ::mkdir(path(dir).c_str(), 0755);
    }

    // Drags `urls` over the window and drops them; returns whether the drop was taken.
    bool drop(const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPoint centre = window().rect().center();
        QDragEnterEvent enter(centre, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(&window(), &enter);
        QDropEvent dropped(centre, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                           Qt::NoModifier);
        QApplication::sendEvent(&window(), &dropped);
        QCoreApplication::processEvents();  // the queue takes a drop up once it has ended
        if (dropped.isAccepted()) {
            EXPECT_EQ(dropped.dropAction(), Qt::CopyAction);
        }
        return enter.isAccepted() && dropped.isAccepted();
    }
    QUrl local(const std::string& name) const {
        return QUrl::fromLocalFile(QString::fromStdString(path(name)));
    }
    QStringList column(int index) const {
        QStringList texts;
        for (int i = 0; i < gui().queue->list->topLevelItemCount(); ++i)
            texts.append(gui().queue->list->topLevelItem(i)->text(index));
        return texts;
    }
    QStringList names() const { return column(BatchQueue::NAME_COLUMN); }
    static std::string text_of(QWidget* widget) {
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().toStdString();
        return widget->metaObject()->className();
    }
    QStringList states() const { return column(BatchQueue::STATE_COLUMN); }
    QStringList results() const { return column(BatchQueue::RESULT_COLUMN); }

    void choose_output(const std::string& dir) {
        gui().choose_output_dir(QFile::decodeName(dir.c_str()));
    }
    // Presses Convert, answers every box with OK, and waits for the batch's clean-up.
    std::vector<SeenBox> run_batch() {
        BoxAnswerer boxes;
        QTest::mouseClick(gui().convert_button, Qt::LeftButton);
        wait_until_idle(JOB_LIMIT_MS);
        return boxes.seen;
    }
};

// --- Building the queue -------------------------------------------------------------------------

struct DropCase {
    const char* name;
    std::vector<std::string> dropped;  // names in the test's directory; "http…" as they are
    bool queue_open_before;            // one file already queued (in/first.mp4)
    bool taken_by_queue;
    QStringList rows;                  // the queue's names afterwards
    QString file_label;                // the one-file chooser afterwards ("" unchanged)
};

void PrintTo(const DropCase& c, std::ostream* out) { *out << c.name; }

class DropToQueueTest : public QueueTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DropToQueueTest, OpensTheQueueOrLeavesTheOneFileChoice) {
    const DropCase& c = GetParam();
    for (const char* name : {"in/first.mp4", "in/a.mp4", "in/b.mov", "in/clip10.mp4",
                             "in/clip2.mp4", "in/sub/deep/c.mkv", "in/.hidden.mp4",
                             "in/notes.txt"}) {
        std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
        write_file(path(name), "not really a video");
    }
    if (c.queue_open_before) gui().add_to_queue({QString::fromStdString(path("in/first.mp4"))});
    QList<QUrl> urls;
    for (const auto& item : c.dropped)
        urls.append(item.starts_with("http") ? QUrl(QString::fromStdString(item)) : local(item));

    EXPECT_TRUE(drop(urls));
    EXPECT_EQ(gui().queue->isVisible(), !c.rows.isEmpty());
    EXPECT_EQ(names(), c.rows);
    QString label = c.file_label.isEmpty() ? VideoConverterGUI::NO_FILE_SELECTED : c.file_label;
    label.replace("{dir}", QString::fromStdString(dir()));
    EXPECT_EQ(gui().filepath_label->text(), label);
    EXPECT_TRUE(gui().url_entry->text().isEmpty());
    for (const QString& state : states()) EXPECT_EQ(state, "Waiting");
}

INSTANTIATE_TEST_SUITE_P(
    Drops, DropToQueueTest,
    ::testing::Values(
        DropCase{"several_files", {"in/b.mov", "in/a.mp4"}, false, true, {"b.mov", "a.mp4"}, ""},
        // Natural order, nested folders with their relative names, hidden files left out.
        DropCase{"folder", {"in"}, false, true,
                 {"a.mp4", "b.mov", "clip2.mp4", "clip10.mp4", "first.mp4", "sub/deep/c.mkv"}, ""},
        DropCase{"one_file_without_queue", {"in/a.mp4"}, false, false, {}, "{dir}/in/a.mp4"},
        DropCase{"one_file_joins_open_queue", {"in/a.mp4"}, true, true, {"first.mp4", "a.mp4"}, ""},
        DropCase{"same_file_twice_once", {"in/a.mp4", "in/a.mp4", "in/first.mp4"}, true, true,
                 {"first.mp4", "a.mp4"}, ""},
        DropCase{"addresses_and_a_file",
                 {"https://example.com/watch?v=1", "in/a.mp4", "http://example.com/v/2"}, false,
                 true, {"https://example.com/watch?v=1", "a.mp4", "http://example.com/v/2"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueTest, FolderWithoutVideosAndMissingFilesAreNamedInOneBox) {
    ::mkdir(path("empty").c_str(), 0755);
    write_file(path("in/a.mp4"), "x");
    BoxAnswerer boxes;
    gui().add_to_queue({QString::fromStdString(path("empty")), QString::fromStdString(path("in/a.mp4")),
                        QString::fromStdString(path("gone.mp4"))});
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Queue");
    EXPECT_TRUE(boxes.seen[0].text.contains(QString::fromStdString("No video files in: " + path("empty"))))
        << boxes.seen[0].text.toStdString();
    EXPECT_TRUE(boxes.seen[0].text.contains(QString::fromStdString(path("gone.mp4"))));
    EXPECT_EQ(names(), QStringList{"a.mp4"});
}

TEST_F(QueueTest, AddFilesTakesSeveralFilesFromOneDialogAndAddFolderAFolder) {
    for (const char* name : {"in/x1.mp4", "in/x2.mp4", "in/x3.mp4"}) write_file(path(name), "x");
    ::mkdir(path("in/more").c_str(), 0755);
    write_file(path("in/more/y.mp4"), "y");
    {
    // A user picks two files in the dialog's list, then confirms.
    ModalResponder files([this](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) return;
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
        dialog->setDirectory(QString::fromStdString(path("in")));
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText("\"x3.mp4\" \"x1.mp4\"");
        auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
    });
    QTest::mouseClick(gui().add_files_button, Qt::LeftButton);
    EXPECT_EQ(names(), (QStringList{"x3.mp4", "x1.mp4"}));
    }

    QString folder_title;
    ModalResponder folder([this, &folder_title](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) return;
        folder_title = dialog->windowTitle();
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
            ->setText(QString::fromStdString(path("in/more")));
        auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
    });
    QTest::mouseClick(gui().add_folder_button, Qt::LeftButton);
    EXPECT_EQ(folder_title, "Add a Folder to the Queue");
    EXPECT_EQ(names(), (QStringList{"x3.mp4", "x1.mp4", "y.mp4"}));
}

// The queue takes the free space under the commands (the rows above it closer together, so a
// laptop's screen holds it), and closing it gives back the one-file window exactly: same size,
// every control where it was.
TEST_F(QueueTest, QueueOpensBelowTheCommandsAndClosingItRestoresTheOneFileLayout) {
    const QSize size_before = window().size();
    const QRect cancel_before = gui().cancel_button->geometry();
    const QRect progress_before = gui().progress->geometry();
    write_file(path("in/a.mp4"), "x");
    write_file(path("in/b.mp4"), "x");
    ASSERT_TRUE(drop({local("in/a.mp4"), local("in/b.mp4")}));
    QCoreApplication::processEvents();

    const QRect list = QRect(gui().queue->mapTo(&window(), QPoint(0, 0)), gui().queue->size());
    EXPECT_TRUE(gui().queue->isVisible());
    EXPECT_GE(window().height(), size_before.height());
    EXPECT_GT(list.top(), gui().cancel_button->geometry().bottom());
    EXPECT_LT(list.bottom(), gui().progress->geometry().top());
    EXPECT_GE(gui().queue->list->height(), 3 * gui().queue->list->sizeHintForRow(0));
    EXPECT_EQ(gui().cancel_button->geometry().size(), cancel_before.size());

    QTest::mouseClick(gui().queue->clear_button, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(gui().queue->isVisible());
    EXPECT_EQ(gui().queue->count(), 0);
    EXPECT_EQ(window().size(), size_before);
    EXPECT_EQ(gui().cancel_button->geometry(), cancel_before);
    EXPECT_EQ(gui().progress->geometry(), progress_before);
}

// With a queue the window fits a 1366x768 laptop screen below a panel and its title bar: the list
// gives up rows (and scrolls) before the status line leaves the screen. Without a queue the
// window keeps its size and minimum exactly.
TEST_F(QueueTest, WithAQueueTheWindowFitsALaptopScreen) {
    constexpr int LAPTOP_HEIGHT = 768 - 64;  // a panel and the window's title bar take the rest
    const QSize size_before = window().size();
    const QSize minimum_before = window().minimumSizeHint();
    QList<QUrl> files;
    for (int i = 1; i <= 12; ++i) {
        const std::string name = "in/clip" + std::to_string(i) + ".mp4";
        write_file(path(name), "x");
        files.append(local(name));
    }
    ASSERT_TRUE(drop(files));
    QCoreApplication::processEvents();
    const int minimum = window().minimumSizeHint().height();
    EXPECT_LE(minimum, LAPTOP_HEIGHT);
    EXPECT_LE(window().height(), std::max(LAPTOP_HEIGHT, size_before.height() + 240));

    window().resize(window().width(), std::min(minimum, LAPTOP_HEIGHT));
    QCoreApplication::processEvents();
    EXPECT_LE(window().height(), LAPTOP_HEIGHT);
    const QRect status(gui().status_label->mapTo(&window(), QPoint(0, 0)), gui().status_label->size());
    EXPECT_LE(status.bottom(), window().height()) << minimum;
    EXPECT_TRUE(gui().queue->list->isVisible());
    EXPECT_GE(gui().queue->list->viewport()->height(), 2 * gui().queue->list->sizeHintForRow(0));
    EXPECT_GT(gui().queue->list->verticalScrollBar()->maximum(), 0);  // the rest scrolls

    QTest::mouseClick(gui().queue->clear_button, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(window().size(), size_before);
    EXPECT_EQ(window().minimumSizeHint(), minimum_before);
}

// What the program is started with (the desktop's "Open with"): one file is chosen as a drop
// chooses it, more go to the queue; nothing given leaves the window as it is.
TEST_F(QueueTest, FilesGivenAtTheStartAreChosenOrQueued) {
    struct Case {
        const char* what;
        QStringList inputs;  // "{dir}" stands for the test's directory
        QString file_label;
        QString address;
        QStringList rows;
    };
    const QString none = VideoConverterGUI::NO_FILE_SELECTED;
    const Case cases[] = {
        {"nothing", {}, none, "", {}},
        {"one file", {"{dir}/in/a.mp4"}, "{dir}/in/a.mp4", "", {}},
        {"one file, relative", {"in/a.mp4"}, "{dir}/in/a.mp4", "", {}},
        {"one address", {"https://example.com/v"}, none, "https://example.com/v", {}},
        {"two files", {"{dir}/in/a.mp4", "in/b.mp4"}, none, "", {"a.mp4", "b.mp4"}},
        {"a folder", {"{dir}/in"}, none, "", {"a.mp4", "b.mp4"}},
    };
    write_file(path("in/a.mp4"), "x");
    write_file(path("in/b.mp4"), "x");
    const QString dir = QString::fromStdString(this->dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gui().queue->clear();
        gui().choose_file({});
        gui().url_entry->clear();
        QStringList inputs;
        for (const QString& input : c.inputs) inputs.append(QString(input).replace("{dir}", dir));
        gui().open_with(inputs);
        EXPECT_EQ(gui().filepath_label->text(), QString(c.file_label).replace("{dir}", dir));
        EXPECT_EQ(gui().url_entry->text(), c.address);
        EXPECT_EQ(names(), c.rows);
        EXPECT_EQ(gui().queue->isVisible(), !c.rows.isEmpty());
    }
}

TEST_F(QueueTest, NewControlsHaveAccessibleNamesAndFollowTheVisualTabOrder) {
    write_file(path("in/a.mp4"), "x");
    write_file(path("in/b.mp4"), "x");
    gui().add_to_queue({QString::fromStdString(path("in/a.mp4")), QString::fromStdString(path("in/b.mp4"))});
    const std::vector<QWidget*> visual = {gui().add_files_button, gui().browse_button,
                                          gui().add_folder_button,  gui().cancel_button,
                                          gui().queue->remove_button, gui().queue->clear_button,
                                          gui().queue->list};
    for (QWidget* widget : visual) {
        if (widget != gui().browse_button && widget != gui().cancel_button) {
            EXPECT_FALSE(widget->accessibleName().isEmpty()) << text_of(widget);
        }
    }
    std::vector<QWidget*> chain;
    QWidget* widget = gui().mode_switch;
    for (int i = 0; i < 200 && chain.size() < visual.size(); ++i) {
        widget = widget->nextInFocusChain();
        if (std::find(visual.begin(), visual.end(), widget) != visual.end() &&
            std::find(chain.begin(), chain.end(), widget) == chain.end())
            chain.push_back(widget);
    }
    EXPECT_EQ(chain, visual);
    // Browse stays centred between the two new controls.
    EXPECT_NEAR(gui().browse_button->mapTo(&window(), gui().browse_button->rect().center()).x(),
                window().width() / 2, 1);
}

TEST_F(QueueTest, RowsAreRemovedBySelectionOrDeleteAndStayOutOfTheBatch) {
    for (const char* name : {"in/a.mp4", "in/b.mp4", "in/c.mp4", "in/d.mp4"}) write_file(path(name), "x");
    gui().add_to_queue({QString::fromStdString(path("in"))});
    auto* list = gui().queue->list;
    EXPECT_FALSE(gui().queue->remove_button->isEnabled());
    list->topLevelItem(1)->setSelected(true);
    EXPECT_TRUE(gui().queue->remove_button->isEnabled());
    QTest::mouseClick(gui().queue->remove_button, Qt::LeftButton);
    EXPECT_EQ(names(), (QStringList{"a.mp4", "c.mp4", "d.mp4"}));
    list->setFocus();
    list->topLevelItem(2)->setSelected(true);
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(names(), (QStringList{"a.mp4", "c.mp4"}));
    EXPECT_EQ(gui().queue->title->text(), "Queue: 2 items");


    const auto run = gui().queue->runnable(path("out"));
    ASSERT_EQ(run.items.size(), 2u);
    EXPECT_EQ(run.items[0].source, path("in/a.mp4"));
    EXPECT_EQ(run.items[1].source, path("in/c.mp4"));
    EXPECT_EQ(run.items[1].output_dir, path("out"));

    // Adding the folder again adds all of it, each file at its place.
    gui().add_to_queue({QString::fromStdString(path("in"))});
    EXPECT_EQ(names(), (QStringList{"a.mp4", "b.mp4", "c.mp4", "d.mp4"}));
}

// "Check Outputs" in the summary box checks the batch's outputs as --verify does, on the worker,
// and tells in a box of its own which are not as they were made: here one changed after it was
// placed.
TEST_F(QueueTest, TheSummaryBoxChecksTheOutputs) {
    make_clip(path("in/a.mp4"));
    make_clip(path("in/b.mp4"));
    gui().add_to_queue({QString::fromStdString(path("in"))});
    choose_output(path("out"));
    std::vector<std::pair<QString, QString>> boxes;  // title, text
    ModalResponder answer([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) return;
        boxes.emplace_back(box->windowTitle(), box->text());
        QAbstractButton* check = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == BatchController::CHECK_OUTPUTS) check = button;
        }
        if (!check) {
            box->accept();
            return;
        }
        const std::string changed = path("out/b_DR_compatible.mov");
        std::filesystem::resize_file(changed, std::filesystem::file_size(changed) - 1);
        QTest::mouseClick(check, Qt::LeftButton);
    });
    QTest::mouseClick(gui().convert_button, Qt::LeftButton);
    wait_until_idle(JOB_LIMIT_MS);

    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].first, "Batch finished");
    EXPECT_EQ(boxes[1].first, BatchController::CHECKED_TITLE);
    EXPECT_TRUE(boxes[1].second.startsWith("1 of 2 outputs whole and unchanged\n\n"
                                           "Not as they were made:\nb.mp4: cut short"))
        << boxes[1].second.toStdString();
    EXPECT_EQ(statuses.back(), "1 of 2 outputs whole and unchanged");
    EXPECT_TRUE(gui().convert_button->isEnabled());
}

// --- Running the batch --------------------------------------------------------------------------

TEST_F(QueueTest, ConvertRunsTheQueueAndSumsItUpInOneBox) {
    make_clip(path("in/clip1.mp4"));
    std::filesystem::create_directories(path("in/day2"));
    make_clip(path("in/day2/clip1.mp4"), {.width = 320, .height = 180, .seconds = 0.3});
    write_file(path("in/broken.mp4"), "this is text, not a video");
    gui().add_to_queue({QString::fromStdString(path("in"))});
    ASSERT_EQ(names(), (QStringList{"broken.mp4", "clip1.mp4", "day2/clip1.mp4"}));
    choose_output(path("out"));
    gui().batch_defaults.jobs = 2;

    const auto boxes = run_batch();

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Batch finished");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    const QString folder_line = "\n\nOutput folder: " + QString::fromStdString(path("out"));
    EXPECT_TRUE(boxes[0].text.startsWith("2 converted, 0 skipped, 1 failed" + folder_line +
                                         "\n\nFailed:\nbroken.mp4: "))
        << boxes[0].text.toStdString();
    EXPECT_EQ(states(), (QStringList{"Failed", "Converted", "Converted"}));
    EXPECT_FALSE(results()[0].isEmpty());
    EXPECT_TRUE(boxes[0].text.contains(results()[0]));
    for (int row : {1, 2}) EXPECT_TRUE(results()[row].endsWith(" kB") || results()[row].endsWith(" MB"))
        << results()[row].toStdString();
    // Each clip keeps its place in the folder's structure, so the two clip1 never collide.
    EXPECT_EQ(describe_streams(path("out/clip1_DR_compatible.mov"))[0], "dnxhd,DNXHR SQ,yuv422p");
    EXPECT_TRUE(exists(path("out/day2/clip1_DR_compatible.mov")));
    // Nothing of the batch lands in the working directory.
    EXPECT_FALSE(exists(path(config::FFMPEG_LOG_FILE_PATH)));
    EXPECT_FALSE(exists(path(config::FFMPEG_PROGRESS_FILE_PATH)));

    EXPECT_EQ(statuses.front(), "Starting...");
    EXPECT_EQ(statuses.back(), "Batch finished: 2 converted, 0 skipped, 1 failed");
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const QString& s) {
        return s.startsWith("Converting ") && s.contains(" of 3: ") && s.endsWith("\u2026");
    }));
    EXPECT_TRUE(gui().convert_button->isEnabled());
    EXPECT_FALSE(gui().cancel_button->isEnabled());
    EXPECT_EQ(gui().progress->get(), 1.0);
    EXPECT_TRUE(gui().queue->clear_button->isEnabled());

    // Convert again runs only the failed row; the converted ones keep their results.
    write_file(path("in/broken.mp4"), "");
    make_clip(path("in/broken.mp4"));
    const auto again = run_batch();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text, "1 converted, 0 skipped, 0 failed" + folder_line);
    EXPECT_EQ(again[0].icon, QMessageBox::Information);
    EXPECT_EQ(states(), (QStringList{"Converted", "Converted", "Converted"}));
    EXPECT_FALSE(exists(path("out/clip1_DR_compatible_1.mov")));

    const auto nothing_left = run_batch();
    ASSERT_EQ(nothing_left.size(), 1u);
    EXPECT_EQ(nothing_left[0].title, "Queue");
}

// An item done with a warning is named with it, as a failed one is with its reason: in the
// summary box, on its row and on hover, where the notes on what its output keeps show too. A
// clean item says nothing of the kind.
TEST_F(QueueTest, EachWarningIsToldWithItsItem) {
    const auto made = [](const std::vector<std::string>& args) {
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
        command.insert(command.end(), args.begin(), args.end());
        run_tool(command);
    };
    std::filesystem::create_directories(path("in"));
    // A source cut short: the first 40% of a file whose index comes first.
    made({"-f", "lavfi", "-i", "testsrc=s=256x144:d=4:r=25", "-c:v", "libx264", "-preset",
          "ultrafast", "-movflags", "+faststart", path("whole.mp4")});
    const std::string whole = read_file(path("whole.mp4"));
    write_file(path("in/a_cut.mp4"), whole.substr(0, whole.size() * 4 / 10));
    made({"-f", "lavfi", "-i", "testsrc2=s=256x144:d=0.3:r=10", "-pix_fmt", "yuv420p10le", "-c:v",
          "ffv1", path("in/b_deep.mkv")});
    gui().add_to_queue({QString::fromStdString(path("in"))});
    ASSERT_EQ(names(), (QStringList{"a_cut.mp4", "b_deep.mkv"}));
    choose_output(path("out"));

    const auto boxes = run_batch();

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    const QString text = boxes[0].text;
    EXPECT_TRUE(text.startsWith("2 converted, 0 skipped, 0 failed; 1 with a warning")) << text.toStdString();
    const QString head = "\n\nWith a warning:\na_cut.mp4: ";
    const qsizetype told = text.indexOf(head + "The source is damaged: ");
    ASSERT_GE(told, 0) << text.toStdString();
    const QString warning = text.mid(told + head.size()).section('\n', 0, 0);
    EXPECT_FALSE(text.contains("b_deep.mkv")) << text.toStdString();

    EXPECT_EQ(states(), (QStringList{"Converted", "Converted"}));
    QTreeWidgetItem* cut = gui().queue->list->topLevelItem(0);
    QTreeWidgetItem* deep = gui().queue->list->topLevelItem(1);
    EXPECT_TRUE(results()[0].contains("Warning: " + warning)) << results()[0].toStdString();
    for (int column : {BatchQueue::NAME_COLUMN, BatchQueue::STATE_COLUMN, BatchQueue::RESULT_COLUMN})
        EXPECT_TRUE(cut->toolTip(column).contains("Warning: " + warning))
            << column << ": " << cut->toolTip(column).toStdString();
    EXPECT_FALSE(results()[1].contains("Warning")) << results()[1].toStdString();
    EXPECT_FALSE(deep->toolTip(BatchQueue::RESULT_COLUMN).contains("Warning"));
    EXPECT_TRUE(deep->toolTip(BatchQueue::RESULT_COLUMN).contains("Kept 10-bit: DNxHR HQX"))
        << deep->toolTip(BatchQueue::RESULT_COLUMN).toStdString();
}

// An already converted clip is skipped, and the file and address chosen for one job join the
// queue instead of being passed over.
TEST_F(QueueTest, AlreadyConvertedItemsAreSkippedAndTheOneFileChoiceJoinsTheQueue) {
    make_clip(path("in/a.mp4"));
    make_clip(path("in/b.mp4"));
    make_clip(path("in/c.mp4"));
    choose_output(path("out"));
    gui().add_to_queue({QString::fromStdString(path("in/a.mp4"))});
    ASSERT_EQ(run_batch().size(), 1u);
    gui().queue->clear();

    gui().add_to_queue({QString::fromStdString(path("in/a.mp4")), QString::fromStdString(path("in/b.mp4"))});
    gui().choose_file(QString::fromStdString(path("in/c.mp4")));
    const auto boxes = run_batch();
    EXPECT_EQ(names(), (QStringList{"a.mp4", "b.mp4", "c.mp4"}));
    EXPECT_EQ(gui().filepath_label->text(), VideoConverterGUI::NO_FILE_SELECTED);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "2 converted, 1 skipped, 0 failed\n\nOutput folder: " +
                                 QString::fromStdString(path("out")));
    EXPECT_EQ(states(), (QStringList{"Skipped", "Converted", "Converted"}));
    EXPECT_FALSE(exists(path("out/a_DR_compatible_1.mov")));
}

TEST_F(QueueTest, ConvertWithAQueueStillNeedsAnOutputDirectory) {
    make_clip(path("in/a.mp4"));
    gui().add_to_queue({QString::fromStdString(path("in/a.mp4")), QString::fromStdString(path("in/a.mp4"))});
    BoxAnswerer boxes;
    QTest::mouseClick(gui().convert_button, Qt::LeftButton);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Error");
    EXPECT_EQ(boxes.seen[0].text, "Please select an output directory.");
    EXPECT_FALSE(gui().job_running());
    EXPECT_TRUE(statuses.empty());
}

struct RoomCase {
    const char* name;
    QMessageBox::StandardButton answer;
    bool converted;
};
void PrintTo(const RoomCase& c, std::ostream* out) { *out << c.name; }
class NotEnoughRoomTest : public QueueTest, public ::testing::WithParamInterface<RoomCase> {};

// The output disk reports a few bytes free: the window asks before anything starts.
TEST_P(NotEnoughRoomTest, TheWindowAsksBeforeStarting) {
    const RoomCase& c = GetParam();
    make_clip(path("in/a.mp4"));
    make_clip(path("in/b.mp4"));
    gui().add_to_queue({QString::fromStdString(path("in"))});
    choose_output(path("out"));
    // Little room when the batch is sized; the user makes room before answering.
    auto calls = std::make_shared<std::atomic<int>>(0);
    gui().batch_defaults.free_space = [calls](const std::string&) -> std::optional<std::uintmax_t> {
        return (*calls)++ == 0 ? 10 : std::uintmax_t{1} << 40;
    };
    QString question;
    ModalResponder answer([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) return;
        if (box->windowTitle() == "Not enough free space") {
            question = box->text();
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
            QTest::mouseClick(box->button(c.answer), Qt::LeftButton);
        } else {
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        }
    });
    QTest::mouseClick(gui().convert_button, Qt::LeftButton);
    wait_until_idle();

    EXPECT_TRUE(question.contains("10 bytes is free in " + QString::fromStdString(path("out"))))
        << question.toStdString();
    EXPECT_EQ(exists(path("out/a_DR_compatible.mov")), c.converted);
    const QString state = c.converted ? "Converted" : "Waiting";
    EXPECT_EQ(states(), (QStringList{state, state}));
    if (!c.converted) {
        EXPECT_EQ(statuses.back(), "Batch not started: not enough free space.");
    }
    EXPECT_TRUE(gui().convert_button->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Answers, NotEnoughRoomTest,
                         ::testing::Values(RoomCase{"declined", QMessageBox::No, false},
                                           RoomCase{"accepted", QMessageBox::Yes, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueTest, CancelStopsTheBatchRemovesThePartialOutputAndCancelsTheRest) {
    for (const char* name : {"in/long1.mp4", "in/long2.mp4"})
        make_clip(path(name), {.width = 640, .height = 360, .seconds = 60, .audio = true, .rate = 25});
    gui().add_to_queue({QString::fromStdString(path("in"))});
    choose_output(path("out"));
    gui().batch_defaults.jobs = 1;
    // ffmpeg reads its input at the pace it plays, so that Cancel finds the conversion under way
    // however fast the machine converts a minute of video.
    fake_first_on_path("ffmpeg", "exec '" + testing_support::which("ffmpeg") + "' -re \"$@\"");
    // The output being written, under whatever name it has until it is complete.
    const auto partial_written = [&] {
        // A claim's draft comes and goes while the folder is read: a file gone is no output.
        std::error_code gone;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path("out"), gone)) {
            const auto size = entry.file_size(gone);
            if (!gone && entry.is_regular_file(gone) && size > 0) return true;
        }
        return false;
    };

    BoxAnswerer boxes;
    std::vector<double> bar;
    qt_support::BarRecorder recorder(gui().progress, [&](double value) { bar.push_back(value); });
    QTest::mouseClick(gui().convert_button, Qt::LeftButton);
    // Pressed once the bar tells the time left, which a stopped batch no longer has.
    ASSERT_TRUE(qt_support::process_events_until(
        [&] {
            return partial_written() && gui().progress->get() > 0 &&
                   gui().progress->accessible_value_text().contains("left");
        },
        JOB_LIMIT_MS));
    const double before_cancel = gui().progress->get();
    const size_t values_before_cancel = bar.size();
    QTest::mouseClick(gui().cancel_button, Qt::LeftButton);
    // Convert comes back only once everything has stopped.
    EXPECT_FALSE(gui().convert_button->isEnabled());
    EXPECT_FALSE(gui().cancel_button->isEnabled());
    wait_until_idle();

    EXPECT_TRUE(boxes.seen.empty());  // no box once everything has stopped: the line says it
    EXPECT_TRUE(std::filesystem::is_empty(path("out")));
    EXPECT_TRUE(processes_mentioning(path("out/")).empty());
    EXPECT_EQ(states(), (QStringList{"Cancelled", "Cancelled"}));
    EXPECT_EQ(statuses.back(), "Cancelled: 0 converted, 1 stopped, 1 not started");
    // The bar keeps its place.
    for (size_t i = values_before_cancel; i < bar.size(); ++i) {
        EXPECT_LE(bar[i], before_cancel + 0.05) << i;
    }
    EXPECT_LT(gui().progress->get(), 0.5);
    EXPECT_FALSE(gui().progress->accessible_value_text().contains("left"))
        << gui().progress->accessible_value_text().toStdString();
    EXPECT_TRUE(gui().convert_button->isEnabled());
    EXPECT_FALSE(gui().cancel_button->isEnabled());
    EXPECT_TRUE(gui().queue->clear_button->isEnabled());
}

// The summary box names the output folder and opens it in the file manager; while it is up the
// batch has ended, so Cancel is not offered. A failed row tells its whole reason on hover.
TEST_F(QueueTest, TheSummaryBoxOpensTheOutputFolderAndOffersNoCancel) {
    make_clip(path("in/a.mp4"));
    write_file(path("in/notes.mp4"), "this is text, not a video");
    gui().add_to_queue({QString::fromStdString(path("in"))});
    choose_output(path("out"));
    qt_support::UrlCatcher files;
    QDesktopServices::setUrlHandler("file", &files, "open");
    QString text;
    bool cancel_offered = true, convert_offered = false;
    ModalResponder answer([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) return;
        text = box->text();
        cancel_offered = gui().cancel_button->isEnabled();
        convert_offered = gui().convert_button->isEnabled();
        QAbstractButton* open = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == BatchController::OPEN_FOLDER) open = button;
        }
        ASSERT_NE(open, nullptr);
        QTest::mouseClick(open, Qt::LeftButton);
    });
    QTest::mouseClick(gui().convert_button, Qt::LeftButton);
    wait_until_idle();
    QDesktopServices::unsetUrlHandler("file");

    EXPECT_TRUE(text.contains("Output folder: " + QString::fromStdString(path("out")))) << text.toStdString();
    EXPECT_FALSE(cancel_offered);
    EXPECT_TRUE(convert_offered);
    ASSERT_EQ(files.opened.size(), 1u);
    EXPECT_EQ(files.opened[0], QUrl::fromLocalFile(QString::fromStdString(path("out"))));
    // The failed row's reason is there whole, in the box and on the row.
    ASSERT_EQ(names(), (QStringList{"a.mp4", "notes.mp4"}));
    const QString reason = results()[1];
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_TRUE(text.contains("notes.mp4: " + reason)) << text.toStdString();
    auto* row = gui().queue->list->topLevelItem(1);
    EXPECT_TRUE(row->toolTip(BatchQueue::STATE_COLUMN).startsWith(reason));
    EXPECT_TRUE(row->toolTip(BatchQueue::RESULT_COLUMN).startsWith(reason));
    EXPECT_TRUE(row->toolTip(BatchQueue::NAME_COLUMN)
                    .startsWith(QString::fromStdString(path("in/notes.mp4")) + "\n\n" + reason));
}

// A row that fails while converting tells its plain reason and, on hover, where its log is
// kept; the summary box lists both. Files the added folder holds that are not video are told
// beside the queue's title (named on hover), in the summary box and on the status line.
TEST_F(QueueTest, AFailedRowTellsItsReasonAndKeptLogAndLeftOutFilesAreTold) {
    const std::string state_home = path("state");
    ::setenv("XDG_STATE_HOME", state_home.c_str(), 1);
    make_clip(path("in/a.mp4"));
    write_file(path("in/notes.txt"), "text");
    std::filesystem::create_directories(path("in/sub"));
    write_file(path("in/sub/photo.jpg"), "picture");
    // ffmpeg's own lines when the disk fills up under it.
    fake_first_on_path("ffmpeg",
                       "echo 'av_interleaved_write_frame(): No space left on device' >&2\n"
                       "echo 'Conversion failed!' >&2\nexit 1");
    gui().add_to_queue({QString::fromStdString(path("in"))});
    EXPECT_EQ(gui().queue->title->text(), "Queue: 1 item \u00b7 2 files left out: not video");
    EXPECT_TRUE(gui().queue->title->toolTip().contains(QString::fromStdString(path("in/sub/photo.jpg"))))
        << gui().queue->title->toolTip().toStdString();
    choose_output(path("out"));

    const auto boxes = run_batch();
    ::unsetenv("XDG_STATE_HOME");

    const QString reason = "disk full: no space left in " + QString::fromStdString(path("out"));
    ASSERT_EQ(results(), QStringList{reason});
    const QString tip = gui().queue->list->topLevelItem(0)->toolTip(BatchQueue::RESULT_COLUMN);
    const QString logs = QString::fromStdString(state_home + "/video-converter/logs/");
    ASSERT_TRUE(tip.startsWith(reason + "\n\nLog: " + logs)) << tip.toStdString();
    const std::string log = tip.mid(tip.indexOf("Log: ") + 5).toStdString();
    EXPECT_NE(read_file(log).find("No space left on device"), std::string::npos);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains("\n\nFailed:\na.mp4: " + reason + "\n    Log: " +
                                       QString::fromStdString(log)))
        << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.endsWith("\n\n2 files left out: not video")) << boxes[0].text.toStdString();
    EXPECT_EQ(statuses.back(), "Batch finished: 0 converted, 0 skipped, 1 failed; 2 files left out: not video");
}

// Closing the window tears the controller down while the batch runs: its tools stop and nothing
// is left running.
TEST_F(QueueTest, TearingTheWindowDownDuringABatchStopsItsTools) {
    make_clip(path("in/long.mp4"), {.width = 640, .height = 360, .seconds = 60, .audio = true, .rate = 25});
    make_clip(path("in/next.mp4"));
    gui().add_to_queue({QString::fromStdString(path("in"))});
    choose_output(path("out"));
    QTest::mouseClick(gui().convert_button, Qt::LeftButton);
    ASSERT_TRUE(qt_support::process_events_until(
        [&] { return !processes_mentioning(path("out/")).empty(); }, JOB_LIMIT_MS));
    QElapsedTimer timer;
    timer.start();
    close_window();
    // Bounded by the stop's grace period for a tool that does not end at once; the bound here
    // only tells a hang, since a busy machine may take its time.
    EXPECT_LT(timer.elapsed(), 30000);
    EXPECT_TRUE(processes_mentioning(path("out/")).empty());
    EXPECT_FALSE(exists(path("out/long_DR_compatible.mov")));
}

// While the batch is examined, item by item, the status line counts the items examined until the
// first item starts, which it does while the rest are still looked at; the ffprobe in front of the
// real one holds each file's look until the test lets it through.
TEST_F(QueueTest, TheStatusLineCountsTheItemsExaminedBeforeTheBatchStarts) {
    for (const char* name : {"in/a.mp4", "in/b.mp4", "in/c.mp4"}) make_clip(path(name));
    ::mkdir(path("bin").c_str(), 0755);
    GatedProbe probe(path("bin"));
    put_first_on_path(path("bin"));
    gui().add_to_queue({QString::fromStdString(path("in"))});
    choose_output(path("out"));
    BoxAnswerer boxes;
    QTest::mouseClick(gui().convert_button, Qt::LeftButton);

    probe.let_through("a.mp4");
    const auto seen = [&](const QString& status) {
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    };
    EXPECT_TRUE(qt_support::process_events_until(
        [&] { return seen(QStringLiteral("Converting 1 of 3: a.mp4\u2026")); }, JOB_LIMIT_MS))
        << "the status line reads \"" << gui().status_var.get().toStdString() << "\"";
    EXPECT_TRUE(gui().job_running());  // b.mp4 and c.mp4 are still held

    probe.let_everything_through();
    wait_until_idle();
    const auto examining = std::find(statuses.begin(), statuses.end(), "Examining 1 of 3\u2026");
    const auto converting =
        std::find(statuses.begin(), statuses.end(), "Converting 1 of 3: a.mp4\u2026");
    EXPECT_NE(examining, statuses.end());
    EXPECT_LT(examining, converting);
    EXPECT_EQ(statuses.back(), "Batch finished: 3 converted, 0 skipped, 0 failed");
    EXPECT_EQ(boxes.seen.size(), 1u);
}

// --- The notification ---------------------------------------------------------------------------

class NotificationTest : public QueueTest {
  protected:
    void SetUp() override {
        QueueTest::SetUp();
        service_bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QString::fromLocal8Bit(std::getenv("DBUS_SESSION_BUS_ADDRESS")), "notification-service"));
        ASSERT_TRUE(service_bus_->isConnected());
        ASSERT_TRUE(service_bus_->registerService("org.freedesktop.Notifications"));
        ASSERT_TRUE(service_bus_->registerObject("/org/freedesktop/Notifications", &service,
                                                 QDBusConnection::ExportAllSlots));
    }
    void TearDown() override {
        service_bus_->unregisterObject("/org/freedesktop/Notifications");
        service_bus_.reset();
        QDBusConnection::disconnectFromBus("notification-service");
        QueueTest::TearDown();
    }
    NotificationService service;

  private:
    std::unique_ptr<QDBusConnection> service_bus_;
};

TEST_F(NotificationTest, OnlyAWindowThatIsNotActiveAtTheEndNotifies) {
    make_clip(path("in/a.mp4"));
    make_clip(path("in/b.mp4"));
    choose_output(path("out"));
    QGuiApplication::setDesktopFileName("com.example.Converter");

    // Active window: the box is enough.
    gui().add_to_queue({QString::fromStdString(path("in/a.mp4"))});
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    ASSERT_EQ(run_batch().size(), 1u);
    QTest::qWait(300);
    EXPECT_TRUE(service.shown.empty());

    // The user works in another window meanwhile.
    gui().add_to_queue({QString::fromStdString(path("in/b.mp4"))});
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    ASSERT_EQ(run_batch().size(), 1u);
    ASSERT_TRUE(qt_support::process_events_until([&] { return !service.shown.empty(); }, 5000));
    ASSERT_EQ(service.shown.size(), 1u);
    EXPECT_EQ(service.shown[0].app_name, "Video Converter");
    EXPECT_EQ(service.shown[0].summary, "Batch finished");
    EXPECT_EQ(service.shown[0].body, "1 converted, 0 skipped, 0 failed");
    EXPECT_EQ(service.shown[0].app_icon, "com.example.Converter");
    EXPECT_EQ(service.shown[0].hints.value("desktop-entry").toString(), "com.example.Converter");
}

struct BusCase {
    const char* name;
    bool address;         // DBUS_SESSION_BUS_ADDRESS set
    const char* runtime;  // what $XDG_RUNTIME_DIR/bus is: "" nothing, "file", "socket"
    bool available;
};
void PrintTo(const BusCase& c, std::ostream* out) { *out << c.name; }
class SessionBusTest : public TempDirTest, public ::testing::WithParamInterface<BusCase> {};

// Without an announced bus nothing is sent, and D-Bus is never asked to launch one.
TEST_P(SessionBusTest, OnlyAnAnnouncedBusCounts) {
    const BusCase& c = GetParam();
    if (!c.address) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", dir().c_str(), 1);
    if (std::string(c.runtime) == "file") write_file(path("bus"), "");
    int listener = -1;
    if (std::string(c.runtime) == "socket") {
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path("bus").c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    EXPECT_EQ(gui_notify::session_bus_available(), c.available);
    if (!c.available) {
        EXPECT_FALSE(gui_notify::notify("Batch finished", "1 converted"));
        EXPECT_TRUE(processes_mentioning("dbus-launch").empty());
    }
    if (listener >= 0) ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(Buses, SessionBusTest,
                         ::testing::Values(BusCase{"none", false, "", false},
                                           BusCase{"runtime_file_not_socket", false, "file", false},
                                           BusCase{"runtime_socket", false, "socket", true},
                                           BusCase{"address", true, "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The program's own outputs an added folder holds are left out and told as files that are not
// video are: beside the queue's title (named on hover, with their reason), in the summary box and
// on the status line. The box lists the failures in the queue's order, whichever ended first.
TEST_F(QueueTest, OwnOutputsAreToldAndFailuresAreListedInTheQueuesOrder) {
    const std::string state_home = path("state");
    ::setenv("XDG_STATE_HOME", state_home.c_str(), 1);
    make_clip(path("in/first.mp4"));
    std::filesystem::copy_file(path("in/first.mp4"), path("in/second.mp4"));
    std::filesystem::copy_file(path("in/first.mp4"), path("in/first_upload.mp4"));
    write_file(path("in/notes.txt"), "text");
    // The second item's ffmpeg fails at once; the first's only once the second's has failed.
    const std::string second_failed = path("second.failed");
    fake_first_on_path("ffmpeg", "case \"$*\" in\n"
                                 "  *second.mp4*) touch '" + second_failed + "' ;;\n"
                                 "  *) for i in $(seq 600); do [ -e '" + second_failed +
                                 "' ] && break; sleep 0.1; done ;;\n"
                                 "esac\necho 'Conversion failed!' >&2\nexit 1");
    gui().add_to_queue({QString::fromStdString(path("in"))});
    const QString left = "1 file left out: not video; 1 file left out: made by this program";
    EXPECT_EQ(gui().queue->title->text(), "Queue: 2 items \u00b7 1 file left out: not video \u00b7 "
                                          "1 file left out: made by this program");
    EXPECT_EQ(gui().queue->title->toolTip(),
              QString::fromStdString(path("in/notes.txt") + "\n" + path("in/first_upload.mp4") +
                                     " (made by this program)"));
    choose_output(path("out"));
    gui().batch_defaults.jobs = 2;

    const auto boxes = run_batch();
    ::unsetenv("XDG_STATE_HOME");
    ASSERT_EQ(boxes.size(), 1u);
    const QString& text = boxes[0].text;
    EXPECT_TRUE(text.endsWith("\n\n" + left)) << text.toStdString();
    EXPECT_EQ(statuses.back(), "Batch finished: 0 converted, 0 skipped, 2 failed; " + left);
    ASSERT_TRUE(text.contains("\nsecond.mp4: ")) << text.toStdString();
    EXPECT_LT(text.indexOf("\nfirst.mp4: "), text.indexOf("\nsecond.mp4: ")) << text.toStdString();
    EXPECT_TRUE(std::filesystem::exists(second_failed));  // the second did fail first
}

#include "gui_queue_test.moc"
