#include "UDisksWatcher.h"

UDisksWatcher::UDisksWatcher(const QDBusConnection &bus, QObject *parent) : QObject(parent)
{
    // An eject comes as several changes in a row; the state is looked at
    // once they have settled.
    m_settle.setSingleShot(true);
    m_settle.setInterval(300);
    connect(&m_settle, &QTimer::timeout, this, &UDisksWatcher::volumesChanged);
    const QString service = QStringLiteral("org.freedesktop.UDisks2");
    QDBusConnection connection = bus;
    // Any object of udisks2's: the paths of devices aren't known before.
    connection.connect(service, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                       QStringLiteral("PropertiesChanged"), this, SLOT(somethingChanged()));
    connection.connect(service, QStringLiteral("/org/freedesktop/UDisks2"),
                       QStringLiteral("org.freedesktop.DBus.ObjectManager"), QStringLiteral("InterfacesRemoved"), this,
                       SLOT(somethingChanged()));
}

void UDisksWatcher::somethingChanged() { m_settle.start(); }
