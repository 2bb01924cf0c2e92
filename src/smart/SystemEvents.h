#pragma once

// The moments at which open smart folders must close, gathered from the
// desktop session bus, the system bus (logind), the kernel's mount table and
// the application's own quit. A bus that is not there is no error: what it
// would report simply never happens.

#include <QDBusConnection>
#include <QObject>
#include <QString>

class LogindWatcher;
class MountWatcher;
class ScreenSaverWatcher;

class SystemEvents : public QObject {
    Q_OBJECT
public:
    // The user's own session and system buses.
    explicit SystemEvents(QObject *parent = nullptr);
    // Other buses (private test buses); a disconnected connection stays silent.
    SystemEvents(const QDBusConnection &sessionBus, const QDBusConnection &systemBus, QObject *parent = nullptr);

    LogindWatcher *logind() const { return m_logind; }
    MountWatcher *mounts() const { return m_mounts; }
    ScreenSaverWatcher *screenSaver() const { return m_screenSaver; }

public slots:
    // The sleep delay is released once the closes it waited for are done.
    void sleepClosesFinished();

signals:
    void screenLocked();
    void sessionEnding(); // logout, restart or shutdown
    void sleepStarting();
    void mountVanished(const QString &mountPath);
    // Emitted directly from QCoreApplication::aboutToQuit, so that listeners
    // finish before the event loop is gone.
    void quitting();

private:
    void wire();

    ScreenSaverWatcher *m_screenSaver = nullptr;
    LogindWatcher *m_logind = nullptr;
    MountWatcher *m_mounts = nullptr;
};
