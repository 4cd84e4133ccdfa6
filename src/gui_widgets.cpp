/*
 * Small Qt widgets and helpers for a window: two-way text bindings, hand-painted controls, a
 * progress bar with a time estimate, and drag-and-drop of a file or web address. Each widget keeps
 * a little state of its own, and its setters or mouse handlers change that state before asking for
 * a repaint or refresh. Painting and tooltips derive what they show from that state at the moment
 * of use. Drops pass through an event filter on the window, which classifies the data and hands
 * the result to one of two callbacks.
 */
#include "gui_widgets.hpp"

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
#include <utility>

// --- TextVar ------------------------------------------------------------------------------------

void TextVar::set(const QString& value) {
    // Setting the value already held emits nothing. This ends the loop in bind_choice(), where a
    // change moves the menu and the menu's signal calls set() again with the same text.
    if (value == value_)
        return;
    value_ = value;
    emit changed(value_);
}

// The label is filled by hand first, because changed() only tells of later values. With the label
// as receiver, the connection ends when either object is destroyed.
void bind_text(TextVar& var, QLabel* label) {
    label->setText(var.get());
    QObject::connect(&var, &TextVar::changed, label, &QLabel::setText);
}

// The variable wins at the start: its value is shown before the menu's signal is connected, so
// binding does not alter it. If it holds "x" and the menu offers only "a" and "b", findText()
// gives -1, "x" appears as the placeholder, and the variable keeps "x".
void bind_choice(TextVar& var, QComboBox* menu) {
    auto show = [menu](const QString& value) {
        const int index = menu->findText(value);
        if (index < 0)
            menu->setPlaceholderText(value);
        menu->setCurrentIndex(index);
    };
    show(var.get());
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
}  // namespace

ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    slide_.setDuration(SLIDE_MS);
    slide_.setEasingCurve(QEasingCurve::OutCubic);
    // Each animation step stores the knob's place, from 0.0 (off) to 1.0 (on), and schedules a
    // repaint; paintEvent() only reads it.
    connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        knob_position_ = value.toReal();
        update();
    });
}

// The width mirrors paintEvent(), where the text starts at 36 + 8 = 44. A text 50 pixels wide asks
// for 96, which leaves it 2 spare pixels.
QSize ToggleSwitch::sizeHint() const {
    const int text_width = fontMetrics().horizontalAdvance(text());
    return {TRACK_WIDTH + TEXT_GAP + text_width + 2,
            std::max(SWITCH_HEIGHT, fontMetrics().height() + 4)};
}

// A state set by the program shows at once; only the user's flip slides.
void ToggleSwitch::checkStateSet() {
    // The slide must stop first, or its next step would overwrite the position set here.
    slide_.stop();
    knob_position_ = isChecked() ? 1.0 : 0.0;
    update();
}

// The base call changes the state and can reach checkStateSet(), which snaps the knob to its new
// end. The old position is therefore saved before and restored after, so that the slide has a
// distance to cover. isChecked() is read last, so the slide ends at the real state even if a slot
// on toggled() changed it again.
void ToggleSwitch::nextCheckState() {
    const qreal from = knob_position_;
    QAbstractButton::nextCheckState();
    knob_position_ = from;
    slide_knob_to(isChecked());
}

