#include "gui.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "batch_progress.hpp"
#include "config.hpp"
#include "diag.hpp"
#include "gui_text.hpp"
#include "downloader.hpp"
#include "upload.hpp"

const QStringList VideoConverterGUI::TARGETS = {QStringLiteral("Edit (DNxHR .mov)"),
                                                QStringLiteral("Upload (H.264 .mp4)")};

namespace {

// The target menu's entries (TARGETS) and the targets they stand for.
converter::Target target_of_menu(int index) {
    return index == 1 ? converter::Target::upload : converter::Target::edit;
}
int menu_index_of(converter::Target target) {
    return target == converter::Target::upload ? 1 : 0;
}

}  // namespace

const QStringList VideoConverterGUI::LOUDNESS_TARGETS = {
    QStringLiteral("\u221214 LUFS"), QStringLiteral("\u221216 LUFS"), QStringLiteral("\u221223 LUFS")};
const std::vector<double> VideoConverterGUI::LOUDNESS_VALUES = {-14.0, -16.0, -23.0};

const QStringList VideoConverterGUI::COOKIE_BROWSERS = [] {
    QStringList names;
    for (const auto& name : downloader::COOKIE_BROWSERS) names << QString::fromStdString(name);
    return names;
}();

namespace {

// The bar while a controller is busy with something whose end it cannot tell (a download, the
// plan): a running indeterminate bar; else the determinate one, standing.
void show_busy(ProgressBar& progress, bool busy) {
    progress.set_mode(busy ? ProgressBar::Mode::indeterminate : ProgressBar::Mode::determinate);
    if (busy)
        progress.start();
    else
        progress.stop();
}

constexpr int WINDOW_X = 100;
constexpr int WINDOW_Y = 100;
constexpr int WINDOW_WIDTH = 600;
constexpr int WINDOW_HEIGHT = 750;
// Every row's control is at least this tall, and buttons and menus at least this wide.
constexpr int ROW_HEIGHT = 28;
constexpr int CONTROL_WIDTH = 140;
// Room between the text of a field and its coloured edge.
constexpr int FIELD_TEXT_MARGIN = 6;
constexpr int LINK_FONT_PIXELS = 12;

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
using Align = Placement::Align;

QHBoxLayout* row_for(QWidget* widget, const Placement& placement) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(placement.left, placement.top, placement.right, placement.bottom);
    row->setSpacing(0);
    switch (placement.align) {
        case Align::fill:
            row->addWidget(widget);
            break;
        case Align::left:
            row->addWidget(widget);
            row->addStretch();
            break;
        case Align::centre:
            row->addStretch();
            row->addWidget(widget);
            row->addStretch();
            break;
    }
    return row;
}

template <typename Widget>
Widget* sized(Widget* widget, int min_width = 0) {
    widget->setMinimumHeight(ROW_HEIGHT);
    if (min_width > 0)
        widget->setMinimumWidth(min_width);
    return widget;
}

ElidedLabel* field(const QString& text, QWidget* parent) {
    auto* label = sized(new ElidedLabel(text, Qt::ElideMiddle, parent));
    label->setContentsMargins(FIELD_TEXT_MARGIN, 0, FIELD_TEXT_MARGIN, 0);
    label->setAutoFillBackground(true);
    label->setBackgroundRole(gui_theme::FIELD_ROLE);
    return label;
}

QComboBox* option_menu(const QStringList& options, QWidget* parent) {
    auto* menu = sized(new QComboBox(parent), CONTROL_WIDTH);
    menu->addItems(options);
    return menu;
}

// A row with `centre` in the middle, as row_for centres it, and `extra` to its right; a blank of
// the same width on the left keeps `centre` where it would be alone.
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

QStringList to_qt(const std::vector<std::string>& texts) {
    QStringList list;
    for (const auto& text : texts)
        list.append(QString::fromStdString(text));
    return list;
}

}  // namespace

VideoConverterGUI::VideoConverterGUI(QWidget* master_window)
    : master(master_window), quality_var(QString::fromStdString(config::DEFAULT_QUALITY_LEVEL)) {
    master->setWindowTitle(QStringLiteral("Video Converter"));
    master->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    master->move(WINDOW_X, WINDOW_Y);
    gui_theme::use_fusion_style();
    _set_appearance(gui_theme::Appearance::dark);
    QApplication::setWindowIcon(gui_theme::app_icon());

    _create_layout();
    _create_footer();
    _create_status_and_progress();
    _create_mode_switch();
    _create_choosers();
    _create_options();
    _create_commands();
    _create_queue();
    _let_spacing_give_way();
    _connect_jobs();
    _connect_batches();
    _create_watch();
    _accept_drops();
    _set_up_keyboard();
    _set_up_accessibility();
    _restore_choices();
    ytdlp_actions = new YtdlpUpdateAction(master);
    _end_job_on_close();
}

VideoConverterGUI::~VideoConverterGUI() {
    _remember_choices();
    // The watch hands nothing more over once the controllers are going.
    folder_watch.reset();
    // A job that runs stops first, while everything it shows is still there.
    batches.reset();
    jobs.reset();
}

