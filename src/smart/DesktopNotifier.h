#pragma once

// Desktop notifications through org.freedesktop.Notifications on the session
// bus. Fire and forget: nothing waits for the notification server, and a bus
// or server that is not there only means that no notification appears.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    enum class Urgency { normal = 1, critical = 2 };

    // The user's session bus.
    explicit DesktopNotifier(QObject *parent = nullptr);
    // Another bus (a private test bus); a disconnected one stays silent.
    explicit DesktopNotifier(const QDBusConnection &bus, QObject *parent = nullptr);

    // Shows summary and body. The texts are plain: a server that reads
    // markup in the body gets it escaped, so that a folder named "<b>" or
    // "a & b" shows as it is named.
    void notify(const QString &summary, const QString &body, Urgency urgency = Urgency::normal);

private:
    struct Pending {
        QString summary;
        QString body;
        Urgency urgency;
    };
    void send(const Pending &notification);

    QDBusConnection m_bus;
    // The server's capabilities, asked once, before the first notification.
    std::optional<bool> m_markupInBody;
    bool m_asking = false;
    QList<Pending> m_waiting;
};
