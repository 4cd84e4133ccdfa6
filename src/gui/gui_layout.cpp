#include "gui_layout.hpp"

#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <limits>

#include "gui_widgets.hpp"

namespace gui_layout {

namespace {

// Extra height the window takes when the queue opens, room for about eight rows.
constexpr int QUEUE_HEIGHT = 240;
// Room above and below each row of controls while the queue is shown, and the least each row
// keeps when the window is short.
constexpr int COMPACT_ROW_MARGIN = 1;
// Free space kept above the bar while the rows give up room, so the commands stay apart from it.
constexpr int FREE_SPACE = 12;

}  // namespace

QHBoxLayout* row_for(QWidget* widget, const Placement& placement) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(placement.left, placement.top, placement.right, placement.bottom);
    row->setSpacing(0);
    switch (placement.align) {
        case Placement::Align::fill:
            row->addWidget(widget);
            break;
        case Placement::Align::left:
            row->addWidget(widget);
            row->addStretch();
            break;
        case Placement::Align::centre:
            row->addStretch();
            row->addWidget(widget);
            row->addStretch();
            break;
    }
    return row;
}

QHBoxLayout* beside(QWidget* centre, QWidget* extra, int top) {
    constexpr int GAP = 10;
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, top, 0, 5);
    row->setSpacing(0);
    auto* blank = new QWidget(centre->parentWidget());
    blank->setFixedWidth(extra->sizeHint().width());
    blank->setFocusPolicy(Qt::NoFocus);
    extra->setFixedWidth(extra->sizeHint().width());
    // Shown or hidden, it keeps its room, so nothing else moves.
    QSizePolicy policy = extra->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    extra->setSizePolicy(policy);
    row->addStretch();
    row->addWidget(blank);
    row->addSpacing(GAP);
    row->addWidget(centre);
    row->addSpacing(GAP);
    row->addWidget(extra);
    row->addStretch();
    return row;
}

// The window may be shorter than its rows with all their room: the room between the rows gives
// way first (as with the queue open), so every control, the bar and the status line still show.
WindowFit::WindowFit(QWidget* window, QVBoxLayout* top_rows, QWidget* queue)
    : window_(window), top_rows_(top_rows), queue_(queue) {
    QLayout* column = window_->layout();
    column->setSizeConstraint(QLayout::SetNoConstraint);
    column->activate();
    full_rows_height_ = column->minimumSize().height();
    set_minimum_size();
    resize_watcher_ = std::make_unique<EventWatcher>(window_, QEvent::Resize, [this] { fit_rows(); });
    fit_rows();
    fit_to_screen();
    // A window manager frames the window after it is shown and moves it into the frame; the
    // first move with a frame is the last fit, once the window has taken that move in.
    frame_watcher_ = std::make_unique<EventWatcher>(window_, QEvent::Move, [this] {
        const QWindow* handle = window_->windowHandle();
        if (!frame_watcher_ || !handle || handle->frameMargins().isNull()) return;
        QMetaObject::invokeMethod(this, [this] {
            if (!frame_watcher_) return;
            frame_watcher_.reset();
            fit_to_screen();
        }, Qt::QueuedConnection);
    });
}

// Its own size and place where they fit; else the height gives way (the rows' spacing first, as
// the window's minimum allows), then the width, and the frame's corner moves in from the edges.
void WindowFit::fit_to_screen() {
    const QScreen* screen = window_->screen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QWindow* handle = window_->windowHandle();
    const QMargins frame = handle ? handle->frameMargins() : QMargins();
    const QSize room(area.width() - frame.left() - frame.right(),
                     area.height() - frame.top() - frame.bottom());
    const QSize size = window_->size().boundedTo(room).expandedTo(window_->minimumSize());
    auto corner = [](int wanted, int start, int length, int outer) {
        return std::clamp(wanted, start, std::max(start, start + length - outer));
    };
    const QPoint place(
        corner(window_->x(), area.x(), area.width(), size.width() + frame.left() + frame.right()),
        corner(window_->y(), area.y(), area.height(), size.height() + frame.top() + frame.bottom()));
    if (size != window_->size()) window_->resize(size);
    if (place != window_->pos()) window_->move(place);
}

