#pragma once
// Desktop notifications through the freedesktop notification service on the session D-Bus. The
// window uses them to say a batch has ended while the user works elsewhere.

#include <QString>

namespace gui_notify {

// Whether a session bus is there to talk to. Only an announced bus counts (its address in the
// environment, or the user's bus socket in the run-time directory): asking D-Bus for a session bus
// without one can make it launch a bus daemon of its own, which would outlive the program.
bool session_bus_available();

// Hands a notification to the desktop without waiting for it. False when it could not be sent
// (no session bus); a bus without a notification service drops it quietly.
bool notify(const QString& summary, const QString& body);

}  // namespace gui_notify
