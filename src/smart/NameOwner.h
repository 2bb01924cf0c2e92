#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>

// Follows which connection owns a well-known bus name, without blocking.
// Signals on a bus can be sent by any peer; a watcher asks isOwner() with a
// message's sender so that only the real service is believed.
class NameOwner : public QObject {
    Q_OBJECT
public:
    NameOwner(const QDBusConnection &bus, const QString &name, QObject *parent = nullptr);

    // True when sender (a unique name such as ":1.42") owns the name now.
    bool isOwner(const QString &sender) const { return !m_owner.isEmpty() && sender == m_owner; }

private:
    QDBusServiceWatcher m_watcher;
    QString m_owner;
};
