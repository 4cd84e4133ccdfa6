#pragma once
// The main window: every control of the program on one plain top-level widget, the appearance
// switch, the file and directory choosers, the footer link, and the Convert and Cancel commands.

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLayout>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "converter.hpp"
#include "gui_batch.hpp"
#include "gui_jobs.hpp"
#include "gui_layout.hpp"
#include "gui_queue.hpp"
#include "gui_theme.hpp"
#include "gui_widgets.hpp"
#include "job_controller.hpp"
#include "watch_controller.hpp"
#include "ytdlp_update_action.hpp"

// The window controller. It builds its controls as children of `master`, which owns them; the
// controller must not outlive `master`.
class VideoConverterGUI {
  public:
    explicit VideoConverterGUI(QWidget* master);
    // Stops a job that still runs and waits for it.
    ~VideoConverterGUI();
    VideoConverterGUI(const VideoConverterGUI&) = delete;
    VideoConverterGUI& operator=(const VideoConverterGUI&) = delete;

    // The texts that mean "nothing chosen yet".
    static inline const QString NO_FILE_SELECTED = QStringLiteral("No file selected");
    static inline const QString NO_DIRECTORY_SELECTED = QStringLiteral("No directory selected");
    // What the file label reads once an address has taken the place of a file.
    static inline const QString USING_URL = QStringLiteral("Using URL");
    // The titles of the two folder choosers, which say what is chosen.
    static inline const QString OUTPUT_DIR_CAPTION = QStringLiteral("Choose the Output Directory");
    static inline const QString ADD_FOLDER_CAPTION = QStringLiteral("Add a Folder to the Queue");
    // Browsers whose stored cookies yt-dlp may use, in the order offered; "none" uses none.
    static const QStringList COOKIE_BROWSERS;

    // Dark appearance when the switch is on, light when it is off.
    void toggle_mode();
    // The toolkit's open-file dialog; a picked file is chosen.
    void browse_file();
    // The toolkit's choose-directory dialog; a picked directory is chosen.
    void select_output_dir();
    // The file for one job ("" for none) and the output directory ("" for none), as the choosers
    // choose them; `filepath_label` and `output_dir_path_label` show them.
    void choose_file(const QString& path);
    void choose_output_dir(const QString& directory);
    // Opens `url` in the desktop's web browser.
    void open_link(const QString& url);
    // Checks the user's choices and starts a job on them.
    void convert();
    // Asks the running job to stop.
    void cancel_conversion();

    // The batch queue. The toolkit's open-files dialog (several files at once) and
    // choose-directory dialog, each adding what the user picks to the queue.
    void add_files();
    void add_folder();
    // Adds files, folders and addresses to the queue, which opens for them; a box names the
    // inputs that added nothing.
    void add_to_queue(const QStringList& inputs);
    // Files and addresses handed to the program when it starts (the desktop's "Open with"): one
    // file or one address is chosen as a drop would choose it, anything more (or a folder) goes
    // to the queue. Nothing given changes nothing.
    void open_with(const QStringList& inputs);
    // What every batch of the window starts from; Convert fills in what to make, the browser
    // and the output directory.
    batch::Options batch_defaults;

    // "Watch for new files": while it is on, the queue's folders are watched, and what they hold
    // and each file that lands in them once complete joins the queue and is converted with the
    // window's choices of that moment, one batch after another. Off, the watch ends; the rows
    // stay. It needs an output directory.
    void set_watching(bool on);
    // Whether folders are being watched now.
    bool watching() const { return watch && watch->watching(); }
    // How long a file must stay unchanged before it counts as complete.
    std::chrono::milliseconds watch_settle{5000};

    // Whether a job (one file's or a batch's) has not finished yet: the window's one answer to
    // "is something running?".
    bool job_running() const { return jobs->running() || batches->running(); }
    // Ends whichever job runs, for the program's end: nothing more of it reaches the window, its
    // tools are stopped, and it is given up to `limit` to remove the partial files it was writing.
    // Returns whether it has ended. Closing the window does this with CLOSING_JOB_LIMIT.
    bool end_job(std::chrono::milliseconds limit);
    // How long closing the window waits for a stopped job; the tools are killed at once, so it
    // takes a moment, and a job that has not ended by then is left to end with the program.
    static constexpr std::chrono::milliseconds CLOSING_JOB_LIMIT{5000};

    // What Convert would hand to a controller now: the choices as the controls show them.
    JobRequest request() const;

    QWidget* master;
    // "Update yt-dlp…", "Keep yt-dlp current" and "About yt-dlp" in the window's context menu
    // (owned by master).
    YtdlpUpdateAction* ytdlp_actions = nullptr;

    // Text variables. They come before the widgets that show them.
    TextVar status_var{QStringLiteral("Ready")};
    TextVar quality_var;
    TextVar cookies_var{QStringLiteral("none")};

