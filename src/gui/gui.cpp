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
#include <QSettings>
#include <QUrl>
#include <algorithm>
#include <utility>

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

// While the watch waits for files, the bar holds no figure of the batch before: it names the
// folders watched, and its tool tip lists them one a line. Empty: the watch has ended.
void show_waiting(ProgressBar& progress, const QStringList& folders) {
    const bool waiting = !folders.isEmpty();
    progress.set_idle(waiting ? QStringLiteral("Waiting for files in ") + folders.join(QStringLiteral(", "))
                              : QString());
    progress.setToolTip(waiting ? QStringLiteral("Watched folders:\n") + folders.join(QLatin1Char('\n'))
                                : QString());
}

constexpr int WINDOW_X = 100;
constexpr int WINDOW_Y = 100;
constexpr int WINDOW_WIDTH = 600;
constexpr int WINDOW_HEIGHT = 750;
using gui_layout::CONTROL_WIDTH;
using gui_layout::row_for;
using gui_layout::sized;
using Align = gui_layout::Placement::Align;
// Room between the text of a field and its coloured edge.
constexpr int FIELD_TEXT_MARGIN = 6;
constexpr int LINK_FONT_PIXELS = 12;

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
    _fit = std::make_unique<gui_layout::WindowFit>(master, _top_rows, queue);
    QObject::connect(queue, &BatchQueue::count_changed, &_context,
                     [this](int count) { _fit->show_queue(count > 0); });
    _create_controllers();
    _create_watch();
    _accept_drops();
    _set_up_keyboard();
    _set_up_accessibility();
    _restore_choices();
    ytdlp_actions = new YtdlpUpdateAction(master);
    // A download an old yt-dlp failed offers the update in its box; it starts once the box and
    // the job are done with.
    QObject::connect(jobs.get(), &JobController::yt_dlp_update_asked,
                     ytdlp_actions->update_action(), &QAction::trigger, Qt::QueuedConnection);
    _end_job_on_close();
}

VideoConverterGUI::~VideoConverterGUI() {
    _remember_choices();
    // The watch hands nothing more over once the controllers are going.
    watch.reset();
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

    _create_watch_check(side_width, browse_row->spacing());

    url_label = sized(new QLabel(QStringLiteral("URL:"), master));
    _top_rows->addLayout(row_for(url_label, {0, 0, 15, 5, Align::centre}));

    url_entry = sized(new QLineEdit(master));
    url_entry->setPlaceholderText(QStringLiteral("https://..."));
    _top_rows->addLayout(row_for(url_entry, {20, 20, 5, 5, Align::fill}));
}

// Under Add Folder (`side_width` wide, `spacing` from Browse), at its left edge: the watch of the
// queue's folders.
void VideoConverterGUI::_create_watch_check(int side_width, int spacing) {
    watch_check = new QCheckBox(QStringLiteral("Watch for new files"), master);
    watch_check->setAccessibleDescription(QStringLiteral(
        "Watches the folders of the queue and converts each file that lands in them"));
    auto* watch_row = new QHBoxLayout;
    watch_row->setContentsMargins(0, 0, 0, 5);
    watch_row->setSpacing(0);
    watch_row->addStretch();
    watch_row->addSpacing(2 * side_width + CONTROL_WIDTH + 2 * spacing - side_width);
    watch_row->addWidget(watch_check);
    auto* watch_room = new QWidget(master);
    watch_room->setFixedWidth(std::max(side_width - watch_check->sizeHint().width(), 0));
    watch_room->setFocusPolicy(Qt::NoFocus);
    watch_row->addWidget(watch_room);
    watch_row->addStretch();
    _top_rows->addLayout(watch_row);
}

