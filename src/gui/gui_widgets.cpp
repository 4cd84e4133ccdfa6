/*
 * Implements the window's text bindings, drawn controls, drop handling and the interfaces that
 * screen readers query. A change goes into a small piece of state first (a text, a knob position,
 * a fraction), and the visible widget is then updated from it. The progress bar's setters all end
 * in refresh(), which sets Qt's range, value and format and announces a changed text. The link,
 * the eliding label and the bar register one shared accessibility factory in their constructors,
 * before they set any text. Drags are judged by the same classification on entering, moving and
 * dropping.
 */
#include "gui_widgets.hpp"

#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QDropEvent>
#include <QFileInfo>
#include <QHelpEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "gui_theme.hpp"

namespace {
// Declared ahead because widget constructors call it, while its definition needs the accessible
// classes at the end.
void install_accessible_interfaces();
}  // namespace

// --- EventWatcher -------------------------------------------------------------------------------

EventWatcher::EventWatcher(QObject* watched, QEvent::Type type, std::function<void()> on_event)
    : type_(type), on_event_(std::move(on_event)) {
    // Qt drops the filter by itself when either object is destroyed, so neither has to outlive the
    // other.
    watched->installEventFilter(this);
}

bool EventWatcher::eventFilter(QObject* watched, QEvent* event) {
    // The callback runs before the watched object handles the event. The base filter then returns
    // false, so the event still goes on to its target.
    if (event->type() == type_) on_event_();
    return QObject::eventFilter(watched, event);
}

// --- TextVar ------------------------------------------------------------------------------------

void TextVar::set(const QString& value) {
    // This check ends the round trip of a bound menu: set() emits changed, the menu selects the
    // entry, its index signal calls set() again with the same text, and that call stops here. For
    // this, value_ must be stored before the signal goes out.
    if (value == value_)
        return;
    value_ = value;
    emit changed(value_);
}

void bind_text(TextVar& var, QLabel* label) {
    label->setText(var.get());
    // With the label as receiver, Qt removes the connection when either the label or the variable
    // is destroyed.
    QObject::connect(&var, &TextVar::changed, label, &QLabel::setText);
}

void bind_choice(TextVar& var, QComboBox* menu) {
    // findText() matches the whole text and its case by default. With the options "A" and "B", the
    // value "b" gives -1 and appears as the placeholder.
    auto show = [menu](const QString& value) {
        const int index = menu->findText(value);
        if (index < 0)
            menu->setPlaceholderText(value);
        menu->setCurrentIndex(index);
    };
    show(var.get());
    // The menu is also the context object, so the pointer captured in `show` is not used after the
    // menu is gone.
    QObject::connect(&var, &TextVar::changed, menu, show);
    // Index -1 is the menu showing a value it does not offer: nothing was chosen, nothing to copy.
    QObject::connect(menu, &QComboBox::currentIndexChanged, &var, [&var, menu](int index) {
        if (index >= 0)
            var.set(menu->itemText(index));
    });
}

// --- ToggleSwitch -------------------------------------------------------------------------------

namespace {
constexpr int TRACK_WIDTH = 36;
constexpr int TRACK_HEIGHT = 18;
constexpr int KNOB_INSET = 3;
constexpr int TEXT_GAP = 8;
constexpr int SWITCH_HEIGHT = 24;
constexpr int SLIDE_MS = 120;
// Room left of the track for the focus ring, and between the ring and the track.
constexpr int FOCUS_ROOM = 3;
constexpr qreal FOCUS_GAP = 1;
}  // namespace

ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    slide_.setDuration(SLIDE_MS);
    slide_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        knob_position_ = value.toReal();
        update();
    });
}