// Rows from the top, free space, then the rows packed at the bottom.
void VideoConverterGUI::_create_layout() {
    auto* column = new QVBoxLayout(master);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _top_rows = new QVBoxLayout;
    _bottom_rows = new QVBoxLayout;
    column->addLayout(_top_rows);
    column->addStretch(1);
    column->addLayout(_bottom_rows);
}

void VideoConverterGUI::_create_footer() {
    footer_frame = new QFrame(master);
    footer_frame->setFrameShape(QFrame::NoFrame);
    auto* footer = new QHBoxLayout(footer_frame);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(0);

    nickname_label = new QLabel(QStringLiteral("by Velmaund"), footer_frame);
    const QString page = QString::fromStdString(config::PROJECT_PAGE_URL);
    gitea_link = new LinkLabel(page, footer_frame);
    QPalette link_colours = gitea_link->palette();
    link_colours.setColor(QPalette::WindowText, gui_theme::LINK);
    gitea_link->setPalette(link_colours);
    QObject::connect(gitea_link, &LinkLabel::clicked, &_context, [this, page] { open_link(page); });
    QFont link_font(QStringLiteral("sans-serif"));
    link_font.setPixelSize(LINK_FONT_PIXELS);
    link_font.setUnderline(true);
    gitea_link->setFont(link_font);

    footer->addSpacing(10);
    footer->addWidget(nickname_label);
    footer->addStretch();
    footer->addWidget(gitea_link);
    footer->addSpacing(10);
    _bottom_rows->insertLayout(0, row_for(footer_frame, {10, 10, 5, 10, Align::fill}));
}

void VideoConverterGUI::_create_status_and_progress() {
    status_label = sized(new ElidedLabel(status_var.get(), Qt::ElideRight, master));
    bind_text(status_var, status_label);
    _bottom_rows->insertLayout(0, row_for(status_label, {10, 10, 5, 0, Align::fill}));

    progress = new ProgressBar(master);
    progress->setFixedHeight(progress->fontMetrics().height() + 4);
    _bottom_rows->insertLayout(0, row_for(progress, {10, 10, 0, 10, Align::fill}));
    progress->set(0);
}

void VideoConverterGUI::_create_mode_switch() {
    mode_switch = new ToggleSwitch(QStringLiteral("Dark Mode"), master);
    // Every change of the switch counts, also one made by a screen reader's "toggle".
    QObject::connect(mode_switch, &QAbstractButton::toggled, &_context, [this] { toggle_mode(); });
    _top_rows->addLayout(row_for(mode_switch, {20, 20, 10, 10, Align::left}));
    mode_switch->setChecked(true);
    toggle_mode();
}

void VideoConverterGUI::_create_choosers() {
    label = sized(new QLabel(QStringLiteral("Select video file or enter URL:"), master));
    _top_rows->addLayout(row_for(label, {0, 0, 10, 5, Align::centre}));

    filepath_label = field(NO_FILE_SELECTED, master);
    _top_rows->addLayout(row_for(filepath_label, {20, 20, 5, 5, Align::fill}));

    // Browse picks the one file; beside it, of equal width so Browse stays centred, the two
    // controls that fill the batch queue.
    add_files_button = sized(new QPushButton(QStringLiteral("Add Files…"), master));
    add_files_button->setAccessibleName(QStringLiteral("Add Files"));
    add_files_button->setAccessibleDescription(
        QStringLiteral("Adds video files to the batch queue"));
    _on_click(add_files_button, &VideoConverterGUI::add_files);
    browse_button = sized(new QPushButton(QStringLiteral("Browse"), master), CONTROL_WIDTH);
    _on_click(browse_button, &VideoConverterGUI::browse_file);
    add_folder_button = sized(new QPushButton(QStringLiteral("Add Folder…"), master));
    add_folder_button->setAccessibleName(QStringLiteral("Add Folder"));
    add_folder_button->setAccessibleDescription(
        QStringLiteral("Adds the videos of a folder and its subfolders to the batch queue"));
    _on_click(add_folder_button, &VideoConverterGUI::add_folder);
    const int side_width = std::max({CONTROL_WIDTH, add_files_button->sizeHint().width(),
                                     add_folder_button->sizeHint().width()});
    add_files_button->setFixedWidth(side_width);
    add_folder_button->setFixedWidth(side_width);
    auto* browse_row = new QHBoxLayout;
    browse_row->setContentsMargins(0, 5, 0, 5);
    browse_row->setSpacing(10);
    browse_row->addStretch();
    browse_row->addWidget(add_files_button);
    browse_row->addWidget(browse_button);
    browse_row->addWidget(add_folder_button);
    browse_row->addStretch();
    _top_rows->addLayout(browse_row);

    // Under Add Folder, at its left edge: the watch of the queue's folders.
    watch_check = new QCheckBox(QStringLiteral("Watch for new files"), master);
    watch_check->setAccessibleDescription(QStringLiteral(
        "Watches the folders of the queue and converts each file that lands in them"));
    auto* watch_row = new QHBoxLayout;
    watch_row->setContentsMargins(0, 0, 0, 5);
    watch_row->setSpacing(0);
    watch_row->addStretch();
    watch_row->addSpacing(2 * side_width + CONTROL_WIDTH + 2 * browse_row->spacing() -
                          side_width);
    watch_row->addWidget(watch_check);
    auto* watch_room = new QWidget(master);
    watch_room->setFixedWidth(std::max(side_width - watch_check->sizeHint().width(), 0));
    watch_room->setFocusPolicy(Qt::NoFocus);
    watch_row->addWidget(watch_room);
    watch_row->addStretch();
    _top_rows->addLayout(watch_row);

    url_label = sized(new QLabel(QStringLiteral("URL:"), master));
    _top_rows->addLayout(row_for(url_label, {0, 0, 15, 5, Align::centre}));

    url_entry = sized(new QLineEdit(master));
    url_entry->setPlaceholderText(QStringLiteral("https://..."));
    _top_rows->addLayout(row_for(url_entry, {20, 20, 5, 5, Align::fill}));
}

