// Stands in for polkit and udisks2 on a private bus, for the answers a real
// desktop gives only where no test can make it: polkit that would ask for a
// password, and udisks2 refusing a step (NotAuthorizedCanObtain) after
// polkit said yes, which leaves the steps before it to undo.
//
//   udisks_standin ADDRESS POLKIT UDISKS
//     POLKIT: yes (every action allowed), ask (a password would be needed)
//     UDISKS: the step refused: LoopSetup, Unlock or Mount. The steps
//             before it answer as udisks2 would (a loop device kept open on
//             the descriptor given until its Delete, its cleartext device).
//
// Prints "ready" once it owns its names, then one line per call it got
// ("LoopSetup fd"), and ends when its standard input closes.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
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
    StandIn(bool polkitAllows, const QString &refused) : m_polkitAllows(polkitAllows), m_refused(refused) {}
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
        QString said = member;
        if (member == QLatin1String("LoopSetup")) {
            // Held as a loop device holds it: the image's lock with it.
            m_backing = message.arguments().value(0).value<QDBusUnixFileDescriptor>();
            said += m_backing.isValid() ? QStringLiteral(" fd") : QString();
        }
        if (member == QLatin1String("Delete"))
            m_backing = QDBusUnixFileDescriptor();
        say(said);
        if (member == m_refused) {
            if (member == QLatin1String("LoopSetup"))
                m_backing = QDBusUnixFileDescriptor();
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain"),
                                                     QStringLiteral("Not authorized to perform operation")));
        } else if (member == QLatin1String("LoopSetup")) {
            connection.send(message.createReply(QVariantList{
                QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/UDisks2/block_devices/loop99")))}));
        } else if (member == QLatin1String("Unlock")) {
            connection.send(message.createReply(QVariantList{
                QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/UDisks2/block_devices/dm_2d99")))}));
        } else if (member == QLatin1String("Lock") || member == QLatin1String("Delete")) {
            connection.send(message.createReply());
        } else {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member));
        }
        return true;
    }

private:
    bool m_polkitAllows;
    QString m_refused;
    QDBusUnixFileDescriptor m_backing;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    QDBusConnection bus = QDBusConnection::connectToBus(args[1], QStringLiteral("standin"));
    StandIn standIn(args[2] == QLatin1String("yes"), args[3]);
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
