// "Watch for new files" in the window under Qt's offscreen platform, on real folders with real
// change events: what a watched folder holds and each file copied into it join the queue and are
// converted by the real ffmpeg, one unattended batch after another; a file that failed is tried
// again once replaced; turning the choice off, Cancel and closing the window end the watch, and
// closing it during a conversion leaves no tool running and no partial file. Every wait is for
// something the window shows or the file system holds, with a bound.

#include <unistd.h>

#include <QTreeWidget>
#include <algorithm>
#include <filesystem>

#include "cli_runs.hpp"
#include "gui.hpp"
#include "qt_support.hpp"
#include "test_support.hpp"
#include "window_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using qt_support::BoxAnswerer;
using qt_support::process_events_until;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new qt_support::QtEnvironment);

constexpr int LIMIT_MS = 120000;

// The change-event instances this process holds open (Qt's own among them).
int inotify_instances() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = fs::read_symlink(entry.path(), error);
        count += !error && target.string() == "anon_inode:inotify";
    }
    return count;
}

class WatchWindowTest : public qt_support::WindowFixture {
  protected:
    void SetUp() override {
        WindowFixture::SetUp();
        for (const char* name : {"in", "out", "stock"}) fs::create_directories(path(name));
        gui().watch_settle = 300ms;
    }

    QString q(const std::string& name) const { return QString::fromStdString(path(name)); }
    void choose_output(const std::string& name) { gui().choose_output_dir(q(name)); }

    // The state shown in the row named `name`, "" while there is none.
    QString state_of(const QString& name) const {
        const auto* list = gui().queue->list;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(BatchQueue::NAME_COLUMN) == name)
                return list->topLevelItem(i)->text(BatchQueue::STATE_COLUMN);
        return {};
    }
    QStringList names() const {
        QStringList texts;
        for (int i = 0; i < gui().queue->list->topLevelItemCount(); ++i)
            texts.append(gui().queue->list->topLevelItem(i)->text(BatchQueue::NAME_COLUMN));
        return texts;
    }
    // Waits until the row named `name` shows `state` and no batch runs any more.
    bool wait_for_row(const QString& name, const QString& state) {
        return process_events_until(
            [&] { return state_of(name) == state && !gui().batches->running(); }, LIMIT_MS);
    }
    // Puts a copy of stock/`stock` in place as in/`name` the way copying tools do: written under
    // a temporary name, then renamed.
    void land(const std::string& stock, const std::string& name) {
        fs::create_directories(fs::path(path("in/" + name)).parent_path());
        const std::string temporary = path("in/" + name + ".part");
        fs::copy_file(path("stock/" + stock), temporary);
        fs::rename(temporary, path("in/" + name));
    }
};

// A watch whose pause before it tries a failed file again is a fifth of a second.
class WatchRetryWindowTest : public WatchWindowTest {
  protected:
    void SetUp() override {
        ::setenv("VIDEO_CONVERTER_RETRY_PAUSES", "200", 1);
        WatchWindowTest::SetUp();
    }
};

}  // namespace

// What the folder holds is converted when the watch starts, then each file that lands, in a new
// subfolder too, joins the queue at its end and is converted, with no box to answer; a file that
// is no media fails and is converted once a good one replaces it. The status line tells the
// watch's count. Off, the watch ends and the rows stay.
TEST_F(WatchWindowTest, FilesThatLandJoinTheQueueAndAreConvertedUntilTheWatchIsTurnedOff) {
    make_clip(path("in/early.mp4"));
    make_clip(path("stock/next.mp4"));
    make_clip(path("stock/good.mp4"));
    const int instances_before = inotify_instances();
    gui().add_to_queue({q("in")});
    choose_output("out");
    BoxAnswerer boxes;

    gui().watch_check->click();
    ASSERT_TRUE(gui().watching());
    ASSERT_TRUE(wait_for_row("early.mp4", "Converted"));
    EXPECT_EQ(statuses.back(), "Watching 1 folder \u2014 1 converted, 0 failed; waiting");
    EXPECT_TRUE(gui().cancel_button->isEnabled());  // Cancel ends the watch

    land("next.mp4", "day2/next.mp4");
    ASSERT_TRUE(wait_for_row("day2/next.mp4", "Converted"));
    EXPECT_TRUE(complete_media(path("out/day2/next_DR_compatible.mov"), 0.2));

    write_file(path("in/notes.mp4"), "not a video at all\n");
    ASSERT_TRUE(wait_for_row("notes.mp4", "Failed"));
    EXPECT_EQ(statuses.back(), "Watching 1 folder \u2014 2 converted, 1 failed; waiting");
    land("good.mp4", "notes.mp4");
    ASSERT_TRUE(wait_for_row("notes.mp4", "Converted"));
    EXPECT_EQ(statuses.back(), "Watching 1 folder \u2014 3 converted, 1 failed; waiting");

    EXPECT_EQ(names(), (QStringList{"early.mp4", "day2/next.mp4", "notes.mp4"}));
    EXPECT_EQ(all_files(path("out")),
              (std::vector<std::string>{"day2/next_DR_compatible.mov", "early_DR_compatible.mov",
                                        "notes_DR_compatible.mov"}));
    EXPECT_TRUE(boxes.seen.empty());  // unattended: no box waits for anyone
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                            [](const QString& s) { return s.startsWith("Converting 1 of 1: "); }));

    gui().watch_check->click();
    EXPECT_FALSE(gui().watching());
    EXPECT_EQ(inotify_instances(), instances_before);  // nothing is watched any more
    EXPECT_EQ(statuses.back(), "Stopped watching: 3 converted, 0 skipped, 1 failed");
    EXPECT_EQ(gui().queue->count(), 3);
    EXPECT_FALSE(gui().cancel_button->isEnabled());
    EXPECT_TRUE(gui().convert_button->isEnabled());
}

