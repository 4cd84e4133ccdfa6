/*
 * Keeps the window's queue of inputs to convert, shows how each row is doing, and takes files,
 * folders and web addresses dropped on the window. add() turns inputs into items through
 * batch::collect, and rebuild() merges those with the rows already there; add_found() appends rows
 * for files found in a folder without recording an input. Each row ties an item, its state and its
 * view in the tree to an id: runnable() and runnable_of() give out ids beside items, and
 * show_update() takes an id back to redraw that row. While a row converts, show_state() stores its
 * fraction under FRACTION_ROLE, from which StateDelegate draws a bar. set_running() sets the flag
 * that holds off clear() and remove_selected(). QueueDrops filters the window's drag events and
 * passes the inputs it accepts to a callback.
 */
#include "gui_queue.hpp"

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "batch_progress.hpp"
#include "gui_text.hpp"
#include "paths.hpp"

namespace gui_queue {

QString state_text(batch::State state) {
    switch (state) {
        case batch::State::waiting: return QStringLiteral("Waiting");
        case batch::State::downloading: return QStringLiteral("Downloading");
        case batch::State::converting: return QStringLiteral("Converting");
        case batch::State::done: return QStringLiteral("Converted");
        case batch::State::failed: return QStringLiteral("Failed");
        case batch::State::skipped: return QStringLiteral("Skipped");
        case batch::State::cancelled: return QStringLiteral("Cancelled");
    }
    // Reached only by a value that no case names. Without a default label, compilers can warn when
    // a state is added and not handled here.
    return {};
}

namespace {
bool is_web_address(const QUrl& url) {
    return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") &&
           !url.host().isEmpty();
}
}  // namespace

// Reads the URL list first and falls back to plain text only when there is none, so a drop that
// carries both forms is not counted twice. An empty result means there was nothing usable in the
// drop.
QStringList dropped_inputs(const QMimeData* data) {
    QStringList inputs;
    if (data->hasUrls()) {
        for (const QUrl& url : data->urls()) {
            if (url.isLocalFile()) {
                const QFileInfo info(url.toLocalFile());
                // Only what exists now as a file or a folder is taken; a path that is gone, or one
                // to a device or socket, is left out without a message.
                if (info.isFile() || info.isDir()) inputs.append(url.toLocalFile());
            } else if (is_web_address(url)) {
                // The fully encoded form keeps special characters percent-encoded, so the address
                // stays plain ASCII in the string passed on.
                inputs.append(url.toString(QUrl::FullyEncoded));
            }
        }
        // Returns even when no URL was usable: the text beside a URL list is not tried as a second
        // chance.
        return inputs;
    }
    if (data->hasText()) {
        // One address per line; trimming also removes the carriage return that CRLF text leaves at
        // the end of each piece.
        for (const QString& line : data->text().split(QLatin1Char('\n'))) {
            const QString text = line.trimmed();
            // Strict parsing rejects a line with spaces in it, so a sentence that merely starts
            // with an address is not taken for one.
            if (is_web_address(QUrl(text, QUrl::StrictMode))) inputs.append(text);
        }
    }
    return inputs;
}

}  // namespace gui_queue

namespace {

using gui_queue::state_text;

// The state column draws a bar under its text while the row converts.
class StateDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QVariant fraction = index.data(BatchQueue::FRACTION_ROLE);
        // show_state() stores an invalid QVariant for each state but converting, and that alone
        // decides between the plain cell and the bar.
        if (!fraction.isValid()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionProgressBar bar;
        bar.initFrom(option.widget);
        bar.rect = option.rect.adjusted(2, 2, -2, -2);
        bar.minimum = 0;
        // A thousand steps instead of a hundred let the bar move by less than a percent at a time.
        bar.maximum = 1000;
        const double value = fraction.toDouble();
        // A fraction of 0.4279 becomes 428 of 1000. NaN is caught first because std::clamp would
        // let it through, and rounding it to an integer has no defined result; values outside 0 to
        // 1 end at the nearer limit.
        bar.progress = std::isnan(value) ? 0 : static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 1000));
        bar.text = index.data().toString();
        bar.textVisible = true;
        bar.textAlignment = Qt::AlignCenter;
        bar.state |= QStyle::State_Horizontal;
        // The view's own style is preferred so the bar matches the list even when that widget has
        // a style different from the application's.
        const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
    }
};