QSize ToggleSwitch::sizeHint() const {
    const int text_width = fontMetrics().horizontalAdvance(text());
    // Room for the ring, track, gap and text: 3 + 36 + 8 = 49 px before the text, then the text's
    // width and 2 px to spare. paintEvent() starts the text at the same 49 - 2 = 47 px, so the two
    // sums must change together.
    return {FOCUS_ROOM + TRACK_WIDTH + TEXT_GAP + text_width + 2,
            std::max(SWITCH_HEIGHT, fontMetrics().height() + 4)};
}

// A state set by the program shows at once; only the user's flip slides.
void ToggleSwitch::checkStateSet() {
    // A slide still running would overwrite the position set below with its next step.
    slide_.stop();
    knob_position_ = isChecked() ? 1.0 : 0.0;
    update();
}

void ToggleSwitch::nextCheckState() {
    // The base class flips the state and may call checkStateSet() on the way, which puts the knob
    // at its end at once. Saving the position and putting it back lets the slide begin where the
    // knob was seen: a switch flipped again at 0.4 moves on from 0.4.
    const qreal from = knob_position_;
    QAbstractButton::nextCheckState();
    knob_position_ = from;
    slide_knob_to(isChecked());
}

void ToggleSwitch::slide_knob_to(bool on) {
    // Calling start() on an animation that is already running does nothing, so a slide in progress
    // is stopped before the new one begins.
    slide_.stop();
    slide_.setStartValue(knob_position_);
    slide_.setEndValue(on ? 1.0 : 0.0);
    slide_.start();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    const bool hovered = underMouse() && isEnabled();

    const QRectF track = track_rect();
    QColor track_colour =
        isChecked() ? colours.color(QPalette::Highlight) : colours.color(QPalette::Mid);
    if (hovered)
        track_colour = track_colour.lighter(112);
    if (!isEnabled())
        track_colour.setAlphaF(0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track_colour);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);

    if (gui_theme::shows_keyboard_focus(this)) {
        // 3 - 0.5 + 1 = 3.5 px on each side. The track begins at x = 3.5, so the ring begins at x
        // = 0; at a height of 24 the track is 17 px high from y = 3.5, and the ring takes exactly
        // 0 to 24. A larger gap would be cut off at the widget's edge.
        const qreal around = FOCUS_ROOM - 0.5 + FOCUS_GAP;
        const QRectF ring = track.adjusted(-around, -around, around, around);
        gui_theme::draw_focus_ring(&painter, ring, colours, ring.height() / 2);
    }

    // With a track of 35 by 17 px the knob is 17 - 6 = 11 px wide and travels 35 - 6 - 11 = 18 px.
    // Its left edge goes from 6.5 (off) to 24.5 (on), which leaves the 3 px inset at both ends.
    const qreal knob_diameter = track.height() - 2 * KNOB_INSET;
    const qreal knob_travel = track.width() - 2 * KNOB_INSET - knob_diameter;
    const QRectF knob(track.left() + KNOB_INSET + knob_travel * knob_position_,
                      track.top() + KNOB_INSET, knob_diameter, knob_diameter);
    painter.setPen(Qt::NoPen);
    painter.setBrush(
        colours.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    painter.drawEllipse(knob);

    const int text_left = FOCUS_ROOM + TRACK_WIDTH + TEXT_GAP;
    const QRect text_area(text_left, 0, width() - text_left, height());
    style()->drawItemText(&painter, text_area, Qt::AlignLeft | Qt::AlignVCenter, colours,
                          isEnabled(), text(), QPalette::WindowText);
}

QRectF ToggleSwitch::track_rect() const {
    // Centred vertically in whatever height the widget gets. The half-pixel offset and the size
    // reduced by 1 keep the shape inside its nominal 36 by 18 px area.
    return {FOCUS_ROOM + 0.5, (height() - TRACK_HEIGHT) / 2.0 + 0.5, TRACK_WIDTH - 1.0,
            TRACK_HEIGHT - 1.0};
}

// --- LinkLabel ----------------------------------------------------------------------------------

namespace {
// Room around the link's text for the focus ring.
constexpr int LINK_FOCUS_MARGIN_X = 4;
constexpr int LINK_FOCUS_MARGIN_Y = 2;
}  // namespace