void VideoConverterGUI::_create_options() {
    quality_label = sized(new QLabel(QStringLiteral("Quality:"), master));
    _top_rows->addLayout(row_for(quality_label, {0, 0, 15, 5, Align::centre}));

    quality_menu = option_menu(to_qt(config::QUALITY_LEVELS), master);
    bind_choice(quality_var, quality_menu);
    target_menu = option_menu(TARGETS, master);
    _top_rows->addLayout(beside(quality_menu, target_menu, 5));

    _create_target_choice();

    cookies_label = sized(new QLabel(QStringLiteral("Cookies from Browser:"), master));
    _top_rows->addLayout(row_for(cookies_label, {0, 0, 15, 5, Align::centre}));

    cookies_menu = option_menu(COOKIE_BROWSERS, master);
    bind_choice(cookies_var, cookies_menu);
    _top_rows->addLayout(row_for(cookies_menu, {0, 0, 5, 5, Align::centre}));

    output_dir_label = sized(new QLabel(QStringLiteral("Output Directory:"), master));
    _top_rows->addLayout(row_for(output_dir_label, {0, 0, 15, 5, Align::centre}));

    output_dir_button =
        sized(new QPushButton(QStringLiteral("Select Directory"), master), CONTROL_WIDTH);
    _on_click(output_dir_button, &VideoConverterGUI::select_output_dir);
    _top_rows->addLayout(row_for(output_dir_button, {0, 0, 5, 5, Align::centre}));

    output_dir_path_label = field(NO_DIRECTORY_SELECTED, master);
    _top_rows->addLayout(row_for(output_dir_path_label, {20, 20, 5, 5, Align::fill}));
}

// Edit outputs are the default. Under the quality and the target, a row of its own for what
// belongs to the target: for edit outputs the HDR → SDR switch, for upload outputs the loudness
// choice with its target. The row keeps its height either way, so nothing else moves.
void VideoConverterGUI::_create_target_choice() {
    target_menu->setCurrentIndex(0);
    sdr_check = sized(new QCheckBox(QStringLiteral("Tone-map HDR to SDR (BT.709)"), master));
    loudness_check = sized(new QCheckBox(QStringLiteral("Even out loudness to"), master));
    loudness_menu = option_menu(LOUDNESS_TARGETS, master);
    loudness_menu->setCurrentIndex(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 5);
    row->setSpacing(10);
    row->addStretch();
    row->addWidget(sdr_check);
    row->addWidget(loudness_check);
    row->addWidget(loudness_menu);
    row->addStretch();
    _top_rows->addLayout(row);
    auto show_choices = [this] {
        const bool upload = chosen_settings().target == converter::Target::upload;
        sdr_check->setVisible(!upload);
        loudness_check->setVisible(upload);
        loudness_menu->setVisible(upload);
    };
    show_choices();
    QObject::connect(target_menu, &QComboBox::currentIndexChanged, &_context, show_choices);
    // The menu only means something while the box is ticked.
    loudness_menu->setEnabled(false);
    QObject::connect(loudness_check, &QAbstractButton::toggled, loudness_menu, &QWidget::setEnabled);
}

converter::Settings VideoConverterGUI::chosen_settings() const {
    converter::Settings settings;
    settings.quality = quality_var.get().toStdString();
    settings.target = target_of_menu(target_menu->currentIndex());
    if (settings.target == converter::Target::edit)
        settings.sdr = sdr_check->isChecked();
    else if (loudness_check->isChecked())
        settings.loudness_lufs = LOUDNESS_VALUES.at(std::max(0, loudness_menu->currentIndex()));
    return settings;
}

void VideoConverterGUI::_create_commands() {
    convert_button = sized(new QPushButton(QStringLiteral("Convert"), master), CONTROL_WIDTH);
    _on_click(convert_button, &VideoConverterGUI::convert);
    _top_rows->addLayout(row_for(convert_button, {0, 0, 20, 5, Align::centre}));

    cancel_button = sized(new QPushButton(QStringLiteral("Cancel"), master), CONTROL_WIDTH);
    cancel_button->setEnabled(false);
    _on_click(cancel_button, &VideoConverterGUI::cancel_conversion);
    _top_rows->addLayout(row_for(cancel_button, {0, 0, 5, 5, Align::centre}));
}