// What the rows of a batch keep of an item's output directory: the part below the batch's
// output directory ("" for the directory itself). Collected against "" it is exactly that.
const std::string RELATIVE_ROOT;

using gui_text::from_bytes;

// The view of a new row for `item`: its name, its source in the tooltip, waiting.
QTreeWidgetItem* waiting_view(const batch::Item& item) {
    // Made without a parent: the view belongs to no tree until the caller adds it to the list as a
    // top-level item.
    auto* view = new QTreeWidgetItem;
    view->setText(BatchQueue::NAME_COLUMN, from_bytes(item.display_name));
    view->setToolTip(BatchQueue::NAME_COLUMN, from_bytes(item.source));
    view->setText(BatchQueue::STATE_COLUMN, state_text(batch::State::waiting));
    return view;
}

}  // namespace

BatchQueue::BatchQueue(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    auto* header = new QHBoxLayout;
    title = new QLabel(this);
    remove_button = new QPushButton(QStringLiteral("Remove"), this);
    remove_button->setAccessibleName(QStringLiteral("Remove selected items from the queue"));
    clear_button = new QPushButton(QStringLiteral("Clear"), this);
    clear_button->setAccessibleName(QStringLiteral("Clear the queue"));
    header->addWidget(title);
    header->addStretch();
    header->addWidget(remove_button);
    header->addWidget(clear_button);

    list = new QTreeWidget(this);
    list->setAccessibleName(QStringLiteral("Queue"));
    list->setColumnCount(3);
    list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("State"), QStringLiteral("Result")});
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setAlternatingRowColors(true);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // A view does not take ownership of its delegate, so the list is made its parent and deletes
    // it.
    list->setItemDelegateForColumn(STATE_COLUMN, new StateDelegate(list));
    list->header()->setStretchLastSection(true);
    // The name column takes whatever width the other two leave. The state column is fixed, and the
    // result column can be dragged wider by the user.
    list->header()->setSectionResizeMode(NAME_COLUMN, QHeaderView::Stretch);
    list->header()->setSectionResizeMode(STATE_COLUMN, QHeaderView::Fixed);
    list->header()->setSectionResizeMode(RESULT_COLUMN, QHeaderView::Interactive);
    list->header()->setStretchLastSection(false);
    list->header()->resizeSection(STATE_COLUMN, 130);
    list->header()->resizeSection(RESULT_COLUMN, 150);
    // Key presses in the list reach eventFilter() below before the list handles them.
    list->installEventFilter(this);

    column->addLayout(header);
    column->addWidget(list, 1);

    connect(remove_button, &QPushButton::clicked, this, &BatchQueue::remove_selected);
    connect(clear_button, &QPushButton::clicked, this, &BatchQueue::clear);
    connect(list, &QTreeWidget::itemSelectionChanged, this, &BatchQueue::refresh_controls);
    // Fills in the title and disables both buttons for the empty queue; it needs the title, the
    // buttons and the list to exist already.
    refresh_controls();
    setVisible(false);
}

