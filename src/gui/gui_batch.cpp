/*
 * Carries a batch from the queue's rows to its summary box. start() gives a copy of the batch to a
 * worker, where work() calls run_live(); the callbacks there turn the runner's reports into plain
 * values and post them to the window. Questions and boxes go through post_and_wait(), which holds
 * the worker until they are answered. start(), cancel() and end() share under_way_: the first
 * end() of a batch clears it, and a later one does nothing, so several paths may each ask for the
 * end.
 */
#include "gui_batch.hpp"

#include <QDesktopServices>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <future>

#include "batch_progress.hpp"
#include "batch_verify.hpp"
#include "gui_notify.hpp"
#include "gui_text.hpp"

namespace {

// Failures named one by one in the summary box; more would push its buttons off the screen.
constexpr size_t LISTED_FAILURES = 15;
// The status line's "Examining 120 of 2000…" is redrawn at most this often.
constexpr auto PLAN_STATUS_PERIOD = std::chrono::milliseconds(100);

using gui_text::from_bytes;

// Only a count of 1 takes the singular: 1 gives "1 item", 0 gives "0 items".
QString items_text(size_t count) {
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? QStringLiteral("item")
                                                             : QStringLiteral("items"));
}

}  // namespace

// The wait belongs in this destructor, not in the base's: the worker calls this class's own
// methods, which must not run once the derived part is gone.
BatchController::~BatchController() { stop_and_wait(); }

std::shared_ptr<JobThread> BatchController::start(const BatchQueue::Runnable& run,
                                                  batch::Options options, bool unattended) {
    // Rows are reset by a default update, so nothing from an earlier run stays on them while the
    // new batch is examined.
    for (const int id : run.ids) queue_->show_update(id, batch::ItemUpdate{});
    // Set before the launch, since end() ignores a batch that is not under way and a very short
    // one could end at once.
    under_way_ = true;
    queue_->set_running(true);
    // The batch and its options are captured by value: the worker goes on after start() has
    // returned and the caller's objects may be gone.
    return launch([this, run, options, unattended](JobThread& job) {
        work(run, options, unattended, job);
    });
}

// Only asks for the stop. The rows stay locked and under_way_ stays set until the worker has wound
// down and run_live() posts end() with the cancelled text.
void BatchController::cancel() {
    const auto job = current();
    // Once end() has run, the job may still be showing its summary box or checking outputs; a
    // cancel then does nothing.
    if (!under_way_ || !job) return;
    job->stop.request_stop();
    emit cancellable_changed(false);
    emit status_changed(QStringLiteral("Cancelling\u2026"));
}

// Safe to reach twice: after run_live() has posted its own end and returned "", work() posts
// another, which stops at the first line. An empty status leaves the status line as it is.
void BatchController::end(const QString& status) {
    if (!under_way_) return;
    under_way_ = false;
    queue_->set_running(false);
    emit busy_changed(false);
    emit cancellable_changed(false);
    emit running_changed(false);
    if (!status.isEmpty()) emit status_changed(status);
}

// Runs on the worker. The outer try is there because the error box in the inner handler waits on
// the window as well, and that wait can throw std::future_error in its turn.
void BatchController::work(const BatchQueue::Runnable& run, batch::Options options,
                           bool unattended, JobThread& job) {
    const auto self = job.shared_from_this();
    auto set_status = [this, &self](const QString& text) {
        post(self, [this, text] { emit status_changed(text); });
    };

    QString ending;
    try {
        try {
            set_status(QStringLiteral("Checking %1\u2026").arg(items_text(run.items.size())));
            post(self, [this] { emit busy_changed(true); });
            ending = run_live(self, run, options, unattended);
        } catch (const std::future_error&) {
            // std::future_error is itself a std::exception, so without this clause the handler
            // below would try to open an error box in a window that is gone.
            throw;  // the window is gone
        } catch (const std::exception& e) {
            ending = from_bytes(std::string("Error: ") + e.what());
            // Posted ahead of the box, so the buttons and rows are free while the error is still
            // on screen.
            post(self, [this, ending] { end(ending); });
            post_and_wait(self, [this, text = from_bytes(std::string("An error occurred: ") + e.what())] {
                QMessageBox::critical(window_, QStringLiteral("Error"), text);
            });
        }
    } catch (const std::future_error&) {
        return;  // nothing left to show anything in
    }
    job.mark_not_alive();
    post(self, [this, ending] { end(ending); });
}

