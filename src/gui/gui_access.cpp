// Keyboard and screen-reader use of the main window: the shortcuts and their tool tips, a Tab
// order that follows the window from top to bottom, and the names and descriptions that
// assistive technologies read.

#include <QKeySequence>
#include <QLayout>
#include <QShortcut>

#include "gui.hpp"

namespace {

// Every widget Tab can reach in `layout`, in the order the layout places them, nested layouts
// and the layouts of container widgets included.
void collect_tab_stops(const QLayout* layout, QList<QWidget*>& stops) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (const QLayout* inner = item->layout()) {
            collect_tab_stops(inner, stops);
        } else if (QWidget* widget = item->widget()) {
            if (widget->focusPolicy() & Qt::TabFocus)
                stops.append(widget);
            if (const QLayout* own = widget->layout())
                collect_tab_stops(own, stops);
        }
    }
}

// "Choose the video file (Ctrl+O)": what a command does and the keys that do it.
QString tip_with_keys(const QString& tip, const QKeySequence& keys) {
    return QStringLiteral("%1 (%2)").arg(tip, keys.toString(QKeySequence::NativeText));
}

}  // namespace

void VideoConverterGUI::_set_up_keyboard() {
    struct Command {
        QAbstractButton* button;
        QKeySequence keys;
        QString tip;
    };
    // A button's own shortcut does nothing while the button is disabled, so Escape cancels only
    // while a job runs and Ctrl+Return does not start a second one. Screen readers read the
    // keys from the button.
    const Command commands[] = {
        {browse_button, QKeySequence(Qt::CTRL | Qt::Key_O), QStringLiteral("Choose the video file")},
        {output_dir_button, QKeySequence(Qt::CTRL | Qt::Key_D),
         QStringLiteral("Choose the output directory")},
        {convert_button, QKeySequence(Qt::CTRL | Qt::Key_Return),
         QStringLiteral("Convert the chosen video")},
        {cancel_button, QKeySequence(Qt::Key_Escape), QStringLiteral("Stop the running job")},
    };
    for (const Command& command : commands) {
        command.button->setShortcut(command.keys);
        command.button->setToolTip(tip_with_keys(command.tip, command.keys));
    }
    // The Enter key of the keypad converts too.
    auto* keypad_convert = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), master);
    QObject::connect(keypad_convert, &QShortcut::activated, &_context, [this] {
        if (convert_button->isEnabled())
            convert_button->animateClick();
    });
    mode_switch->setToolTip(
        QStringLiteral("Dark or light appearance (Space toggles the focused switch)"));

    // Quitting is closing the window, so during a job it ends the program the same way.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), master);
    QObject::connect(quit, &QShortcut::activated, &_context, [this] { master->window()->close(); });

    _set_tab_order();
}

// Qt's Tab order is the order in which widgets were made; the footer is made before the rows
// above it, so the order is set from the layout, which places the widgets as they are shown.
void VideoConverterGUI::_set_tab_order() {
    QList<QWidget*> stops;
    collect_tab_stops(master->layout(), stops);
    for (qsizetype i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops[i - 1], stops[i]);
    // The window opens with the focus on its first control, whatever was made first.
    if (!stops.isEmpty() && !master->focusWidget())
        stops.front()->setFocus(Qt::OtherFocusReason);
}

void VideoConverterGUI::_set_up_accessibility() {
    mode_switch->setAccessibleDescription(
        QStringLiteral("Switches between the dark and the light appearance"));
    filepath_label->set_accessible_prefix(QStringLiteral("Input file: "),
                                          QAccessible::StaticText);
    output_dir_path_label->set_accessible_prefix(QStringLiteral("Output directory: "),
                                                 QAccessible::StaticText);
    status_label->set_accessible_prefix(QStringLiteral("Status: "), QAccessible::StatusBar);

    url_entry->setAccessibleName(QStringLiteral("URL"));
    url_entry->setAccessibleDescription(QStringLiteral(
        "Address of an online video to download and convert, in place of the chosen file"));
    quality_menu->setAccessibleName(QStringLiteral("Quality"));
    quality_menu->setAccessibleDescription(
        QStringLiteral("DNxHR quality of the converted file, from low to archive"));
    target_menu->setAccessibleName(QStringLiteral("Target"));
    target_menu->setAccessibleDescription(QStringLiteral(
        "What the converted file is for: editing (DNxHR in .mov) or uploading (H.264 in .mp4)"));
    proxy_check->setAccessibleDescription(QStringLiteral(
        "Also writes a small DNxHR LB copy of each converted video, at half its size, into a "
        "Proxy folder beside it, for an editor that relinks proxies by name"));
    loudness_check->setAccessibleDescription(QStringLiteral(
        "Measures the sound and raises or lowers it as a whole to -14 LUFS, true peak at most "
        "-1 dBTP"));
    cookies_menu->setAccessibleName(QStringLiteral("Cookies from Browser"));
    cookies_menu->setAccessibleDescription(
        QStringLiteral("Web browser whose stored cookies the download may use"));
    progress->setAccessibleName(QStringLiteral("Progress"));
    progress->setAccessibleDescription(
        QStringLiteral("Percentage of the job done and, once known, the time left"));
    gitea_link->setAccessibleName(QStringLiteral("Project page"));
    gitea_link->setAccessibleDescription(
        QStringLiteral("Opens %1 in the web browser").arg(gitea_link->text()));

    // The visible labels name their controls for screen readers too.
    label->setBuddy(browse_button);
    url_label->setBuddy(url_entry);
    quality_label->setBuddy(quality_menu);
    cookies_label->setBuddy(cookies_menu);
    output_dir_label->setBuddy(output_dir_button);
}
