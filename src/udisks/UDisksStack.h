#pragma once

#include "KernelStack.h"

#include <QDBusConnection>

// KernelStack on udisks2, over the system bus (or the bus given, for
// tests). Every call says "no user interaction": where polkit would ask for
// a password, udisks2 refuses at once, and the opening takes our own server.
class UDisksStack : public VaultEngine::KernelStack {
public:
    explicit UDisksStack(const QDBusConnection &bus = QDBusConnection::systemBus());

    bool allowed() override;
    QString loopSetup(int fd, bool readOnly) override;
    QString unlock(const QString &loopDevice, const QByteArray &passphrase) override;
    QString mount(const QString &cleartextDevice) override;
    void unmount(const QString &cleartextDevice, bool force) override;
    void lock(const QString &loopDevice) override;
    void deleteLoop(const QString &loopDevice) override;

    // udisks2's object for a block device ("/dev/dm-0" ->
    // ".../block_devices/dm_2d0").
    static QString objectOf(const QString &device);
    // The device of a block object, the other way round.
    static QString deviceOf(const QString &object);

private:
    QDBusConnection m_bus;
};
