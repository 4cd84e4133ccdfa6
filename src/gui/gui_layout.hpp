#pragma once
// Where the window's rows sit and how the window's size follows the screen and the queue: the
// rows' placement (padding, alignment, a control beside a centred one), the fit of the window to
// the screen's available area, and the room between the rows that gives way when the window is
// short or the queue is open.

#include <QBoxLayout>
#include <QLayout>
#include <QMargins>
#include <QObject>
#include <QWidget>
#include <memory>
#include <utility>
#include <vector>

namespace gui_layout {

// Every row's control is at least this tall, and buttons and menus at least this wide.
constexpr int ROW_HEIGHT = 28;
constexpr int CONTROL_WIDTH = 140;

// Where a row sits: padding on each side, and whether its widget fills the width, keeps to the
// left or is centred.
struct Placement {
    enum class Align { centre, fill, left };
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
    Align align = Align::centre;
};

// A row holding `widget` placed as `placement` says.
QHBoxLayout* row_for(QWidget* widget, const Placement& placement);
// A row with `centre` in the middle, as row_for centres it, and `extra` to its right; a blank of
// the same width on the left keeps `centre` where it would be alone.
QHBoxLayout* beside(QWidget* centre, QWidget* extra, int top);

// `widget` at least a row tall and, given a width, at least that wide.
template <typename Widget>
Widget* sized(Widget* widget, int min_width = 0) {
    widget->setMinimumHeight(ROW_HEIGHT);
    if (min_width > 0) widget->setMinimumWidth(min_width);
    return widget;
}

// The window's size: made once every row is in place. The window may be shorter than its rows
// with all their room: the room between the rows gives way first, so every control, the bar and
// the status line still show; the window's minimum is the rows with the least room. At start the
// window is fitted to the screen's available area with its frame: once now and once more when the
// window manager has framed it (the frame's size is known only then).
class WindowFit : public QObject {
  public:
    // `window`'s layout is a column: the top rows, the queue's row, free space, the bottom rows.
    WindowFit(QWidget* window, QVBoxLayout* top_rows, QWidget* queue);
    ~WindowFit() override;
    WindowFit(const WindowFit&) = delete;
    WindowFit& operator=(const WindowFit&) = delete;

    // Shows the queue or hides it: the window grows for it when it opens and gives the room back
    // when it closes. With a queue the rows above it take less room between them, so the window
    // fits a laptop's screen; without one, every row has its own room back.
    void show_queue(bool shown);

  private:
    // Its own size and place where they fit; else the height gives way, then the width, and the
    // frame's corner moves in from the edges.
    void fit_to_screen();
    // The rows' room for the window's height now.
    void fit_rows();
    void set_minimum_size();
    void compact_rows(bool compact);
    // Takes `pixels` of room from between the rows (none for 0 or less).
    void take_room_from_rows(int pixels);

    QWidget* window_;
    QVBoxLayout* top_rows_;
    QWidget* queue_;
    // Gives the room between the rows back, or takes it, as the window's height allows.
    std::unique_ptr<QObject> resize_watcher_;
    // Fits the window to the screen once its frame is known; gone after that.
    std::unique_ptr<QObject> frame_watcher_;
    // The rows' height with all their room between them.
    int full_rows_height_ = 0;
    // The window's height before the queue opened, given back when it closes.
    int height_without_queue_ = 0;
    // The rows' own margins, and how much room has been taken from them.
    std::vector<std::pair<QLayout*, QMargins>> row_margins_;
    int room_taken_ = 0;
};

}  // namespace gui_layout