// Starts from wherever the knob is now. A flip back at 0.4 runs from 0.4 to 0.0 without a jump,
// and still takes the full SLIDE_MS.
void ToggleSwitch::slide_knob_to(bool on) {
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

    // The half-pixel offset and the size reduced by one keep the antialiased track inside its 36
    // by 18 box. In a widget 24 high it lies at y = 3.5 and measures 35 by 17.
    const QRectF track(0.5, (height() - TRACK_HEIGHT) / 2.0 + 0.5, TRACK_WIDTH - 1,
                       TRACK_HEIGHT - 1);
    QColor track_colour =
        isChecked() ? colours.color(QPalette::Highlight) : colours.color(QPalette::Mid);
    if (hovered)
        track_colour = track_colour.lighter(112);
    if (!isEnabled())
        track_colour.setAlphaF(0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track_colour);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);

    // The window carries this attribute once focus has been moved by keyboard, so a mouse click
    // alone does not bring up the ring.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        painter.setPen(QPen(colours.color(QPalette::Highlight).lighter(140), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), track.height() / 2 + 1.5,
                                track.height() / 2 + 1.5);
    }

    // With the 35 by 17 track the knob is 11 wide and travels 35 - 6 - 11 = 18, so its left edge
    // goes from 3.5 (off) to 21.5 (on), keeping the same inset at both ends.
    const qreal knob_diameter = track.height() - 2 * KNOB_INSET;
    const qreal knob_travel = track.width() - 2 * KNOB_INSET - knob_diameter;
    const QRectF knob(track.left() + KNOB_INSET + knob_travel * knob_position_,
                      track.top() + KNOB_INSET, knob_diameter, knob_diameter);
    painter.setPen(Qt::NoPen);
    painter.setBrush(
        colours.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    painter.drawEllipse(knob);

    const QRect text_area(TRACK_WIDTH + TEXT_GAP, 0, width() - TRACK_WIDTH - TEXT_GAP, height());
    style()->drawItemText(&painter, text_area, Qt::AlignLeft | Qt::AlignVCenter, colours,
                          isEnabled(), text(), QPalette::WindowText);
}

// --- LinkLabel ----------------------------------------------------------------------------------

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setCursor(Qt::PointingHandCursor);
}

// A press of another button clears the flag, so a right press during a left one cancels the click.
// Accepting the event keeps it from going on to the parent.
void LinkLabel::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

// Like any link, it follows on the release of a left press that stayed on it.
void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    // The flag is cleared on any release, whether or not it counts, so one press gives at most one
    // clicked().
    const bool was_pressed = std::exchange(pressed_, false);
    event->accept();
    if (was_pressed && event->button() == Qt::LeftButton &&
        rect().contains(event->position().toPoint()))
        emit clicked();
}

// --- ElidedLabel --------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode elide, QWidget* parent)
    : QLabel(text, parent), elide_(elide) {
    setAlignment(Qt::AlignCenter);
}

// QLabel would ask for room for its whole text, and a layout could then not make it narrow enough
// to elide. This minimum leaves room for one letter on each side of the ellipsis.
QSize ElidedLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    return {
        fontMetrics().horizontalAdvance(QStringLiteral("W…W")) + margins.left() + margins.right(),
        QLabel::minimumSizeHint().height()};
}

// Computed afresh from the current width and font. paintEvent() and the tooltip both use it, so
// they agree on whether the text is cut; text() itself stays whole.
QString ElidedLabel::shown_text() const {
    return fontMetrics().elidedText(text(), elide_, contentsRect().width());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(),
                          isEnabled(), shown_text(), foregroundRole());
}

// The full text pops up only when the painted one differs from it. Returning true in both cases
// keeps QLabel from handling the tooltip event as well.
bool ElidedLabel::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip)
        return QLabel::event(event);
    if (shown_text() != text())
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
    else
        QToolTip::hideText();
    return true;
}

// --- ProgressBar --------------------------------------------------------------------------------

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {
    setOrientation(Qt::Horizontal);
    setTextVisible(false);
    refresh();
}

void ProgressBar::set(double fraction) {
    // NaN would become an undefined integer below; it reads as nothing done.
    fraction_ = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    // In determinate mode a fraction of 0 restarts the clock, and so does a negative or NaN one
    // after the clamp. Repeated zeros keep restarting it, so the estimate counts from the last
    // zero; start() does not touch the clock.
    if (fraction_ == 0 && mode_ == Mode::determinate) run_timer_.start();
    refresh();
}