    // Footer, status line and progress bar, stacked upwards from the bottom edge.
    QFrame* footer_frame = nullptr;
    QLabel* nickname_label = nullptr;
    LinkLabel* gitea_link = nullptr;
    ElidedLabel* status_label = nullptr;
    ProgressBar* progress = nullptr;

    // The rows from the top, in order.
    ToggleSwitch* mode_switch = nullptr;
    QLabel* label = nullptr;
    ElidedLabel* filepath_label = nullptr;
    QPushButton* add_files_button = nullptr;
    QPushButton* browse_button = nullptr;
    QPushButton* add_folder_button = nullptr;
    // Under Add Folder: whether the queue's folders are watched for new files.
    QCheckBox* watch_check = nullptr;
    QLabel* url_label = nullptr;
    QLineEdit* url_entry = nullptr;
    QLabel* quality_label = nullptr;
    QComboBox* quality_menu = nullptr;
    // Beside the quality menu: what the output is for. Under them, on a row of their own, what
    // belongs to the target: for edit outputs the HDR → SDR switch, for upload outputs the
    // loudness choice and its target; for edit outputs also the proxies.
    QComboBox* target_menu = nullptr;
    QCheckBox* sdr_check = nullptr;
    // For edit outputs: also make each video output's proxy (Proxy/NAME.mov) in the same pass.
    QCheckBox* proxy_check = nullptr;
    QCheckBox* loudness_check = nullptr;
    QComboBox* loudness_menu = nullptr;
    // The texts of the target menu, in its order.
    static const QStringList TARGETS;
    // The loudness targets offered, in the menu's order, and their values in LUFS.
    static const QStringList LOUDNESS_TARGETS;
    static const std::vector<double> LOUDNESS_VALUES;
    // What to make, as the window's controls choose it: the quality, the target and what
    // belongs to the target (tone-mapping for edit outputs, loudness for upload outputs).
    converter::Settings chosen_settings() const;
    QLabel* cookies_label = nullptr;
    QComboBox* cookies_menu = nullptr;
    QLabel* output_dir_label = nullptr;
    QPushButton* output_dir_button = nullptr;
    ElidedLabel* output_dir_path_label = nullptr;
    QPushButton* convert_button = nullptr;
    QPushButton* cancel_button = nullptr;
    // Below the commands; shown only while it has rows.
    BatchQueue* queue = nullptr;
    // Run the one-file job, the queue's batches and the watch, and tell the window what to show.
    std::unique_ptr<JobController> jobs;
    std::unique_ptr<BatchController> batches;
    std::unique_ptr<WatchController> watch;

  private:
    void _create_layout();
    void _create_footer();
    void _create_status_and_progress();
    void _create_mode_switch();
    void _create_choosers();
    void _create_watch_check(int side_width, int spacing);
    void _create_options();
    void _create_target_choice();
    void _create_commands();
    void _accept_drops();
    void _end_job_on_close();
    void _create_queue();
    // What both controllers tell, shown once for each: the status, the bar's mode, the commands.
    void _connect(JobControllerBase& controller);
    void _create_controllers();
    void _create_watch();
    // Convert with rows in the queue: checks the choices and hands the rows to the controller.
    void _convert_batch();
    // Keyboard and screen readers (gui_access.cpp): shortcuts and their tool tips, the Tab order,
    // accessible names and descriptions. Run once every control is in its place.
    void _set_up_keyboard();
    void _set_up_accessibility();
    // Tab walks the controls as the window shows them, from the top; to be run again when
    // controls are added.
    void _set_tab_order();
    void _set_appearance(gui_theme::Appearance appearance);
    // The choices the user made (output folder, quality, target, tone-mapping, loudness, browser)
    // are kept in the user's configuration folder when the window closes and come back at the
    // next start; without that file the window starts with its defaults.
    void _restore_choices();
    void _remember_choices();
    // Runs `handler` on this controller whenever `button` is clicked.
    void _on_click(QAbstractButton* button, void (VideoConverterGUI::*handler)());

    // Rows packed at the top, in order, and rows packed at the bottom, each new one above the
    // earlier ones.
    QVBoxLayout* _top_rows = nullptr;
    QVBoxLayout* _bottom_rows = nullptr;
    std::unique_ptr<gui_layout::WindowFit> _fit;
    std::unique_ptr<DropHandler> _drops;
    std::unique_ptr<QueueDrops> _queue_drops;
    // Ends a running job when the window is closed.
    std::unique_ptr<QObject> _close_watcher;
    // The choosers' choices: the file for one job and the output directory ("" for none). Once
    // an address has taken the file's place, the file is the label's USING_URL, which a later
    // Convert without an address takes as a file name, and which never joins the queue.
    QString _file;
    bool _file_is_using_url = false;
    QString _output_dir;
    // The window's jobs, of either controller, one after another.
    JobLine _line;
    // Receiver of every connection to this controller. Declared last, so it is destroyed first and
    // no signal reaches a controller that is being taken apart.
    QObject _context;
};
