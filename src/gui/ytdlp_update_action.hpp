#pragma once
// The window's yt-dlp actions, in its context menu (a right click anywhere on the window):
// "Update yt-dlp…" runs the checked update (`ytdlp_update::update`) on a thread of its own behind a
// progress box with Cancel, its outcome in a box; "Keep yt-dlp current" is the remembered choice
// that has every download check, once a week, for a current yt-dlp first; "About yt-dlp" names the
// yt-dlp that downloads addresses and its version. The update's thread never touches a widget: it
// hands its steps and outcome to the GUI thread. Destroying the object (the window closing) stops
// an update under way and waits for it: the copy in use is left as it was.

#include <QAction>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>

#include <stop_token>
#include <thread>

#include "ytdlp_update.hpp"

class YtdlpUpdateAction : public QObject {
    Q_OBJECT

public:
    // The actions join `window`'s context menu; the choice is read from and kept in the window's
    // settings file.
    explicit YtdlpUpdateAction(QWidget* window);
    ~YtdlpUpdateAction() override;

    QAction* update_action() const { return update_; }
    QAction* keep_current_action() const { return keep_current_; }
    QAction* about_action() const { return about_; }
    bool running() const { return worker_.joinable() && !finished_; }
    // "yt-dlp 2023.03.04 (/usr/bin/yt-dlp)"
    static QString about_text();

signals:
    // The update ended; `line` is what its box says.
    void finished(bool updated, const QString& line);

private:
    void start();
    void show_step(const ytdlp_update::Step& step);
    void show_outcome(const ytdlp_update::Outcome& outcome);
    void remember_choice(bool on);

    QWidget* window_;
    QAction* update_;
    QAction* keep_current_;
    QAction* about_;
    QPointer<QProgressDialog> progress_;
    std::stop_source stop_;
    bool finished_ = true;
    std::jthread worker_;
};