// The text is set once the object is a LinkLabel: setting it announces a new name, and the
// interface a screen reader takes then is kept for the object's life.
LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    install_accessible_interfaces();
    setText(text);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches it, a click does not take the focus from where the user was typing.
    setFocusPolicy(Qt::TabFocus);
    setContentsMargins(LINK_FOCUS_MARGIN_X, LINK_FOCUS_MARGIN_Y, LINK_FOCUS_MARGIN_X,
                       LINK_FOCUS_MARGIN_Y);
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // Enter on the numeric keypad carries KeypadModifier, so that one is let through. With
            // another modifier, such as Ctrl, the key is left to QLabel and does not follow the
            // link.
            if (event->modifiers() & ~Qt::KeypadModifier)
                break;
            event->accept();
            emit clicked();
            return;
        default:
            break;
    }
    QLabel::keyPressEvent(event);
}

void LinkLabel::paintEvent(QPaintEvent* event) {
    // The base class draws the text first, so that the ring lies on top of it.
    QLabel::paintEvent(event);
    if (!gui_theme::shows_keyboard_focus(this))
        return;
    QPainter painter(this);
    gui_theme::draw_focus_ring(&painter, rect(), palette(), 3);
}

void LinkLabel::mousePressEvent(QMouseEvent* event) {
    // Pressing another button clears the flag, so a left press followed by a right press no longer
    // counts as a click.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

// Like any link, it follows on the release of a left press that stayed on it.
void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    // Read and cleared in one step, whatever button is released and wherever, so one press can
    // lead to one click at most.
    const bool was_pressed = std::exchange(pressed_, false);
    event->accept();
    if (was_pressed && event->button() == Qt::LeftButton &&
        rect().contains(event->position().toPoint()))
        emit clicked();
}

// --- ElidedLabel --------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode elide, QWidget* parent)
    : QLabel(parent), elide_(elide) {
    // As for LinkLabel: the text only once the object is an ElidedLabel.
    install_accessible_interfaces();
    setText(text);
    setAlignment(Qt::AlignCenter);
}

QSize ElidedLabel::minimumSizeHint() const {
    // QLabel's own minimum width would grow with the text and keep the window from getting
    // narrower. This one asks only for an ellipsis between two wide letters, plus the margins; the
    // height stays QLabel's.
    const QMargins margins = contentsMargins();
    return {
        fontMetrics().horizontalAdvance(QStringLiteral("W…W")) + margins.left() + margins.right(),
        QLabel::minimumSizeHint().height()};
}

void ElidedLabel::set_accessible_prefix(const QString& prefix, QAccessible::Role role) {
    accessible_prefix_ = prefix;
    accessible_role_ = role;
}

QString ElidedLabel::shown_text() const {
    // Measured against the same contentsRect() that paintEvent() draws into, so the tool tip's
    // test for a shortened text agrees with what is on screen.
    return fontMetrics().elidedText(text(), elide_, contentsRect().width());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(),
                          isEnabled(), shown_text(), foregroundRole());
}

bool ElidedLabel::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip)
        return QLabel::event(event);
    // The tool tip appears only when something is cut off; otherwise one still showing is hidden.
    // Returning true keeps QLabel from handling the event as well.
    if (shown_text() != text())
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
    else
        QToolTip::hideText();
    return true;
}

// --- ProgressBar --------------------------------------------------------------------------------

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {
    install_accessible_interfaces();
    setOrientation(Qt::Horizontal);
    setTextVisible(false);
    refresh();
}

void ProgressBar::set(double fraction, std::optional<double> seconds_left) {
    idle_text_.clear();
    // This engages the outer optional even when `seconds_left` is empty. Outer empty means the bar
    // estimates for itself; outer set with an empty inner value means the caller does not know
    // yet, and refresh() then shows the percentage alone.
    told_left_ = seconds_left;
    fraction_ = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    refresh();
}

