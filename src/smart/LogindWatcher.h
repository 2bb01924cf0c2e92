#pragma once

#include "NameOwner.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

// logind on the system bus: the Lock request for this login session,
// PrepareForShutdown and PrepareForSleep. While no sleep is under way it
// holds a "sleep" delay inhibitor, so that a suspend waits (up to logind's
// InhibitDelayMaxSec) until the open smart folders are closed.
// Only signals sent by the owner of org.freedesktop.login1 are heard.
class LogindWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit LogindWatcher(const QDBusConnection &systemBus, QObject *parent = nullptr);

    bool holdsSleepInhibitor() const { return m_inhibitor.isValid(); }
    // The session whose Lock is heard, once logind named it.
    QString sessionPath() const { return m_sessionPath; }

public slots:
    // The closes a sleep waited for are done; let the machine sleep.
    void releaseSleepInhibitor();

signals:
    void locked();
    void shutdownStarting();
    void sleepStarting();
    void sessionPathChanged();
    void sleepInhibitorChanged(bool held);

private slots:
    void onLock();
    void onPrepareForShutdown(bool starting);
    void onPrepareForSleep(bool starting);

private:
    void findSession();
    void takeSleepInhibitor();
    bool fromLogind() const;

    QDBusConnection m_bus;
    NameOwner m_logind;
    QString m_sessionPath;
    QDBusUnixFileDescriptor m_inhibitor;
    bool m_inhibitRequested = false;
    bool m_sleeping = false;
};
