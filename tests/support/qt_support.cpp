/*
 * Gives Qt tests an application with private settings, answers open dialogs, records opened
 * addresses and measures colour contrast. SetUp changes the environment before it builds
 * QApplication, which reads the platform choice at construction; TearDown goes the other way
 * round. The dialog answerer acts from ModalResponder's timer, so it needs a running event loop.
 */
#include "qt_support.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <cmath>

namespace qt_support {

void QtEnvironment::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vc-config-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern then holds the real path. On failure
    // config_dir_ stays empty and TearDown removes nothing.
    if (::mkdtemp(pattern.data())) {
        config_dir_ = pattern;
        ::setenv("XDG_CONFIG_HOME", config_dir_.c_str(), 1);
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        if (platform && std::string(platform) == "offscreen") {
            const std::string screens = config_dir_ + "/offscreen.json";
            // The temporary stream closes at the end of this statement, so the file is complete
            // before QApplication is built.
            std::ofstream(screens) << R"({"screens": [{"name": "desktop", "x": 0, "y": 0,)"
                                      R"( "width": 1920, "height": 1200, "logicalDpi": 96,)"
                                      R"( "logicalBaseDpi": 96, "dpr": 1}]})";
            ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).c_str(), 1);
        }
    }
    app_ = std::make_unique<QApplication>(argc_, argv_);
}

void QtEnvironment::TearDown() {
    app_.reset();
    if (!config_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(config_dir_, ignored);
    }
}

void UrlCatcher::open(const QUrl& url) { opened.push_back(url); }

FileDialogAnswerer::FileDialogAnswerer(const QString& path)
    : responder_([this, path](QWidget* modal) {
          auto* dialog = qobject_cast<QFileDialog*>(modal);
          if (!dialog)
              return;
          answered = true;
          title = dialog->windowTitle();
          auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
          if (path.isEmpty()) {
              QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
              return;
          }
          dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
          QPushButton* accept = buttons->button(QDialogButtonBox::Open);
          // A disabled button ignores the click, which would leave the dialog open, so this check
          // reports why.
          EXPECT_TRUE(accept->isEnabled());
          QTest::mouseClick(accept, Qt::LeftButton);
      }) {}

double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& colour) {
        const auto channel = [](double value) {
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
               0.0722 * channel(colour.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so argument order doesn't matter. Grey 0.5 has a luminance
    // of about 0.214, which against white gives 1.05 / 0.264, about 3.98.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace qt_support
