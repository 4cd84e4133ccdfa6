#pragma once
// The window's one-file job: a controller the window owns, the twin of BatchController (both on
// JobControllerBase). Convert
// with an empty queue hands it the window's request; it runs the job (the download when an address
// is given, the duration probe, the conversion) on a job worker thread with a progress monitor
// thread beside it. Neither thread touches a widget: the controller tells the window what to show
// as plain values through its signals, emitted on the GUI thread in the order the worker issued
// them. Its boxes (the result, Cancel) open over the window, shown by the GUI thread while the
// worker waits for them.

#include <QObject>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "gui_jobs.hpp"
#include "progress_file.hpp"

class JobController : public JobControllerBase {
    Q_OBJECT

  public:
    // `window` is the parent of its boxes, `line` the window's jobs; neither may go before the
    // controller.
    JobController(QWidget* window, JobLine& line) : JobControllerBase(window, line) {}
    // Stops a job that still runs and waits for it.
    ~JobController() override;

    // Starts a job on `request` (its input path or address and its output directory already
    // checked), once the window's job before it has finished; returns the job's worker.
    std::shared_ptr<JobThread> start(const JobRequest& request);
    // Cancel: says so in the status line and a box, and asks the running job to stop. A stopped
    // job still ends through its own status and clean-up.
    void cancel();

    // The progress monitor's body: while `job` is alive and no newer job has taken its place, turns
    // ffmpeg's progress file, as `reader` reads it (values only from a file written since the
    // reader was made), into progress_changed; ends early when `stop` is requested.
    void follow_progress(std::optional<double> duration, const std::shared_ptr<JobThread>& job,
                         progress_file::ProgressReader reader, std::stop_token stop = {});

  signals:
    // The bar's value (the time left the bar tells itself).
    void progress_changed(double fraction);
    // The job has ended and its result box is closed: the bar stops its animation, in whatever
    // mode it is, at `fraction` (1 after success, 0 after a failure).
    void ended(double fraction);
    // The user chose "Update yt-dlp…" in the box of a download an old yt-dlp failed.
    void yt_dlp_update_asked();

  private:
    // Runs the job and shows its result; returns whether it converted.
    bool work(const JobRequest& request, JobThread& job);
    // The download, the probe and the conversion; returns what the "Success" box adds, throws
    // JobCancelled or the reason of a failure.
    std::string convert(const JobRequest& request, const std::shared_ptr<JobThread>& job);
    // What a failure's box offers beside OK.
    enum class Offer { nothing, yt_dlp_update };
    void report_failure(const std::shared_ptr<JobThread>& job, const std::string& reason,
                        Offer offer = Offer::nothing);
    void start_monitor(const std::shared_ptr<JobThread>& job, std::optional<double> duration);
    void set_status(const std::shared_ptr<JobThread>& job, const QString& text);
};
