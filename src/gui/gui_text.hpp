#pragma once
// The engine's text in the window and back. The engine holds the bytes the system gave (file
// names, and the messages that name them; UTF-8 in practice); the window decodes them one way
// everywhere, QFile's, the reverse of the QFile::encodeName that turns the window's paths into
// bytes. Sizes are the engine's one size text (text::human_size), here as there.

#include <QFile>
#include <QString>
#include <cstdint>
#include <string>

#include "text.hpp"

namespace gui_text {

inline QString from_bytes(const std::string& bytes) {
    return QFile::decodeName(QByteArray::fromStdString(bytes));
}

inline std::string to_bytes(const QString& path) { return QFile::encodeName(path).toStdString(); }

// "512 bytes", "1.5 MB".
inline QString size_text(std::uintmax_t bytes) { return from_bytes(text::human_size(bytes)); }

}  // namespace gui_text
