// The window's batches: the queue's place in the window and its Add controls, and the batch
// worker. Convert with rows in the queue runs them through the engine's batch runner on a job
// worker thread, which, like the one-file worker, never touches a widget: every change is handed
// to the GUI thread in the order issued. The bar shows the whole batch, the status line the item
// that started last, the rows their own state, and one box sums the batch up at the end.

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>
#include <future>

#include "gui.hpp"
#include "gui_notify.hpp"

namespace {

// Extra height the window takes when the queue opens, room for about eight rows.
constexpr int QUEUE_HEIGHT = 240;
// Failures named one by one in the summary box; more would push its buttons off the screen.
constexpr size_t LISTED_FAILURES = 15;

std::string to_bytes(const QString& path) { return QFile::encodeName(path).toStdString(); }
QString from_bytes(const std::string& text) { return QFile::decodeName(text.c_str()); }

// "12 converted, 2 skipped, 1 failed", and how many were cancelled when any were.
QString counts_text(const batch::Summary& summary) {
    QString text = QStringLiteral("%1 converted, %2 skipped, %3 failed")
                       .arg(summary.converted)
                       .arg(summary.skipped)
                       .arg(summary.failed);
    if (summary.cancelled > 0) text += QStringLiteral(", %1 cancelled").arg(summary.cancelled);
    return text;
}

struct Failure {
    QString name;
    QString reason;
};

QString summary_message(const batch::Summary& summary, const std::vector<Failure>& failures) {
    QString text = counts_text(summary);
    if (failures.empty()) return text;
    text += QStringLiteral("\n\nFailed:");
    for (size_t i = 0; i < failures.size() && i < LISTED_FAILURES; ++i)
        text += QStringLiteral("\n%1: %2").arg(failures[i].name, failures[i].reason);
    if (failures.size() > LISTED_FAILURES)
        text += QStringLiteral("\n\u2026and %1 more (see the queue)").arg(failures.size() - LISTED_FAILURES);
    return text;
}

// The whole batch as one fraction. Each item weighs its duration, so a long clip moves the bar
// as much as the time it takes; an item of unknown length (an address before its download)
// weighs as much as an average one, and one that will be skipped weighs nothing.
class BatchProgress {
  public:
    BatchProgress(const batch::Plan& plan, bool again) : done_(plan.items.size(), 0) {
        double known_total = 0;
        size_t known_count = 0;
        for (const auto& item : plan.items) {
            if (item.duration && *item.duration > 0) {
                known_total += *item.duration;
                ++known_count;
            }
        }
        const double average = known_count > 0 ? known_total / known_count : 1.0;
        for (const auto& item : plan.items) {
            const bool skipped = item.already_converted && !again;
            const double weight =
                skipped ? 0.0 : (item.duration && *item.duration > 0 ? *item.duration : average);
            weights_.push_back(weight);
            total_ += weight;
        }
    }

    double update(const batch::ItemUpdate& update) {
        if (update.index >= done_.size()) return fraction();
        switch (update.state) {
            case batch::State::waiting:
            case batch::State::downloading:
                done_[update.index] = 0;
                break;
            case batch::State::converting:
                done_[update.index] = std::clamp(update.fraction, 0.0, 1.0);
                break;
            default:
                done_[update.index] = 1;
                break;
        }
        return fraction();
    }

    double fraction() const {
        if (total_ <= 0) return 0;
        double sum = 0;
        for (size_t i = 0; i < done_.size(); ++i) sum += weights_[i] * done_[i];
        return sum / total_;
    }

  private:
    std::vector<double> weights_;
    std::vector<double> done_;
    double total_ = 0;
};

}  // namespace

void VideoConverterGUI::_create_queue() {
    queue = new BatchQueue(master);
    auto* column = static_cast<QVBoxLayout*>(master->layout());
    auto* row = new QVBoxLayout;
    row->setContentsMargins(20, 10, 20, 0);
    row->addWidget(queue);
    // Between the commands and the free space above the bar.
    column->insertLayout(1, row);
    QObject::connect(queue, &BatchQueue::count_changed, &_context,
                     [this](int count) { _fit_window_to_queue(count > 0); });
}

void VideoConverterGUI::_fit_window_to_queue(bool shown) {
    if (shown == queue->isVisible()) return;
    auto* column = static_cast<QVBoxLayout*>(master->layout());
    // The queue takes the free space while it is shown; without it the layout is the one-file one.
    column->setStretch(1, shown ? 1 : 0);
    column->setStretch(2, shown ? 0 : 1);
    if (shown) {
        // Taken before the queue shows, since its minimum size may make the window taller at once.
        _height_without_queue = master->height();
        queue->setVisible(true);
        int height = _height_without_queue + QUEUE_HEIGHT;
        if (const QScreen* screen = master->screen())
            height = std::min(height, screen->availableGeometry().height());
        master->resize(master->width(), std::max(height, master->height()));
    } else {
        queue->setVisible(false);
        // The window's minimum follows the layout only once the layout has dropped the queue.
        column->activate();
        master->resize(master->width(), _height_without_queue);
    }
}

