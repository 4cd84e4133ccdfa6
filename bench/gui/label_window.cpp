// A second reference for the start-up benchmark: the bare window with one line of text. Showing
// any text makes Qt load the font configuration before the window appears, which the bare window
// never does; this program shows how much of the difference that alone accounts for.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Video Converter"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Ready")));
    window.resize(600, 750);
    window.move(100, 100);
    window.show();
    return QApplication::exec();
}