void ProgressBar::set(double fraction) {
    idle_text_.clear();
    told_left_.reset();
    // NaN would become an undefined integer below; it reads as nothing done.
    fraction_ = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    // Every report of 0 restarts the clock, so time spent waiting at 0 does not slow the measured
    // pace. A negative or NaN fraction was turned into 0 above and restarts it too.
    if (fraction_ == 0 && mode_ == Mode::determinate) run_timer_.start();
    refresh();
}

std::optional<double> ProgressBar::seconds_left(double fraction, double elapsed_seconds) {
    // Too early, the pace says little yet.
    constexpr double MIN_ELAPSED_SECONDS = 3;
    // The bounds also keep the division below away from 0, and a finished job gets no estimate.
    if (elapsed_seconds < MIN_ELAPSED_SECONDS || fraction <= 0 || fraction >= 1) return std::nullopt;
    // Assumes the rest goes at the average pace so far: a quarter done after 30 s gives 30 * 0.75
    // / 0.25 = 90 s.
    return elapsed_seconds * (1 - fraction) / fraction;
}

QString ProgressBar::label_text(double fraction, std::optional<double> left) {
    // The percentage is cut, not rounded, so 0.999 reads "99%" and "100%" is kept for a full bar.
    QString text = QString::number(static_cast<int>(fraction * 100)) + QLatin1Char('%');
    if (!left) return text;
    // Rounded to whole seconds before it is split, so 59.6 s becomes "1:00" and not "0:60". 83 s
    // gives "1:23"; from an hour on the minutes are padded as well, so 3725 s gives "1:02:05".
    const long long seconds = std::llround(*left);
    const QString clock =
        seconds >= 3600 ? QStringLiteral("%1:%2:%3")
                              .arg(seconds / 3600)
                              .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                              .arg(seconds % 60, 2, 10, QLatin1Char('0'))
                        : QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10,
                                                                         QLatin1Char('0'));
    return text + QStringLiteral(" \u00b7 about ") + clock + QStringLiteral(" left");
}

void ProgressBar::set_idle(const QString& text) {
    // Without this return, an empty text would put the fraction of a bar showing real progress
    // back to 0.
    if (text.isEmpty() && idle_text_.isEmpty()) return;
    idle_text_ = text;
    told_left_.reset();
    fraction_ = 0;
    refresh();
}

void ProgressBar::set_mode(Mode mode) {
    idle_text_.clear();
    mode_ = mode;
    refresh();
}

void ProgressBar::start() {
    idle_text_.clear();
    running_ = true;
    refresh();
}

QString ProgressBar::text() const {
    if (!idle()) return QProgressBar::text();
    // A few pixels of the frame on either side.
    const int room = width() - 2 * fontMetrics().averageCharWidth();
    // On a bar too narrow for any text the room is 0 or less, and the idle text is returned uncut.
    return room > 0 ? fontMetrics().elidedText(idle_text_, Qt::ElideMiddle, room) : idle_text_;
}

void ProgressBar::stop() {
    running_ = false;
    refresh();
}

// Qt's busy indicator is a bar with the range 0..0; every other state shows the fraction.
void ProgressBar::refresh() {
    // Taken before anything below changes the value; announce_value_text() compares against it to
    // tell whether the value moved.
    const int value_before = value();
    if (mode_ == Mode::indeterminate && running_) {
        setTextVisible(false);
        setRange(0, 0);
        announce_value_text(value_before);
        return;
    }
    // The text first: a new value is announced at once, and is read with its text.
    if (mode_ == Mode::determinate && !idle()) {
        // Before the first set(0) the timer is not valid. The elapsed time then counts as 0, which
        // is below the minimum for an estimate, so only the percentage is shown.
        const double elapsed = run_timer_.isValid() ? run_timer_.elapsed() / 1000.0 : 0.0;
        setFormat(label_text(fraction_, told_left_ ? *told_left_ : seconds_left(fraction_, elapsed)));
    }
    setRange(0, STEPS);
    // 0.4567 becomes step 457 of 1000, so the bar moves in tenths of a percent, finer than the
    // percentage in its text.
    setValue(static_cast<int>(std::lround(fraction_ * STEPS)));
    setTextVisible(mode_ == Mode::determinate || idle());
    announce_value_text(value_before);
}

