#pragma once
// The handles of the window's background threads, and the way they reach the window.

#include <QObject>
#include <chrono>
#include <optional>
#include <string>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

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
    void run(std::function<void()> body);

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
    void start(std::function<void()> body);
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
