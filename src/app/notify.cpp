/*
 * Sends one Notify call over the session bus, without waiting for a reply; a true result means the
 * message was queued, not that anything was shown.
 */
#include "app/notify.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace app {

bool notify_desktop(const QString& summary, const QString& body)
{
    static const QString SERVICE = "org.freedesktop.Notifications";
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, "/org/freedesktop/Notifications", SERVICE, "Notify");
    QVariantMap hints;
    hints.insert("desktop-entry", QString("org.tesselbox.Tesselbox"));
    // 0 asks for a new notification instead of replacing one, and -1 leaves its duration to the
    // service.
    call << QString("Tesselbox") << 0u << QString("org.tesselbox.Tesselbox") << summary << body << QStringList()
         << hints << -1;
    // Sent without waiting: an absent or slow service never holds the window.
    return bus.send(call);
}

}  // namespace app
