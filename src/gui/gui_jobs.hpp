#pragma once
// The handles of the window's background threads, the way they reach the window, and what the
// window's two job controllers (the one-file job's, the queue's) share.

#include <QObject>
#include <QString>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "batch.hpp"
#include "converter.hpp"

// What the user asked of the window when pressing Convert, fixed at that moment: the window builds
// it from its controls and hands it to whichever controller runs it (one file, or the queue).
struct JobRequest {
    std::string input_path;            // the chosen file ("" when an address is given)
    std::string url;                   // the address exactly as typed ("" when none)
    std::string output_dir;
    converter::Settings settings;  // what to make
    std::string cookies_from_browser = "none";

    // The one-file job's conversion options.
    converter::ConvertOptions convert_options() const;
    // A batch's options: `defaults` with the choices of this request.
    batch::Options batch_options(batch::Options defaults) const;
};

// A detached background thread: it never keeps the program alive, and its end can be awaited.
// "Alive" ends when the thread's work is done; "finished" once it has also tidied up after
// itself, which for a job worker includes waiting for its progress monitor.
class JobThread : public std::enable_shared_from_this<JobThread> {
public:
    // Runs `body` on a new detached thread. The handle counts as alive from its creation until
    // mark_not_alive() or the end of `body`, and as finished once `body` has returned. An
    // exception `body` lets through would end the program, so it is reported and dropped.
    // `then` is called on the thread once the handle counts as finished.
    void run(std::function<void()> body, std::function<void()> then = {});

    bool is_alive() const;
    void mark_not_alive();
    bool finished() const;
    // Blocks until the thread has finished (at once for a handle that never ran).
    void wait_finished() const;
    // The same, for at most `limit`; returns whether the thread has finished.
    bool wait_finished_for(std::chrono::milliseconds limit) const;

    // Asked for by Cancel; the job's tools watch it.
    std::stop_source stop;
    // A job worker's progress monitor, set by the worker.
    std::shared_ptr<JobThread> monitor;

private:
    void start(std::function<void()> body, std::function<void()> then);
    void mark_finished();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool alive_ = true;
    bool started_ = false;
    bool finished_ = false;
};

// Carries calls from background threads to the GUI thread, in the order issued. Once the window is
// gone (detach()), nothing more is delivered, and a caller waiting for a call gets an exception
// instead of waiting forever.
class GuiBridge {
public:
    explicit GuiBridge(QObject* receiver) : receiver_(receiver) {}

    // Runs `call` on the GUI thread later. False when the window is gone.
    bool post(std::function<void()> call);
    // Runs `call` on the GUI thread and waits for it; rethrows what it threw. Throws
    // std::future_error when the window goes away first.
    void post_and_wait(std::function<void()> call);
    // Stops delivering; calls still queued are dropped with the receiver.
    void detach();

private:
    std::mutex mutex_;
    QObject* receiver_;
};

// The window's jobs, one after another: each new job's worker waits for the job started before it
// (of either controller), since a cancelled job may still be ending and the two must not share
// the log and progress file. Owned by the window, shared by its controllers; GUI thread only.
class JobLine {
public:
    // Makes `job` the newest and returns the one before it (empty when there was none).
    std::shared_ptr<JobThread> take_turn(std::shared_ptr<JobThread> job) {
        return std::exchange(last_, std::move(job));
    }

private:
    std::shared_ptr<JobThread> last_;
};

// What the window's two job controllers share: a controller the window owns runs one job at a
// time on a worker thread that never touches a widget; the worker hands calls to the GUI thread
// (post), where they run in order and only while its job is still the controller's newest, and
// the controller tells the window what to show through these signals, which the window connects
// once for both.
class JobControllerBase : public QObject {
    Q_OBJECT

  public:
    // `window` is the parent of the controller's boxes, `line` the window's jobs in order;
    // neither may go before the controller.
    JobControllerBase(QWidget* window, JobLine& line) : window_(window), line_(line) {}
    JobControllerBase(const JobControllerBase&) = delete;
    JobControllerBase& operator=(const JobControllerBase&) = delete;

    // Whether this controller's newest job has not finished yet, as the GUI thread knows it: from
    // start until everything its worker handed to the window has been shown and the worker has
    // finished (or close() saw it end).
    bool running() const { return running_; }
    // The newest job's worker (empty before the first job).
    std::shared_ptr<JobThread> current() const { return current_.load(); }
    // Ends the job for the program's end: nothing more of it reaches the window, its tools are
    // stopped, and it is given up to `limit` to remove the partial files it was writing. Returns
    // whether it has ended.
    bool close(std::chrono::milliseconds limit);

  signals:
    void status_changed(const QString& text);
    // True: there is no fraction to show (a download, an unknown duration, the plan); the bar
    // shows the busy animation. False: the bar measures again.
    void busy_changed(bool busy);
    // Whether Convert may start another job.
    void running_changed(bool running);
    // Whether Cancel means anything now.
    void cancellable_changed(bool cancellable);
    // The newest job has finished (running() is false from now on).
    void finished();

  protected:
    // Derived controllers call this first in their destructor: nothing queued for the window runs
    // any more, a worker waiting for a box goes on, and the job is stopped and waited for.
    void stop_and_wait();
    // Makes a new job the controller's newest, tells the window it starts, and runs `work` on its
    // worker once the window's job before it has finished.
    std::shared_ptr<JobThread> launch(std::function<void(JobThread&)> work);
    // Runs `call` on the GUI thread, in order, as long as no newer job has taken `job`'s place:
    // the window follows only the newest job, and one that is still ending never changes what it
    // shows.
    void post(const std::shared_ptr<JobThread>& job, std::function<void()> call);
    void post_and_wait(const std::shared_ptr<JobThread>& job, std::function<void()> call);

    QWidget* window_;

  private:
    std::function<void()> while_current(const std::shared_ptr<JobThread>& job,
                                        std::function<void()> call);

    JobLine& line_;
    bool running_ = false;  // GUI thread only
    // The newest job's worker, replaced by each start; worker threads read it.
    std::atomic<std::shared_ptr<JobThread>> current_;
    // Receives the calls workers hand to the GUI thread; deleted first when the controller goes
    // (or the window closes), which drops whatever is still queued.
    std::unique_ptr<QObject> receiver_ = std::make_unique<QObject>();
    std::shared_ptr<GuiBridge> bridge_ = std::make_shared<GuiBridge>(receiver_.get());
};
