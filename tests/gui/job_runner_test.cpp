// Whole jobs through the window under Qt's offscreen platform, with the real engine and the real
// ffmpeg, ffprobe and yt-dlp on tiny generated clips, and fakes only where a failure needs one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QFile>
#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "output_claims.hpp"
#include "config.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "gui.hpp"
#include "progress_file.hpp"
#include "qt_support.hpp"
#include "test_support.hpp"
#include "window_fixture.hpp"

using namespace testing_support;
using qt_support::BoxAnswerer;
using qt_support::SeenBox;

namespace {

[[maybe_unused]] const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new qt_support::QtEnvironment);

constexpr int JOB_LIMIT_MS = 120000;

int read_pid(const std::string& file) { return std::stoi(read_file(file)); }

// Running processes that have `argument` as one of their arguments.
std::vector<int> processes_with_argument(const std::string& argument) {
    const std::string whole = std::string(1, '\0') + argument + '\0';
    return processes_matching([&](const std::string& cmdline) {
        return ('\0' + cmdline).find(whole) != std::string::npos;
    });
}

class JobRunnerTest : public qt_support::WindowFixture {
protected:
    JobRunnerTest() : WindowFixture(Show::hidden) {}
    void SetUp() override {
        WindowFixture::SetUp();
        for (const char* dir : {"in", "out", "bin", "site"}) ::mkdir(path(dir).c_str(), 0755);
    }

    void choose(const std::string& file, const std::string& dir, const std::string& url = "") {
        if (!file.empty()) gui().choose_file(QFile::decodeName(file.c_str()));
        if (!dir.empty()) gui().choose_output_dir(QFile::decodeName(dir.c_str()));
        gui().url_entry->setText(QString::fromStdString(url));
    }
    // Presses Convert and lets the job run until its final clean-up has been applied.
    void run_job() {
        QTest::mouseClick(gui().convert_button, Qt::LeftButton);
        wait_until_idle(JOB_LIMIT_MS);
    }
    // A yt-dlp that starts its download (its partial file, and a child of its own) and never
    // ends; its pid is in tool.pid once the partial file is there, its child's in child.pid.
    void fake_endless_download() {
        fake_first_on_path("yt-dlp",
                           "out=''; while [ $# -gt 0 ]; do [ \"$1\" = --output ] && out=\"$2\"; shift; done\n"
                           "sleep 300 & echo $! > '" + path("child.pid") + "'\n"
                           "echo partial > \"$out.part\"\n"
                           "echo $$ > '" + path("tool.pid") + "'\n"
                           "wait");
    }
    void expect_idle_after_job(double bar) {
        EXPECT_TRUE(gui().convert_button->isEnabled());
        EXPECT_FALSE(gui().cancel_button->isEnabled());
        EXPECT_EQ(gui().progress->get(), bar);
        EXPECT_FALSE(gui().progress->running());
    }
};

TEST_F(JobRunnerTest, ALocalFileIsConvertedWithItsStatusesAndSuccessBox) {
    make_clip(path("in/clip.mp4"));
    choose(path("in/clip.mp4"), path("out"));
    bool convert_enabled_during_box = true, cancel_enabled_during_box = false;
    double bar_during_box = 0;
    BoxAnswerer boxes([&](const SeenBox&) {
        convert_enabled_during_box = gui().convert_button->isEnabled();
        cancel_enabled_during_box = gui().cancel_button->isEnabled();
        bar_during_box = gui().progress->get();
    });
    run_job();

    EXPECT_EQ(statuses, (std::vector<QString>{"Starting...", "Converting video...",
                                              "Conversion successful!"}));
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Success");
    EXPECT_EQ(boxes.seen[0].text, "Conversion completed successfully!");
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Information);
    EXPECT_FALSE(convert_enabled_during_box);
    EXPECT_TRUE(cancel_enabled_during_box);
    EXPECT_EQ(bar_during_box, 1.0);
    expect_idle_after_job(1.0);
    EXPECT_EQ(describe_streams(path("out/clip_DR_compatible.mov")),
              (std::vector<std::string>{"dnxhd,DNXHR SQ,yuv422p", "pcm_s16le,unknown"}));
}

