/*
 * Keeps one light-or-dark answer from two inputs: a forced value, which wins, and the colour
 * scheme the portal reports. The constructor reads the environment, subscribes to changes and then
 * asks for the present value without blocking. The reply and later signals both pass through
 * schemeOf() into setColorScheme(). Without a session bus it stays light unless forced.
 */
#include "DesktopAppearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// Read answers a variant that holds the value's variant; a newer portal
// may hand the value itself.
int schemeOf(QVariant value)
{
    // A loop, as the depth varies: a doubly wrapped 1 takes two rounds, a bare 1 none.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    // Text that is no number, or a value above 2, counts as no preference: 3 gives 0.
    return ok && scheme <= 2 ? int(scheme) : 0;
}

} // namespace

DesktopAppearance::DesktopAppearance(QObject *parent) : DesktopAppearance(QDBusConnection::sessionBus(), parent) {}

DesktopAppearance::DesktopAppearance(const QDBusConnection &bus, QObject *parent) : QObject(parent), m_bus(bus)
{
    const QString forced = qEnvironmentVariable("LATCHKEEP_COLOR_SCHEME");
    if (forced == QLatin1String("dark") || forced == QLatin1String("light"))
        m_forced = forced;
    if (!m_bus.isConnected())
        return;
    // Subscribed before asking, so a switch made while the question is under way still arrives.
    m_bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                  SLOT(settingChanged(QString, QString, QDBusVariant)));
    ask();
}

void DesktopAppearance::ask()
{
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                       QStringLiteral("Read"));
    call << appearance << colorSchemeKey;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<QVariant> reply = *watcher;
        // No portal, or one without the setting: no preference.
        if (!reply.isError())
            setColorScheme(schemeOf(reply.value()));
    });
}

void DesktopAppearance::settingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    if (group == appearance && key == colorSchemeKey)
        setColorScheme(schemeOf(value.variant()));
}

bool DesktopAppearance::dark() const
{
    if (!m_forced.isEmpty())
        return m_forced == QLatin1String("dark");
    return m_colorScheme == 1;
}

void DesktopAppearance::setColorScheme(int scheme)
{
    // Compares what is drawn, not the stored number: going from 0 to 2 stays light and emits
    // nothing, and so does any change under a forced value.
    const bool before = dark();
    m_colorScheme = scheme;
    if (dark() != before)
        emit darkChanged();
}

void DesktopAppearance::setForced(const QString &scheme)
{
    // Anything but "dark" or "light" clears the forcing, and the last scheme from the portal
    // applies again.
    const QString value = scheme == QLatin1String("dark") || scheme == QLatin1String("light") ? scheme : QString();
    if (value == m_forced)
        return;
    const bool before = dark();
    m_forced = value;
    if (dark() != before)
        emit darkChanged();
}