void VideoConverterGUI::add_files() {
    const QStringList paths = QFileDialog::getOpenFileNames(master);
    if (!paths.isEmpty()) add_to_queue(paths);
}

void VideoConverterGUI::add_folder() {
    const QString folder = QFileDialog::getExistingDirectory(master);
    if (!folder.isEmpty()) add_to_queue({folder});
}

void VideoConverterGUI::add_to_queue(const QStringList& inputs) {
    std::vector<std::string> given;
    for (const QString& input : inputs) given.push_back(to_bytes(input));
    const auto problems = queue->add(given);
    if (problems.empty()) return;
    QString text = QStringLiteral("Some of what you added is not in the queue:");
    for (const auto& problem : problems) text += QStringLiteral("\n") + from_bytes(problem);
    QMessageBox::warning(master, QStringLiteral("Queue"), text);
}

void VideoConverterGUI::_convert_batch() {
    const QString output_dir = output_dir_path_label->text();
    if (output_dir == NO_DIRECTORY_SELECTED) {
        QMessageBox::critical(master, QStringLiteral("Error"),
                              QStringLiteral("Please select an output directory."));
        return;
    }
    // A file chosen or an address typed for one job joins the queue rather than being left out
    // without a word; the choosers then read as empty again, since their choice moved.
    QStringList single;
    const QString file = filepath_label->text();
    if (file != NO_FILE_SELECTED && file != USING_URL) single.append(file);
    if (!url_entry->text().trimmed().isEmpty()) single.append(url_entry->text().trimmed());
    if (!single.isEmpty()) {
        add_to_queue(single);
        filepath_label->setText(NO_FILE_SELECTED);
        url_entry->clear();
    }

    const BatchQueue::Runnable run = queue->runnable(to_bytes(output_dir));
    if (run.ids.empty()) {
        QMessageBox::information(
            master, QStringLiteral("Queue"),
            QStringLiteral("Everything in the queue has been converted. Add more, or clear the queue."));
        return;
    }
    for (const int id : run.ids) queue->show_update(id, batch::ItemUpdate{});
    queue->set_running(true);
    convert_button->setEnabled(false);
    cancel_button->setEnabled(true);
    status_var.set(QStringLiteral("Starting..."));

    // The batch's parameters are fixed now; later changes in the window do not reach it.
    batch::Options options = batch_defaults;
    options.quality = quality_var.get().toStdString();
    options.cookies_from_browser = cookies_var.get().toStdString();
    options.target = chosen_target();
    options.loudness_lufs = chosen_loudness();
    options.output_dir = to_bytes(output_dir);

    const auto previous = conversion_thread.load();
    auto job = std::make_shared<JobThread>();
    conversion_thread.store(job);
    job->run([this, previous, job = job.get(), run, options] {
        // A cancelled job may still be ending; its tools should be gone before new ones start.
        if (previous) previous->wait_finished();
        _run_batch(run, options, *job);
    });
}

void VideoConverterGUI::_run_batch(const BatchQueue::Runnable& run, batch::Options options,
                                   JobThread& job) {
    const auto self = job.shared_from_this();
    const std::stop_token stop = job.stop.get_token();
    auto set_status = [this, &self](const QString& text) {
        _post_for(self, [this, text] { status_var.set(text); });
    };
    auto show_row = [this, &self](int id, const batch::ItemUpdate& update) {
        _post_for(self, [this, id, update] { queue->show_update(id, update); });
    };
    // Rows that never got their own end (a batch cut short before it ran) read as cancelled.
    auto cancel_rows = [&] {
        batch::ItemUpdate cancelled;
        cancelled.state = batch::State::cancelled;
        for (size_t i = 0; i < run.ids.size(); ++i) {
            cancelled.index = i;
            show_row(run.ids[i], cancelled);
        }
    };

    bool finished_batch = false;
    try {
        try {
            set_status(QStringLiteral("Checking %1 %2\u2026")
                           .arg(run.items.size())
                           .arg(run.items.size() == 1 ? QStringLiteral("item") : QStringLiteral("items")));
            _post_for(self, [this] {
                progress->set_mode(ProgressBar::Mode::indeterminate);
                progress->start();
            });
            const batch::Plan plan = batch::plan(run.items, options, stop);
            _post_for(self, [this] {
                progress->stop();
                progress->set_mode(ProgressBar::Mode::determinate);
                progress->set(0);
            });
            if (stop.stop_requested()) {
                cancel_rows();
                set_status(QStringLiteral("Batch cancelled."));
            } else if (!plan.fits() && !_ask_to_start_without_room(self, plan, options.output_dir)) {
                set_status(QStringLiteral("Batch not started: not enough free space."));
            } else {
                _run_planned_batch(self, run, plan, options);
                finished_batch = true;
            }
        } catch (const std::future_error&) {
            throw;  // the window is gone
        } catch (const std::exception& e) {
            set_status(from_bytes(std::string("Error: ") + e.what()));
            _post_and_wait_for(self, [this, text = from_bytes(std::string("An error occurred: ") + e.what())] {
                QMessageBox::critical(master, QStringLiteral("Error"), text);
            });
        }
    } catch (const std::future_error&) {
        return;  // nothing left to show anything in
    }

    job.mark_not_alive();
    _post_for(self, [this, finished_batch] {
        queue->set_running(false);
        convert_button->setEnabled(true);
        cancel_button->setEnabled(false);
        progress->stop();
        if (!finished_batch) progress->set(0);
    });
}