TEST_F(JobRunnerTest, AnUploadJobWithEvenedOutLoudnessNamesWhatItDidInTheSuccessBox) {
    make_clip(path("in/clip.mp4"), {.width = 320, .height = 180, .seconds = 2, .audio = true, .rate = 25});
    choose(path("in/clip.mp4"), path("out"));
    gui().target_menu->setCurrentIndex(1);
    ASSERT_TRUE(gui().loudness_check->isVisibleTo(gui().master));
    gui().loudness_check->setChecked(true);
    BoxAnswerer boxes;
    run_job();

    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Success") << boxes.seen[0].text.toStdString();
    const std::string text = boxes.seen[0].text.toStdString();
    EXPECT_TRUE(text.starts_with("Conversion completed successfully!\n")) << text;
    // The output is named, since its name is not the one an editor's import expects.
    EXPECT_TRUE(text.starts_with("Conversion completed successfully!\n\nSaved as: " +
                                 path("out/clip_upload.mp4") + "\n"))
        << text;
    EXPECT_NE(text.find("\nLoudness: measured "), std::string::npos) << text;
    EXPECT_NE(text.find(" LUFS, now -14.0 LUFS"), std::string::npos) << text;
    expect_idle_after_job(1.0);
    EXPECT_EQ(describe_streams(path("out/clip_upload.mp4")),
              (std::vector<std::string>{"h264,High,yuv420p", "aac,LC"}));
    EXPECT_FALSE(exists(path("out/clip_DR_compatible.mov")));
}

TEST_F(JobRunnerTest, AFailedConversionShowsTheLastTenLinesOfTheLogAsRead) {
    make_clip(path("in/clip.mp4"));
    // Twelve lines; a lone carriage return ends the sixth, and the last has no line break.
    fake_first_on_path("ffmpeg", "printf 'l1\\nl2\\nl3\\n l4 \\nl5\\r\\nl6\\rl7\\nl8\\nl9\\nl10\\n'\n"
                                 "printf 'l11\\nl12' >&2\nexit 1");
    choose(path("in/clip.mp4"), path("out"));
    BoxAnswerer boxes;
    run_job();

    const QString reason = "Conversion failed. Check logs for details.";
    EXPECT_EQ(statuses.back(), "Error: " + reason);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Error");
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.seen[0].text, "An error occurred: " + reason +
                                      "\n\nLast 10 lines of log:\nl3\n l4 \nl5\nl6\nl7\nl8\nl9\nl10\nl11\nl12");
    expect_idle_after_job(0.0);
}

TEST_F(JobRunnerTest, ChoicesAreCheckedBeforeAJobStarts) {
    struct Case {
        std::string file, url, dir;
        QString box;
        QString file_label_after;
    };
    const Case cases[] = {
        {"", "", "", "Please select a file or enter a URL.", "No file selected"},
        {"", "", "/tmp", "Please select a file or enter a URL.", "No file selected"},
        {"/videos/a.mp4", "", "", "Please select an output directory.", "/videos/a.mp4"},
        // The address wins at once, even when the job then cannot start.
        {"/videos/a.mp4", "https://example.invalid/v", "", "Please select an output directory.",
         "Using URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " | " + c.url + " | " + c.dir);
        gui().choose_file(QString::fromStdString(c.file));
        gui().choose_output_dir(QString::fromStdString(c.dir));
        gui().url_entry->setText(QString::fromStdString(c.url));
        BoxAnswerer boxes;
        QTest::mouseClick(gui().convert_button, Qt::LeftButton);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, "Error");
        EXPECT_EQ(boxes.seen[0].text, c.box);
        EXPECT_EQ(gui().filepath_label->text(), c.file_label_after);
        EXPECT_EQ(gui().jobs->current(), nullptr);
        EXPECT_TRUE(gui().convert_button->isEnabled());
        EXPECT_EQ(gui().status_var.get(), "Ready");
    }
}

TEST_F(JobRunnerTest, AddressJobsDownloadConvertAndNeverOverwrite) {
    make_clip(path("site/clip.mp4"));
    LoopbackServer server(path("site"));
    make_clip(path("in/chosen.mp4"));
    // A chosen file gives way to the address.
    choose(path("in/chosen.mp4"), path("out"), server.url("clip.mp4"));
    {
        BoxAnswerer boxes;
        run_job();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, "Success") << boxes.seen[0].text.toStdString();
    }
    EXPECT_EQ(statuses, (std::vector<QString>{"Starting...", "Downloading video...",
                                              "Converting video...", "Conversion successful!"}));
    EXPECT_EQ(gui().filepath_label->text(), "Using URL");
    EXPECT_EQ(describe_streams(path("out/recoded_yt_dlp_downloaded_video_DR_compatible.mov")).size(),
              2u);
    EXPECT_FALSE(exists(path("out/chosen_DR_compatible.mov")));

    // A second job downloads anew, beside the first download, and converts that; the first job's
    // files stay as they were.
    const std::string first = path("out/recoded_yt_dlp_downloaded_video_DR_compatible.mov");
    const std::string first_output = read_file(first);
    const std::string first_download = read_file(path("out/yt_dlp_downloaded_video.mp4"));
    {
        BoxAnswerer boxes;
        run_job();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, "Success");
    }
    EXPECT_TRUE(read_file(first) == first_output);
    EXPECT_TRUE(read_file(path("out/yt_dlp_downloaded_video.mp4")) == first_download);
    EXPECT_TRUE(exists(path("out/yt_dlp_downloaded_video_1.mp4")));
    EXPECT_EQ(
        describe_streams(path("out/recoded_yt_dlp_downloaded_video_1_DR_compatible.mov")).size(),
        2u);

    // Without browsing again, the label's "Using URL" is taken as the file to convert.
    gui().url_entry->clear();
    statuses.clear();
    BoxAnswerer boxes;
    run_job();
    EXPECT_EQ(statuses.back(), "Error: Conversion failed. Check logs for details.");
    expect_idle_after_job(0.0);
}

