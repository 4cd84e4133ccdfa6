/*
 * Gives the widget it receives a title, position and size.
 */
#include "gui.hpp"

VideoConverterGUI::VideoConverterGUI(QWidget* master_window) : master(master_window) {
    master->setWindowTitle("Video Converter");
    master->setGeometry(100, 100, 600, 750);
}