// The watch needs an output directory, and a folder: turned on before either, it says what is
// missing, and a folder added while it is on is watched at once.
TEST_F(WatchWindowTest, TheWatchNeedsAnOutputDirectoryAndStartsWithTheFirstFolder) {
    // Under Add Folder, at its left edge.
    const auto place = [&](QWidget* widget) { return widget->mapTo(&window(), QPoint(0, 0)); };
    EXPECT_EQ(place(gui().watch_check).x(), place(gui().add_folder_button).x());
    EXPECT_GT(place(gui().watch_check).y(), place(gui().add_folder_button).y());
    {
        BoxAnswerer boxes;
        gui().watch_check->click();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].text, "Please select an output directory.");
    }
    EXPECT_FALSE(gui().watch_check->isChecked());
    EXPECT_FALSE(gui().watching());

    choose_output("out");
    gui().watch_check->click();
    EXPECT_TRUE(gui().watch_check->isChecked());
    EXPECT_FALSE(gui().watching());
    EXPECT_EQ(statuses.back(), "Add a folder to the queue to watch it for new files");

    make_clip(path("stock/a.mp4"));
    gui().add_to_queue({q("in")});  // an empty folder: a box says so, and it is watched all the same
    EXPECT_TRUE(gui().watching());
    EXPECT_EQ(statuses.back(), "Watching 1 folder \u2014 0 converted, 0 failed; waiting");
    land("a.mp4", "a.mp4");
    ASSERT_TRUE(wait_for_row("a.mp4", "Converted"));

    // Emptied, the queue has nothing left to watch; the choice stays for the next folder.
    gui().queue->clear();
    EXPECT_FALSE(gui().watching());
    EXPECT_TRUE(gui().watch_check->isChecked());
}

// Cancel during a watch's conversion stops the conversion, removes its partial file and ends
// the watch; closing the window during one ends it as it ends a batch.
TEST_F(WatchWindowTest, CancelAndClosingTheWindowEndTheWatchAndItsConversion) {
    for (const char* name : {"stock/long1.mp4", "stock/long2.mp4"})
        make_clip(path(name), {.width = 640, .height = 360, .seconds = 20, .audio = true, .rate = 25});
    // ffmpeg reads its input at the clip's own pace, so the conversion is still under way when
    // the window is told to stop, however fast the machine.
    fake_first_on_path("ffmpeg", "exec '" + which("ffmpeg") + "' -re \"$@\"");
    choose_output("out");
    const int instances_before = inotify_instances();

    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closing the window" : "Cancel");
        const std::string name = close ? "long2.mp4" : "long1.mp4";
        gui().watch_check->click();
        gui().add_to_queue({q("in")});
        ASSERT_TRUE(gui().watching());
        land(name, name);
        ASSERT_TRUE(process_events_until(
            [&] { return !processes_mentioning(path("out/")).empty(); }, LIMIT_MS));
        if (close) {
            window().close();
        } else {
            BoxAnswerer boxes;
            QTest::mouseClick(gui().cancel_button, Qt::LeftButton);
            EXPECT_FALSE(gui().watch_check->isChecked());
            wait_until_idle();
            EXPECT_TRUE(boxes.seen.empty());
            EXPECT_EQ(state_of(QString::fromStdString(name)), "Cancelled");
        }
        EXPECT_FALSE(gui().watching());
        EXPECT_EQ(inotify_instances(), instances_before);
        EXPECT_TRUE(processes_mentioning(path("out/")).empty());
        EXPECT_EQ(all_files(path("out")), std::vector<std::string>{});
    }
}