TEST_F(JobRunnerTest, AFailedDownloadWithoutALogSaysSo) {
    LoopbackServer server(path("site"));
    choose("", path("out"), server.url("missing.mp4"));
    BoxAnswerer boxes;
    run_job();
    EXPECT_EQ(statuses.back(), "Error: Download failed.");
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, "An error occurred: Download failed.\n\nCould not find log file.");
    expect_idle_after_job(0.0);
}

// A download refused while the yt-dlp in use is old says so, and its box offers the checked
// update, which then runs (here against a release server that is down, so it says why it did not).
TEST_F(JobRunnerTest, ADownloadAnOldYtDlpFailedOffersTheUpdate) {
    fake_first_on_path("yt-dlp",
                       "[ \"$1\" = --version ] && { echo 2023.03.04; exit 0; }\n"
                       "echo 'ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden' >&2\n"
                       "exit 1");
    const std::string dead = "http://127.0.0.1:" + std::to_string(host_support::free_port());
    ::setenv("VIDEO_CONVERTER_YTDLP_RELEASES", dead.c_str(), 1);
    ::setenv("XDG_DATA_HOME", path("data").c_str(), 1);
    choose("", path("out"), "https://example.invalid/watch?v=1");
    std::vector<SeenBox> seen;
    qt_support::ModalResponder responder([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) return;
        seen.push_back({box->windowTitle(), box->text(), box->icon()});
        QAbstractButton* update = nullptr;
        for (QAbstractButton* button : box->buttons())
            if (button->text() == QStringLiteral("Update yt-dlp\u2026")) update = button;
        QTest::mouseClick(update && seen.size() == 1 ? update : box->button(QMessageBox::Ok),
                          Qt::LeftButton);
    });
    run_job();
    ASSERT_TRUE(qt_support::process_events_until([&] { return seen.size() >= 2; }, JOB_LIMIT_MS));
    ::unsetenv("VIDEO_CONVERTER_YTDLP_RELEASES");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(seen[0].title, "Error");
    EXPECT_NE(seen[0].text.indexOf("yt-dlp 2023.03.04 is "), -1) << seen[0].text.toStdString();
    EXPECT_EQ(seen[1].title, "yt-dlp not updated") << seen[1].text.toStdString();
}

TEST_F(JobRunnerTest, WithoutAUsableDurationTheBarIsBusyDuringTheConversion) {
    make_clip(path("in/clip.mp4"));
    const std::string real_ffprobe = which("ffprobe");
    struct Case {
        // Shell code standing in for the job's look at the source: the real answer with the
        // duration changed, or a look that fails (the conversion then looks again).
        std::string duration_answer;
    };
    const std::string answer_with = "'" + real_ffprobe +
                                    "' \"$@\" | sed 's/\"duration\": \"[^\"]*\"/\"duration\": ";
    const Case cases[] = {{answer_with + "\"0.000000\"/'"},
                          {answer_with + "\"N\\/A\"/'"},
                          {"[ -e '" + path("looked") + "' ] || { touch '" + path("looked") +
                           "'; exit 1; }\nexec '" + real_ffprobe + "' \"$@\""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration_answer);
        fake_first_on_path("ffprobe", c.duration_answer);
        // The conversion waits until the bar has been looked at.
        fake_first_on_path("ffmpeg", "while [ ! -e '" + path("seen") + "' ]; do sleep 0.02; done");
        ::unlink(path("seen").c_str());
        choose(path("in/clip.mp4"), path("out"));
        BoxAnswerer boxes;
        QTest::mouseClick(gui().convert_button, Qt::LeftButton);
        // An earlier job may have left the bar indeterminate but stopped.
        EXPECT_TRUE(qt_support::process_events_until(
            [this] { return gui().status_var.get() == "Converting video..." &&
                            gui().progress->mode() == ProgressBar::Mode::indeterminate &&
                            gui().progress->running(); },
            JOB_LIMIT_MS));
        write_file(path("seen"), "");
        wait_until_idle();
    }
}