bool VideoConverterGUI::_ask_to_start_without_room(const std::shared_ptr<JobThread>& job,
                                                   const batch::Plan& plan,
                                                   const std::string& output_dir) {
    const QString text =
        QStringLiteral("The converted files need about %1, but only %2 is free in %3.\n\n"
                       "Start the batch anyway?")
            .arg(gui_queue::format_size(plan.estimated_bytes),
                 gui_queue::format_size(plan.free_bytes), from_bytes(output_dir));
    bool start = false;
    _post_and_wait_for(job, [this, &start, text] {
        start = QMessageBox::question(master, QStringLiteral("Not enough free space"), text,
                                      QMessageBox::Yes | QMessageBox::No,
                                      QMessageBox::No) == QMessageBox::Yes;
    });
    return start;
}

void VideoConverterGUI::_run_planned_batch(const std::shared_ptr<JobThread>& job,
                                           const BatchQueue::Runnable& run,
                                           const batch::Plan& plan,
                                           const batch::Options& options) {
    const std::stop_token stop = job->stop.get_token();
    const size_t count = run.items.size();
    size_t to_convert = 0;
    for (const auto& item : plan.items) to_convert += !(item.already_converted && !options.again);

    // The runner calls back one call at a time, so this state needs no lock.
    BatchProgress overall(plan, options.again);
    std::vector<batch::State> last_state(count, batch::State::waiting);
    std::vector<size_t> number(count, 0);  // the item's place in the order items started
    size_t started = 0;
    std::vector<Failure> failures;

    auto on_update = [&](const batch::ItemUpdate& update) {
        if (update.index >= count) return;
        const size_t index = update.index;
        const QString name = from_bytes(run.items[index].display_name);
        const double fraction = overall.update(update);
        QString status;
        const bool working = update.state == batch::State::downloading ||
                             update.state == batch::State::converting;
        if (working && update.state != last_state[index]) {
            if (number[index] == 0) number[index] = ++started;
            status = QStringLiteral("%1 %2 of %3: %4\u2026")
                         .arg(update.state == batch::State::downloading ? QStringLiteral("Downloading")
                                                                          : QStringLiteral("Converting"))
                         .arg(number[index])
                         .arg(std::max(to_convert, started))
                         .arg(name);
        }
        last_state[index] = update.state;
        if (update.state == batch::State::failed)
            failures.push_back({name, from_bytes(update.reason)});
        _post_for(job, [this, id = run.ids[index], update, fraction, status] {
            queue->show_update(id, update);
            progress->set(fraction);
            if (!status.isEmpty()) status_var.set(status);
        });
    };
    const batch::Summary summary = batch::run(run.items, plan, options, on_update, stop);

    if (stop.stop_requested()) {
        _post_for(job, [this, text = QStringLiteral("Batch cancelled: ") + counts_text(summary)] {
            status_var.set(text);
        });
        return;
    }
    _post_for(job, [this, text = QStringLiteral("Batch finished: ") + counts_text(summary)] {
        status_var.set(text);
        progress->set(1);
    });
    _post_and_wait_for(job, [this, summary, message = summary_message(summary, failures)] {
        // Asked before the box opens, since the box itself takes the focus from the window.
        if (!master->isActiveWindow())
            gui_notify::notify(QStringLiteral("Batch finished"), counts_text(summary));
        const QString title = QStringLiteral("Batch finished");
        if (summary.failed > 0)
            QMessageBox::warning(master, title, message);
        else
            QMessageBox::information(master, title, message);
    });
}
