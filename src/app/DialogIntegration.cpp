/*
 * Decides from the environment and the installed portal files whether Qt should be asked for the
 * portal's platform theme. The data directories are searched twice, first for the portal's D-Bus
 * service file, then for a backend description that lists a file chooser and one of the session's
 * desktops; a miss at either step yields an empty string. The result is handed to Qt through an
 * environment variable, so choose() has to run before the application object is constructed.
 */
#include "DialogIntegration.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QStringList>

namespace DialogIntegration {

namespace {

// The user's directory comes first, then the system ones in their listed order. An unset and an
// empty variable count the same: with HOME=/home/u and neither XDG variable set the result is
// /home/u/.local/share, /usr/local/share, /usr/share.
QStringList dataDirs(const QProcessEnvironment &environment)
{
    QStringList dirs;
    const QString home = environment.value(QStringLiteral("XDG_DATA_HOME"));
    dirs.append(!home.isEmpty() ? home : environment.value(QStringLiteral("HOME")) + QStringLiteral("/.local/share"));
    QString system = environment.value(QStringLiteral("XDG_DATA_DIRS"));
    if (system.isEmpty())
        system = QStringLiteral("/usr/local/share:/usr/share");
    dirs.append(system.split(QLatin1Char(':'), Qt::SkipEmptyParts));
    return dirs;
}

// A backend's description, a desktop-entry style file:
//   [portal]
//   Interfaces=org.freedesktop.impl.portal.FileChooser;org.freedesktop.impl.portal.AppChooser;
//   UseIn=gnome
bool servesFileChooserIn(const QString &portalFile, const QStringList &desktops)
{
    QFile file(portalFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QString group;
    QStringList interfaces;
    QStringList useIn;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (group != QLatin1String("portal") || line.startsWith(QLatin1Char('#')) || equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QStringList values = line.mid(equals + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        if (key == QLatin1String("Interfaces"))
            interfaces = values;
        else if (key == QLatin1String("UseIn"))
            useIn = values;
    }
    if (!interfaces.contains(QStringLiteral("org.freedesktop.impl.portal.FileChooser")))
        return false;
    // The caller passes lower-cased names, so "GNOME" in the file matches "gnome". Without a UseIn
    // line the list is empty and the backend is passed over.
    for (const QString &desktop : std::as_const(useIn))
        if (desktops.contains(desktop.trimmed().toLower()))
            return true;
    return false;
}

} // namespace

QString platformTheme(const QProcessEnvironment &environment)
{
    if (!environment.value(QStringLiteral("QT_QPA_PLATFORMTHEME")).isEmpty())
        return {};
    QStringList desktops;
    // "ubuntu:GNOME" gives "ubuntu" and "gnome"; either may match.
    for (const QString &name :
         environment.value(QStringLiteral("XDG_CURRENT_DESKTOP")).split(QLatin1Char(':'), Qt::SkipEmptyParts))
        desktops.append(name.trimmed().toLower());
    if (desktops.isEmpty())
        return {};

    const QStringList dirs = dataDirs(environment);
    // Service file and backend may lie in different directories, hence a separate pass.
    bool service = false;
    for (const QString &dir : dirs)
        service = service || QFileInfo::exists(dir + QStringLiteral("/dbus-1/services/org.freedesktop.portal.Desktop.service"));
    if (!service)
        return {};
    for (const QString &dir : dirs) {
        const QDir portals(dir + QStringLiteral("/xdg-desktop-portal/portals"));
        for (const QString &file : portals.entryList({QStringLiteral("*.portal")}, QDir::Files))
            if (servesFileChooserIn(portals.filePath(file), desktops))
                return QStringLiteral("xdgdesktopportal");
    }
    return {};
}

void choose()
{
    const QString theme = platformTheme(QProcessEnvironment::systemEnvironment());
    if (!theme.isEmpty())
        qputenv("QT_QPA_PLATFORMTHEME", theme.toUtf8());
}

} // namespace DialogIntegration