QString ProgressBar::accessible_value_text() const {
    if (idle()) return idle_text_;
    if (mode_ == Mode::indeterminate && running_)
        return QStringLiteral("In progress");
    // The format was set by refresh() and holds the finished label, including the time left, so it
    // is read as it is. An indeterminate bar that is stopped shows no text, and its percentage is
    // worked out below instead.
    if (mode_ == Mode::determinate)
        return format();
    return label_text(fraction_, std::nullopt);
}

void ProgressBar::announce_value_text(int value_before) {
    const QString text = accessible_value_text();
    if (text == announced_text_)
        return;
    announced_text_ = text;
    // Going from 0.4201 to 0.4204 leaves the value at 420 while the time left may change; only
    // such a case needs the event below. When the value did move, Qt has already sent its own, and
    // a second would be read twice.
    if (value() != value_before)
        return;
    QAccessibleValueChangeEvent event(this, value());
    QAccessible::updateAccessibility(&event);
}

// --- Drops --------------------------------------------------------------------------------------

namespace {
bool is_web_address(const QUrl& url) {
    return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") &&
           !url.host().isEmpty();
}
}  // namespace

DroppedItem classify_drop(const QMimeData* data) {
    // URLs take precedence over text, and the first one decides: a dropped folder gives kind none,
    // even if the drag also carries text that holds a web address.
    if (data->hasUrls() && !data->urls().isEmpty()) {
        const QUrl url = data->urls().constFirst();
        if (url.isLocalFile()) {
            const QString path = url.toLocalFile();
            if (QFileInfo(path).isFile())
                return {DroppedItem::Kind::file, path};
            return {};
        }
        if (is_web_address(url))
            return {DroppedItem::Kind::address, url.toString(QUrl::FullyEncoded)};
        return {};
    }
    if (data->hasText()) {
        const QString text = data->text().trimmed();
        // Strict parsing makes text with characters not allowed in an address invalid, where the
        // default mode would repair it. Surrounding white space was trimmed before.
        if (is_web_address(QUrl(text, QUrl::StrictMode)))
            return {DroppedItem::Kind::address, text};
    }
    return {};
}

DropHandler::DropHandler(QWidget* window, Callback on_file, Callback on_address)
    : on_file_(std::move(on_file)), on_address_(std::move(on_address)) {
    // Without this Qt sends the window no drag events, and the filter would have nothing to see.
    window->setAcceptDrops(true);
    window->installEventFilter(this);
}

namespace {
// The window only reads what is dropped, so it asks for a copy: accepting a "move" could let the
// source delete a file the user only meant to point at.
bool accept_as_copy(QDropEvent* event) {
    if (classify_drop(event->mimeData()).kind == DroppedItem::Kind::none)
        return false;
    // Copy is preferred, then link. A source that offers only a move is refused.
    if (event->possibleActions() & Qt::CopyAction)
        event->setDropAction(Qt::CopyAction);
    else if (event->possibleActions() & Qt::LinkAction)
        event->setDropAction(Qt::LinkAction);
    else
        return false;
    event->accept();
    return true;
}
}  // namespace

bool DropHandler::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
            // The enter and move events derive from QDropEvent, so one check serves all three.
            // Returning true ends their handling here, whether accepted or not; the window's own
            // drag handlers do not run.
            if (!accept_as_copy(static_cast<QDropEvent*>(event)))
                event->ignore();
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            // The drop is checked anew, not taken on the word of the earlier move events, because
            // it sets its own action and a file may have vanished since.
            if (!accept_as_copy(drop)) {
                drop->ignore();
                return true;
            }
            const DroppedItem item = classify_drop(drop->mimeData());
            if (item.kind == DroppedItem::Kind::file)
                on_file_(item.text);
            if (item.kind == DroppedItem::Kind::address)
                on_address_(item.text);
            return true;
        }
        default:
            return QObject::eventFilter(watched, event);
    }
}