// Assumes the rest goes at the average pace so far: 0.25 done after 30 seconds gives 30 * 0.75 /
// 0.25 = 90 seconds left. The bounds on the fraction also rule out a division by zero.
std::optional<double> ProgressBar::seconds_left(double fraction, double elapsed_seconds) {
    // Too early, the pace says little yet.
    constexpr double MIN_ELAPSED_SECONDS = 3;
    if (elapsed_seconds < MIN_ELAPSED_SECONDS || fraction <= 0 || fraction >= 1) return std::nullopt;
    return elapsed_seconds * (1 - fraction) / fraction;
}

QString ProgressBar::label_text(double fraction, std::optional<double> left) {
    // The cast cuts off decimals, so 0.999 reads 99% and 100% appears only at 1.0.
    QString text = QString::number(static_cast<int>(fraction * 100)) + QLatin1Char('%');
    if (!left) return text;
    // Rounded before the form is chosen, so 3599.6 becomes 3600 and reads "1:00:00", not "60:00".
    // Likewise 90 reads "1:30" and 3725 reads "1:02:05".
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

void ProgressBar::set_mode(Mode mode) {
    mode_ = mode;
    refresh();
}

void ProgressBar::start() {
    running_ = true;
    refresh();
}

void ProgressBar::stop() {
    running_ = false;
    refresh();
}

// Qt's busy indicator is a bar with the range 0..0; every other state shows the fraction.
void ProgressBar::refresh() {
    // set() still records the fraction while the bar is busy, so stop() brings up the latest one.
    if (mode_ == Mode::indeterminate && running_) {
        setTextVisible(false);
        setRange(0, 0);
        return;
    }
    // The range comes before the value: it ends the busy state's 0..0, and QProgressBar checks a
    // value against the range in force.
    setRange(0, STEPS);
    setValue(static_cast<int>(std::lround(fraction_ * STEPS)));
    setTextVisible(mode_ == Mode::determinate);
    if (mode_ == Mode::determinate) {
        // Without a zero fraction in determinate mode the clock has not been started. Elapsed time
        // then counts as 0, seconds_left() gives nothing, and only the percentage shows.
        const double elapsed = run_timer_.isValid() ? run_timer_.elapsed() / 1000.0 : 0.0;
        setFormat(label_text(fraction_, seconds_left(fraction_, elapsed)));
    }
}

// --- Drops --------------------------------------------------------------------------------------

namespace {
bool is_web_address(const QUrl& url) {
    return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") &&
           !url.host().isEmpty();
}
}  // namespace

// Only the first URL counts, and once there is one the text is not consulted: a dropped folder
// gives none, even if its drag also carries text. Plain text must be an address as a whole apart
// from surrounding blanks; one inside a sentence is not picked out.
DroppedItem classify_drop(const QMimeData* data) {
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
        if (is_web_address(QUrl(text, QUrl::StrictMode)))
            return {DroppedItem::Kind::address, text};
    }
    return {};
}

// Both callbacks are called without a check, so each must be callable. The filter works only as
// long as this handler lives, as Qt removes it on destruction.
DropHandler::DropHandler(QWidget* window, Callback on_file, Callback on_address)
    : on_file_(std::move(on_file)), on_address_(std::move(on_address)) {
    window->setAcceptDrops(true);
    window->installEventFilter(this);
}

namespace {
// The window only reads what is dropped, so it asks for a copy: accepting a "move" could let the
// source delete a file the user only meant to point at.
bool accept_as_copy(QDropEvent* event) {
    if (classify_drop(event->mimeData()).kind == DroppedItem::Kind::none)
        return false;
    // Copy is preferred and link is the fallback; a source that offers only a move is refused.
    // accept() keeps the action chosen here, whereas acceptProposedAction() would put the source's
    // proposal back.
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
            // Drag enter and move events derive from QDropEvent, so one cast serves both. The
            // answer is worked out again on each move.
            if (!accept_as_copy(static_cast<QDropEvent*>(event)))
                event->ignore();
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            // The action is set again because the drop is an event of its own. The callbacks below
            // run before the filter returns, so long work in them would hold up the window.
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
