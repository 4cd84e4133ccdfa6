#pragma once
// "Watch for new files": a controller the window owns. While the user wants it on, it watches the
// queue's folders (FolderWatch), adds each group of complete files they hand over to the queue and
// hands their rows to the batch controller as an unattended batch, one batch after another and
// only while no job of the window runs, with the window's choices of the moment each starts. It
// tells the window what to show through its signals (the status line, whether Cancel means
// anything, the checkbox), and never calls the window. As the command line's watch, it leaves a
// file another run converts to it ("taken by another run") and looks at it again once that run
// lets go, and tries a retryable failure again after a pause (watch_retry).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "batch.hpp"
#include "gui_batch.hpp"
#include "gui_jobs.hpp"
#include "gui_queue.hpp"
#include "gui_watch.hpp"
#include "watch_retry.hpp"

class WatchController : public QObject {
    Q_OBJECT

  public:
    // What a batch of the watch is made with: the window's choices now (an empty output_dir when
    // none is chosen).
    using Choices = std::function<batch::Options()>;
    // Whether a job of the window (one file's or a batch's) runs.
    using JobRunning = std::function<bool()>;
    // `window` is the parent of its box; `batches` runs what arrives, `queue` shows it. Neither
    // may go before the controller.
    WatchController(QWidget* window, BatchController& batches, BatchQueue& queue,
                    JobRunning job_running, Choices choices);
    WatchController(const WatchController&) = delete;
    WatchController& operator=(const WatchController&) = delete;

    // The user's choice. On, the queue's folders are watched, with `settle` as the time a file
    // must stay unchanged before it counts as complete; on without an output directory, a box
    // says so and the choice goes back off. Off, the watch ends; the rows stay.
    void set_wanted(bool on, std::chrono::milliseconds settle);
    bool wanted() const { return wanted_; }
    // Whether folders are being watched now.
    bool watching() const { return folders_.watching(); }
    // Folders just added to the queue (which may hold nothing yet): watched at once while the
    // watch is wanted.
    void add_folders(const std::vector<std::string>& folders, std::chrono::milliseconds settle);
    // Rows a batch the user started runs: they need no batch of the watch's own.
    void taken(const std::vector<int>& ids);
    // Ends the watch for the window's close: nothing more is handed over or started.
    void stop();
    // Starts a batch over the files that arrived while a job ran, if any; the window calls it
    // whenever one of its jobs has finished.
    void run_arrived();

  signals:
    void status_changed(const QString& text);
    // Cancel ends the watch: it means something while folders are watched.
    void cancellable_changed(bool cancellable);
    // The choice changed here (refused without an output directory, or turned off).
    void wanted_changed(bool on);
    // The watch waits for files to land in `folders` (the folders watched, in the order added),
    // as the status line it tells with it says; empty once it waits no more because it ended.
    void waiting_changed(const QStringList& folders);

  private:
    void watch_queue_folders(const std::vector<std::string>& added,
                             std::chrono::milliseconds settle);
    void stop_watching();
    void on_arrived(const std::string& folder, const std::vector<std::string>& files);
    // Starts a batch over the files that arrived, unless a job of the window runs.
    void start_batch();
    // The same while a job's worker may still be ending (the batch waits for it); with nothing
    // arrived, the status line tells the watch.
    void run_now();
    void on_told(const watch_folder::Event& event);
    void on_batch_running(bool running);
    void show_status();
    QString stopped_text() const;

    QWidget* window_;
    BatchController& batches_;
    BatchQueue& queue_;
    JobRunning job_running_;
    Choices choices_;
    bool wanted_ = false;
    FolderWatch folders_;
    // Rows of files the watch handed over that wait for the next batch, in arrival order.
    std::vector<int> arrived_;
    // When to look again at a file another run took or whose try may go otherwise later.
    watch_retry::Retries retries_{watch_retry::pauses_from_environment()};
    // Whether the running batch is one of the watch's, and what the watch's batches came to.
    bool watch_batch_ = false;
    batch::Summary total_;
    // Why a watched folder is scanned rather than watched through change events ("" when none is).
    QString polling_reason_;
};
