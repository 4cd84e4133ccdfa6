#include <QApplication>
#include <QFile>
#include <QStringList>
#include <QWidget>
#include <cstdlib>

#include "diag.hpp"
#include "gui.hpp"

// The command line holds only files and addresses to open (the desktop's "Open with"); Qt's own
// options are not read, so Qt gets just the program's name.
int main(int argc_given, char** argv_given) {
    // Before anything can open a file or a pipe: see open_closed_standard_streams().
    diag::open_closed_standard_streams();
    int argc = 1;
    char program_name[] = "video-converter";
    char* argv[] = {program_name, nullptr};
    QApplication app(argc, argv);
    // Shown by the desktop (about boxes, crash reports) and kept equal to the package's version.
    QCoreApplication::setApplicationVersion(QStringLiteral(VC_VERSION));
    // Lets the desktop match the window to the installed desktop entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(VC_APP_ID));

    QWidget root;
    VideoConverterGUI gui(&root);
    root.show();
    QStringList inputs;
    for (int i = 1; i < argc_given; ++i) inputs.append(QFile::decodeName(argv_given[i]));
    gui.open_with(inputs);
    const int status = QApplication::exec();
    if (gui.job_running()) {
        // Closing the window stopped the job and gave it a few seconds to remove its partial file
        // (see VideoConverterGUI::end_job); one that has not ended even so is not waited for. The
        // program ends now, and the job's tools end with it.
        std::_Exit(status);
    }
    return status;
}
