#include "qt_support.hpp"

namespace qt_support {

void UrlCatcher::open(const QUrl& url) { opened.push_back(url); }

}  // namespace qt_support
