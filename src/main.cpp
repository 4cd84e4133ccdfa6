#include <QApplication>
#include <QWidget>

#include "gui.hpp"

// The program reads no command line. Qt still wants one, so it gets just the program's name.
int main() {
    int argc = 1;
    char program_name[] = "video-converter";
    char* argv[] = {program_name, nullptr};
    QApplication app(argc, argv);
    // Lets the desktop match the window to the installed desktop entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(VC_APP_ID));

    QWidget root;
    VideoConverterGUI gui(&root);
    root.show();
    return QApplication::exec();
}
