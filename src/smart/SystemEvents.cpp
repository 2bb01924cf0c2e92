/*
 * Gathers three watchers and the application's quit into one set of signals, wired signal to
 * signal with no state or filtering in between. The single call the other way,
 * sleepClosesFinished, lets go of the sleep inhibitor.
 */
#include "SystemEvents.h"

#include "LogindWatcher.h"
#include "MountWatcher.h"
#include "ScreenSaverWatcher.h"

#include <QCoreApplication>

SystemEvents::SystemEvents(QObject *parent)
    : SystemEvents(QDBusConnection::sessionBus(), QDBusConnection::systemBus(), parent)
{
}

SystemEvents::SystemEvents(const QDBusConnection &sessionBus, const QDBusConnection &systemBus, QObject *parent)
    : QObject(parent),
      m_screenSaver(new ScreenSaverWatcher(sessionBus, this)),
      m_logind(new LogindWatcher(systemBus, this)),
      m_mounts(new MountWatcher(this))
{
    wire();
}

void SystemEvents::wire()
{
    // Both watchers feed screenLocked, so a lock that each of them reports is emitted twice;
    // listeners have to bear the repeat.
    connect(m_screenSaver, &ScreenSaverWatcher::screenLocked, this, &SystemEvents::screenLocked);
    connect(m_logind, &LogindWatcher::locked, this, &SystemEvents::screenLocked);
    connect(m_logind, &LogindWatcher::shutdownStarting, this, &SystemEvents::sessionEnding);
    connect(m_logind, &LogindWatcher::sleepStarting, this, &SystemEvents::sleepStarting);
    connect(m_mounts, &MountWatcher::mountVanished, this, &SystemEvents::mountVanished);
    // The application object must exist by now, otherwise nothing is connected to quitting.
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &SystemEvents::quitting, Qt::DirectConnection);
}

void SystemEvents::sleepClosesFinished() { m_logind->releaseSleepInhibitor(); }