// A file or an address dropped anywhere on the window counts as chosen. The address field would
// otherwise take drops itself and insert a file's URL as text, so it leaves them to the window.
void VideoConverterGUI::_accept_drops() {
    url_entry->setAcceptDrops(false);
    _drops = std::make_unique<DropHandler>(
        master, [this](const QString& path) { filepath_label->setText(path); },
        [this](const QString& address) { url_entry->setText(address); });
    // Installed second, so it sees every drag first and leaves single choices to the one above.
    _queue_drops = std::make_unique<QueueDrops>(
        master, queue, [this](const QStringList& inputs) { add_to_queue(inputs); });
}

namespace {

// Calls `on_event` when the watched object gets an event of type `type` (a window being closed,
// before it goes; a window resized).
class EventWatcher : public QObject {
  public:
    EventWatcher(QObject* watched, QEvent::Type type, std::function<void()> on_event)
        : type_(type), on_event_(std::move(on_event)) {
        watched->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == type_) on_event_();
        return QObject::eventFilter(watched, event);
    }

  private:
    QEvent::Type type_;
    std::function<void()> on_event_;
};

}  // namespace

// Closing the window (or Ctrl+Q) ends the program, and a job that runs ends first: its tools are
// stopped and it removes the partial file it was writing, rather than leave half a file under the
// output's name. The wait is bounded, so a job that does not end cannot hold the program.
void VideoConverterGUI::_end_job_on_close() {
    _close_watcher = std::make_unique<EventWatcher>(master->window(), QEvent::Close, [this] {
        _remember_choices();
        // The watch first, so that nothing it hands over starts once the job is ended.
        if (folder_watch) folder_watch->stop();
        _arrived.clear();
        if (job_running()) end_job(CLOSING_JOB_LIMIT);
    });
}

// --- Remembered choices -------------------------------------------------------------------------

namespace {

// $XDG_CONFIG_HOME/video-converter/video-converter.conf (~/.config when it is not set).
std::unique_ptr<QSettings> choices_file() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("video-converter"),
                                       QStringLiteral("video-converter"));
}

const QString OUTPUT_DIR_KEY = QStringLiteral("output_dir");
const QString QUALITY_KEY = QStringLiteral("quality");
const QString TARGET_KEY = QStringLiteral("target");
const QString SDR_KEY = QStringLiteral("sdr");
const QString LOUDNESS_KEY = QStringLiteral("loudness");
const QString LOUDNESS_TARGET_KEY = QStringLiteral("loudness_target");
const QString COOKIES_KEY = QStringLiteral("cookies_from_browser");

}  // namespace

// What the file holds is taken only where it is one of the choices offered (an output folder
// only while it is still a folder); anything else leaves the control as it starts.
void VideoConverterGUI::_restore_choices() {
    const auto settings = choices_file();
    // Read anew: a file removed since it was last read (also by this process) means no choices.
    if (!QFileInfo::exists(settings->fileName())) return;
    const QString dir = settings->value(OUTPUT_DIR_KEY).toString();
    if (!dir.isEmpty() && QFileInfo(dir).isDir()) output_dir_path_label->setText(dir);
    const QString quality = settings->value(QUALITY_KEY).toString();
    if (quality_menu->findText(quality) >= 0) quality_var.set(quality);
    const auto target =
        converter::target_named(settings->value(TARGET_KEY).toString().toStdString());
    if (target)
        target_menu->setCurrentIndex(menu_index_of(*target));
    sdr_check->setChecked(settings->value(SDR_KEY).toString() == QStringLiteral("true"));
    loudness_check->setChecked(settings->value(LOUDNESS_KEY).toString() == QStringLiteral("true"));
    const auto loudness = LOUDNESS_TARGETS.indexOf(settings->value(LOUDNESS_TARGET_KEY).toString());
    if (loudness >= 0) loudness_menu->setCurrentIndex(static_cast<int>(loudness));
    const QString cookies = settings->value(COOKIES_KEY).toString();
    if (COOKIE_BROWSERS.contains(cookies)) cookies_var.set(cookies);
}

void VideoConverterGUI::_remember_choices() {
    const auto settings = choices_file();
    const QString dir = output_dir_path_label->text();
    if (dir == NO_DIRECTORY_SELECTED)
        settings->remove(OUTPUT_DIR_KEY);
    else
        settings->setValue(OUTPUT_DIR_KEY, dir);
    settings->setValue(QUALITY_KEY, quality_var.get());
    settings->setValue(
        TARGET_KEY,
        QString::fromLatin1(converter::target_name(target_of_menu(target_menu->currentIndex()))));
    settings->setValue(SDR_KEY, sdr_check->isChecked() ? "true" : "false");
    settings->setValue(LOUDNESS_KEY, loudness_check->isChecked() ? "true" : "false");
    settings->setValue(LOUDNESS_TARGET_KEY, loudness_menu->currentText());
    settings->setValue(COOKIES_KEY, cookies_var.get());
    settings->sync();
    if (settings->status() != QSettings::NoError)
        diag::err("Warning: the window's choices could not be saved in " +
                  gui_text::to_bytes(settings->fileName()));
}

