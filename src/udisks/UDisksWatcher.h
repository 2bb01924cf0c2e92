#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

// Tells when udisks2's volumes change: a filesystem mounted or unmounted,
// a device unlocked, locked or gone (a file manager's eject of a volume the
// kernel opened for us is all three). One signal for a burst of them.
class UDisksWatcher : public QObject {
    Q_OBJECT
public:
    explicit UDisksWatcher(const QDBusConnection &bus = QDBusConnection::systemBus(), QObject *parent = nullptr);

signals:
    void volumesChanged();

private slots:
    void somethingChanged();

private:
    QTimer m_settle;
};