TEST_F(JobRunnerTest, AJobNeverShowsTheProgressAnEarlierJobLeft) {
    make_clip(path("in/clip.mp4"));
    choose(path("in/clip.mp4"), path("out"));
    {
        BoxAnswerer boxes;
        run_job();
    }
    // The earlier job's finished progress file stays in the working directory.
    ASSERT_TRUE(progress_file::read_progress_seconds("ffmpeg_progress.log").has_value());
    // This job's ffmpeg starts only after several turns of the monitor.
    fake_first_on_path("ffmpeg", "sleep 0.5\n: > '" + path("started") + "'\nexec '" +
                                     which("ffmpeg") + "' \"$@\"");
    std::vector<std::pair<double, bool>> values;  // and whether ffmpeg had started
    qt_support::BarRecorder recorder(gui().progress,
                         [&](double value) { values.emplace_back(value, exists(path("started"))); });
    BoxAnswerer boxes;
    run_job();

    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Success");
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), std::make_pair(0.0, false));  // the new job's empty bar
    for (const auto& [value, started] : values) {
        if (!started) {
            EXPECT_EQ(value, 0.0);
        }
    }
    EXPECT_EQ(values.back().first, 1.0);
}

TEST_F(JobRunnerTest, TheBarStaysFullWhileTheSuccessBoxIsOpen) {
    make_clip(path("in/clip.mp4"));
    // ffmpeg's last report is short of the probed duration and comes just before it exits.
    fake_first_on_path("ffmpeg",
                       "for a; do [ \"$previous\" = -progress ] && progress=\"$a\"; previous=\"$a\"; done\n"
                       "printf 'out_time_ms=100000\\nprogress=continue\\n' > \"$progress\"\n"
                       "sleep 0.3\n"
                       "printf 'out_time_ms=180000\\nprogress=end\\n' >> \"$progress\"\n"
                       // A whole output, which the job checks before it counts as done.
                       "exec '" + which("ffmpeg") + "' -v error -nostdin -y -i '" +
                           path("in/clip.mp4") + "' -c copy -f mov \"$previous\"");
    choose(path("in/clip.mp4"), path("out"));
    std::vector<double> values_after_success;
    qt_support::BarRecorder recorder(gui().progress, [&](double value) {
        if (gui().status_var.get() == "Conversion successful!") values_after_success.push_back(value);
    });
    // The box stays open for a while, as it does for a user: several turns of the monitor.
    BoxAnswerer boxes(
        [](const SeenBox&) { qt_support::process_events_until([] { return false; }, 300); });
    // The last report races the end of the job; several jobs give it its chances.
    for (size_t job = 1; job <= 3; ++job) {
        SCOPED_TRACE(job);
        values_after_success.clear();
        run_job();
        ASSERT_EQ(boxes.seen.size(), job);
        EXPECT_EQ(boxes.seen.back().title, "Success");
        EXPECT_FALSE(values_after_success.empty());
        EXPECT_EQ(values_after_success, std::vector<double>(values_after_success.size(), 1.0));
    }
}

// The monitor's reading of ffmpeg's progress file, as ffmpeg writes it and as it must not be
// misread.
TEST_F(JobRunnerTest, ProgressIsReadFromTheNewestOutTimeLine) {
    struct Case {
        std::string content;
        std::optional<double> duration;
        std::optional<double> fraction;
    };
    const std::string block = "frame=10\nout_time_us=30000000\nout_time_ms=30000000\n"
                              "out_time=00:00:30.000000\nspeed=2x\nprogress=continue\n";
    const Case cases[] = {
        {"out_time_ms=30000000\n", 60.0, 0.5},
        {"out_time_ms=30000000\n", 20.0, 1.0},
        {"out_time_ms=-5\n", 60.0, 0.0},
        {"out_time_ms=+45000000", 60.0, 0.75},
        {"out_time_ms=30000000\n", std::nullopt, std::nullopt},
        {"out_time_ms=30000000\n", 0.0, std::nullopt},
        {"progress=continue\n", 60.0, std::nullopt},
        {"out_time_ms=\n", 60.0, std::nullopt},
        {"out_time_ms=N/A\n", 60.0, std::nullopt},
        {"out_time_ms\n", 60.0, std::nullopt},
        {"", 60.0, std::nullopt},
        // ffmpeg closes every block with a "progress=" line; the block's own time counts.
        {block, 60.0, 0.5},
        {"out_time_ms=6000000\nprogress=continue\n" + block + std::string(2000, 'x') + "\n", 60.0,
         0.5},
        // A newest value that cannot be read is not replaced by an older one.
        {block + "out_time_ms=N/A\nprogress=continue\n", 60.0, std::nullopt},
        // A last line ended by a lone carriage return is still a line.
        {"out_time_ms=15000000\r", 60.0, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 80));
        write_file("ffmpeg_progress.log", c.content);
        const auto seconds = progress_file::read_progress_seconds("ffmpeg_progress.log");
        const auto fraction =
            seconds ? progress_file::progress_fraction(*seconds, c.duration) : std::nullopt;
        EXPECT_EQ(fraction, c.fraction);
    }
    ::unlink("ffmpeg_progress.log");
    EXPECT_EQ(progress_file::read_progress_seconds("ffmpeg_progress.log"), std::nullopt);
}