void WindowFit::fit_rows() {
    if (queue_->isVisible())
        compact_rows(true);
    else
        take_room_from_rows(full_rows_height_ + FREE_SPACE - window_->height());
}

void WindowFit::set_minimum_size() {
    const int taken = room_taken_;
    compact_rows(true);
    window_->layout()->activate();
    window_->setMinimumSize(window_->layout()->minimumSize());
    take_room_from_rows(taken);
}

void WindowFit::show_queue(bool shown) {
    if (shown == queue_->isVisible()) return;
    auto* column = static_cast<QVBoxLayout*>(window_->layout());
    // The queue takes the free space while it is shown; without it the layout is the one-file one.
    column->setStretch(1, shown ? 1 : 0);
    column->setStretch(2, shown ? 0 : 1);
    if (shown) {
        // Taken before the queue shows, since its minimum size may make the window taller at once.
        height_without_queue_ = window_->height();
        compact_rows(true);
        queue_->setVisible(true);
        set_minimum_size();
        int height = height_without_queue_ + QUEUE_HEIGHT;
        if (const QScreen* screen = window_->screen()) {
            // The frame (title bar) comes on top of the window's own height.
            const int frame = window_->frameGeometry().height() - window_->height();
            height = std::min(height, screen->availableGeometry().height() - std::max(frame, 0));
        }
        column->activate();
        window_->resize(window_->width(), std::max(height, window_->minimumSizeHint().height()));
    } else {
        queue_->setVisible(false);
        take_room_from_rows(full_rows_height_ + FREE_SPACE - height_without_queue_);
        // The window's minimum follows the layout only once the layout has dropped the queue.
        column->activate();
        set_minimum_size();
        window_->resize(window_->width(), height_without_queue_);
    }
}

void WindowFit::compact_rows(bool compact) {
    take_room_from_rows(compact ? std::numeric_limits<int>::max() : 0);
}

// The room is taken from the rows below the appearance switch, each giving up its share of what
// it has above COMPACT_ROW_MARGIN; only when that is not enough do all rows keep just that.
void WindowFit::take_room_from_rows(int pixels) {
    if (pixels == room_taken_) return;
    if (row_margins_.empty()) {
        for (int i = 0; i < top_rows_->count(); ++i)
            if (QLayout* row = top_rows_->itemAt(i)->layout())
                row_margins_.emplace_back(row, row->contentsMargins());
    }
    room_taken_ = std::max(pixels, 0);
    auto spare = [](int margin) { return std::max(margin - COMPACT_ROW_MARGIN, 0); };
    int below_switch = 0;
    for (size_t i = 1; i < row_margins_.size(); ++i)
        below_switch += spare(row_margins_[i].second.top()) + spare(row_margins_[i].second.bottom());
    const bool all = room_taken_ > below_switch;
    // Rounded up, so the rows give at least what is asked.
    auto keep = [&](int margin) {
        if (all) return std::min(margin, COMPACT_ROW_MARGIN);
        const long given = (static_cast<long>(spare(margin)) * room_taken_ + below_switch - 1) /
                           std::max(below_switch, 1);
        return margin - static_cast<int>(given);
    };
    for (size_t i = 0; i < row_margins_.size(); ++i) {
        const auto& [row, margins] = row_margins_[i];
        if (i == 0 && !all)
            row->setContentsMargins(margins);
        else
            row->setContentsMargins(margins.left(), keep(margins.top()), margins.right(),
                                    keep(margins.bottom()));
    }
}

WindowFit::~WindowFit() = default;

}  // namespace gui_layout
