#pragma once
// The small building blocks of the main window that Qt does not offer as such: a text variable
// bound to widgets, a drawn on/off switch, a link label, a label that elides long texts, a progress
// bar that takes a fraction and has an indeterminate mode, and the drop handling of the window.

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QObject>
#include <QProgressBar>
#include <QString>
#include <QElapsedTimer>
#include <QEvent>
#include <QVariantAnimation>
#include <functional>
#include <optional>

class QComboBox;
class QMimeData;

// A piece of text that widgets show and edit. Every widget bound to it follows each change, and a
// bound option menu writes the user's choice back into it. Lives on the GUI thread.
class TextVar : public QObject {
    Q_OBJECT

  public:
    explicit TextVar(const QString& initial = {}) : value_(initial) {}

    const QString& get() const { return value_; }
    void set(const QString& value);

  signals:
    void changed(const QString& value);

  private:
    QString value_;
};

// Shows `var` in `label` from now on.
void bind_text(TextVar& var, QLabel* label);
// Keeps `menu`'s choice and `var` equal in both directions. A value that is not one of the menu's
// options is still shown, as the menu's placeholder, so the menu never pretends another choice.
void bind_choice(TextVar& var, QComboBox* menu);

// An on/off switch drawn as a rounded track with a sliding knob, followed by its text. The track
// takes the palette's highlight colour when on.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT

  public:
    explicit ToggleSwitch(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
    void checkStateSet() override;
    void nextCheckState() override;

  private:
    void slide_knob_to(bool on);
    // The track, with room around it for the focus ring.
    QRectF track_rect() const;

    // Knob position between 0 (off) and 1 (on); it slides when the user flips the switch.
    qreal knob_position_ = 0;
    QVariantAnimation slide_;
};

// A label that behaves as a link: pointing-hand cursor, and a signal on a left click. It is
// reached with Tab like a link in a web page and followed with Return, Enter or Space; screen
// readers see a link they can press.
class LinkLabel : public QLabel {
    Q_OBJECT

  public:
    explicit LinkLabel(const QString& text, QWidget* parent = nullptr);

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    bool pressed_ = false;
};

// A single-line label whose text may be far wider than the window (a path, an error): it never asks
// for more width than it gets, shows the text shortened with an ellipsis, and the whole text as a
// tool tip. text() is always the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT

  public:
    ElidedLabel(const QString& text, Qt::TextElideMode elide, QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text as it is drawn at the current width.
    QString shown_text() const;

    // What screen readers read: `prefix` followed by the whole text (such as "Input file: " and
    // the path), as the role given. Each new text is announced as a change of name.
    void set_accessible_prefix(const QString& prefix, QAccessible::Role role);
    const QString& accessible_prefix() const { return accessible_prefix_; }
    QAccessible::Role accessible_role() const { return accessible_role_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    Qt::TextElideMode elide_;
    QString accessible_prefix_;
    QAccessible::Role accessible_role_ = QAccessible::StaticText;
};

// A progress bar driven by a fraction from 0 to 1, in determinate or indeterminate mode. In
// indeterminate mode a running bar shows Qt's busy animation; a stopped one shows its fraction.
// A determinate bar shows the percentage and, once a run from 0 has gone on for a few seconds, an
// estimate of the time left at the pace so far; an indeterminate bar shows no text. Between runs
// it may stand idle: empty, with a text in place of a figure ("Waiting for files in …").
class ProgressBar : public QProgressBar {
    Q_OBJECT

  public:
    enum class Mode { determinate, indeterminate };
    // Resolution of the bar: the fraction maps onto 0..STEPS.
    static constexpr int STEPS = 1000;

    explicit ProgressBar(QWidget* parent = nullptr);

    // Clamped to 0..1. The bar tells the time left itself from its pace since it was last at 0.
    void set(double fraction);
    // The same with the time left told by the caller (empty: not known yet, none shown).
    void set(double fraction, std::optional<double> seconds_left);
    double get() const { return fraction_; }
    // Empty and showing `text` (cut in the middle to the bar's width; screen readers read it
    // whole) until the next set(), mode or start; an empty `text` ends an idle bar's text and
    // leaves a bar that is not idle as it is.
    void set_idle(const QString& text);
    bool idle() const { return !idle_text_.isEmpty(); }
    void set_mode(Mode mode);
    Mode mode() const { return mode_; }
    // Start and stop the animation; only the indeterminate mode is animated.
    void start();
    void stop();
    bool running() const { return running_; }

    // The estimate of the time left, from `elapsed_seconds` spent on `fraction`; empty while
    // there is too little to go on.
    static std::optional<double> seconds_left(double fraction, double elapsed_seconds);
    // "42%", or "42% · about 1:23 left" with an estimate.
    static QString label_text(double fraction, std::optional<double> seconds_left);
    // What screen readers read as the bar's value: the text the bar shows, its percentage when
    // it shows none, or "In progress" while it shows the busy animation.
    QString accessible_value_text() const;

    // The idle text when idle, else the figure. (The idle text is no format: a "%p" in a
    // folder's name stays as it is.)
    QString text() const override;

  private:
    void refresh();
    // Tells screen readers of a new value text that came without a new value (the time left
    // changed); a new value Qt announces itself.
    void announce_value_text(int value_before);
    QString announced_text_;
    // When the bar last went back to 0 in determinate mode: the start of the run it measures.
    QElapsedTimer run_timer_;

    double fraction_ = 0;
    // The time left as the caller told it, in place of the bar's own estimate.
    std::optional<std::optional<double>> told_left_;
    Mode mode_ = Mode::determinate;
    bool running_ = false;
    QString idle_text_;  // shown in place of a figure while idle
};

// Calls `on_event` when the watched object gets an event of type `type` (a window being closed,
// before it goes; a window resized or moved).
class EventWatcher : public QObject {
  public:
    EventWatcher(QObject* watched, QEvent::Type type, std::function<void()> on_event);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QEvent::Type type_;
    std::function<void()> on_event_;
};

// What a drag carries that the window can use.
struct DroppedItem {
    enum class Kind { none, file, address };
    Kind kind = Kind::none;
    QString text;  // the local path or the address
};
// A local regular file, or else an http/https address (as a link or as plain text). Only the first
// item of a drag counts.
DroppedItem classify_drop(const QMimeData* data);

// Accepts drags over `window` (and every child that takes no drops of its own) and hands a dropped
// file or address to the matching callback. The window stops forwarding drops to it once it is
// destroyed, so its owner may end before the window.
class DropHandler : public QObject {
    Q_OBJECT

  public:
    using Callback = std::function<void(const QString&)>;
    DropHandler(QWidget* window, Callback on_file, Callback on_address);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    Callback on_file_;
    Callback on_address_;
};
