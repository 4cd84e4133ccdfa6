#include "watch_controller.hpp"

#include <QMessageBox>
#include <algorithm>
#include <utility>

#include "batch_progress.hpp"
#include "gui_text.hpp"

namespace {

QString watching_text(size_t folders, const batch::Summary& total, const QString& polling) {
    QString text = QString::fromStdString(batch::watching_text(folders, total));
    if (!polling.isEmpty()) text += QStringLiteral(" (scanned every few seconds: %1)").arg(polling);
    return text;
}

}  // namespace

WatchController::WatchController(QWidget* window, BatchController& batches, BatchQueue& queue,
                                 JobRunning job_running, Choices choices)
    : window_(window),
      batches_(batches),
      queue_(queue),
      job_running_(std::move(job_running)),
      choices_(std::move(choices)),
      folders_([this](const std::string& folder,
                      const std::vector<std::string>& files) { on_arrived(folder, files); },
               [this](const watch_folder::Event& event) { on_told(event); }) {
    connect(&batches_, &BatchController::summed_up, this, [this](const batch::Summary& summary) {
        if (watch_batch_) total_ += summary;
    });
    // A file another run converts, or whose try may go otherwise later, is looked at again
    // (watch_retry), as by the command line's watch.
    connect(&batches_, &BatchController::item_ended, this,
            [this](const batch::Item& item, const batch::ItemUpdate& update, std::uintmax_t need) {
                if (!watch_batch_) return;
                if (const auto again = retries_.ended(item, update, need))
                    folders_.look_again(item.source, again->at, again->when_gone);
            });
    connect(&batches_, &BatchController::running_changed, this,
            [this](bool running) { on_batch_running(running); });
    // An emptied queue has no folders left to watch; the choice stays for the next folder.
    connect(&queue_, &BatchQueue::count_changed, this, [this](int count) {
        if (count == 0 && watching()) {
            stop_watching();
            show_status();
        }
    });
}

void WatchController::set_wanted(bool on, std::chrono::milliseconds settle) {
    if (on == wanted_) return;
    wanted_ = on;
    emit wanted_changed(on);
    if (!on) {
        stop_watching();
        return;
    }
    if (choices_().output_dir.empty()) {
        QMessageBox::critical(window_, QStringLiteral("Error"),
                              QStringLiteral("Please select an output directory."));
        wanted_ = false;
        emit wanted_changed(false);
        stop_watching();
        return;
    }
    watch_queue_folders({}, settle);
}

void WatchController::add_folders(const std::vector<std::string>& folders,
                                  std::chrono::milliseconds settle) {
    if (wanted_) watch_queue_folders(folders, settle);
}

void WatchController::taken(const std::vector<int>& ids) {
    std::erase_if(arrived_, [&](int id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
}

void WatchController::stop() {
    folders_.stop();
    arrived_.clear();
}

void WatchController::watch_queue_folders(const std::vector<std::string>& added,
                                          std::chrono::milliseconds settle) {
    if (!watching() && !watch_batch_) total_ = {};
    for (const auto& folder : queue_.folders()) folders_.watch(folder, settle);
    for (const auto& folder : added) folders_.watch(folder, settle);
    if (!batches_.running()) show_status();
}

void WatchController::stop_watching() {
    const bool was_watching = watching();
    stop();
    polling_reason_.clear();
    emit waiting_changed({});
    if (!job_running_()) emit cancellable_changed(false);
    // A batch of the watch that still runs ends as it would; the line says so at its end.
    if (was_watching && !watch_batch_) emit status_changed(stopped_text());
}

QString WatchController::stopped_text() const {
    return QStringLiteral("Stopped watching: ") +
           QString::fromStdString(batch::summary_text(total_));
}

void WatchController::show_status() {
    if (!wanted_) return;
    if (!watching()) {
        emit status_changed(QStringLiteral("Add a folder to the queue to watch it for new files"));
        return;
    }
    emit status_changed(watching_text(folders_.folders().size(), total_, polling_reason_));
    emit cancellable_changed(true);
    // The bar agrees with the line: waiting, so no figure of the batch before.
    QStringList folders;
    for (const auto& folder : folders_.folders()) folders.append(gui_text::from_bytes(folder));
    emit waiting_changed(folders);
}

void WatchController::on_told(const watch_folder::Event& event) {
    if (event.kind == watch_folder::Event::Kind::polling)
        polling_reason_ = QString::fromStdString(event.reason);
    else if (event.kind == watch_folder::Event::Kind::watching)
        polling_reason_.clear();
    else
        return;
    if (!batches_.running()) show_status();
}

// Files that arrived while a batch ran go as soon as it has ended: the next batch's worker waits
// for the ended one's (JobLine).
void WatchController::on_batch_running(bool running) {
    if (running) return;
    const bool ours = std::exchange(watch_batch_, false);
    if (watching())
        run_now();
    else if (ours)
        emit status_changed(stopped_text());
}

void WatchController::on_arrived(const std::string& folder, const std::vector<std::string>& arrived) {
    for (const auto& file : retries_.room_found(arrived))
        folders_.look_again(file, std::chrono::steady_clock::now(), {});
    const auto files = retries_.to_convert(arrived);
    if (files.empty()) return;
    for (const int id : queue_.add_found(folder, files))
        if (std::find(arrived_.begin(), arrived_.end(), id) == arrived_.end()) arrived_.push_back(id);
    start_batch();
}

void WatchController::run_arrived() {
    if (!arrived_.empty()) start_batch();
}

void WatchController::start_batch() {
    if (watching() && !job_running_()) run_now();
}

void WatchController::run_now() {
    // Each batch takes the window's choices as they are when it starts.
    batch::Options options = choices_();
    options.skip_taken = true;  // another watcher's file is no failure: looked at again later
    const BatchQueue::Runnable run = queue_.runnable_of(arrived_, options.output_dir);
    arrived_.clear();
    if (run.ids.empty() || options.output_dir.empty()) {
        show_status();
        return;
    }
    watch_batch_ = true;
    batches_.start(run, options, true);
}
