#pragma once
// Helpers for tests that drive the window under Qt's offscreen platform: one QApplication per test
// process, and message boxes answered the way a user would (a timer finds the active modal window
// and clicks its button).

#include <gtest/gtest.h>

#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QProgressBar>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

namespace qt_support {

// One QApplication for the process, created before the first test and destroyed before main()
// returns, while everything Qt needs for its clean-up still exists.
class QtEnvironment : public ::testing::Environment {
public:
    // The window keeps the user's choices in the configuration folder: a test program keeps them
    // in a folder of its own, removed at the end, never in the user's.
    // Under the offscreen platform the screen is a desktop's, 1920x1200, where the window has
    // its own size and place (the platform's own 800x800 screen would make it fit in less).
    void SetUp() override;
    void TearDown() override;

private:
    std::string config_dir_;
    int argc_ = 1;
    char name_[5] = "test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Hands each modal window that becomes active to `respond`, which plays the user and closes it.
class ModalResponder {
public:
    explicit ModalResponder(std::function<void(QWidget*)> respond) : respond_(std::move(respond)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible() || modal == answered_) return;
            answered_ = modal;
            respond_(modal);
        });
        timer_.start();
    }

private:
    std::function<void(QWidget*)> respond_;
    QPointer<QWidget> answered_;
    QTimer timer_;
};

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon;
};

// Reads every message box that opens while it lives, runs `on_box` (to look at the window while
// the box is open), then clicks its OK button.
class BoxAnswerer {
public:
    explicit BoxAnswerer(std::function<void(const SeenBox&)> on_box = {})
        : on_box_(std::move(on_box)), responder_([this](QWidget* modal) {
              auto* box = qobject_cast<QMessageBox*>(modal);
              if (!box) return;
              seen.push_back({box->windowTitle(), box->text(), box->icon()});
              if (on_box_) on_box_(seen.back());
              QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
          }) {}
    std::vector<SeenBox> seen;

private:
    std::function<void(const SeenBox&)> on_box_;
    ModalResponder responder_;
};

// Answers the next file dialog: puts `path` into its name field and clicks its accept button, or
// clicks Cancel when `path` is empty. The path is not typed key by key: the dialog's completer
// may pop up halfway and take the keys that follow. `answered` and `title` tell that a dialog
// came and what it was called.
class FileDialogAnswerer {
  public:
    explicit FileDialogAnswerer(const QString& path);
    bool answered = false;
    QString title;

  private:
    ModalResponder responder_;
};

// The WCAG contrast ratio of two colours, from 1 (the same) to 21 (black on white).
double contrast(const QColor& a, const QColor& b);

// Runs the event loop until `done` holds or `limit` has passed; returns whether it holds.
template <typename Condition>
bool process_events_until(Condition done, int limit_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return true;
}

// Catches the addresses the program hands to the desktop (QDesktopServices::setUrlHandler with
// the slot "open"), so no browser or file manager opens during a test.
class UrlCatcher : public QObject {
    Q_OBJECT

  public:
    std::vector<QUrl> opened;

  public slots:
    void open(const QUrl& url);
};

// Calls `note` with every value the bar takes while it lives, as the bar's own get() reads it.
class BarRecorder {
  public:
    template <typename Bar>
    BarRecorder(Bar* bar, std::function<void(double)> note)
        : connection_(QObject::connect(bar, &QProgressBar::valueChanged, bar,
                                       [bar, note = std::move(note)](int) { note(bar->get()); })) {}
    ~BarRecorder() { QObject::disconnect(connection_); }
    BarRecorder(const BarRecorder&) = delete;
    BarRecorder& operator=(const BarRecorder&) = delete;

  private:
    QMetaObject::Connection connection_;
};

}  // namespace qt_support
