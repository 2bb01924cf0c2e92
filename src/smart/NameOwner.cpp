/*
 * Learns a bus name's owner from two sources: a watcher for changes, and one asynchronous
 * GetNameOwner call for an owner already there. Both write m_owner; while it is empty, isOwner()
 * refuses every sender.
 */
#include "NameOwner.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

NameOwner::NameOwner(const QDBusConnection &bus, const QString &name, QObject *parent)
    : QObject(parent), m_watcher(name, bus, QDBusServiceWatcher::WatchForOwnerChange)
{
    // Connected before the query is sent. A released name arrives with an empty newOwner, which
    // clears m_owner.
    connect(&m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) { m_owner = newOwner; });
    QDBusConnection connection = bus;
    if (!connection.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("GetNameOwner"));
    call << name;
    auto *pending = new QDBusPendingCallWatcher(connection.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        // An error, such as a name nobody owns yet, leaves m_owner as it is; the watcher reports a
        // later owner.
        QDBusPendingReply<QString> reply = *w;
        // An owner change seen meanwhile is newer than this answer.
        if (!reply.isError() && m_owner.isEmpty())
            m_owner = reply.value();
    });
}
