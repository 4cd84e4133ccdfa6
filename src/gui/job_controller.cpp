// The window's one-file job: its worker and progress monitor, and what they tell the window.

#include <QFile>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "batch_origin.hpp"
#include "config.hpp"
#include "converter.hpp"
#include "diag.hpp"
#include "downloader.hpp"
#include "job_controller.hpp"
#include "gui_text.hpp"
#include "progress_file.hpp"
#include "files.hpp"
#include "process.hpp"
#include "sound.hpp"
#include "source_look.hpp"
#include "text.hpp"

namespace {

constexpr auto PROGRESS_POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr size_t LOG_TAIL_LINES = 10;

// Thrown inside the worker when a stop was requested: the job ends without a result box.
struct JobCancelled {
    bool pieces_kept = false;  // a long source's finished pieces stay for a later run
};

using gui_text::from_bytes;

// The last lines of the conversion log, each ending in one line break as read back.
std::string last_lines(const std::string& text, size_t count) {
    const auto lines = text::split_lines_keep_ends(text);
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
// A download refused while the yt-dlp in use is old: its box offers a current yt-dlp.
struct OldYtDlpFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string failure_message(const std::string& reason) {
    const std::string head = "An error occurred: " + reason + "\n\n";
    try {
        const std::string log = files::read_file(config::FFMPEG_LOG_FILE_PATH);
        return head + "Last 10 lines of log:\n" + last_lines(log, LOG_TAIL_LINES);
    } catch (const files::FileError& e) {
        if (e.error == ENOENT) return head + "Could not find log file.";
        return head + "Could not read log file: " + e.what();
    }
}

// What the output keeps or changes, and a warning, for the "Success" box. An upload is named,
// since its name is not the one an editor's import expects.
std::string told_of(const converter::ConvertResult& result, converter::Target target) {
    std::string told;
    if (target == converter::Target::upload && !result.output_path.empty())
        told += "\nSaved as: " + result.output_path;
    for (const auto& note : result.notes) told += "\n" + note;
    if (!result.warning.empty()) told += "\n" + result.warning;
    return told;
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

// The one look at the job's input: it gives the bar its length and goes to the conversion, which
// asks ffprobe again only when this look failed or the file changed since.
std::optional<double> look_at_input(const std::string& input, converter::ConvertOptions& options,
                                    std::stop_token stop) {
    auto look = source_look::look(input, std::move(stop));
    if (!look) return std::nullopt;
    const auto duration = source_look::duration(*look);
    options.probed = std::make_shared<const source_look::Look>(std::move(*look));
    return duration;
}

// The output tells what it was made from, as a batch item's does: a later check (--verify,
// Check Outputs) finds it this program's, and a batch over the same source with the same
// settings counts it as converted. A downloaded input is recorded as the file it became. A
// source that cannot be examined now gets no record; the conversion tells what is wrong with it.
void record_origin(const std::string& input, converter::ConvertOptions& options) {
    const auto made_from = batch_origin::record_for(input, options.settings);
    if (!made_from) return;
    const bool sound_file = options.probed && sound::source_of(*options.probed);
    batch_origin::record_in(options, *made_from, sound_file);
}

}  // namespace

JobController::~JobController() { stop_and_wait(); }

void JobController::set_status(const std::shared_ptr<JobThread>& job, const QString& text) {
    post(job, [this, text] { emit status_changed(text); });
}

std::shared_ptr<JobThread> JobController::start(const JobRequest& request) {
    return launch([this, request](JobThread& job) {
        const bool converted = work(request, job);
        // The monitor ended with the conversion; whatever path led here, the clean-up that sets
        // the bar for good comes after it.
        job.mark_not_alive();
        if (job.monitor) job.monitor->wait_finished();
        post(job.shared_from_this(), [this, converted] {
            emit running_changed(false);
            emit cancellable_changed(false);
            emit ended(converted ? 1 : 0);
        });
    });
}

void JobController::cancel() {
    emit status_changed(QStringLiteral("Cancellation requested..."));
    if (const auto job = current()) job->stop.request_stop();
    QMessageBox::information(
        window_, QStringLiteral("Cancel"),
        QStringLiteral("Cancellation requested. The current operation will try to stop."));
    emit running_changed(false);
    emit cancellable_changed(false);
}

bool JobController::work(const JobRequest& request, JobThread& job) {
    const auto self = job.shared_from_this();
    auto status = [this, &self](const std::string& text) { set_status(self, from_bytes(text)); };
    try {
        try {
            const std::string told = convert(request, self);
            status("Conversion successful!");
            post(self, [this] { emit progress_changed(1); });
            post_and_wait(self, [this, told = from_bytes(told.empty() ? "" : "\n" + told)] {
                QMessageBox::information(window_, QStringLiteral("Success"),
                                         QStringLiteral("Conversion completed successfully!") + told);
            });
            return true;
        } catch (const JobCancelled& cancelled) {
            status(cancelled.pieces_kept
                       ? "Error: Conversion cancelled. The finished pieces are kept: converting "
                         "this file again resumes where it stopped."
                       : "Error: Conversion cancelled.");
        } catch (const std::future_error&) {
            throw;  // the window is gone
        } catch (const OldYtDlpFailure& e) {
            report_failure(self, e.what(), Offer::yt_dlp_update);
        } catch (const std::exception& e) {
            report_failure(self, e.what());
        }
    } catch (const std::future_error&) {
        // Nothing left to show anything in.
    }
    return false;
}

std::string JobController::convert(const JobRequest& request, const std::shared_ptr<JobThread>& job) {
    const std::stop_token stop = job->stop.get_token();
    auto stop_point = [&stop] {
        if (stop.stop_requested()) throw JobCancelled{};
    };
    auto status = [this, &job](const std::string& text) { set_status(job, from_bytes(text)); };
    std::string input = request.input_path;
    if (!request.url.empty()) {
        status("Downloading video...");
        post(job, [this] { emit busy_changed(true); });
        downloader::Failure failure;
        const auto downloaded = downloader::download_video(
            request.url, request.output_dir, request.cookies_from_browser, stop, &failure);
        post(job, [this] { emit busy_changed(false); });
        stop_point();
        if (!downloaded && failure.old_yt_dlp)
            throw OldYtDlpFailure("Download failed: " + failure.reason);
        if (!downloaded) throw std::runtime_error("Download failed.");
        input = *downloaded;
    }
    stop_point();
    status("Converting video...");
    // An input that never answers (a FIFO, a stalled share) holds the look until Cancel.
    auto options = request.convert_options();
    const auto duration = look_at_input(input, options, stop);
    stop_point();
    record_origin(input, options);
    post(job, [this, known = duration && *duration != 0] {
        if (known) {
            emit busy_changed(false);
            emit progress_changed(0);
        } else {
            emit busy_changed(true);
        }
    });
    converter::ConvertResult result;
    {
        start_monitor(job, duration);
        const MonitorEnd end_monitor(*job);
        result = converter::convert_video(input, request.output_dir, options, stop);
    }
    // A conversion that finished keeps its result even when Cancel came just after.
    if (!result.succeeded && stop.stop_requested()) throw JobCancelled{result.pieces_kept};
    if (!result.succeeded) throw std::runtime_error("Conversion failed. Check logs for details.");
    return told_of(result, request.settings.target);
}

void JobController::report_failure(const std::shared_ptr<JobThread>& job,
                                   const std::string& reason, Offer offer) {
    set_status(job, from_bytes("Error: " + reason));
    const QString message = from_bytes(failure_message(reason));
    auto show = [this, offer](const QString& text) {
        return [this, text, offer] {
            QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok,
                            window_);
            const QAbstractButton* update =
                offer == Offer::yt_dlp_update
                    ? box.addButton(QStringLiteral("Update yt-dlp\u2026"), QMessageBox::ActionRole)
                    : nullptr;
            box.exec();
            if (update && box.clickedButton() == update) emit yt_dlp_update_asked();
        };
    };
    try {
        post_and_wait(job, show(message));
    } catch (const std::future_error&) {
        throw;
    } catch (const std::exception& e) {
        post_and_wait(job, show(from_bytes("An error occurred: " + reason +
                                           "\n\nCould not read log file: " + e.what())));
    }
}

void JobController::start_monitor(const std::shared_ptr<JobThread>& job,
                                  std::optional<double> duration) {
    // The progress file's state is taken here, on the worker, before ffmpeg can have touched it.
    progress_file::ProgressReader reader(config::FFMPEG_PROGRESS_FILE_PATH);
    auto monitor = std::make_shared<JobThread>();
    job->monitor = monitor;
    monitor->run([this, job, duration, reader, stop = monitor->stop.get_token()] {
        follow_progress(duration, job, reader, stop);
    });
}

void JobController::follow_progress(std::optional<double> duration,
                                    const std::shared_ptr<JobThread>& job,
                                    progress_file::ProgressReader reader, std::stop_token stop) {
    std::optional<double> shown;
    // The pause between turns ends early on a stop request, so the worker is not held up.
    for (; !stop.stop_requested(); process::sleep_unless_stopped(PROGRESS_POLL_INTERVAL, stop)) {
        // Read anew at every turn: the monitor ends with its worker, or when a newer job took
        // its place.
        const auto newest = current();
        if (!job || (newest && newest != job) || !job->is_alive()) return;
        try {
            const auto seconds = reader.read_seconds();
            const auto fraction =
                seconds ? progress_file::progress_fraction(*seconds, duration) : std::nullopt;
            if (fraction && fraction != shown) {
                shown = fraction;
                post(job, [this, value = *fraction] { emit progress_changed(value); });
            }
        } catch (const std::exception& e) {
            diag::err(std::string("Error updating progress: ") + e.what());
            return;
        }
    }
}
