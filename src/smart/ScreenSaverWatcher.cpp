/*
 * Subscribes to ActiveChanged under two names and emits screenLocked() when one of their current
 * owners reports true.
 */
#include "ScreenSaverWatcher.h"

#include <QDBusMessage>
#include <QString>

ScreenSaverWatcher::ScreenSaverWatcher(const QDBusConnection &sessionBus, QObject *parent) : QObject(parent)
{
    if (!sessionBus.isConnected())
        return;
    QDBusConnection bus = sessionBus;
    // Any object path: desktops emit from /ScreenSaver, /org/freedesktop/ScreenSaver
    // or /org/gnome/ScreenSaver.
    for (const QString &name : {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver")}) {
        m_owners.push_back(std::make_unique<NameOwner>(bus, name));
        bus.connect(name, QString(), name, QStringLiteral("ActiveChanged"), this, SLOT(onActiveChanged(bool)));
    }
}

void ScreenSaverWatcher::onActiveChanged(bool active)
{
    // message() is valid only while a D-Bus call is being delivered, so a direct call stops here.
    if (!active || !calledFromDBus())
        return;
    const QString sender = message().service();
    for (const auto &owner : m_owners) {
        if (owner->isOwner(sender)) {
            emit screenLocked();
            // One process may own both names; stopping at the first match emits once per message.
            return;
        }
    }
}