// Adds what can be used and returns a problem for the rest; one bad input does not stop the
// others. An input that yields items can still report problems of its own. The rows themselves are
// made once, in rebuild(), after the loop.
std::vector<BatchQueue::Problem> BatchQueue::add(const std::vector<std::string>& inputs) {
    std::vector<Problem> problems;
    bool added = false;
    for (const auto& input : inputs) {
        // Each input on its own first, to tell the user which one brought nothing.
        const batch::Collected found = batch::collect({input}, RELATIVE_ROOT);
        for (const auto& problem : found.problems)
            problems.push_back({Problem::Kind::other, input, problem});
        if (found.items.empty()) {
            const std::string left_out = batch::left_alone_text(
                found.left_out.size(), found.own_outputs.size(), found.left_as_is.size());
            if (found.problems.empty())
                problems.push_back({Problem::Kind::no_video_files, input,
                                    "No video files in: " + input +
                                        (left_out.empty() ? "" : " (" + left_out + ")")});
            // An input that yielded nothing is not remembered in inputs_, so later rebuilds do not
            // collect it again.
            continue;
        }
        // Added again on purpose: what was taken out comes back.
        for (const auto& item : found.items) removed_.erase(item.source);
        // Repeating an input does not list it twice, yet still leads to a rebuild, which is what
        // brings back rows removed earlier.
        if (std::find(inputs_.begin(), inputs_.end(), input) == inputs_.end())
            inputs_.push_back(input);
        added = true;
    }
    if (added) rebuild();
    return problems;
}

// All inputs are collected together, so a file reached twice (given on its own and inside an added
// folder, or by two paths) is one row, at its first place.
void BatchQueue::rebuild() {
    // Collecting reads the inputs afresh, so files that have appeared in an added folder since the
    // last time get rows now.
    const batch::Collected all = batch::collect(inputs_, RELATIVE_ROOT);
    left_out_ = all.left_out;
    own_outputs_ = all.own_outputs;
    std::vector<Row> rows;
    for (const auto& item : all.items) {
        // Removed sources must be filtered here because their input stays in inputs_: a folder
        // with one file taken out still yields that file.
        if (removed_.contains(item.source)) continue;
        const auto known = std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) {
            return row.item.source == item.source;
        });
        if (known != rows_.end()) {
            // The copy keeps the row's id, state and view, so ids given out by runnable() still
            // find it after the rebuild. Clearing the old view pointer marks the row as carried
            // over, so the loop below does not add it a second time.
            rows.push_back(*known);
            known->view = nullptr;  // moved over
            continue;
        }
        rows.push_back(Row{next_id_++, item, batch::State::waiting, waiting_view(item)});
    }
    // Rows from inputs that no longer yield them (a file gone since) stay until cleared, since the
    // user may want to see how they ended.
    for (auto& row : rows_) {
        if (row.view != nullptr) rows.push_back(row);
    }
    while (list->topLevelItemCount() > 0) list->takeTopLevelItem(0);
    // The tree was emptied by taking its items out one at a time, since clear() would delete the
    // views these rows still point to. They go back in the new order.
    rows_ = std::move(rows);
    for (const Row& row : rows_) list->addTopLevelItem(row.view);
    refresh_controls();
    emit count_changed(count());
}

// Adds the given files straight to the end, keeping existing rows where they are, and returns one
// id for each item found. A file already queued gives the id of its existing row, whatever its
// state, so the caller can address old and new rows alike. The folder is not recorded in inputs_;
// on a later rebuild() these rows survive through the loop that keeps rows no input yields.
std::vector<int> BatchQueue::add_found(const std::string& folder,
                                       const std::vector<std::string>& files) {
    const batch::Collected found = batch::collect_found(folder, files, RELATIVE_ROOT);
    for (auto [known, paths] : {std::pair{&left_out_, &found.left_out},
                                std::pair{&own_outputs_, &found.own_outputs}})
        for (const auto& path : *paths)
            if (std::find(known->begin(), known->end(), path) == known->end())
                known->push_back(path);
    std::vector<int> ids;
    const int before = count();
    for (const auto& item : found.items) {
        // A file removed by hand earlier may come back, as it does with add().
        removed_.erase(item.source);
        const auto known = std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) {
            return row.item.source == item.source;
        });
        if (known != rows_.end()) {
            ids.push_back(known->id);
            continue;
        }
        rows_.push_back(Row{next_id_++, item, batch::State::waiting, waiting_view(item)});
        list->addTopLevelItem(rows_.back().view);
        ids.push_back(rows_.back().id);
    }
    refresh_controls();
    // Announced only on a real change: if every file already had a row, the count is the same.
    if (count() != before) emit count_changed(count());
    return ids;
}