void VideoConverterGUI::_on_click(QAbstractButton* button, void (VideoConverterGUI::*handler)()) {
    QObject::connect(button, &QAbstractButton::clicked, &_context,
                     [this, handler] { (this->*handler)(); });
}

void VideoConverterGUI::_set_appearance(gui_theme::Appearance appearance) {
    gui_theme::apply(appearance);
    master->setPalette(gui_theme::window_palette(appearance));
}

void VideoConverterGUI::toggle_mode() {
    _set_appearance(mode_switch->isChecked() ? gui_theme::Appearance::dark
                                             : gui_theme::Appearance::light);
}

void VideoConverterGUI::browse_file() {
    const QString path = QFileDialog::getOpenFileName(master);
    if (!path.isEmpty())
        filepath_label->setText(path);
}

void VideoConverterGUI::select_output_dir() {
    const QString directory = QFileDialog::getExistingDirectory(master);
    if (!directory.isEmpty())
        output_dir_path_label->setText(directory);
}

void VideoConverterGUI::open_link(const QString& url) {
    QDesktopServices::openUrl(QUrl(url));
}

// --- The queue and its batches ------------------------------------------------------------------

namespace {

// Extra height the window takes when the queue opens, room for about eight rows.
constexpr int QUEUE_HEIGHT = 240;
// Room above and below each row of controls while the queue is shown, and the least each row
// keeps when the window is short.
constexpr int COMPACT_ROW_MARGIN = 1;
// Free space kept above the bar while the rows give up room, so the commands stay apart from it.
constexpr int FREE_SPACE = 12;

using gui_text::from_bytes;
using gui_text::to_bytes;

}  // namespace

void VideoConverterGUI::_create_queue() {
    queue = new BatchQueue(master);
    auto* column = static_cast<QVBoxLayout*>(master->layout());
    auto* row = new QVBoxLayout;
    row->setContentsMargins(20, 10, 20, 0);
    row->addWidget(queue);
    // Between the commands and the free space above the bar.
    column->insertLayout(1, row);
    QObject::connect(queue, &BatchQueue::count_changed, &_context,
                     [this](int count) { _fit_window_to_queue(count > 0); });
}

// The window may be shorter than its rows with all their room: the room between the rows gives
// way first (as with the queue open), so every control, the bar and the status line still show.
void VideoConverterGUI::_let_spacing_give_way() {
    QLayout* column = master->layout();
    column->setSizeConstraint(QLayout::SetNoConstraint);
    column->activate();
    _full_rows_height = column->minimumSize().height();
    _set_minimum_size();
    _resize_watcher = std::make_unique<EventWatcher>(master, QEvent::Resize, [this] { _fit_rows(); });
    _fit_rows();
    _fit_to_screen();
    // A window manager frames the window after it is shown and moves it into the frame; the
    // first move with a frame is the last fit, once the window has taken that move in.
    _frame_watcher = std::make_unique<EventWatcher>(master, QEvent::Move, [this] {
        const QWindow* handle = master->windowHandle();
        if (!_frame_watcher || !handle || handle->frameMargins().isNull()) return;
        QMetaObject::invokeMethod(&_context, [this] {
            if (!_frame_watcher) return;
            _frame_watcher.reset();
            _fit_to_screen();
        }, Qt::QueuedConnection);
    });
}

// Its own size and place where they fit; else the height gives way (the rows' spacing first, as
// the window's minimum allows), then the width, and the frame's corner moves in from the edges.
void VideoConverterGUI::_fit_to_screen() {
    const QScreen* screen = master->screen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QWindow* handle = master->windowHandle();
    const QMargins frame = handle ? handle->frameMargins() : QMargins();
    const QSize room(area.width() - frame.left() - frame.right(),
                     area.height() - frame.top() - frame.bottom());
    const QSize size = master->size().boundedTo(room).expandedTo(master->minimumSize());
    auto corner = [](int wanted, int start, int length, int outer) {
        return std::clamp(wanted, start, std::max(start, start + length - outer));
    };
    const QPoint place(
        corner(master->x(), area.x(), area.width(), size.width() + frame.left() + frame.right()),
        corner(master->y(), area.y(), area.height(), size.height() + frame.top() + frame.bottom()));
    if (size != master->size()) master->resize(size);
    if (place != master->pos()) master->move(place);
}

void VideoConverterGUI::_fit_rows() {
    if (queue->isVisible())
        _compact_rows(true);
    else
        _take_room_from_rows(_full_rows_height + FREE_SPACE - master->height());
}

void VideoConverterGUI::_set_minimum_size() {
    const int taken = _room_taken;
    _compact_rows(true);
    master->layout()->activate();
    master->setMinimumSize(master->layout()->minimumSize());
    _take_room_from_rows(taken);
}

