#pragma once
// The window's batches: a controller the window owns, the twin of JobController (both on
// JobControllerBase). Convert with rows in the queue hands the
// rows to it; it runs them through the engine's batch runner on a worker thread, which never
// touches a widget, and tells the window what to show as plain values - the status text, the bar's
// fraction and time left, whether it runs - through its signals. The rows of the queue follow
// the engine's item states. Its boxes (too little room, the summary) open over the window.

#include <QObject>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "batch.hpp"
#include "gui_jobs.hpp"
#include "gui_queue.hpp"

class BatchController : public JobControllerBase {
    Q_OBJECT

  public:
    // `window` is the parent of its boxes, `line` the window's jobs, `queue` the list whose rows
    // it moves. None may go before the controller.
    BatchController(QWidget* window, JobLine& line, BatchQueue* queue)
        : JobControllerBase(window, line), queue_(queue) {}
    // Stops a batch that still runs and waits for it.
    ~BatchController() override;

    // Starts a batch over `run`, once the window's job before it has finished; returns the
    // batch's worker. An unattended batch (files a watched folder handed over) opens no summary
    // box and leaves the status line to the window once it has ended; its summary comes through
    // summed_up.
    std::shared_ptr<JobThread> start(const BatchQueue::Runnable& run, batch::Options options,
                                     bool unattended = false);
    // Asks the running batch to stop; it says what happened once everything has stopped.
    void cancel();

    // What opens the output folder from the summary box; the desktop's file manager by default.
    static constexpr const char* OPEN_FOLDER = "Open Folder";
    // What checks the batch's outputs from the summary box (batch_verify: whole and unchanged),
    // offered when the batch has outputs; the outcome opens in a box of its own.
    static constexpr const char* CHECK_OUTPUTS = "Check Outputs";
    static constexpr const char* CHECKED_TITLE = "Outputs checked";

  signals:
    // The whole batch's share done, and the time it still needs once that is known.
    void progress_changed(double fraction, std::optional<double> seconds_left);
    // What the batch came to, just before it ends (also when it was cancelled).
    void summed_up(const batch::Summary& summary);
    // An item ended as `update` tells; `need`: the bytes its output was estimated at (a watch
    // decides by it when to look at the item's file again).
    void item_ended(const batch::Item& item, const batch::ItemUpdate& update, std::uintmax_t need);

  private:
    struct Failure {
        QString name;
        QString reason;
        QString log_path;
        size_t index = 0;  // the item's place in the batch: the box lists them in its order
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
    // the warning; whether the outputs are to be checked (offered when `outputs` holds any).
    bool show_summary(const batch::Summary& summary, const std::vector<Failure>& failures,
                      const std::vector<Failure>& warnings, const QString& output_dir,
                      const QString& left_out, bool outputs);
    // Checks `outputs` (the batch's, by their paths) on the worker, telling how far in the status
    // line, and shows what was found in a box.
    void check_outputs(const std::shared_ptr<JobThread>& job, const std::vector<std::string>& outputs,
                       const std::vector<std::string>& names, std::stop_token stop);
    // Ends the batch's time as running: buttons back, the rows free again.
    void end(const QString& status);

    BatchQueue* queue_;
    // From start() until the batch has told its end (its summary box may still be open after).
    bool under_way_ = false;
};