// Asks the file system each time, so an added folder that has since been deleted is not returned.
std::vector<std::string> BatchQueue::folders() const {
    std::vector<std::string> folders;
    for (const auto& input : inputs_)
        if (QFileInfo(from_bytes(input)).isDir()) folders.push_back(input);
    return folders;
}

void BatchQueue::clear() {
    if (running_) return;
    // Deletes the views, so the rows pointing to them have to go right after. next_id_ is not
    // reset: an id from before the clearing finds no row instead of a new, unrelated one.
    list->clear();
    rows_.clear();
    inputs_.clear();
    removed_.clear();
    left_out_.clear();
    own_outputs_.clear();
    refresh_controls();
    emit count_changed(0);
}

void BatchQueue::remove_selected() {
    if (running_) return;
    const auto selected = list->selectedItems();
    if (selected.isEmpty()) return;
    // The selection was copied beforehand, so deleting views does not change the list being
    // searched. Each source goes into removed_ to keep rebuild() from bringing it back, and
    // deleting a view also takes it out of the tree.
    std::erase_if(rows_, [&](const Row& row) {
        if (!selected.contains(row.view)) return false;
        removed_.insert(row.item.source);
        delete row.view;
        return true;
    });
    refresh_controls();
    emit count_changed(count());
}

// Gives the rows a new run should take, with ids[i] belonging to items[i]. Done and skipped rows
// are passed over; failed and cancelled ones are included, so starting again retries them.
BatchQueue::Runnable BatchQueue::runnable(const std::string& output_dir) const {
    Runnable runnable;
    runnable.left_out = left_out_.size();
    runnable.own_outputs = own_outputs_.size();
    for (const Row& row : rows_) {
        if (row.state == batch::State::done || row.state == batch::State::skipped) continue;
        runnable.ids.push_back(row.id);
        runnable.items.push_back(runnable_item(row, output_dir));
    }
    return runnable;
}

// Unlike runnable(), takes the named rows whatever their state, even done ones. The result follows
// the order of the rows, not of `ids`, and an id without a row is left out, so it can be shorter
// than what was asked for.
BatchQueue::Runnable BatchQueue::runnable_of(const std::vector<int>& ids,
                                             const std::string& output_dir) const {
    Runnable runnable;
    for (const Row& row : rows_) {
        if (std::find(ids.begin(), ids.end(), row.id) == ids.end()) continue;
        runnable.ids.push_back(row.id);
        runnable.items.push_back(runnable_item(row, output_dir));
    }
    return runnable;
}

batch::Item BatchQueue::runnable_item(const Row& row, const std::string& output_dir) {
    // Works on a copy: the row keeps its relative directory, so the next run can use another
    // output directory. An item with directory "a" is joined onto `output_dir`, and one with ""
    // goes into `output_dir` itself.
    batch::Item item = row.item;
    item.output_dir = item.output_dir.empty() ? output_dir
                                              : paths::join_path(output_dir, item.output_dir);
    return item;
}

void BatchQueue::set_running(bool running) {
    // Only clear() and remove_selected() are held back by this flag; add() and add_found() do not
    // look at it, so rows can still join during a run.
    running_ = running;
    refresh_controls();
}

// Returns null for an id whose row is gone, which callers have to check. The pointer leads into
// rows_, so it must not be kept across anything that adds or removes rows.
BatchQueue::Row* BatchQueue::find(int id) {
    const auto row = std::find_if(rows_.begin(), rows_.end(), [id](const Row& r) { return r.id == id; });
    return row == rows_.end() ? nullptr : &*row;
}

const BatchQueue::Row* BatchQueue::find(int id) const {
    // The non-const find() changes nothing itself, and the result is const again here, which is
    // what makes the cast acceptable.
    return const_cast<BatchQueue*>(this)->find(id);
}