void VideoConverterGUI::_fit_window_to_queue(bool shown) {
    if (shown == queue->isVisible()) return;
    auto* column = static_cast<QVBoxLayout*>(master->layout());
    // The queue takes the free space while it is shown; without it the layout is the one-file one.
    column->setStretch(1, shown ? 1 : 0);
    column->setStretch(2, shown ? 0 : 1);
    if (shown) {
        // Taken before the queue shows, since its minimum size may make the window taller at once.
        _height_without_queue = master->height();
        _compact_rows(true);
        queue->setVisible(true);
        _set_minimum_size();
        int height = _height_without_queue + QUEUE_HEIGHT;
        if (const QScreen* screen = master->screen()) {
            // The frame (title bar) comes on top of the window's own height.
            const int frame = master->frameGeometry().height() - master->height();
            height = std::min(height, screen->availableGeometry().height() - std::max(frame, 0));
        }
        column->activate();
        master->resize(master->width(), std::max(height, master->minimumSizeHint().height()));
    } else {
        queue->setVisible(false);
        _take_room_from_rows(_full_rows_height + FREE_SPACE - _height_without_queue);
        // The window's minimum follows the layout only once the layout has dropped the queue.
        column->activate();
        _set_minimum_size();
        master->resize(master->width(), _height_without_queue);
    }
}

void VideoConverterGUI::_compact_rows(bool compact) {
    _take_room_from_rows(compact ? std::numeric_limits<int>::max() : 0);
}

// The room is taken from the rows below the appearance switch, each giving up its share of what
// it has above COMPACT_ROW_MARGIN; only when that is not enough do all rows keep just that.
void VideoConverterGUI::_take_room_from_rows(int pixels) {
    if (pixels == _room_taken) return;
    if (_row_margins.empty()) {
        for (int i = 0; i < _top_rows->count(); ++i)
            if (QLayout* row = _top_rows->itemAt(i)->layout())
                _row_margins.emplace_back(row, row->contentsMargins());
    }
    _room_taken = std::max(pixels, 0);
    auto spare = [](int margin) { return std::max(margin - COMPACT_ROW_MARGIN, 0); };
    int below_switch = 0;
    for (size_t i = 1; i < _row_margins.size(); ++i)
        below_switch += spare(_row_margins[i].second.top()) + spare(_row_margins[i].second.bottom());
    const bool all = _room_taken > below_switch;
    // Rounded up, so the rows give at least what is asked.
    auto keep = [&](int margin) {
        if (all) return std::min(margin, COMPACT_ROW_MARGIN);
        const long given = (static_cast<long>(spare(margin)) * _room_taken + below_switch - 1) /
                           std::max(below_switch, 1);
        return margin - static_cast<int>(given);
    };
    for (size_t i = 0; i < _row_margins.size(); ++i) {
        const auto& [row, margins] = _row_margins[i];
        if (i == 0 && !all)
            row->setContentsMargins(margins);
        else
            row->setContentsMargins(margins.left(), keep(margins.top()), margins.right(),
                                    keep(margins.bottom()));
    }
}

void VideoConverterGUI::open_with(const QStringList& inputs) {
    if (inputs.isEmpty()) return;
    if (inputs.size() == 1 && queue->empty()) {
        const QString& input = inputs.front();
        const QUrl address(input, QUrl::StrictMode);
        if ((address.scheme() == "http" || address.scheme() == "https") && !address.host().isEmpty()) {
            url_entry->setText(input);
            return;
        }
        if (QFileInfo(input).isFile()) {
            filepath_label->setText(QFileInfo(input).absoluteFilePath());
            return;
        }
    }
    QStringList absolute;
    for (const QString& input : inputs)
        absolute.append(QFileInfo::exists(input) ? QFileInfo(input).absoluteFilePath() : input);
    add_to_queue(absolute);
}

void VideoConverterGUI::_connect_batches() {
    batches = std::make_unique<BatchController>(master, queue);
    QObject::connect(batches.get(), &BatchController::status_changed, &_context,
                     [this](const QString& text) { status_var.set(text); });
    QObject::connect(batches.get(), &BatchController::progress_changed, &_context,
                     [this](double fraction, std::optional<double> left) {
                         progress->set(fraction, left);
                     });
    QObject::connect(batches.get(), &BatchController::busy_changed, &_context, [this](bool busy) { show_busy(*progress, busy); });
    QObject::connect(batches.get(), &BatchController::running_changed, &_context,
                     [this](bool running) { convert_button->setEnabled(!running); });
    QObject::connect(batches.get(), &BatchController::cancellable_changed, &_context,
                     [this](bool cancellable) { cancel_button->setEnabled(cancellable); });
}

void VideoConverterGUI::add_files() {
    const QStringList paths = QFileDialog::getOpenFileNames(master);
    if (!paths.isEmpty()) add_to_queue(paths);
}

void VideoConverterGUI::add_folder() {
    const QString folder = QFileDialog::getExistingDirectory(master);
    if (!folder.isEmpty()) add_to_queue({folder});
}

