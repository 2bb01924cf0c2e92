// Stands in for polkit and udisks2 on a private bus, for the answers a real
// desktop gives only where no test can make it: polkit that would ask for a
// password, and udisks2 refusing a loop device (NotAuthorizedCanObtain).
//
//   udisks_standin ADDRESS POLKIT UDISKS
//     POLKIT: yes (every action allowed), ask (a password would be needed)
//     UDISKS: refuse (LoopSetup is NotAuthorizedCanObtain)
//
// Prints "ready" once it owns its names, then one line per call it got
// ("LoopSetup fd"), and ends when its standard input closes.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QString &line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

class StandIn : public QDBusVirtualObject {
public:
    StandIn(bool polkitAllows) : m_polkitAllows(polkitAllows) {}
    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        if (message.interface() == QLatin1String("org.freedesktop.PolicyKit1.Authority") &&
            member == QLatin1String("CheckAuthorization")) {
            say(QStringLiteral("CheckAuthorization ") + message.arguments().value(1).toString());
            QDBusArgument result;
            result.beginStructure();
            result << m_polkitAllows << !m_polkitAllows;
            result.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
            result.endMap();
            result.endStructure();
            connection.send(message.createReply(QVariantList{QVariant::fromValue(result)}));
            return true;
        }
        if (member == QLatin1String("LoopSetup")) {
            const bool hasFd = message.arguments().value(0).value<QDBusUnixFileDescriptor>().isValid();
            say(QStringLiteral("LoopSetup") + (hasFd ? QStringLiteral(" fd") : QString()));
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain"),
                                                     QStringLiteral("Not authorized to perform operation")));
            return true;
        }
        say(member);
        if (member == QLatin1String("Ping"))
            connection.send(message.createReply());
        else
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                     member));
        return true;
    }

private:
    bool m_polkitAllows;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    QDBusConnection bus = QDBusConnection::connectToBus(args[1], QStringLiteral("standin"));
    StandIn standIn(args[2] == QLatin1String("yes"));
    if (!bus.isConnected() || !bus.registerVirtualObject(QStringLiteral("/"), &standIn, QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.PolicyKit1")) ||
        !bus.registerService(QStringLiteral("org.freedesktop.UDisks2")))
        return 1;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char c;
        if (::read(STDIN_FILENO, &c, 1) <= 0)
            app.quit();
    });
    say(QStringLiteral("ready"));
    return app.exec();
}
