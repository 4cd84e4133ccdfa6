#include "gui_notify.hpp"

#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QVariantMap>
#include <cstdlib>
#include <string>

namespace gui_notify {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
const QString APP_NAME = QStringLiteral("Video Converter");
// -1: the notification server's own choice of how long it stays.
constexpr int SERVER_DEFAULT_TIMEOUT = -1;

bool is_socket(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

bool session_bus_available() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    return runtime_dir && *runtime_dir && is_socket(std::string(runtime_dir) + "/bus");
}

bool notify(const QString& summary, const QString& body) {
    if (!session_bus_available()) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;

    // The desktop entry names the program and its icon, so the notification shows both.
    const QString app_id = QGuiApplication::desktopFileName();
    QVariantMap hints;
    if (!app_id.isEmpty()) hints.insert(QStringLiteral("desktop-entry"), app_id);

    QDBusMessage call =
        QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
    call << APP_NAME << 0u << app_id << summary << body
         << QStringList() << hints << SERVER_DEFAULT_TIMEOUT;
    // Sent without waiting for the reply: a slow or missing service must not hold up the window.
    return bus.send(call);
}

}  // namespace gui_notify