// A conversion that failed in a way a later try may cure (a full disk) is tried again after a
// pause, the file unchanged, as the command line's watch does. ffmpeg fails its first run.
TEST_F(WatchRetryWindowTest, ARetryableFailureIsTriedAgainWithTheFileUnchanged) {
    make_clip(path("stock/full.mp4"));
    const std::string failed_once = path("failed-once");
    fake_first_on_path("ffmpeg", "if [ ! -e '" + failed_once + "' ]; then\n"
                                 "  : > '" + failed_once + "'\n"
                                 "  echo 'No space left on device' >&2; exit 1\n"
                                 "fi\n"
                                 "exec '" + which("ffmpeg") + "' \"$@\"");
    choose_output("out");
    BoxAnswerer boxes;
    gui().watch_check->click();
    gui().add_to_queue({q("in")});  // an empty folder, watched all the same
    ASSERT_TRUE(gui().watching());
    land("full.mp4", "full.mp4");
    ASSERT_TRUE(process_events_until([&] { return fs::exists(failed_once); }, LIMIT_MS));
    ASSERT_TRUE(wait_for_row("full.mp4", "Converted"));
    EXPECT_TRUE(complete_media(path("out/full_DR_compatible.mov"), 0.2));
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const QString& s) {
        return s == "Watching 1 folder \u2014 0 converted, 1 failed; waiting";
    }));
}

// While the watch waits for files the bar shows no figure of the batch before: it is empty and
// names the folders watched (whole on hover and to screen readers, its name kept); a batch of
// the watch shows its figures again, and the watch's end takes the folders away.
TEST_F(WatchWindowTest, WhileWaitingTheBarShowsNoStaleFigureAndNamesTheFolders) {
    fs::create_directories(path("card"));
    make_clip(path("in/early.mp4"));
    make_clip(path("stock/next.mp4"));
    BoxAnswerer boxes;
    gui().add_to_queue({q("in")});
    choose_output("out");
    ProgressBar& bar = *gui().progress;
    int highest = 0;
    QObject::connect(&bar, &QProgressBar::valueChanged, [&](int value) { highest = std::max(highest, value); });
    const QString waiting = "Waiting for files in " + q("in") + ", " + q("card");
    const auto waits = [&] {
        return bar.value() == bar.minimum() && bar.isTextVisible() && bar.text() == waiting &&
               bar.accessible_value_text() == waiting &&
               bar.toolTip() == "Watched folders:\n" + q("in") + "\n" + q("card");
    };
    const auto shown = [&] {
        return (bar.text() + " | " + bar.accessible_value_text() + " | " + bar.toolTip() + " | " +
                QString::number(bar.value()))
            .toStdString();
    };

    gui().watch_check->click();
    gui().add_to_queue({q("card")});  // empty, and watched at once
    ASSERT_TRUE(wait_for_row("early.mp4", "Converted"));
    EXPECT_EQ(highest, ProgressBar::STEPS);  // the batch showed its figures to the end
    EXPECT_EQ(statuses.back(), "Watching 2 folders \u2014 1 converted, 0 failed; waiting");
    EXPECT_TRUE(waits()) << shown();
    EXPECT_EQ(bar.accessibleName(), "Progress");

    highest = 0;
    land("next.mp4", "next.mp4");
    ASSERT_TRUE(wait_for_row("next.mp4", "Converted"));
    EXPECT_EQ(highest, ProgressBar::STEPS);
    EXPECT_TRUE(waits()) << shown();

    // A long folder name is cut in the middle to fit the bar; screen readers read it whole.
    bar.resize(bar.fontMetrics().horizontalAdvance(waiting) / 2, bar.height());
    EXPECT_TRUE(bar.text().contains(QChar(0x2026))) << shown();
    EXPECT_LT(bar.fontMetrics().horizontalAdvance(bar.text()), bar.width());
    EXPECT_EQ(bar.accessible_value_text(), waiting);

    gui().watch_check->click();
    EXPECT_FALSE(gui().watching());
    EXPECT_EQ(bar.toolTip(), "");
    EXPECT_FALSE(bar.text().contains("Waiting")) << shown();
    EXPECT_NE(bar.accessible_value_text(), waiting);
}
