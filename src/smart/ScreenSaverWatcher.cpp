#include "ScreenSaverWatcher.h"

#include <QString>

ScreenSaverWatcher::ScreenSaverWatcher(const QDBusConnection &sessionBus, QObject *parent) : QObject(parent)
{
    if (!sessionBus.isConnected())
        return;
    QDBusConnection bus = sessionBus;
    // Any object path: desktops emit from /ScreenSaver, /org/freedesktop/ScreenSaver
    // or /org/gnome/ScreenSaver.
    for (const QString &name : {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver")})
        bus.connect(name, QString(), name, QStringLiteral("ActiveChanged"), this, SLOT(onActiveChanged(bool)));
}

void ScreenSaverWatcher::onActiveChanged(bool active)
{
    if (active)
        emit screenLocked();
}
