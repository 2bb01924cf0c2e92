#include "UDisksStack.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QVariantMap>

#include <unistd.h>

namespace {

using Failure = VaultEngine::KernelStack::Failure;
using Kind = Failure::Kind;

const QString service = QStringLiteral("org.freedesktop.UDisks2");
const QString blockPrefix = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");

// udisks2 may take its time (it waits for udev to settle); a step that
// hangs longer than this is a failure, not a reason to hang the opening.
constexpr int callTimeoutMs = 120000;

// The three actions of an opening, as polkit knows them.
const QStringList openingActions = {QStringLiteral("org.freedesktop.udisks2.loop-setup"),
                                    QStringLiteral("org.freedesktop.udisks2.encrypted-unlock"),
                                    QStringLiteral("org.freedesktop.udisks2.filesystem-mount")};

QVariantMap quietOptions()
{
    return {{QStringLiteral("auth.no_user_interaction"), true}};
}

Kind kindOf(const QString &errorName)
{
    // Refused, or would have asked: not for us here.
    if (errorName.startsWith(QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorized")))
        return Kind::refused;
    if (errorName == QLatin1String("org.freedesktop.UDisks2.Error.DeviceBusy"))
        return Kind::busy;
    // No bus, no udisks2 on it, or one that doesn't know the call.
    static const QStringList absent = {
        QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
        QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
        QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
        QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
        QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
        QStringLiteral("org.freedesktop.DBus.Error.Spawn.ServiceNotFound"),
    };
    return absent.contains(errorName) ? Kind::refused : Kind::failed;
}

QDBusMessage call(const QDBusConnection &bus, const QString &object, const QString &interface, const QString &method,
                  const QVariantList &arguments)
{
    if (!bus.isConnected())
        throw Failure(Kind::refused, QStringLiteral("no system bus"));
    QDBusMessage message = QDBusMessage::createMethodCall(service, object, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = bus.call(message, QDBus::Block, callTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        // udisks2 words its errors for people; keep them, as any tool's.
        const QString text = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
        Kind kind = kindOf(reply.errorName());
        // A lock of a device still in use comes as a plain failure, with
        // the kernel's own words for it.
        if (kind == Kind::failed && text.contains(QLatin1String("Device or resource busy")))
            kind = Kind::busy;
        throw Failure(kind, text);
    }
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw Failure(Kind::failed, QStringLiteral("udisks2 gave no answer"));
    return reply;
}

QString objectReply(const QDBusMessage &reply)
{
    const QVariant first = reply.arguments().value(0);
    const QString object = first.value<QDBusObjectPath>().path();
    if (!object.startsWith(blockPrefix))
        throw Failure(Kind::failed, QStringLiteral("udisks2 named no device"));
    return UDisksStack::deviceOf(object);
}

} // namespace

UDisksStack::UDisksStack(const QDBusConnection &bus) : m_bus(bus) {}

QString UDisksStack::objectOf(const QString &device)
{
    const QByteArray name = device.section(QLatin1Char('/'), -1).toUtf8();
    QString object = blockPrefix;
    for (const char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            object += QLatin1Char(c);
        else
            object += QStringLiteral("_%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
    }
    return object;
}

QString UDisksStack::deviceOf(const QString &object)
{
    const QString escaped = object.mid(blockPrefix.size());
    QByteArray name;
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == QLatin1Char('_') && i + 2 < escaped.size()) {
            name += char(escaped.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        } else {
            name += escaped[i].toLatin1();
        }
    }
    return QStringLiteral("/dev/") + QString::fromUtf8(name);
}

bool UDisksStack::allowed()
{
    if (!m_bus.isConnected())
        return false;
    // polkit answers for this very connection, as udisks2 will ask it;
    // without interaction, "would ask" is a no.
    const QVariantMap subjectDetails{{QStringLiteral("name"), m_bus.baseService()}};
    QDBusArgument subject;
    subject.beginStructure();
    subject << QStringLiteral("system-bus-name") << subjectDetails;
    subject.endStructure();
    for (const QString &action : openingActions) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.PolicyKit1"), QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
            QStringLiteral("org.freedesktop.PolicyKit1.Authority"), QStringLiteral("CheckAuthorization"));
        QDBusArgument details;
        details.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
        details.endMap();
        message.setArguments({QVariant::fromValue(subject), action, QVariant::fromValue(details), quint32(0), QString()});
        const QDBusMessage reply = m_bus.call(message, QDBus::Block, 25000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        // (bool is_authorized, bool is_challenge, a{ss} details)
        const QDBusArgument result = reply.arguments().first().value<QDBusArgument>();
        bool authorized = false;
        result.beginStructure();
        result >> authorized;
        result.endStructure();
        if (!authorized)
            return false;
    }
    // And udisks2 itself must be there to do it.
    QDBusMessage ping = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/UDisks2"),
                                                       QStringLiteral("org.freedesktop.DBus.Peer"),
                                                       QStringLiteral("Ping"));
    return m_bus.call(ping, QDBus::Block, callTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

QString UDisksStack::loopSetup(int fd, bool readOnly)
{
    QVariantMap options = quietOptions();
    options.insert(QStringLiteral("read-only"), readOnly);
    // The volume is the whole file: no partitions to look for.
    options.insert(QStringLiteral("no-part-scan"), true);
    return objectReply(call(m_bus, QStringLiteral("/org/freedesktop/UDisks2/Manager"),
                            QStringLiteral("org.freedesktop.UDisks2.Manager"), QStringLiteral("LoopSetup"),
                            {QVariant::fromValue(QDBusUnixFileDescriptor(fd)), options}));
}

QString UDisksStack::unlock(const QString &loopDevice, const QByteArray &passphrase)
{
    // The passphrase travels as the contents of a key file, straight over
    // the bus: never on a command line or in a file.
    QVariantMap options = quietOptions();
    options.insert(QStringLiteral("keyfile_contents"), passphrase);
    return objectReply(call(m_bus, objectOf(loopDevice), QStringLiteral("org.freedesktop.UDisks2.Encrypted"),
                            QStringLiteral("Unlock"), {QString(), options}));
}

QString UDisksStack::mount(const QString &cleartextDevice)
{
    const QDBusMessage reply = call(m_bus, objectOf(cleartextDevice), QStringLiteral("org.freedesktop.UDisks2.Filesystem"),
                                    QStringLiteral("Mount"), {quietOptions()});
    const QString mountPoint = reply.arguments().value(0).toString();
    if (mountPoint.isEmpty())
        throw Failure(Kind::failed, QStringLiteral("udisks2 named no mount point"));
    return mountPoint;
}

void UDisksStack::unmount(const QString &cleartextDevice, bool force)
{
    QVariantMap options = quietOptions();
    if (force)
        options.insert(QStringLiteral("force"), true);
    call(m_bus, objectOf(cleartextDevice), QStringLiteral("org.freedesktop.UDisks2.Filesystem"),
         QStringLiteral("Unmount"), {options});
}

void UDisksStack::lock(const QString &loopDevice)
{
    call(m_bus, objectOf(loopDevice), QStringLiteral("org.freedesktop.UDisks2.Encrypted"), QStringLiteral("Lock"),
         {quietOptions()});
}

void UDisksStack::deleteLoop(const QString &loopDevice)
{
    call(m_bus, objectOf(loopDevice), QStringLiteral("org.freedesktop.UDisks2.Loop"), QStringLiteral("Delete"),
         {quietOptions()});
}