// Called on the worker, which waits for the answer. With 120 of 2000 items planned the text opens
// "The first 120 of 2000 items alone need"; with all of them planned it speaks of the converted
// files as a whole.
bool BatchController::ask_to_start_without_room(const std::shared_ptr<JobThread>& job,
                                                const batch::Shortfall& shortfall,
                                                const std::string& output_dir) {
    // The whole batch's need when it has all been looked at, else that of the items so far.
    const QString who = shortfall.planned < shortfall.total
                            ? QStringLiteral("The first %1 of %2 items alone need")
                                  .arg(shortfall.planned)
                                  .arg(shortfall.total)
                            : QStringLiteral("The converted files need");
    // One arg() call with all the texts replaces the markers in a single pass, so a "%1" in the
    // folder's name is shown as it is and not filled in.
    const QString text =
        QStringLiteral("%1 about %2, but only %3 is free in %4.\n\n%5")
            .arg(who, gui_text::size_text(shortfall.estimated_bytes),
                 gui_text::size_text(shortfall.free_bytes), from_bytes(output_dir),
                 shortfall.started == 0 ? QStringLiteral("Start the batch anyway?")
                                        : QStringLiteral("Start the remaining items anyway?"));
    // Captured by reference, which holds because this frame waits until the box is answered. No is
    // the default button, so a stray Enter does not start a batch that lacks room.
    bool start = false;
    post_and_wait(job, [this, &start, text] {
        start = QMessageBox::question(window_, QStringLiteral("Not enough free space"), text,
                                      QMessageBox::Yes | QMessageBox::No,
                                      QMessageBox::No) == QMessageBox::Yes;
    });
    return start;
}

