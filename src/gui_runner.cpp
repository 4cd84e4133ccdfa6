// The window's job runner and progress monitor: Convert starts a job worker thread, the worker
// starts a progress monitor thread, and neither touches a widget: every change they make is handed
// to the GUI thread in the order issued.

#include <QFile>
#include <QMessageBox>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "config.hpp"
#include "converter.hpp"
#include "diag.hpp"
#include "downloader.hpp"
#include "gui.hpp"
#include "progress_file.hpp"
#include "utils.hpp"

namespace {

constexpr auto PROGRESS_POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr size_t LOG_TAIL_LINES = 10;

// Thrown inside the worker when a stop was requested: the job ends without a result box.
struct JobCancelled {};

std::string to_bytes(const QString& path) { return QFile::encodeName(path).toStdString(); }
QString from_bytes(const std::string& text) { return QString::fromUtf8(text); }

// The last lines of the conversion log, each ending in one line break as read back.
std::string last_lines(const std::string& text, size_t count) {
    const auto lines = utils::split_lines_keep_ends(text);
    std::string tail;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (line.ends_with("\r\n"))
            line.replace(line.size() - 2, 2, "\n");
        else if (line.ends_with('\r'))
            line.back() = '\n';
        tail += line;
    }
    return tail;
}

// The text of the "Error" box for a failed job: the log's tail, or why there is none.
std::string failure_message(const std::string& reason) {
    const std::string head = "An error occurred: " + reason + "\n\n";
    try {
        const std::string log = utils::read_file(config::FFMPEG_LOG_FILE_PATH);
        return head + "Last 10 lines of log:\n" + last_lines(log, LOG_TAIL_LINES);
    } catch (const utils::FileError& e) {
        if (e.error == ENOENT) return head + "Could not find log file.";
        return head + "Could not read log file: " + e.what();
    }
}

// Ends a job's progress monitor once the conversion it follows has returned, however it returned,
// and waits for it: nothing the monitor hands to the window can then come after the worker's own
// final values (the full bar under the "Success" box).
class MonitorEnd {
public:
    explicit MonitorEnd(JobThread& job) : job_(job) {}
    ~MonitorEnd() {
        if (!job_.monitor) return;
        job_.monitor->stop.request_stop();
        job_.monitor->wait_finished();
    }
    MonitorEnd(const MonitorEnd&) = delete;
    MonitorEnd& operator=(const MonitorEnd&) = delete;

private:
    JobThread& job_;
};

}  // namespace

VideoConverterGUI::~VideoConverterGUI() {
    // A batch that runs stops first, while everything it shows is still there.
    batches.reset();
    // Nothing queued for the window runs any more, and a worker waiting for a box goes on.
    _bridge->detach();
    _bridge_receiver.reset();
    if (const auto job = conversion_thread.load()) {
        job->stop.request_stop();
        job->wait_finished();
    }
}

bool VideoConverterGUI::end_job(std::chrono::milliseconds limit) {
    const auto job = conversion_thread.load();
    if (!job) return true;
    // A worker waiting for a box goes on at once, and nothing it posts is shown any more.
    _bridge->detach();
    _bridge_receiver.reset();
    job->stop.request_stop();
    return job->wait_finished_for(limit);
}

bool VideoConverterGUI::job_running() const {
    const auto job = conversion_thread.load();
    return job && !job->finished();
}

std::function<void()> VideoConverterGUI::_while_current(const std::shared_ptr<JobThread>& job,
                                                        std::function<void()> call) {
    return [this, job, call = std::move(call)] {
        if (conversion_thread.load() == job) call();
    };
}

void VideoConverterGUI::_post_for(const std::shared_ptr<JobThread>& job,
                                  std::function<void()> call) {
    _bridge->post(_while_current(job, std::move(call)));
}

void VideoConverterGUI::_post_and_wait_for(const std::shared_ptr<JobThread>& job,
                                           std::function<void()> call) {
    _bridge->post_and_wait(_while_current(job, std::move(call)));
}