TEST_F(JobRunnerTest, TheMonitorMovesTheBarOnlyWhileItsWorkerLives) {
    // A worker that already ended: the monitor returns at once without reading anything, so not
    // even an unreadable progress file is noticed.
    ::mkdir("ffmpeg_progress.log", 0755);
    auto ended = std::make_shared<JobThread>();
    ended->mark_not_alive();
    CapturedStreams quiet;
    gui().jobs->follow_progress(
        60.0, ended, progress_file::ProgressReader(config::FFMPEG_PROGRESS_FILE_PATH));
    quiet.restore();
    EXPECT_EQ(quiet.err(), "");
    ::rmdir("ffmpeg_progress.log");

    // A live worker: the bar follows the file, through the GUI thread, once the file has been
    // written since the monitor started; what an earlier run left there never shows.
    auto worker = std::make_shared<JobThread>();
    write_file("ffmpeg_progress.log", "out_time_ms=60000000\nprogress=end\n");
    std::thread monitor([&, reader = progress_file::ProgressReader(config::FFMPEG_PROGRESS_FILE_PATH)] {
        gui().jobs->follow_progress(60.0, worker, reader);
    });
    const bool stale_shown =
        qt_support::process_events_until([&] { return gui().progress->get() != 0; }, 350);
    write_file("ffmpeg_progress.log", "out_time_ms=30000000\nprogress=continue\n");
    const bool moved =
        qt_support::process_events_until([&] { return gui().progress->get() == 0.5; }, 10000);
    worker->mark_not_alive();
    monitor.join();
    EXPECT_FALSE(stale_shown);
    EXPECT_TRUE(moved);
}

// The monitor's reader gives values only from a progress file written since it was made.
TEST_F(JobRunnerTest, OnlyAProgressFileWrittenSinceTheStartIsRead) {
    const std::string earlier = "out_time_ms=60000000\nprogress=end\n";
    const std::string fresh = "out_time_ms=30000000\nprogress=continue\n";
    auto set_modified = [](const std::string& file, const timespec& time) {
        const timespec times[2] = {time, time};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    struct Case {
        const char* what;
        bool earlier_file;
        std::function<void(const std::string&)> after_start;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"left as it was", true, [](const std::string&) {}, std::nullopt},
        {"rewritten", true, [&](const std::string& file) { write_file(file, fresh); }, 30.0},
        {"truncated as ffmpeg opens it", true, [&](const std::string& file) { write_file(file, ""); },
         std::nullopt},
        // A coarse clock may give a new write the old modification time.
        {"rewritten at the same size, its modification time set back", true,
         [&](const std::string& file) {
             struct stat before;
             ASSERT_EQ(::stat(file.c_str(), &before), 0);
             write_file(file, "out_time_ms=12000000\nprogress=end\n");
             set_modified(file, before.st_mtim);
         },
         12.0},
        {"replaced by another file", true,
         [&](const std::string& file) {
             write_file(file + ".new", fresh);
             ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
         },
         30.0},
        {"made only after the start", false, [&](const std::string& file) { write_file(file, fresh); },
         30.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("progress.log");
        ::unlink(file.c_str());
        if (c.earlier_file) write_file(file, earlier);
        progress_file::ProgressReader reader(file);
        EXPECT_EQ(reader.read_seconds(), std::nullopt);
        c.after_start(file);
        EXPECT_EQ(reader.read_seconds(), c.seconds);
        EXPECT_EQ(reader.read_seconds(), c.seconds);
    }
}

TEST_F(JobRunnerTest, AnUnreadableProgressFileEndsTheMonitorButNotTheJob) {
    make_clip(path("in/clip.mp4"));
    ::mkdir("ffmpeg_progress.log", 0755);  // ffmpeg cannot write it either, so the job fails
    choose(path("in/clip.mp4"), path("out"));
    CapturedStreams streams;
    BoxAnswerer boxes;
    run_job();
    streams.restore();
    EXPECT_NE(streams.err().find("Error updating progress: cannot read progress file "
                                 "'ffmpeg_progress.log': Is a directory"),
              std::string::npos)
        << streams.err();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(statuses.back(), "Error: Conversion failed. Check logs for details.");
}

// Closing the window during a job -----------------------------------------------------------

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct ClosingCase {
    const char* name;
    bool download;  // else a conversion with the real ffmpeg
};

void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.name; }

