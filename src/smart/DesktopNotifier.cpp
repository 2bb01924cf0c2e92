/*
 * Sends notifications over D-Bus without blocking the caller. The form of the body depends on
 * whether the server reads markup, so the first text waits in a queue while that is asked, and
 * texts arriving meanwhile join it. The answer releases the queue in order and is kept, so later
 * texts go straight out. An error drops the queue, and the next text asks again.
 */
#include "DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <utility>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// Long enough for a slow server, short enough that nothing piles up behind
// one that hangs.
constexpr int callTimeoutMs = 5000;

} // namespace

DesktopNotifier::DesktopNotifier(QObject *parent) : DesktopNotifier(QDBusConnection::sessionBus(), parent) {}

DesktopNotifier::DesktopNotifier(const QDBusConnection &bus, QObject *parent) : QObject(parent), m_bus(bus) {}

void DesktopNotifier::notify(const QString &summary, const QString &body, Urgency urgency)
{
    if (!m_bus.isConnected())
        return;
    const Pending notification{summary, body, urgency};
    if (m_markupInBody) {
        send(notification);
        return;
    }
    // Queued before the check below, so a text that comes while the question is out shares its
    // answer.
    m_waiting.append(notification);
    if (m_asking)
        return;
    m_asking = true;
    const QDBusMessage ask = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(ask, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QStringList> reply = *call;
        // Cleared on both outcomes: left set after an error, it would make later texts queue
        // without a new question.
        m_asking = false;
        if (reply.isError()) {
            // No server now; perhaps one starts later, so ask again next time.
            m_waiting.clear();
            return;
        }
        m_markupInBody = reply.value().contains(QStringLiteral("body-markup"));
        const QList<Pending> waiting = std::exchange(m_waiting, {});
        for (const Pending &notification : waiting)
            send(notification);
    });
}

void DesktopNotifier::send(const Pending &notification)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // Needs m_markupInBody to hold a value; notify() calls send() only once it does.
    const QString body = *m_markupInBody ? notification.body.toHtmlEscaped() : notification.body;
    // The urgency hint must travel as a D-Bus byte, hence uchar rather than int.
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), QStringLiteral("latchkeep")},
        {QStringLiteral("urgency"), QVariant::fromValue(uchar(notification.urgency))},
    };
    // Id 0 replaces no earlier notification; -1 leaves the display time to the server.
    call << QStringLiteral("LatchKeep") << uint(0) << QStringLiteral("latchkeep") << notification.summary << body
         << QStringList() << hints << int(-1);
    // The reply (the notification's id) is of no use: sent without waiting.
    call.setAutoStartService(true);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
}