void VideoConverterGUI::add_to_queue(const QStringList& inputs) {
    std::vector<std::string> given;
    for (const QString& input : inputs) given.push_back(to_bytes(input));
    auto problems = queue->add(given);
    if (watch_check->isChecked()) {
        // A watched folder with nothing in it yet is what a watch begins with, not a problem.
        std::vector<std::string> folders;
        for (const QString& input : inputs)
            if (QFileInfo(input).isDir()) folders.push_back(to_bytes(input));
        std::erase_if(problems, [&](const std::string& problem) {
            return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
                return problem.starts_with("No video files in: " + folder);
            });
        });
        _watch_queue_folders(folders);
    }
    if (problems.empty()) return;
    QString text = QStringLiteral("Some of what you added is not in the queue:");
    for (const auto& problem : problems) text += QStringLiteral("\n") + from_bytes(problem);
    QMessageBox::warning(master, QStringLiteral("Queue"), text);
}

JobRequest VideoConverterGUI::request() const {
    JobRequest request;
    const QString file = filepath_label->text();
    if (file != NO_FILE_SELECTED) request.input_path = to_bytes(file);
    request.url = url_entry->text().toStdString();  // exactly as typed
    const QString output_dir = output_dir_path_label->text();
    if (output_dir != NO_DIRECTORY_SELECTED) request.output_dir = to_bytes(output_dir);
    request.settings = chosen_settings();
    request.cookies_from_browser = cookies_var.get().toStdString();
    return request;
}

void VideoConverterGUI::convert() {
    if (!queue->empty()) {
        _convert_batch();
        return;
    }
    // An address wins over a chosen file, and the file label says so.
    if (!url_entry->text().isEmpty()) filepath_label->setText(USING_URL);
    // The job's parameters are fixed now; later changes in the window do not reach it.
    JobRequest job = request();
    if (!job.url.empty()) job.input_path.clear();
    if (job.input_path.empty() && job.url.empty()) {
        QMessageBox::critical(master, QStringLiteral("Error"),
                              QStringLiteral("Please select a file or enter a URL."));
        return;
    }
    if (output_dir_path_label->text() == NO_DIRECTORY_SELECTED) {
        QMessageBox::critical(master, QStringLiteral("Error"),
                              QStringLiteral("Please select an output directory."));
        return;
    }
    _last_job = jobs->start(job, _last_job);
}

void VideoConverterGUI::cancel_conversion() {
    // Cancel stops everything: the watch too, or the next file to land would start anew.
    if (watch_check->isChecked()) watch_check->setChecked(false);
    if (batches->running())
        batches->cancel();
    else
        jobs->cancel();
}

bool VideoConverterGUI::job_running() const { return _last_job && !_last_job->finished(); }

bool VideoConverterGUI::end_job(std::chrono::milliseconds limit) {
    // Only the newest job can still be running: each one starts once the one before has finished.
    const bool jobs_ended = jobs->close(limit);
    return batches->close(limit) && jobs_ended;
}

void VideoConverterGUI::_connect_jobs() {
    jobs = std::make_unique<JobController>(master);
    QObject::connect(jobs.get(), &JobController::status_changed, &_context,
                     [this](const QString& text) { status_var.set(text); });
    QObject::connect(jobs.get(), &JobController::progress_changed, &_context,
                     [this](double fraction) { progress->set(fraction); });
    QObject::connect(jobs.get(), &JobController::busy_changed, &_context, [this](bool busy) { show_busy(*progress, busy); });
    QObject::connect(jobs.get(), &JobController::ended, &_context, [this](double fraction) {
        progress->stop();
        progress->set(fraction);
    });
    QObject::connect(jobs.get(), &JobController::running_changed, &_context,
                     [this](bool running) { convert_button->setEnabled(!running); });
    QObject::connect(jobs.get(), &JobController::cancellable_changed, &_context,
                     [this](bool cancellable) { cancel_button->setEnabled(cancellable); });
}

void VideoConverterGUI::_convert_batch() {
    const QString output_dir = output_dir_path_label->text();
    if (output_dir == NO_DIRECTORY_SELECTED) {
        QMessageBox::critical(master, QStringLiteral("Error"),
                              QStringLiteral("Please select an output directory."));
        return;
    }
    // A file chosen or an address typed for one job joins the queue rather than being left out
    // without a word; the choosers then read as empty again, since their choice moved.
    QStringList single;
    const QString file = filepath_label->text();
    if (file != NO_FILE_SELECTED && file != USING_URL) single.append(file);
    if (!url_entry->text().trimmed().isEmpty()) single.append(url_entry->text().trimmed());
    if (!single.isEmpty()) {
        add_to_queue(single);
        filepath_label->setText(NO_FILE_SELECTED);
        url_entry->clear();
    }

    const BatchQueue::Runnable run = queue->runnable(to_bytes(output_dir));
    if (run.ids.empty()) {
        QMessageBox::information(
            master, QStringLiteral("Queue"),
            QStringLiteral("Everything in the queue has been converted. Add more, or clear the queue."));
        return;
    }
    // Files the watch handed over that this batch runs need no batch of their own.
    std::erase_if(_arrived, [&](int id) {
        return std::find(run.ids.begin(), run.ids.end(), id) != run.ids.end();
    });
    // The batch's parameters are fixed now; later changes in the window do not reach it.
    _last_job = batches->start(run, request().batch_options(batch_defaults), _last_job);
}

