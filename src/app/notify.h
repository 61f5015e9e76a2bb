// Desktop notifications (the freedesktop notification service on the session bus).
#pragma once

#include <QString>

namespace app {

// Asks the desktop to show a notification; never waits for the answer. False when there is
// no session bus or no notification service on it.
bool notify_desktop(const QString& summary, const QString& body);

}  // namespace app