void VideoConverterGUI::convert() {
    if (!queue->empty()) {
        _convert_batch();
        return;
    }
    QString input_path = filepath_label->text();
    const QString url = url_entry->text();  // exactly as typed
    const QString output_dir = output_dir_path_label->text();
    const QString quality = quality_var.get();

    // An address wins over a chosen file, and the file label says so.
    if (!url.isEmpty()) {
        input_path.clear();
        filepath_label->setText(USING_URL);
    } else if (input_path == NO_FILE_SELECTED) {
        input_path.clear();
    }
    if (input_path.isEmpty() && url.isEmpty()) {
        QMessageBox::critical(master, QStringLiteral("Error"),
                              QStringLiteral("Please select a file or enter a URL."));
        return;
    }
    if (output_dir == NO_DIRECTORY_SELECTED) {
        QMessageBox::critical(master, QStringLiteral("Error"),
                              QStringLiteral("Please select an output directory."));
        return;
    }

    convert_button->setEnabled(false);
    cancel_button->setEnabled(true);
    status_var.set(QStringLiteral("Starting..."));

    // The job's parameters are fixed now; later changes in the window do not reach it.
    const auto previous = conversion_thread.load();
    auto job = std::make_shared<JobThread>();
    // The handle is in place before the worker starts, since its monitor reads it.
    conversion_thread.store(job);
    converter::ConvertOptions options;
    options.target = chosen_target();
    options.loudness_lufs = chosen_loudness();
    job->run([this, previous, job = job.get(), input = to_bytes(input_path),
              address = url.toStdString(), directory = to_bytes(output_dir),
              level = quality.toStdString(), cookies = cookies_var.get().toStdString(), options] {
        // A cancelled job may still be ending: the two must not share the log and progress file.
        if (previous) previous->wait_finished();
        _run_conversion(input, address, directory, level, cookies, *job, options);
    });
}

void VideoConverterGUI::cancel_conversion() {
    if (batches->running()) {
        batches->cancel();
        return;
    }
    status_var.set(QStringLiteral("Cancellation requested..."));
    if (const auto job = conversion_thread.load()) job->stop.request_stop();
    QMessageBox::information(
        master, QStringLiteral("Cancel"),
        QStringLiteral("Cancellation requested. The current operation will try to stop."));
    convert_button->setEnabled(true);
    cancel_button->setEnabled(false);
}

void VideoConverterGUI::_run_conversion(const std::string& input_path, const std::string& url,
                                        const std::string& output_dir, const std::string& quality,
                                        const std::string& cookies_from_browser, JobThread& job,
                                        const converter::ConvertOptions& options) {
    const auto self = job.shared_from_this();
    const std::stop_token stop = job.stop.get_token();
    auto stop_point = [&stop] {
        if (stop.stop_requested()) throw JobCancelled{};
    };
    auto set_status = [this, &self](const std::string& text) {
        _post_for(self, [this, text = from_bytes(text)] { status_var.set(text); });
    };

    try {
        try {
            std::string input = input_path;
            if (!url.empty()) {
                set_status("Downloading video...");
                _post_for(self, [this] {
                    progress->set_mode(ProgressBar::Mode::indeterminate);
                    progress->start();
                });
                const auto downloaded =
                    downloader::download_video(url, output_dir, cookies_from_browser, stop);
                _post_for(self, [this] {
                    progress->stop();
                    progress->set_mode(ProgressBar::Mode::determinate);
                });
                stop_point();
                if (!downloaded) throw std::runtime_error("Download failed.");
                input = *downloaded;
            }
            stop_point();
            set_status("Converting video...");
            // An input that never answers (a FIFO, a stalled share) holds the probe until Cancel.
            const auto duration = utils::get_video_duration(input, stop);
            stop_point();
            _post_for(self, [this, known = duration && *duration != 0] {
                if (known) {
                    progress->set_mode(ProgressBar::Mode::determinate);
                    progress->set(0);
                } else {
                    progress->set_mode(ProgressBar::Mode::indeterminate);
                    progress->start();
                }
            });
            bool converted = false;
            std::string told;  // what the output keeps or changes, and a warning, for the box
            {
                _start_progress_monitor(self, duration);
                const MonitorEnd end_monitor(job);
                const auto result =
                    converter::convert_video(input, output_dir, quality, options, stop);
                converted = result.succeeded;
                for (const auto& note : result.notes) told += "\n" + note;
                if (!result.warning.empty()) told += "\n" + result.warning;
            }
            // A conversion that finished keeps its result even when Cancel came just after.
            if (!converted) stop_point();
            if (!converted) throw std::runtime_error("Conversion failed. Check logs for details.");
            set_status("Conversion successful!");
            _post_for(self, [this] { progress->set(1); });
            _post_and_wait_for(self, [this, told = from_bytes(told.empty() ? "" : "\n" + told)] {
                QMessageBox::information(master, QStringLiteral("Success"),
                                         QStringLiteral("Conversion completed successfully!") + told);
            });
        } catch (const JobCancelled&) {
            set_status("Error: Conversion cancelled.");
        } catch (const std::future_error&) {
            throw;  // the window is gone
        } catch (const std::exception& e) {
            _report_failure(self, e.what());
        }
    } catch (const std::future_error&) {
        return;  // nothing left to show anything in
    }

    // The monitor ended with the conversion; whatever path led here, the clean-up that sets the
    // bar for good comes after it.
    job.mark_not_alive();
    if (job.monitor) job.monitor->wait_finished();
    _post_for(self, [this] {
        convert_button->setEnabled(true);
        cancel_button->setEnabled(false);
        progress->stop();
        progress->set(status_var.get().contains(QStringLiteral("Error")) ? 0 : 1);
    });
}