// The callbacks below hold this function's variables by reference, so they are valid only during
// the plan_and_run() call. What goes to the window is copied into each posted call, which may run
// later.
QString BatchController::run_live(const std::shared_ptr<JobThread>& job,
                                  const BatchQueue::Runnable& run, batch::Options options,
                                  bool unattended) {
    const std::stop_token stop = job->stop.get_token();
    const size_t count = run.items.size();
    // The runner calls back one call at a time, so this state needs no lock (the space question
    // comes from a worker too, but touches only `refused` before anything else reads it).
    batch::Progress progress(count, options.again);
    std::vector<Failure> failures;
    std::vector<Failure> warnings;
    std::optional<batch::Shortfall> refused;
    std::vector<std::string> outputs, output_names;  // the items' outputs, made or found
    bool examining = true;  // nothing started yet: the status tells how far the plan is
    auto last_shown = std::chrono::steady_clock::time_point{};

    batch::Live live;
    // Sized up front and indexed by the item's place; an item that ends without having been
    // planned reports a need of 0.
    std::vector<std::uintmax_t> needs(count);  // each item's estimate, as it is planned
    live.on_planned = [&](size_t index, const batch::ItemPlan& planned) {
        progress.planned(index, planned);
        needs[index] = planned.estimated_bytes;
        if (!examining) return;
        const auto now = std::chrono::steady_clock::now();
        const size_t done = progress.examined();
        // A report 40 ms after the last one shown is dropped, one at 100 ms is shown. The last
        // item passes whatever the time, so the line does not stop short of the full count.
        if (done < count && now - last_shown < PLAN_STATUS_PERIOD) return;
        last_shown = now;
        post(job, [this, text = QStringLiteral("Examining %1 of %2\u2026").arg(done).arg(count)] {
            emit status_changed(text);
        });
    };
    live.on_no_room = [&](const batch::Shortfall& shortfall) {
        const bool go_on = ask_to_start_without_room(job, shortfall, options.output_dir);
        // Kept for after the run, where it tells a batch that was declined from one that ran
        // through, and whether anything had started by then.
        if (!go_on) refused = shortfall;
        return go_on;
    };
    live.on_update = [&](const batch::ItemUpdate& update) {
        // The index reaches into run.items, run.ids and needs below, so one out of range is
        // dropped first.
        if (update.index >= count) return;
        const size_t index = update.index;
        const batch::Step step = progress.update(update);
        const QString name = from_bytes(run.items[index].display_name);
        // Stays empty unless a stage has just begun; an empty text is not sent, so mere progress
        // leaves the status line alone.
        QString status;
        if (batch::began_stage(step))
            status = QStringLiteral("%1: %2\u2026").arg(from_bytes(progress.stage_text(index)), name);
        if (step == batch::Step::ended && update.state == batch::State::failed)
            failures.push_back({name, from_bytes(update.reason), from_bytes(update.log_path), index});
        if (step == batch::Step::ended && !update.output_path.empty() &&
            (update.state == batch::State::done || update.state == batch::State::skipped)) {
            // Both lists grow together: check_outputs() pairs outputs[i] with output_names[i].
            // Skipped items count too, as their output was found already there.
            outputs.push_back(update.output_path);
            output_names.push_back(run.items[index].display_name);
        }
        if (step == batch::Step::ended && update.state == batch::State::done &&
            !update.warning.empty())
            warnings.push_back({name, from_bytes(update.warning), {}, index});
        // The batch's first turn ends the plan's time alone: the bar shows a fraction from now.
        const bool first = examining;
        examining = false;
        // Fraction and time left are read here, on the worker, because progress keeps changing
        // while the posted call waits its turn.
        post(job, [this, id = run.ids[index], update, fraction = progress.fraction(),
                   left = progress.seconds_left(), status, first,
                   ended = step == batch::Step::ended, item = run.items[index],
                   need = needs[index]] {
            if (first) emit busy_changed(false);
            queue_->show_update(id, update);
            emit progress_changed(fraction, left);
            if (!status.isEmpty()) emit status_changed(status);
            // Sent after the row has been updated, so a slot that looks at the queue finds the
            // item's final state there.
            if (ended) emit item_ended(item, update, need);
        });
    };
    // Returns once the batch is over; from here on the lists filled by the callbacks are complete.
    const batch::Summary summary = batch::plan_and_run(run.items, options, live, stop);
    // busy_changed is repeated here for a batch that never had an update, such as one declined for
    // lack of room before its first item.
    post(job, [this, summary] {
        emit busy_changed(false);
        emit summed_up(summary);
    });

    // Tested before `refused`, so a batch that was both declined and cancelled is reported as
    // cancelled. It ends itself here, and the empty return adds nothing.
    if (stop.stop_requested()) {
        // The bar stays where the batch was, with no time left; the line says what happened.
        post(job, [this, fraction = progress.fraction(), text = from_bytes(progress.cancelled_text())] {
            emit progress_changed(fraction, std::nullopt);
            end(text);
        });
        return {};
    }
    // Nothing ran, so there is no summary box; work() ends the batch with this text.
    if (refused && refused->started == 0)
        return QStringLiteral("Batch not started: not enough free space.");
    QString counts = from_bytes(batch::summary_text(summary));
    if (refused) {
        counts += QStringLiteral("; %1 not started: not enough free space")
                      .arg(batch::not_started(summary, count));
    }
    const QString left_out = from_bytes(batch::left_alone_text(run.left_out, run.own_outputs, 0));
    if (unattended) {
        // The window tells what its watch has come to; a box would wait for someone who is not
        // there, and hold the next files back.
        post(job, [this, whole = !refused] {
            if (whole) emit progress_changed(1, std::nullopt);
            end({});
        });
        return {};
    }
    // The batch has ended before its box opens: Cancel means nothing while the box is up.
    post(job, [this, counts, left_out, whole = !refused] {
        // A full bar means that the batch ran through, even with failed items; one stopped for
        // lack of room keeps the bar where it was.
        if (whole) emit progress_changed(1, std::nullopt);
        end((whole ? QStringLiteral("Batch finished: ") : QStringLiteral("Batch stopped: ")) +
            counts + (left_out.isEmpty() ? QString() : QStringLiteral("; ") + left_out));
    });
    bool check = false;  // written on the GUI thread while the worker waits for the box
    post_and_wait(job, [this, summary, failures, warnings, dir = from_bytes(options.output_dir),
                        left_out, &check, any = !outputs.empty()] {
        check = show_summary(summary, failures, warnings, dir, left_out, any);
    });
    // Runs on the same worker after the box has closed; the rows are free by now, since end() was
    // posted before the box.
    if (check) check_outputs(job, outputs, output_names, stop);
    return {};
}