class ClosingTest : public JobRunnerTest, public ::testing::WithParamInterface<ClosingCase> {};

// Closing returns once the job has ended: its tools are gone and the partial file it was writing
// with them, and what was in the output folder before stays.
TEST_P(ClosingTest, ClosingTheWindowDuringAJobEndsItsToolsAndRemovesTheirPartialFile) {
    write_file(path("out/clip_DR_compatible.mov"), "an earlier result");
    std::function<bool()> writing;
    std::vector<int> tools;
    if (GetParam().download) {
        fake_endless_download();
        choose("", path("out"), "https://example.invalid/watch?v=1");
        writing = [this] { return exists(path("tool.pid")); };
    } else {
        make_clip(path("in/clip.mp4"),
                  {.width = 640, .height = 360, .seconds = 60, .audio = true, .rate = 25});
        choose(path("in/clip.mp4"), path("out"));
        writing = [this] {
            struct stat info;
            return ::stat(output_claims::temporary_path(path("out/clip_DR_compatible_1.mov")).c_str(),
                          &info) == 0 &&
                   info.st_size > 0;
        };
    }
    BoxAnswerer boxes;
    QTest::mouseClick(gui().convert_button, Qt::LeftButton);
    ASSERT_TRUE(qt_support::process_events_until(writing, JOB_LIMIT_MS))
        << "the job never started writing";
    if (GetParam().download)
        tools = {read_pid(path("tool.pid")), read_pid(path("child.pid"))};

    window().close();

    EXPECT_FALSE(gui().job_running()) << "closing returned before the job had ended";
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(names_in(path("out")), std::vector<std::string>{"clip_DR_compatible.mov"});
    EXPECT_EQ(read_file(path("out/clip_DR_compatible.mov")), "an earlier result");
    for (const int pid : tools) EXPECT_FALSE(process_running(pid)) << pid;
    EXPECT_TRUE(
        processes_with_argument(output_claims::temporary_path(path("out/clip_DR_compatible_1.mov")))
            .empty());
}

INSTANTIATE_TEST_SUITE_P(Jobs, ClosingTest,
                         ::testing::Values(ClosingCase{"conversion", false},
                                           ClosingCase{"download", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cancel ------------------------------------------------------------------------------------

class CancelTest : public JobRunnerTest {
protected:
    // Presses Cancel once `ready` holds, answers the boxes, and lets the job end.
    template <typename Condition>
    void cancel_when(Condition ready, std::vector<SeenBox>& seen) {
        BoxAnswerer boxes;
        QTest::mouseClick(gui().convert_button, Qt::LeftButton);
        ASSERT_TRUE(qt_support::process_events_until(ready, JOB_LIMIT_MS));
        QTest::mouseClick(gui().cancel_button, Qt::LeftButton);
        wait_until_idle();
        seen = boxes.seen;
    }
    void expect_cancelled(const std::vector<SeenBox>& seen) {
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "Cancel");
        EXPECT_EQ(seen[0].text, "Cancellation requested. The current operation will try to stop.");
        EXPECT_EQ(statuses.back(), "Error: Conversion cancelled.");
        expect_idle_after_job(0.0);
    }
};

TEST_F(CancelTest, CancelStopsFfmpegAndRemovesItsPartialOutput) {
    make_clip(path("in/clip.mp4"), {.width = 640, .height = 360, .seconds = 60, .audio = true, .rate = 25});
    write_file(path("out/clip_DR_compatible.mov"), "an earlier result");
    choose(path("in/clip.mp4"), path("out"));
    std::vector<SeenBox> seen;
    // Written under a temporary name beside the output, moved onto its name only when complete.
    const std::string partial = output_claims::temporary_path(path("out/clip_DR_compatible_1.mov"));
    cancel_when([&] {
        struct stat info;
        return ::stat(partial.c_str(), &info) == 0 && info.st_size > 0;
    }, seen);
    ASSERT_FALSE(seen.empty());
    expect_cancelled(seen);
    EXPECT_FALSE(exists(partial));
    EXPECT_FALSE(exists(path("out/clip_DR_compatible_1.mov")));
    EXPECT_EQ(read_file(path("out/clip_DR_compatible.mov")), "an earlier result");
    EXPECT_TRUE(processes_with_argument(partial).empty());
}

TEST_F(CancelTest, CancelStopsADownloadAndEverythingItStarted) {
    write_file(path("out/yt_dlp_downloaded_video.mp4.part.keep"), "not ours to remove");
    fake_endless_download();
    choose("", path("out"), "https://example.invalid/watch?v=1");
    std::vector<SeenBox> seen;
    cancel_when([&] { return exists(path("tool.pid")); }, seen);
    expect_cancelled(seen);
    EXPECT_FALSE(process_running(read_pid(path("tool.pid"))));
    EXPECT_FALSE(process_running(read_pid(path("child.pid"))));
    EXPECT_FALSE(exists(path("out/yt_dlp_downloaded_video.mp4.part")));
    EXPECT_TRUE(exists(path("out/yt_dlp_downloaded_video.mp4.part.keep")));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), QString("Converting video...")), 0);
}

