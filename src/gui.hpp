#pragma once

#include <QWidget>

// The window controller: builds every control on `master` and runs the jobs.
class VideoConverterGUI {
public:
    explicit VideoConverterGUI(QWidget* master);

    QWidget* master;
};
