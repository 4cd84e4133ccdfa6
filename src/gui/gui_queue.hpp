#pragma once
// The window's queue: files, folders and addresses waiting to be converted as one batch. Each row
// shows an item's name, its state (with a bar while it converts) and, once it has ended, its
// output size or why it failed or was skipped. The queue only shows and keeps items; the batch
// runner converts them (see gui_batch.cpp).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "batch.hpp"

class QLabel;
class QMimeData;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace gui_queue {

// The text a row shows for `state`: "Waiting", "Converting", "Converted", "Failed" and so on.
QString state_text(batch::State state);

// Everything usable a drag carries, in its order: local files and folders (as paths) and http(s)
// addresses, as links or as lines of text. Other links and text are left out.
QStringList dropped_inputs(const QMimeData* data);

}  // namespace gui_queue

class BatchQueue : public QWidget {
    Q_OBJECT

  public:
    explicit BatchQueue(QWidget* parent = nullptr);

    // Why an input added nothing new: the line for the user, and its kind.
    struct Problem {
        enum class Kind {
            no_video_files,  // a folder (or file) that holds no video, which may come later
            other,           // the input could not be read or collected
        };
        Kind kind;
        std::string input;
        std::string text;
    };
    // Adds files, folders and addresses (paths as bytes, as the system gives them). A folder adds
    // the videos inside it and its subfolders; a file already in the queue stays at its first
    // place. Returns a problem for each input that added nothing new.
    std::vector<Problem> add(const std::vector<std::string>& inputs);
    // Files a watched folder handed over as complete: each joins the queue at its end (a file it
    // shows already keeps its row, and one taken out comes back, since it has changed), those that
    // are not video are told beside the title. Returns the ids of the files' rows, to be run.
    std::vector<int> add_found(const std::string& folder, const std::vector<std::string>& files);
    // The folders added, in order.
    std::vector<std::string> folders() const;
    // Empties the queue (not while a batch runs).
    void clear();
    // Removes the selected rows (not while a batch runs).
    void remove_selected();

    int count() const { return static_cast<int>(rows_.size()); }
    bool empty() const { return rows_.empty(); }

    // What a new batch runs: every row that has not been converted or skipped yet, in order, each
    // with its row id and its item, which sends its output to `output_dir` (or the matching
    // subfolder of it for a file found in an added folder).
    struct Runnable {
        std::vector<int> ids;
        std::vector<batch::Item> items;
        size_t left_out = 0;     // files the added folders hold that are not video
        size_t own_outputs = 0;  // files the added folders hold that this program made
    };
    Runnable runnable(const std::string& output_dir) const;
    // The same for the rows with `ids` that are still there, whatever their state, in the
    // queue's order.
    Runnable runnable_of(const std::vector<int>& ids, const std::string& output_dir) const;

    // While a batch runs, rows cannot be removed and the queue cannot be cleared.
    void set_running(bool running);
    bool running() const { return running_; }
    // Shows what the batch runner reported for the row with `id` (ignored once it is gone).
    void show_update(int id, const batch::ItemUpdate& update);
    // The row's name as the list shows it, and its state; empty / waiting for an unknown id.
    QString name_of(int id) const;
    batch::State state_of(int id) const;
    // Files the added folders hold that the queue left out as not video.
    const std::vector<std::string>& left_out() const { return left_out_; }

    // Column of each row's state and bar; the name comes first and the result last.
    static constexpr int NAME_COLUMN = 0;
    static constexpr int STATE_COLUMN = 1;
    static constexpr int RESULT_COLUMN = 2;
    // Item data role of the state column holding the fraction shown as a bar (absent: no bar).
    static constexpr int FRACTION_ROLE = Qt::UserRole + 1;

    QLabel* title = nullptr;
    QTreeWidget* list = nullptr;
    QPushButton* remove_button = nullptr;
    QPushButton* clear_button = nullptr;

  signals:
    // The number of rows changed. The queue starts hidden; its owner shows it while it has rows.
    void count_changed(int count);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Row {
        int id;
        batch::Item item;  // its output_dir is relative to the batch's output directory
        batch::State state = batch::State::waiting;
        QTreeWidgetItem* view;
    };
    Row* find(int id);
    const Row* find(int id) const;
    // Rebuilds the rows from every input added so far, keeping the state of rows already shown.
    void rebuild();
    void refresh_controls();
    // The row's item with its output under `output_dir`.
    static batch::Item runnable_item(const Row& row, const std::string& output_dir);
    static void show_state(Row& row, const batch::ItemUpdate& update);

    // Every input added, in order, and the sources the user took out again.
    std::vector<std::string> inputs_;
    // Files the added folders hold that are not video, and that this program made (its own
    // outputs, never converted again), told beside the title.
    std::vector<std::string> left_out_;
    std::vector<std::string> own_outputs_;
    std::set<std::string> removed_;
    std::vector<Row> rows_;
    int next_id_ = 1;
    bool running_ = false;
};

// Takes drops for the queue: several files or addresses, a folder, or anything usable while the
// queue has rows. Everything else (one file or one address with no queue) it leaves to the
// window's own drop handling, which fills the one-file choosers. Installed on `window` after
// that handler, so it sees each drag first.
class QueueDrops : public QObject {
    Q_OBJECT

  public:
    QueueDrops(QWidget* window, const BatchQueue* queue,
               std::function<void(const QStringList&)> on_inputs);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool takes(const QStringList& inputs) const;

    const BatchQueue* queue_;
    std::function<void(const QStringList&)> on_inputs_;
};
