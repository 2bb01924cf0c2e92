#include "LogindWatcher.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString service = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
} // namespace

LogindWatcher::LogindWatcher(const QDBusConnection &systemBus, QObject *parent)
    : QObject(parent), m_bus(systemBus), m_logind(systemBus, service)
{
    if (!m_bus.isConnected())
        return;
    m_bus.connect(service, managerPath, managerInterface, QStringLiteral("PrepareForShutdown"), this,
                  SLOT(onPrepareForShutdown(bool)));
    m_bus.connect(service, managerPath, managerInterface, QStringLiteral("PrepareForSleep"), this,
                  SLOT(onPrepareForSleep(bool)));
    findSession();
    takeSleepInhibitor();
}

// Every call is asynchronous: a slow or absent logind must never hold up the
// main thread, and a missing one just leaves this watcher silent.
void LogindWatcher::findSession()
{
    // Graphical sessions carry their id; "auto" asks logind for the caller's
    // own session when it does not.
    QString id = qEnvironmentVariable("XDG_SESSION_ID");
    if (id.isEmpty())
        id = QStringLiteral("auto");
    QDBusMessage call = QDBusMessage::createMethodCall(service, managerPath, managerInterface,
                                                       QStringLiteral("GetSession"));
    call << id;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError())
            return;
        m_sessionPath = reply.value().path();
        m_bus.connect(service, m_sessionPath, sessionInterface, QStringLiteral("Lock"), this, SLOT(onLock()));
        emit sessionPathChanged();
    });
}

void LogindWatcher::takeSleepInhibitor()
{
    if (m_inhibitRequested || m_inhibitor.isValid())
        return;
    m_inhibitRequested = true;
    QDBusMessage call = QDBusMessage::createMethodCall(service, managerPath, managerInterface,
                                                       QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("LatchKeep")
         << QStringLiteral("Closing open smart folders") << QStringLiteral("delay");
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        m_inhibitRequested = false;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (reply.isError() || !reply.value().isValid())
            return;
        // A sleep that began while the request was on its way needs no delay
        // any more; holding it would only stall the next one's start.
        if (m_sleeping)
            return;
        m_inhibitor = reply.value();
        emit sleepInhibitorChanged(true);
    });
}

void LogindWatcher::releaseSleepInhibitor()
{
    if (!m_inhibitor.isValid())
        return;
    // Closing our descriptor is what tells logind the delay is over.
    m_inhibitor = QDBusUnixFileDescriptor();
    emit sleepInhibitorChanged(false);
}

bool LogindWatcher::fromLogind() const { return calledFromDBus() && m_logind.isOwner(message().service()); }

void LogindWatcher::onLock()
{
    if (fromLogind())
        emit locked();
}

void LogindWatcher::onPrepareForShutdown(bool starting)
{
    if (starting && fromLogind())
        emit shutdownStarting();
}

void LogindWatcher::onPrepareForSleep(bool starting)
{
    if (!fromLogind())
        return;
    m_sleeping = starting;
    if (starting) {
        emit sleepStarting();
    } else {
        takeSleepInhibitor();
    }
}
