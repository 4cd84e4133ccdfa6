/*
 * Carries one update at a time from a menu click to a result box. start() resets the shared state
 * and launches the worker, whose steps and outcome come back as queued calls to show_step() and
 * show_outcome(). The flags, the actions and the progress box are thus touched on the GUI thread
 * alone and need no lock.
 */
#include "ytdlp_update_action.hpp"

#include <QMessageBox>
#include <QMetaObject>
#include <QSettings>
#include <QWidget>

#include <cmath>

#include "gui_text.hpp"
#include "ytdlp.hpp"

namespace {

const QString KEEP_CURRENT_KEY = QStringLiteral("keep_yt_dlp_current");
constexpr int BAR_STEPS = 100;

// The window's settings file (see gui.cpp's remembered choices).
QSettings choices() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("video-converter"),
                     QStringLiteral("video-converter"));
}

}  // namespace

YtdlpUpdateAction::YtdlpUpdateAction(QWidget* window)
    : QObject(window),
      window_(window),
      update_(new QAction(QStringLiteral("Update yt-dlp…"), window)),
      keep_current_(new QAction(QStringLiteral("Keep yt-dlp current"), window)),
      about_(new QAction(QStringLiteral("About yt-dlp"), window)) {
    keep_current_->setCheckable(true);
    // A missing key reads as an empty string, so the choice starts off. Set before toggled is
    // connected, so loading writes nothing back and the next line has to pass the choice on.
    keep_current_->setChecked(choices().value(KEEP_CURRENT_KEY).toString() == QStringLiteral("true"));
    ytdlp_update::keep_current_before_downloads(keep_current_->isChecked());
    window_->setContextMenuPolicy(Qt::ActionsContextMenu);
    window_->addActions({update_, keep_current_, about_});
    connect(update_, &QAction::triggered, this, [this] { start(); });
    connect(keep_current_, &QAction::toggled, this, [this](bool on) { remember_choice(on); });
    connect(about_, &QAction::triggered, this, [this] {
        QMessageBox::information(window_, QStringLiteral("About yt-dlp"),
                                 QStringLiteral("Addresses are downloaded with ") + about_text() +
                                     QStringLiteral("."));
    });
}

// The worker watches stop_, not the jthread's built-in source, so the stop is requested here
// before the join. Joining in the body keeps the object whole while the worker can still post to
// it.
YtdlpUpdateAction::~YtdlpUpdateAction() {
    stop_.request_stop();
    if (worker_.joinable()) worker_.join();
}

QString YtdlpUpdateAction::about_text() {
    return gui_text::from_bytes(ytdlp::describe(ytdlp::in_use()));
}

void YtdlpUpdateAction::remember_choice(bool on) {
    ytdlp_update::keep_current_before_downloads(on);
    auto settings = choices();
    settings.setValue(KEEP_CURRENT_KEY, on ? "true" : "false");
}

void YtdlpUpdateAction::start() {
    if (running()) return;
    if (worker_.joinable()) worker_.join();
    // A stop request cannot be withdrawn: after a cancelled run, the old source would stop the
    // next update at once.
    stop_ = std::stop_source();
    finished_ = false;
    update_->setEnabled(false);
    progress_ = new QProgressDialog(QStringLiteral("Updating yt-dlp…"), QStringLiteral("Cancel"), 0,
                                    BAR_STEPS, window_);
    progress_->setWindowTitle(QStringLiteral("Update yt-dlp"));
    progress_->setAttribute(Qt::WA_DeleteOnClose);
    progress_->setMinimumDuration(0);
    // By default the box resets and hides at its maximum, so a step with fraction 1 would hide it
    // before the outcome arrives.
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    connect(progress_, &QProgressDialog::canceled, this, [this] { stop_.request_stop(); });
    progress_->show();
    worker_ = std::jthread([this, stop = stop_.get_token()] {
        const auto outcome = ytdlp_update::update(stop, [this](const ytdlp_update::Step& step) {
            QMetaObject::invokeMethod(this, [this, step] { show_step(step); }, Qt::QueuedConnection);
        });
        QMetaObject::invokeMethod(this, [this, outcome] { show_outcome(outcome); },
                                  Qt::QueuedConnection);
    });
}

void YtdlpUpdateAction::show_step(const ytdlp_update::Step& step) {
    // Closing the box deletes it and nulls the pointer, while steps may still be queued.
    if (!progress_) return;
    progress_->setLabelText(QString::fromStdString(step.text) + QStringLiteral("…"));
    // Rounded because 0.29 * 100 lands just below 29 in floating point, which a bare cast would
    // turn into 28.
    progress_->setValue(static_cast<int>(std::lround(step.fraction * BAR_STEPS)));
}

void YtdlpUpdateAction::show_outcome(const ytdlp_update::Outcome& outcome) {
    finished_ = true;
    update_->setEnabled(true);
    if (progress_) progress_->close();
    const QString line = gui_text::from_bytes(outcome.line);
    // Emitted first, since the box below blocks until it is dismissed.
    emit finished(outcome.updated, line);
    if (outcome.updated)
        QMessageBox::information(window_, QStringLiteral("yt-dlp updated"), line);
    else
        QMessageBox::warning(window_, QStringLiteral("yt-dlp not updated"),
                             QStringLiteral("yt-dlp was not updated: ") + line +
                                 QStringLiteral("\n\nThe yt-dlp in use stays as it was."));
}
