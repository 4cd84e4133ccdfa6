// The baseline of the start-up benchmark: the least a Qt Widgets program does to show a window of
// the same title and size as Video Converter's.
#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Video Converter"));
    window.resize(600, 750);
    window.move(100, 100);
    window.show();
    return QApplication::exec();
}
