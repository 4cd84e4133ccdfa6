#pragma once
// The window's batches: a controller the window owns. Convert with rows in the queue hands the
// rows to it; it runs them through the engine's batch runner on a worker thread, which never
// touches a widget, and tells the window what to show as plain values - the status text, the bar's
// fraction and time left, whether it runs - through its signals. The rows of the queue follow
// the engine's item states. Its boxes (too little room, the summary) open over the window.

#include <QObject>
#include <QString>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>

#include "batch.hpp"
#include "gui_jobs.hpp"
#include "gui_queue.hpp"

class BatchController : public QObject {
    Q_OBJECT

  public:
    // `window` is the parent of its boxes; `queue` the list whose rows it moves. Neither may go
    // before the controller.
    BatchController(QWidget* window, BatchQueue* queue);
    // Stops a batch that still runs and waits for it.
    ~BatchController() override;
    BatchController(const BatchController&) = delete;
    BatchController& operator=(const BatchController&) = delete;

    // Starts a batch over `run`, once `previous` (an earlier job that may still be ending) has
    // finished; returns the batch's worker. An unattended batch (files a watched folder handed
    // over) opens no summary box and leaves the status line to the window once it has ended;
    // its summary comes through summed_up.
    std::shared_ptr<JobThread> start(const BatchQueue::Runnable& run, batch::Options options,
                                     std::shared_ptr<JobThread> previous, bool unattended = false);
    // Asks the running batch to stop; it says what happened once everything has stopped.
    void cancel();
    // Ends the batch for the program's end: nothing more of it reaches the window, its tools are
    // stopped, and it is given up to `limit` to remove its partial files. Returns whether it has
    // ended.
    bool close(std::chrono::milliseconds limit);
    // From start() until the batch has ended (the summary box may still be open).
    bool running() const { return running_; }

    // What opens the output folder from the summary box; the desktop's file manager by default.
    static constexpr const char* OPEN_FOLDER = "Open Folder";

  signals:
    void status_changed(const QString& text);
    // The whole batch's share done, and the time it still needs once that is known.
    void progress_changed(double fraction, std::optional<double> seconds_left);
    // While the batch is examined before it starts: no fraction to show.
    void busy_changed(bool busy);
    void running_changed(bool running);
    // Whether Cancel means anything now.
    void cancellable_changed(bool cancellable);
    // What the batch came to, just before it ends (also when it was cancelled).
    void summed_up(const batch::Summary& summary);

  private:
    struct Failure {
        QString name;
        QString reason;
        QString log_path;
    };
    void work(const BatchQueue::Runnable& run, batch::Options options, bool unattended,
              JobThread& job);
    // Plans and runs the batch at once (the first item starts while the rest are looked at);
    // returns the status to end with, or "" when it has ended the batch itself.
    QString run_live(const std::shared_ptr<JobThread>& job, const BatchQueue::Runnable& run,
                     batch::Options options, bool unattended);
    // Asked when the items planned so far need more than the free space: whether to go on.
    bool ask_to_start_without_room(const std::shared_ptr<JobThread>& job,
                                   const batch::Shortfall& shortfall,
                                   const std::string& output_dir);
    // Names each failed item with its reason and log, and each item done with a warning with
    // the warning.
    void show_summary(const batch::Summary& summary, const std::vector<Failure>& failures,
                      const std::vector<Failure>& warnings, const QString& output_dir,
                      const QString& left_out);
    // Ends the batch's time as running: buttons back, the rows free again.
    void end(const QString& status);
    // Runs `call` on the GUI thread, in order, while `job` is still this controller's batch.
    void post(const std::shared_ptr<JobThread>& job, std::function<void()> call);
    void post_and_wait(const std::shared_ptr<JobThread>& job, std::function<void()> call);

    QWidget* window_;
    BatchQueue* queue_;
    std::shared_ptr<JobThread> job_;  // GUI thread only
    bool running_ = false;
    // Receives the calls the worker hands to the GUI thread; deleted first when the controller
    // goes, which drops whatever is still queued.
    std::unique_ptr<QObject> receiver_ = std::make_unique<QObject>();
    std::shared_ptr<GuiBridge> bridge_ = std::make_shared<GuiBridge>(receiver_.get());
};