void VideoConverterGUI::_create_options() {
    quality_label = sized(new QLabel(QStringLiteral("Quality:"), master));
    _top_rows->addLayout(row_for(quality_label, {0, 0, 15, 5, Align::centre}));

    quality_menu = option_menu(to_qt(config::QUALITY_LEVELS), master);
    bind_choice(quality_var, quality_menu);
    target_menu = option_menu(TARGETS, master);
    _top_rows->addLayout(gui_layout::beside(quality_menu, target_menu, 5));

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
// belongs to the target: for edit outputs the HDR → SDR switch and the proxies, for upload outputs the loudness
// choice with its target. The row keeps its height either way, so nothing else moves.
void VideoConverterGUI::_create_target_choice() {
    target_menu->setCurrentIndex(0);
    sdr_check = sized(new QCheckBox(QStringLiteral("Tone-map HDR to SDR (BT.709)"), master));
    proxy_check = sized(new QCheckBox(QStringLiteral("Also make proxies"), master));
    loudness_check = sized(new QCheckBox(QStringLiteral("Even out loudness to"), master));
    loudness_menu = option_menu(LOUDNESS_TARGETS, master);
    loudness_menu->setCurrentIndex(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 5);
    row->setSpacing(10);
    row->addStretch();
    row->addWidget(sdr_check);
    row->addWidget(proxy_check);
    row->addWidget(loudness_check);
    row->addWidget(loudness_menu);
    row->addStretch();
    _top_rows->addLayout(row);
    auto show_choices = [this] {
        const bool upload = chosen_settings().target == converter::Target::upload;
        sdr_check->setVisible(!upload);
        proxy_check->setVisible(!upload);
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
    if (settings.target == converter::Target::edit) {
        settings.sdr = sdr_check->isChecked();
        settings.proxy = proxy_check->isChecked();
    } else if (loudness_check->isChecked())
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
        master, [this](const QString& path) { choose_file(path); },
        [this](const QString& address) { url_entry->setText(address); });
    // Installed second, so it sees every drag first and leaves single choices to the one above.
    _queue_drops = std::make_unique<QueueDrops>(
        master, queue, [this](const QStringList& inputs) { add_to_queue(inputs); });
}

// Closing the window (or Ctrl+Q) ends the program, and a job that runs ends first: its tools are
// stopped and it removes the partial file it was writing, rather than leave half a file under the
// output's name. The wait is bounded, so a job that does not end cannot hold the program.
void VideoConverterGUI::_end_job_on_close() {
    _close_watcher = std::make_unique<EventWatcher>(master->window(), QEvent::Close, [this] {
        _remember_choices();
        // The watch first, so that nothing it hands over starts once the job is ended.
        watch->stop();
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
const QString PROXY_KEY = QStringLiteral("proxy");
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
    if (!dir.isEmpty() && QFileInfo(dir).isDir()) choose_output_dir(dir);
    const QString quality = settings->value(QUALITY_KEY).toString();
    if (quality_menu->findText(quality) >= 0) quality_var.set(quality);
    const auto target =
        converter::target_named(settings->value(TARGET_KEY).toString().toStdString());
    if (target)
        target_menu->setCurrentIndex(menu_index_of(*target));
    sdr_check->setChecked(settings->value(SDR_KEY).toString() == QStringLiteral("true"));
    proxy_check->setChecked(settings->value(PROXY_KEY).toString() == QStringLiteral("true"));
    loudness_check->setChecked(settings->value(LOUDNESS_KEY).toString() == QStringLiteral("true"));
    const auto loudness = LOUDNESS_TARGETS.indexOf(settings->value(LOUDNESS_TARGET_KEY).toString());
    if (loudness >= 0) loudness_menu->setCurrentIndex(static_cast<int>(loudness));
    const QString cookies = settings->value(COOKIES_KEY).toString();
    if (COOKIE_BROWSERS.contains(cookies)) cookies_var.set(cookies);
}

void VideoConverterGUI::_remember_choices() {
    const auto settings = choices_file();
    if (_output_dir.isEmpty())
        settings->remove(OUTPUT_DIR_KEY);
    else
        settings->setValue(OUTPUT_DIR_KEY, _output_dir);
    settings->setValue(QUALITY_KEY, quality_var.get());
    settings->setValue(
        TARGET_KEY,
        QString::fromLatin1(converter::target_name(target_of_menu(target_menu->currentIndex()))));
    settings->setValue(SDR_KEY, sdr_check->isChecked() ? "true" : "false");
    settings->setValue(PROXY_KEY, proxy_check->isChecked() ? "true" : "false");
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
    if (!path.isEmpty()) choose_file(path);
}

void VideoConverterGUI::select_output_dir() {
    const QString directory = QFileDialog::getExistingDirectory(master, OUTPUT_DIR_CAPTION);
    if (!directory.isEmpty()) choose_output_dir(directory);
}

void VideoConverterGUI::choose_file(const QString& path) {
    _file = path;
    _file_is_using_url = false;
    filepath_label->setText(path.isEmpty() ? NO_FILE_SELECTED : path);
}

void VideoConverterGUI::choose_output_dir(const QString& directory) {
    _output_dir = directory;
    output_dir_path_label->setText(directory.isEmpty() ? NO_DIRECTORY_SELECTED : directory);
}

void VideoConverterGUI::open_link(const QString& url) {
    QDesktopServices::openUrl(QUrl(url));
}

// --- The queue and its batches ------------------------------------------------------------------

namespace {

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
            choose_file(QFileInfo(input).absoluteFilePath());
            return;
        }
    }
    QStringList absolute;
    for (const QString& input : inputs)
        absolute.append(QFileInfo::exists(input) ? QFileInfo(input).absoluteFilePath() : input);
    add_to_queue(absolute);
}

void VideoConverterGUI::add_files() {
    const QStringList paths = QFileDialog::getOpenFileNames(master);
    if (!paths.isEmpty()) add_to_queue(paths);
}

void VideoConverterGUI::add_folder() {
    const QString folder = QFileDialog::getExistingDirectory(master, ADD_FOLDER_CAPTION);
    if (!folder.isEmpty()) add_to_queue({folder});
}

void VideoConverterGUI::add_to_queue(const QStringList& inputs) {
    std::vector<std::string> given;
    for (const QString& input : inputs) given.push_back(to_bytes(input));
    auto problems = queue->add(given);
    if (watch->wanted()) {
        // A watched folder with nothing in it yet is what a watch begins with, not a problem.
        std::vector<std::string> folders;
        for (const QString& input : inputs)
            if (QFileInfo(input).isDir()) folders.push_back(to_bytes(input));
        std::erase_if(problems, [&](const BatchQueue::Problem& problem) {
            return problem.kind == BatchQueue::Problem::Kind::no_video_files &&
                   std::find(folders.begin(), folders.end(), problem.input) != folders.end();
        });
        watch->add_folders(folders, watch_settle);
    }
    if (problems.empty()) return;
    QString text = QStringLiteral("Some of what you added is not in the queue:");
    for (const auto& problem : problems) text += QStringLiteral("\n") + from_bytes(problem.text);
    QMessageBox::warning(master, QStringLiteral("Queue"), text);
}

JobRequest VideoConverterGUI::request() const {
    JobRequest request;
    request.input_path = to_bytes(_file);
    request.url = url_entry->text().toStdString();  // exactly as typed
    request.output_dir = to_bytes(_output_dir);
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
    if (!url_entry->text().isEmpty()) {
        choose_file(USING_URL);
        _file_is_using_url = true;
    }
    // The job's parameters are fixed now; later changes in the window do not reach it.
    JobRequest job = request();
    if (!job.url.empty()) job.input_path.clear();
    if (job.input_path.empty() && job.url.empty()) {
        QMessageBox::critical(master, QStringLiteral("Error"),
                              QStringLiteral("Please select a file or enter a URL."));
        return;
    }
    if (job.output_dir.empty()) {
        QMessageBox::critical(master, QStringLiteral("Error"),
                              QStringLiteral("Please select an output directory."));
        return;
    }
    jobs->start(job);
}

void VideoConverterGUI::cancel_conversion() {
    // Cancel stops everything: the watch too, or the next file to land would start anew.
    watch->set_wanted(false, watch_settle);
    if (batches->running())
        batches->cancel();
    else
        jobs->cancel();
}

bool VideoConverterGUI::end_job(std::chrono::milliseconds limit) {
    // Only the newest job can still be running: each one starts once the one before has finished.
    const bool jobs_ended = jobs->close(limit);
    return batches->close(limit) && jobs_ended;
}

void VideoConverterGUI::_connect(JobControllerBase& controller) {
    QObject::connect(&controller, &JobControllerBase::status_changed, &_context,
                     [this](const QString& text) { status_var.set(text); });
    QObject::connect(&controller, &JobControllerBase::busy_changed, &_context,
                     [this](bool busy) { show_busy(*progress, busy); });
    QObject::connect(&controller, &JobControllerBase::running_changed, &_context,
                     [this](bool running) { convert_button->setEnabled(!running); });
    QObject::connect(&controller, &JobControllerBase::cancellable_changed, &_context,
                     [this](bool cancellable) { cancel_button->setEnabled(cancellable); });
}

void VideoConverterGUI::_create_controllers() {
    jobs = std::make_unique<JobController>(master, _line);
    _connect(*jobs);
    QObject::connect(jobs.get(), &JobController::progress_changed, &_context,
                     [this](double fraction) { progress->set(fraction); });
    QObject::connect(jobs.get(), &JobController::ended, &_context, [this](double fraction) {
        progress->stop();
        progress->set(fraction);
    });
    batches = std::make_unique<BatchController>(master, _line, queue);
    _connect(*batches);
    QObject::connect(batches.get(), &BatchController::progress_changed, &_context,
                     [this](double fraction, std::optional<double> left) {
                         progress->set(fraction, left);
                     });
}

void VideoConverterGUI::_convert_batch() {
    if (_output_dir.isEmpty()) {
        QMessageBox::critical(master, QStringLiteral("Error"),
                              QStringLiteral("Please select an output directory."));
        return;
    }
    // A file chosen or an address typed for one job joins the queue rather than being left out
    // without a word; the choosers then read as empty again, since their choice moved.
    QStringList single;
    if (!_file.isEmpty() && !_file_is_using_url) single.append(_file);
    if (!url_entry->text().trimmed().isEmpty()) single.append(url_entry->text().trimmed());
    if (!single.isEmpty()) {
        add_to_queue(single);
        choose_file({});
        url_entry->clear();
    }

    const BatchQueue::Runnable run = queue->runnable(to_bytes(_output_dir));
    if (run.ids.empty()) {
        QMessageBox::information(
            master, QStringLiteral("Queue"),
            QStringLiteral("Everything in the queue has been converted. Add more, or clear the queue."));
        return;
    }
    // Files the watch handed over that this batch runs need no batch of their own.
    watch->taken(run.ids);
    // The batch's parameters are fixed now; later changes in the window do not reach it.
    batches->start(run, request().batch_options(batch_defaults));
}

// --- Watching the queue's folders ---------------------------------------------------------------

void VideoConverterGUI::_create_watch() {
    watch = std::make_unique<WatchController>(
        master, *batches, *queue, [this] { return job_running(); },
        [this] { return request().batch_options(batch_defaults); });
    QObject::connect(watch_check, &QAbstractButton::toggled, &_context,
                     [this](bool on) { watch->set_wanted(on, watch_settle); });
    QObject::connect(watch.get(), &WatchController::wanted_changed, watch_check,
                     &QAbstractButton::setChecked);
    QObject::connect(watch.get(), &WatchController::status_changed, &_context,
                     [this](const QString& text) { status_var.set(text); });
    QObject::connect(watch.get(), &WatchController::cancellable_changed, cancel_button,
                     &QWidget::setEnabled);
    QObject::connect(watch.get(), &WatchController::waiting_changed, &_context,
                     [this](const QStringList& folders) { show_waiting(*progress, folders); });
    // Files that arrived while a job ran go once it has finished.
    for (JobControllerBase* controller : {static_cast<JobControllerBase*>(jobs.get()),
                                          static_cast<JobControllerBase*>(batches.get())})
        QObject::connect(controller, &JobControllerBase::finished, watch.get(),
                         &WatchController::run_arrived);
}

void VideoConverterGUI::set_watching(bool on) { watch->set_wanted(on, watch_settle); }
