#include <QApplication>
#include <QWidget>
#include <cstdlib>

#include "diag.hpp"
#include "gui.hpp"

// The program reads no command line. Qt still wants one, so it gets just the program's name.
int main() {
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
    const int status = QApplication::exec();
    if (gui.job_running()) {
        // Closing the window ends the program at once. The external tool of the running job is
        // left to finish its file; tearing down the window would stop it and wait for it.
        std::_Exit(status);
    }
    return status;
}
