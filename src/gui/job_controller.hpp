#pragma once
// The window's one-file job: a controller the window owns, the twin of BatchController. Convert
// with an empty queue hands it the window's request; it runs the job (the download when an address
// is given, the duration probe, the conversion) on a job worker thread with a progress monitor
// thread beside it. Neither thread touches a widget: the controller tells the window what to show
// as plain values through its signals, emitted on the GUI thread in the order the worker issued
// them. Its boxes (the result, Cancel) open over the window, shown by the GUI thread while the
// worker waits for them.

#include <QObject>
#include <QString>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "gui_jobs.hpp"
#include "progress_file.hpp"

class JobController : public QObject {
    Q_OBJECT

  public:
    // `window` is the parent of its boxes; it may not go before the controller.
    explicit JobController(QWidget* window);
    // Stops a job that still runs and waits for it.
    ~JobController() override;
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    // Starts a job on `request` (its input path or address and its output directory already
    // checked), once `previous` (an earlier job that may still be ending) has finished; returns
    // the job's worker.
    std::shared_ptr<JobThread> start(const JobRequest& request, std::shared_ptr<JobThread> previous);
    // Cancel: says so in the status line and a box, and asks the running job to stop. A stopped
    // job still ends through its own status and clean-up.
    void cancel();
    // Whether the most recent job's worker has not finished yet.
    bool running() const;
    // Ends the job for the program's end: nothing more of it reaches the window, its tools are
    // stopped, and it is given up to `limit` to remove the partial file it was writing (a
    // conversion's output, a download's working folder). Returns whether it has ended.
    bool close(std::chrono::milliseconds limit);
    // The most recent job's worker (empty before the first job).
    std::shared_ptr<JobThread> current() const { return current_.load(); }

    // The progress monitor's body: while `job` is alive and no newer job has taken its place, turns
    // ffmpeg's progress file, as `reader` reads it (values only from a file written since the
    // reader was made), into progress_changed; ends early when `stop` is requested.
    void follow_progress(std::optional<double> duration, const std::shared_ptr<JobThread>& job,
                         progress_file::ProgressReader reader, std::stop_token stop = {});

  signals:
    void status_changed(const QString& text);
    // The bar's value (the time left the bar tells itself).
    void progress_changed(double fraction);
    // True: the bar shows the busy animation (a download, an unknown duration). False: the bar
    // measures again, its animation stopped.
    void busy_changed(bool busy);
    // The job has ended and its result box is closed: the bar stops its animation, in whatever
    // mode it is, at `fraction` (1 after success, 0 after a failure).
    void ended(double fraction);
    // Whether Convert may start another job.
    void running_changed(bool running);
    // Whether Cancel means anything now.
    void cancellable_changed(bool cancellable);

  private:
    void work(const JobRequest& request, JobThread& job);
    void report_failure(const std::shared_ptr<JobThread>& job, const std::string& reason);
    void start_monitor(const std::shared_ptr<JobThread>& job, std::optional<double> duration);
    void set_status(const std::shared_ptr<JobThread>& job, const QString& text);
    // Runs `call` on the GUI thread, in order, as long as no newer job has taken `job`'s place:
    // the window follows only the newest job, and a cancelled job that is still ending never
    // changes what it shows.
    void post(const std::shared_ptr<JobThread>& job, std::function<void()> call);
    void post_and_wait(const std::shared_ptr<JobThread>& job, std::function<void()> call);
    std::function<void()> while_current(const std::shared_ptr<JobThread>& job,
                                        std::function<void()> call);

    QWidget* window_;
    // The most recent job's worker, replaced by each start; the threads read it.
    std::atomic<std::shared_ptr<JobThread>> current_;
    // The status last told (GUI thread only): the clean-up leaves an empty bar after an error.
    QString status_;
    // Receives the calls the worker hands to the GUI thread; deleted first when the controller
    // goes (or the window closes), which drops whatever is still queued.
    std::unique_ptr<QObject> receiver_ = std::make_unique<QObject>();
    std::shared_ptr<GuiBridge> bridge_ = std::make_shared<GuiBridge>(receiver_.get());
};
