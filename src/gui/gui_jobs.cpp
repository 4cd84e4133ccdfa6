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

void JobThread::run(std::function<void()> body) {
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    try {
        start(std::move(body));
    } catch (...) {
        // No thread: nothing will ever finish, so the handle must not count as started.
        std::lock_guard lock(mutex_);
        started_ = false;
        throw;
    }
}

void JobThread::start(std::function<void()> body) {
    std::thread([self = shared_from_this(), body = std::move(body)] {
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