QString BatchQueue::name_of(int id) const {
    const Row* row = find(id);
    return row ? from_bytes(row->item.display_name) : QString();
}

batch::State BatchQueue::state_of(int id) const {
    const Row* row = find(id);
    // An unknown id reads as waiting, so the answer alone does not tell that the row exists.
    return row ? row->state : batch::State::waiting;
}

void BatchQueue::show_update(int id, const batch::ItemUpdate& update) {
    // An update for a row that no longer exists is dropped.
    if (Row* row = find(id)) show_state(*row, update);
}

// Rewrites the state, result and tooltips in full from `update`, so nothing of an earlier run
// stays on a row that is converted again.
void BatchQueue::show_state(Row& row, const batch::ItemUpdate& update) {
    row.state = update.state;
    QTreeWidgetItem* view = row.view;
    QString state = state_text(update.state);
    QString result;
    QString tip;
    QVariant fraction;
    switch (update.state) {
        case batch::State::converting:
            fraction = update.fraction;
            // Cut down, not rounded: 0.4279 shows as 42%, and 100% does not appear before the
            // fraction reaches 1.
            state += QStringLiteral(" %1%").arg(static_cast<int>(update.fraction * 100));
            break;
        case batch::State::done:
            // A warning shows on the row itself, as a failure's reason does; the notes on hover.
            result = gui_text::size_text(update.output_size);
            tip = from_bytes(update.output_path);
            if (!update.warning.empty()) {
                result += QStringLiteral(" \u00b7 Warning: ") + from_bytes(update.warning);
                tip += QStringLiteral("\n\nWarning: ") + from_bytes(update.warning);
            }
            for (size_t i = 0; i < update.notes.size(); ++i)
                tip += (i == 0 ? QStringLiteral("\n\n") : QStringLiteral("\n")) + from_bytes(update.notes[i]);
            break;
        case batch::State::skipped:
            result = from_bytes(update.reason);
            // The reason already stands in the result column, so the tooltip gives the output's
            // path when there is one.
            tip = from_bytes(update.output_path.empty() ? update.reason : update.output_path);
            break;
        case batch::State::failed:
            // The whole reason and where the tools' own words are kept; their last lines
            // only when no log could be kept.
            result = from_bytes(update.reason);
            tip = result;
            if (!update.log_path.empty())
                tip += QStringLiteral("\n\nLog: ") + from_bytes(update.log_path);
            else if (!update.log_tail.empty())
                tip += QStringLiteral("\n\n") + from_bytes(update.log_tail);
            break;
        // The remaining states have nothing to add: the empty result, tip and fraction below wipe
        // what the row showed before.
        default:
            break;
    }
    view->setText(STATE_COLUMN, state);
    // An invalid fraction is stored on purpose when the row is not converting: it takes the bar
    // away.
    view->setData(STATE_COLUMN, FRACTION_ROLE, fraction);
    view->setText(RESULT_COLUMN, result);
    // The whole reason on hover anywhere on the row, since the column may cut it short; the name
    // keeps telling where the item comes from.
    view->setToolTip(STATE_COLUMN, tip);
    view->setToolTip(RESULT_COLUMN, tip);
    const QString source = from_bytes(row.item.source);
    // Only a failure or a warning is repeated on the name's tooltip. A plain success or a skip has
    // its tip on the other two columns alone.
    const bool told = update.state == batch::State::failed ||
                      (update.state == batch::State::done && !update.warning.empty());
    view->setToolTip(NAME_COLUMN, told ? source + "\n\n" + tip : source);

}