TEST_F(CancelTest, CancelEndsAProbeOfAnInputThatNeverAnswers) {
    // Opening a FIFO that nobody writes blocks ffprobe for good.
    const std::string fifo = path("in/stalled.mp4");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    choose(fifo, path("out"));
    {
        // Ends before the next job, so that only the next job's answerer sees its box.
        BoxAnswerer boxes;
        QTest::mouseClick(gui().convert_button, Qt::LeftButton);
        ASSERT_TRUE(qt_support::process_events_until(
            [&] { return !processes_with_argument(fifo).empty(); }, JOB_LIMIT_MS));
        QTest::mouseClick(gui().cancel_button, Qt::LeftButton);
        const bool ended =
            qt_support::process_events_until([&] { return !gui().job_running(); }, 30000);
        if (!ended) {
            // Frees the probe, so that a failure here ends this test instead of hanging it.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        wait_until_idle();
        EXPECT_TRUE(ended) << "Cancel did not end the probe";
        expect_cancelled(boxes.seen);
        EXPECT_TRUE(processes_with_argument(fifo).empty());
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), QString("Converting video...")), 1);
    }

    // The next job runs as usual.
    make_clip(path("in/clip.mp4"));
    choose(path("in/clip.mp4"), path("out"));
    statuses.clear();
    BoxAnswerer next_boxes;
    run_job();
    EXPECT_EQ(statuses, (std::vector<QString>{"Starting...", "Converting video...",
                                              "Conversion successful!"}));
    ASSERT_EQ(next_boxes.seen.size(), 1u);
    EXPECT_EQ(next_boxes.seen[0].title, "Success");
    expect_idle_after_job(1.0);
}

TEST_F(CancelTest, ANewJobWaitsForTheCancelledOneAndKeepsItsOwnWindowState) {
    // The second job must not start its tool before the first job's tool has ended, and the
    // first must not touch the window any more. The first tool leaves its pid; the second looks
    // whether that process is still there.
    make_clip(path("in/clip.mp4"));
    const std::string real_ffmpeg = which("ffmpeg");
    fake_first_on_path("ffmpeg",
                       "if [ ! -e '" + path("first") + "' ]; then\n"
                       "  echo $$ > '" + path("first.tmp") + "'\n"
                       "  mv '" + path("first.tmp") + "' '" + path("first") + "'\n"
                       "  while :; do sleep 0.05; done\nfi\n"
                       "if kill -0 \"$(cat '" + path("first") + "')\" 2>/dev/null; then : > '" +
                           path("overlap") + "'; fi\n"
                       "exec '" + real_ffmpeg + "' \"$@\"");
    choose(path("in/clip.mp4"), path("out"));
    BoxAnswerer boxes;
    QTest::mouseClick(gui().convert_button, Qt::LeftButton);
    ASSERT_TRUE(qt_support::process_events_until([&] { return exists(path("first")); }, JOB_LIMIT_MS));
    QTest::mouseClick(gui().cancel_button, Qt::LeftButton);
    ASSERT_TRUE(gui().convert_button->isEnabled());
    statuses.clear();
    QTest::mouseClick(gui().convert_button, Qt::LeftButton);  // while the first is still ending
    EXPECT_FALSE(gui().convert_button->isEnabled());
    EXPECT_TRUE(gui().cancel_button->isEnabled());
    wait_until_idle();

    EXPECT_FALSE(exists(path("overlap")));
    EXPECT_EQ(statuses, (std::vector<QString>{"Starting...", "Converting video...",
                                              "Conversion successful!"}));
    EXPECT_TRUE(exists(path("out/clip_DR_compatible.mov")));
    expect_idle_after_job(1.0);
}

}  // namespace

