#include "gui_jobs.hpp"

#include <QMetaObject>
#include <exception>
#include <future>

#include "diag.hpp"

converter::ConvertOptions JobRequest::convert_options() const {
    converter::ConvertOptions options;
    options.settings = settings;
    return options;
}

batch::Options JobRequest::batch_options(batch::Options defaults) const {
    defaults.settings = settings;
    defaults.cookies_from_browser = cookies_from_browser;
    defaults.output_dir = output_dir;
    return defaults;
}

void JobThread::run(std::function<void()> body, std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    try {
        start(std::move(body), std::move(then));
    } catch (...) {
        // No thread: nothing will ever finish, so the handle must not count as started.
        std::lock_guard lock(mutex_);
        started_ = false;
        throw;
    }
}

void JobThread::start(std::function<void()> body, std::function<void()> then) {
    std::thread([self = shared_from_this(), body = std::move(body), then = std::move(then)] {
        try {
            body();
        } catch (const std::exception& e) {
            diag::err(std::string("Unexpected error in a background task: ") + e.what());
        } catch (...) {
            diag::err("Unexpected error in a background task.");
        }
        self->mark_not_alive();
        // A monitor reads its worker's state; the worker is finished only once its monitor is.
        if (self->monitor) self->monitor->wait_finished();
        self->mark_finished();
        if (then) then();
    }).detach();
}

bool JobThread::is_alive() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

void JobThread::mark_not_alive() {
    std::lock_guard lock(mutex_);
    alive_ = false;
    changed_.notify_all();
}

bool JobThread::finished() const {
    std::lock_guard lock(mutex_);
    return finished_ || !started_;
}

void JobThread::wait_finished() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_ || !started_; });
}

bool JobThread::wait_finished_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return finished_ || !started_; });
}

void JobThread::mark_finished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

bool GuiBridge::post(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    if (receiver_ == nullptr) return false;
    QMetaObject::invokeMethod(receiver_, std::move(call), Qt::QueuedConnection);
    return true;
}

void GuiBridge::post_and_wait(std::function<void()> call) {
    // The promise lives in the queued call: when the window goes away before running it, the call
    // is dropped with the promise, and the waiting thread gets broken_promise instead of hanging.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    post([call = std::move(call), done] {
        try {
            call();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    result.get();
}

void GuiBridge::detach() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
}

void JobControllerBase::stop_and_wait() {
    bridge_->detach();
    receiver_.reset();
    if (const auto job = current_.load()) {
        job->stop.request_stop();
        job->wait_finished();
    }
}

bool JobControllerBase::close(std::chrono::milliseconds limit) {
    const auto job = current_.load();
    if (!job) return true;
    // A worker waiting for a box goes on at once, and nothing it posts is shown any more.
    bridge_->detach();
    receiver_.reset();
    job->stop.request_stop();
    const bool ended = job->wait_finished_for(limit);
    if (ended) running_ = false;
    return ended;
}

std::shared_ptr<JobThread> JobControllerBase::launch(std::function<void(JobThread&)> work) {
    emit running_changed(true);
    emit cancellable_changed(true);
    emit status_changed(QStringLiteral("Starting..."));
    auto job = std::make_shared<JobThread>();
    // The handle is in place before the worker starts, since the worker's threads read it.
    current_.store(job);
    running_ = true;
    auto previous = line_.take_turn(job);
    // Posted once the worker has finished, after everything it posted, through the bridge alone:
    // the controller may be gone by then.
    auto tell_finished = [bridge = bridge_, call = while_current(job, [this] {
                              running_ = false;
                              emit finished();
                          })] { bridge->post(call); };
    job->run(
        [previous = std::move(previous), job = job.get(), work = std::move(work)] {
            if (previous) previous->wait_finished();
            work(*job);
        },
        std::move(tell_finished));
    return job;
}

std::function<void()> JobControllerBase::while_current(const std::shared_ptr<JobThread>& job,
                                                       std::function<void()> call) {
    return [this, job, call = std::move(call)] {
        const auto newest = current_.load();
        if (!newest || newest == job) call();
    };
}

void JobControllerBase::post(const std::shared_ptr<JobThread>& job, std::function<void()> call) {
    bridge_->post(while_current(job, std::move(call)));
}

void JobControllerBase::post_and_wait(const std::shared_ptr<JobThread>& job,
                                      std::function<void()> call) {
    bridge_->post_and_wait(while_current(job, std::move(call)));
}