void VideoConverterGUI::_report_failure(const std::shared_ptr<JobThread>& job,
                                        const std::string& reason) {
    _post_for(job, [this, text = from_bytes("Error: " + reason)] { status_var.set(text); });
    const QString message = from_bytes(failure_message(reason));
    auto show = [this](const QString& text) {
        return [this, text] { QMessageBox::critical(master, QStringLiteral("Error"), text); };
    };
    try {
        _post_and_wait_for(job, show(message));
    } catch (const std::future_error&) {
        throw;
    } catch (const std::exception& e) {
        _post_and_wait_for(job, show(from_bytes("An error occurred: " + reason +
                                                "\n\nCould not read log file: " + e.what())));
    }
}

void VideoConverterGUI::_start_progress_monitor(const std::shared_ptr<JobThread>& job,
                                                std::optional<double> duration) {
    // The progress file's state is taken here, on the worker, before ffmpeg can have touched it.
    progress_file::ProgressReader reader(config::FFMPEG_PROGRESS_FILE_PATH);
    auto monitor = std::make_shared<JobThread>();
    job->monitor = monitor;
    progress_thread.store(monitor);
    monitor->run([this, job, duration, reader, stop = monitor->stop.get_token()] {
        _update_progress(duration, job, reader, stop);
    });
}

void VideoConverterGUI::_update_progress(std::optional<double> duration) {
    _update_progress(duration, conversion_thread.load(),
                     progress_file::ProgressReader(config::FFMPEG_PROGRESS_FILE_PATH));
}

void VideoConverterGUI::_update_progress(std::optional<double> duration,
                                         const std::shared_ptr<JobThread>& job,
                                         progress_file::ProgressReader reader,
                                         std::stop_token stop) {
    std::optional<double> shown;
    // The pause between turns ends early on a stop request, so the worker is not held up.
    std::mutex pause_mutex;
    std::condition_variable_any pause;
    while (!stop.stop_requested()) {
        // Read anew at every turn: the monitor ends with its worker, or when a newer job took
        // its place.
        const auto current = conversion_thread.load();
        if (!current || current != job || !current->is_alive()) return;
        try {
            const auto seconds = reader.read_seconds();
            const auto fraction =
                seconds ? progress_file::progress_fraction(*seconds, duration) : std::nullopt;
            if (fraction && fraction != shown) {
                shown = fraction;
                _post_for(job, [this, value = *fraction] { progress->set(value); });
            }
        } catch (const std::exception& e) {
            diag::err(std::string("Error updating progress: ") + e.what());
            return;
        }
        std::unique_lock lock(pause_mutex);
        pause.wait_for(lock, stop, PROGRESS_POLL_INTERVAL, [] { return false; });
    }
}