namespace {

// What the output keeps is told in the Success box, below its usual line.
// A one-file job looks at its source once: the bar's length and every step of the conversion
// read one answer of ffprobe's, for an edit output and for an upload output alike.
TEST_F(JobRunnerTest, AOneFileJobAsksFfprobeAboutItsSourceOnce) {
    make_clip(path("in/clip.mp4"), {.width = 320, .height = 180, .seconds = 1, .audio = true});
    const std::string runs = path("ffprobe-runs");
    // Its runs that ask about the source (the output's measure before it is placed names the
    // output).
    const std::string source = path("in/clip.mp4");
    fake_first_on_path("ffprobe", "for last; do :; done\n[ \"$last\" = '" + source +
                                      "' ] && echo run >> '" + runs + "'\nexec '" +
                                      which("ffprobe") + "' \"$@\"");
    for (const int target : {0, 1}) {
        SCOPED_TRACE(target == 0 ? "edit" : "upload");
        ::unlink(runs.c_str());
        choose(path("in/clip.mp4"), path("out"));
        gui().target_menu->setCurrentIndex(target);
        BoxAnswerer boxes;
        run_job();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, "Success") << boxes.seen[0].text.toStdString();
        const std::string counted = exists(runs) ? read_file(runs) : "";
        EXPECT_EQ(std::count(counted.begin(), counted.end(), '\n'), 1);
    }
}

TEST_F(JobRunnerTest, TheSuccessBoxTellsWhatTheOutputKeeps) {
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
              "testsrc2=s=256x144:d=0.3:r=10", "-pix_fmt", "yuv420p10le", "-c:v", "ffv1",
              path("in/deep.mkv")});
    choose(path("in/deep.mkv"), path("out"));
    BoxAnswerer boxes([](const SeenBox&) {});
    run_job();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Success");
    EXPECT_EQ(boxes.seen[0].text, "Conversion completed successfully!\n\nKept 10-bit: DNxHR HQX");
    EXPECT_EQ(describe_streams(path("out/deep_DR_compatible.mov")),
              std::vector<std::string>{"dnxhd,DNXHR HQX,yuv422p10le"});
}

// A one-file job's output tells what it was made from, as a batch item's does: the command
// line's --verify finds it whole and made here, and a batch over the same source with the same
// settings leaves it as already converted. For each target, a sound file, and a download
// (recorded as the file it became, which a batch over that file finds).
TEST_F(JobRunnerTest, AOneFileJobsOutputIsCheckedAndCountedAsABatchItemsIs) {
    make_clip(path("in/clip.mp4"), {.width = 160, .height = 90, .seconds = 0.5, .audio = true});
    make_clip(path("site/remote.mp4"), {.width = 160, .height = 90, .seconds = 0.5, .audio = true});
    run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=48000:duration=0.5", "-c:a", "aac",
              path("in/tone.m4a")});
    LoopbackServer server(path("site"));
    struct Case {
        const char* name;
        std::string file, url;  // what the window is given
        int target;             // the target menu's index
        std::string output;     // the job's output
        std::string source;     // what a later batch converts into "out"
        std::vector<std::string> target_option;
    };
    const std::vector<Case> cases = {
        {"edit", path("in/clip.mp4"), "", 0, "out/clip_DR_compatible.mov", path("in/clip.mp4"),
         {}},
        {"upload", path("in/clip.mp4"), "", 1, "out/clip_upload.mp4", path("in/clip.mp4"),
         {"--to", "upload"}},
        {"sound", path("in/tone.m4a"), "", 0, "out/tone_DR_compatible.wav", path("in/tone.m4a"),
         {}},
        {"download", "", server.url("remote.mp4"), 0,
         "out/recoded_yt_dlp_downloaded_video_DR_compatible.mov",
         path("out/yt_dlp_downloaded_video.mp4"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        choose(c.file, path("out"), c.url);
        gui().target_menu->setCurrentIndex(c.target);
        {
            BoxAnswerer boxes;
            run_job();
            ASSERT_EQ(boxes.seen.size(), 1u);
            ASSERT_EQ(boxes.seen[0].title, "Success") << boxes.seen[0].text.toStdString();
        }
        const std::string output = path(c.output);
        const auto verified = process::run_captured({VC_CLI, "--verify", output});
        EXPECT_EQ(verified.out, output + ": ok\n") << verified.err;
        EXPECT_EQ(verified.code, 0);

        std::vector<std::string> batch = {"env", "XDG_STATE_HOME=" + path("state"), VC_CLI,
                                          "-o", path("out")};
        batch.insert(batch.end(), c.target_option.begin(), c.target_option.end());
        batch.push_back(c.source);
        const auto again = process::run_captured(batch);
        EXPECT_EQ(again.code, 0) << again.out << again.err;
        EXPECT_NE(again.out.find(": already converted"), std::string::npos) << again.out;
        EXPECT_FALSE(exists(paths::split_extension(output).first + "_1" +
                            paths::split_extension(output).second));
    }
}

}  // namespace