// Derives the title, its tooltip and both buttons from the current rows, selection and running
// flag, so it has to be called after a change to any of them.
void BatchQueue::refresh_controls() {
    QString text = QStringLiteral("Queue: %1 %2")
                       .arg(count())
                       .arg(count() == 1 ? QStringLiteral("item") : QStringLiteral("items"));
    // What the added folders hold besides videos is told, never passed over in silence; the
    // tooltip names the files.
    // The program's own outputs are named with their reason, apart from files that are not video.
    QStringList left_out_files;
    // A pattern, not finished text: its %1 is replaced by each file's path in the loop below,
    // giving the path followed by the reason in brackets.
    const QString own = QStringLiteral("%1 (") + QString::fromLatin1(batch::MADE_HERE) + ')';
    for (const auto& [paths, reason, named_as] :
         {std::tuple{&left_out_, batch::NOT_VIDEO, QStringLiteral("%1")},
          std::tuple{&own_outputs_, batch::MADE_HERE, own}}) {
        if (paths->empty()) continue;
        text += QStringLiteral(" \u00b7 ") +
                QString::fromStdString(batch::left_out_text(paths->size(), reason));
        // Keeps the tooltip from outgrowing the screen. With 23 paths it names 20 and ends with
        // "and 3 more"; with exactly 20 there is no closing line. The limit applies to each of the
        // two groups separately.
        constexpr size_t NAMED = 20;
        for (size_t i = 0; i < paths->size() && i < NAMED; ++i)
            left_out_files.append(named_as.arg(from_bytes((*paths)[i])));
        if (paths->size() > NAMED)
            left_out_files.append(QStringLiteral("\u2026and %1 more").arg(paths->size() - NAMED));
    }
    title->setText(text);
    title->setToolTip(left_out_files.join(QLatin1Char('\n')));
    remove_button->setEnabled(!running_ && !list->selectedItems().isEmpty());
    clear_button->setEnabled(!running_ && !empty());
}

// Delete in the list removes the selected rows, as in a file manager.
bool BatchQueue::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
            remove_selected();
            // The key counts as handled even when nothing was removed, as during a run, so the
            // list does not act on it either.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- Drops --------------------------------------------------------------------------------------

QueueDrops::QueueDrops(QWidget* window, const BatchQueue* queue,
                       std::function<void(const QStringList&)> on_inputs)
    : queue_(queue), on_inputs_(std::move(on_inputs)) {
    window->setAcceptDrops(true);
    // As a filter on the window, this object sees drag events before the window's own handlers and
    // can leave them to those by returning false.
    window->installEventFilter(this);
}

// Decides whether a drop is the queue's business. Several inputs, or anything once the queue has
// rows, go to the queue; with an empty queue a single input does so only if it is a folder. One
// file or one web address is then left to the window.
bool QueueDrops::takes(const QStringList& inputs) const {
    if (inputs.isEmpty()) return false;
    if (inputs.size() > 1 || !queue_->empty()) return true;
    return QFileInfo(inputs.constFirst()).isDir();
}

bool QueueDrops::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return QObject::eventFilter(watched, event);
    // Enter and move events derive from QDropEvent in Qt, so one cast serves all three types. Each
    // is judged anew, so the pointer shows during the drag whether a drop would be taken.
    auto* drop = static_cast<QDropEvent*>(event);
    const QStringList inputs = gui_queue::dropped_inputs(drop->mimeData());
    if (!takes(inputs)) return false;  // the window's own handling decides
    // Only read, never moved: the source must not delete what the user pointed at.
    if (drop->possibleActions() & Qt::CopyAction)
        drop->setDropAction(Qt::CopyAction);
    else if (drop->possibleActions() & Qt::LinkAction)
        drop->setDropAction(Qt::LinkAction);
    else
        return false;
    // acceptProposedAction() would put the source's proposed action back in place of the one
    // chosen above, and that could be a move.
    drop->accept();
    // Taken up once the drop has ended: the queue may show a box, and a box opened inside the
    // drop would hold the application the files came from until it is closed.
    if (type == QEvent::Drop)
        QMetaObject::invokeMethod(
            this, [this, inputs] { on_inputs_(inputs); }, Qt::QueuedConnection);
    // Stops the event here, so the window does not handle the same drop a second time.
    return true;
}