// --- What screen readers see -----------------------------------------------------------------

namespace {

// A path field or the status line: its prefix and whole text, even when the label shows it
// shortened.
class ElidedLabelAccessible : public QAccessibleWidget {
  public:
    explicit ElidedLabelAccessible(ElidedLabel* label) : QAccessibleWidget(label) {}
    QAccessible::Role role() const override { return label()->accessible_role(); }
    QString text(QAccessible::Text kind) const override {
        // A name set on the widget itself goes before the composed one. For a prefix "Input file:
        // " and a shortened path, the reader still gets the prefix and the full path.
        if (kind == QAccessible::Name && label()->accessibleName().isEmpty())
            return label()->accessible_prefix() + label()->text();
        return QAccessibleWidget::text(kind);
    }

  private:
    ElidedLabel* label() const { return static_cast<ElidedLabel*>(widget()); }
};

// Qt's own progress bar interface reads the raw value (0 to ProgressBar::STEPS) as its text; this
// one reads what the user sees, the percentage and the time left.
class ProgressBarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    explicit ProgressBarAccessible(ProgressBar* bar)
        : QAccessibleWidget(bar, QAccessible::ProgressBar) {}
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        // The cast above matters because the result is a void pointer: the value interface is a
        // second base class at an address of its own, and a plain `this` would be read as the
        // wrong type.
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value)
            return bar()->accessible_value_text();
        return QAccessibleWidget::text(kind);
    }
    QVariant currentValue() const override { return bar()->value(); }
    void setCurrentValue(const QVariant&) override {}  // only the job moves the bar
    QVariant maximumValue() const override { return bar()->maximum(); }
    QVariant minimumValue() const override { return bar()->minimum(); }
    QVariant minimumStepSize() const override { return 1; }

  private:
    ProgressBar* bar() const { return static_cast<ProgressBar*>(widget()); }
};

// A link that screen readers can follow with their "press" command.
class LinkLabelAccessible : public QAccessibleWidget {
  public:
    explicit LinkLabelAccessible(LinkLabel* link) : QAccessibleWidget(link, QAccessible::Link) {}
    QString text(QAccessible::Text kind) const override {
        const QString text = QAccessibleWidget::text(kind);
        // An accessible name set on the widget wins; the visible text only fills in when there is
        // none.
        if (kind == QAccessible::Name && text.isEmpty())
            return link()->text();
        return text;
    }
    QStringList actionNames() const override {
        return QStringList(pressAction()) + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        // Emits the same signal as a click or a key press, so whoever is connected need not tell
        // them apart.
        if (name == pressAction())
            emit link()->clicked();
        else
            QAccessibleWidget::doAction(name);
    }

  private:
    LinkLabel* link() const { return static_cast<LinkLabel*>(widget()); }
};

QAccessibleInterface* accessible_interface_for(const QString&, QObject* object) {
    // Called for each class of an object's ancestry, most derived first.
    if (auto* label = qobject_cast<ElidedLabel*>(object))
        return new ElidedLabelAccessible(label);
    if (auto* bar = qobject_cast<ProgressBar*>(object))
        return new ProgressBarAccessible(bar);
    if (auto* link = qobject_cast<LinkLabel*>(object))
        return new LinkLabelAccessible(link);
    // Null tells Qt that this factory does not handle the object, and its other factories and
    // built-in interfaces are tried.
    return nullptr;
}

void install_accessible_interfaces() {
    // Qt keeps factories for the whole program, so the first widget to need this one installs it
    // for all that follow.
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(accessible_interface_for); });
}

}  // namespace