// --- Watching the queue's folders ---------------------------------------------------------------

namespace {

QString watching_text(size_t folders, const batch::Summary& total, const QString& polling) {
    QString text = QString::fromStdString(batch::watching_text(folders, total));
    if (!polling.isEmpty()) text += QStringLiteral(" (scanned every few seconds: %1)").arg(polling);
    return text;
}

}  // namespace

void VideoConverterGUI::_create_watch() {
    folder_watch = std::make_unique<FolderWatch>(
        [this](const std::string& folder, const std::vector<std::string>& files) {
            _on_arrived(folder, files);
        },
        [this](const watch_folder::Event& event) {
            if (event.kind == watch_folder::Event::Kind::polling) {
                _polling_reason = QString::fromStdString(event.reason);
            } else if (event.kind == watch_folder::Event::Kind::watching) {
                _polling_reason.clear();
            } else {
                return;
            }
            if (!batches->running()) _show_watch_status();
        });
    QObject::connect(watch_check, &QAbstractButton::toggled, &_context,
                     [this](bool on) { set_watching(on); });
    QObject::connect(batches.get(), &BatchController::summed_up, &_context,
                     [this](const batch::Summary& summary) {
                         if (_watch_batch) _watch_total += summary;
                     });
    QObject::connect(batches.get(), &BatchController::running_changed, &_context, [this](bool running) {
        if (running) return;
        const bool ours = std::exchange(_watch_batch, false);
        if (watching())
            _run_arrived();
        else if (ours)
            status_var.set(QStringLiteral("Stopped watching: ") +
                           QString::fromStdString(batch::summary_text(_watch_total)));
    });
    QObject::connect(jobs.get(), &JobController::running_changed, &_context, [this](bool running) {
        if (!running) _run_arrived();
    });
    // An emptied queue has no folders left to watch; the choice stays for the next folder.
    QObject::connect(queue, &BatchQueue::count_changed, &_context, [this](int count) {
        if (count == 0 && watching()) {
            _stop_watching();
            _show_watch_status();
        }
    });
}

void VideoConverterGUI::set_watching(bool on) {
    if (watch_check->isChecked() != on) {
        watch_check->setChecked(on);  // comes back here through toggled
        return;
    }
    if (!on) {
        _stop_watching();
        return;
    }
    if (output_dir_path_label->text() == NO_DIRECTORY_SELECTED) {
        QMessageBox::critical(master, QStringLiteral("Error"),
                              QStringLiteral("Please select an output directory."));
        watch_check->setChecked(false);
        return;
    }
    _watch_queue_folders();
}

void VideoConverterGUI::_watch_queue_folders(const std::vector<std::string>& added) {
    if (!watching() && !_watch_batch) _watch_total = {};
    for (const auto& folder : queue->folders()) folder_watch->watch(folder, watch_settle);
    for (const auto& folder : added) folder_watch->watch(folder, watch_settle);
    if (!batches->running()) _show_watch_status();
}

void VideoConverterGUI::_stop_watching() {
    const bool was_watching = watching();
    folder_watch->stop();
    _arrived.clear();
    _polling_reason.clear();
    if (!batches->running() && !jobs->running()) cancel_button->setEnabled(false);
    // A batch of the watch that still runs ends as it would; the line says so at its end.
    if (was_watching && !_watch_batch)
        status_var.set(QStringLiteral("Stopped watching: ") +
                       QString::fromStdString(batch::summary_text(_watch_total)));
}

void VideoConverterGUI::_show_watch_status() {
    if (!watch_check->isChecked()) return;
    if (!watching()) {
        status_var.set(QStringLiteral("Add a folder to the queue to watch it for new files"));
        return;
    }
    status_var.set(watching_text(folder_watch->folders().size(), _watch_total, _polling_reason));
    // Cancel ends the watch.
    cancel_button->setEnabled(true);
}

void VideoConverterGUI::_on_arrived(const std::string& folder, const std::vector<std::string>& files) {
    for (const int id : queue->add_found(folder, files))
        if (std::find(_arrived.begin(), _arrived.end(), id) == _arrived.end()) _arrived.push_back(id);
    _run_arrived();
}

void VideoConverterGUI::_run_arrived() {
    if (!watching() || batches->running() || jobs->running()) return;
    const QString output_dir = output_dir_path_label->text();
    const BatchQueue::Runnable run = queue->runnable_of(_arrived, to_bytes(output_dir));
    _arrived.clear();
    if (run.ids.empty() || output_dir == NO_DIRECTORY_SELECTED) {
        _show_watch_status();
        return;
    }
    _watch_batch = true;
    // Each batch takes the window's choices as they are when it starts.
    _last_job = batches->start(run, request().batch_options(batch_defaults), _last_job, true);
}