void BatchController::check_outputs(const std::shared_ptr<JobThread>& job,
                                    const std::vector<std::string>& outputs,
                                    const std::vector<std::string>& names, std::stop_token stop) {
    QStringList bad;
    size_t good = 0;
    for (size_t i = 0; i < outputs.size() && !stop.stop_requested(); ++i) {
        post(job, [this, text = QStringLiteral("Checking outputs: %1 of %2…")
                                    .arg(i + 1)
                                    .arg(outputs.size())] { emit status_changed(text); });
        const auto result = batch_verify::check(outputs[i], {}, stop);
        // A check cut short by the stop says nothing about the file, so it is not counted as bad,
        // and no box opens.
        if (stop.stop_requested()) return;
        if (result.good()) ++good;
        else bad << QStringLiteral("%1: %2").arg(from_bytes(names[i]), from_bytes(result.line));
    }
    const QString counts = QStringLiteral("%1 of %2 outputs whole and unchanged")
                               .arg(good)
                               .arg(outputs.size());
    // Sent to the status line as well as the box, so the result can still be read there after the
    // box is closed. With 7 good out of 8, the box is a warning that names the eighth.
    post(job, [this, counts] { emit status_changed(counts); });
    post_and_wait(job, [this, counts, bad] {
        QString text = counts;
        if (!bad.isEmpty()) text += QStringLiteral("\n\nNot as they were made:\n") + bad.join('\n');
        QMessageBox box(bad.isEmpty() ? QMessageBox::Information : QMessageBox::Warning,
                        QString::fromLatin1(CHECKED_TITLE), text, QMessageBox::Ok, window_);
        box.exec();
    });
}

// Runs on the GUI thread and returns when the box is closed. Only the check button gives true;
// opening the folder gives false.
bool BatchController::show_summary(const batch::Summary& summary,
                                   const std::vector<Failure>& failures,
                                   const std::vector<Failure>& warnings,
                                   const QString& output_dir, const QString& left_out,
                                   bool outputs) {
    const QString counts = from_bytes(batch::summary_text(summary));
    QString text = counts;
    text += QStringLiteral("\n\nOutput folder: %1").arg(output_dir);
    // In the batch's order, not the order the items happened to end in.
    auto list = [&text](const QString& title, std::vector<Failure> items) {
        if (items.empty()) return;
        // Sorts the copy that was passed by value, leaving the caller's list as it was.
        std::stable_sort(items.begin(), items.end(),
                         [](const Failure& a, const Failure& b) { return a.index < b.index; });
        text += QStringLiteral("\n\n") + title;
        // The limit holds for each list by itself: 20 failures give 15 entries and "and 5 more",
        // and the warnings get 15 of their own.
        for (size_t i = 0; i < items.size() && i < LISTED_FAILURES; ++i) {
            text += QStringLiteral("\n%1: %2").arg(items[i].name, items[i].reason);
            if (!items[i].log_path.isEmpty())
                text += QStringLiteral("\n    Log: %1").arg(items[i].log_path);
        }
        if (items.size() > LISTED_FAILURES)
            text += QStringLiteral("\n\u2026and %1 more (see the queue)").arg(items.size() - LISTED_FAILURES);
    };
    list(QStringLiteral("Failed:"), failures);
    list(warnings.size() == 1 ? QStringLiteral("With a warning:") : QStringLiteral("With warnings:"),
         warnings);
    if (!left_out.isEmpty()) text += QStringLiteral("\n\n") + left_out;
    // Asked before the box opens, since the box itself takes the focus from the window.
    if (!window_->isActiveWindow()) gui_notify::notify(QStringLiteral("Batch finished"), counts);
    QMessageBox box(summary.failed > 0 || !warnings.empty() ? QMessageBox::Warning
                                                            : QMessageBox::Information,
                    QStringLiteral("Batch finished"), text, QMessageBox::Ok, window_);
    QPushButton* open = box.addButton(QString::fromLatin1(OPEN_FOLDER), QMessageBox::ActionRole);
    QPushButton* check =
        outputs ? box.addButton(QString::fromLatin1(CHECK_OUTPUTS), QMessageBox::ActionRole) : nullptr;
    // Keeps Enter on Ok, so it neither opens the folder nor starts a check.
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    if (box.clickedButton() == open) QDesktopServices::openUrl(QUrl::fromLocalFile(output_dir));
    // `check` is null when there are no outputs, and clickedButton() can be null too; testing the
    // pointer first keeps two nulls from passing for a click.
    return check && box.clickedButton() == check;
}
