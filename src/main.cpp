#include <QApplication>
#include <QWidget>

#include "gui.hpp"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget root;
    VideoConverterGUI gui(&root);
    root.show();
    return QApplication::exec();
}
