/*
 * Builds the throw-away surroundings the smart-folder tests run in and takes them down again.
 * World points the environment variables and QSettings into one temporary root, so it has to exist
 * before anything reads or stores settings. Its destructor unmounts, ends the helper processes
 * found by that root's path, unmounts once more and leaves the tree ready for removal. PrivateBus
 * and RefusingImageTool replace, in the same scoped way, the message bus and the disk-image tool.
 */
#include "SmartTestSupport.h"

#include "Leftovers.h"
#include "MountTable.h"
#include "PrivateMounts.h"
#include "SystemTools.h"
#include "VaultEngine.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

namespace SmartTest {

namespace {

QByteArray readProcFile(const QString &path)
{
    // A process that has ended, or whose file may not be read, gives an empty array, which simply
    // doesn't match in helpersUnder().
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The disk-image tool's supervisor and fuse2fs run in sessions of their own,
// so they are found by what they serve: a path under the test's root.
QList<pid_t> helpersUnder(const QString &root)
{
    // World's constructor puts the root into HOME and the XDG variables, so a child that inherited
    // them is found through its environ even when its command line doesn't name the root.
    const QByteArray needle = QFile::encodeName(root);
    QList<pid_t> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        // Entries of /proc that aren't processes, such as "sys", fail the conversion. The test's
        // own pid is left out because endHelpers() signals whatever is returned.
        const pid_t pid = entry.toInt(&ok);
        if (!ok || pid == ::getpid())
            continue;
        const QString base = QStringLiteral("/proc/") + entry;
        if (readProcFile(base + QStringLiteral("/cmdline")).contains(needle) ||
            readProcFile(base + QStringLiteral("/environ")).contains(needle))
            pids.append(pid);
    }
    return pids;
}

void unmountEverythingUnder(const QString &root)
{
    // The slash added to the root keeps a sibling out: "/tmp/ab/m" doesn't count as being under
    // "/tmp/a".
    QStringList mounts;
    for (const QString &point : MountTable::mountPoints())
        if (point.startsWith(root + QLatin1Char('/')))
            mounts.append(point);
    // Innermost first: the folder mounts before the block exports they sit on.
    std::sort(mounts.begin(), mounts.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &point : mounts)
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), point});
}

void endHelpers(const QString &root)
{
    QList<pid_t> pids = helpersUnder(root);
    for (pid_t pid : pids)
        ::kill(pid, SIGTERM);
    // Signal 0 only asks whether the pid can still be signalled, so ended helpers drop out of the
    // list. What remains after five seconds is killed.
    QDeadlineTimer deadline(5000);
    while (!pids.isEmpty() && !deadline.hasExpired()) {
        pids.removeIf([](pid_t pid) { return ::kill(pid, 0) != 0; });
        QThread::msleep(20);
    }
    for (pid_t pid : pids)
        ::kill(pid, SIGKILL);
}

} // namespace

bool mountsIsolated() { return PrivateMounts::active(); }

World::World()
{
    for (const char *sub : {"run", "home", "config"})
        QDir(m_root.path()).mkpath(QString::fromLatin1(sub));
    // Owner-only access (0700) is what the XDG base directory specification demands of a runtime
    // directory.
    QFile::setPermissions(path(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path(QStringLiteral("run"))));
    qputenv("HOME", QFile::encodeName(path(QStringLiteral("home"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(path(QStringLiteral("config"))));
    qputenv("XDG_STATE_HOME", QFile::encodeName(path(QStringLiteral("home/.local/state"))));
    // QSettings works out its default paths once per process, so XDG_CONFIG_HOME alone would not
    // move the settings of a second World.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path(QStringLiteral("config")));
    // No file manager takes part: one showing a folder keeps it busy, and a
    // close racing it would find it in use.
    SystemTools::setOpener(QStringLiteral("/bin/true"));
}

World::~World()
{
    unmountEverythingUnder(m_root.path());
    endHelpers(m_root.path());
    // A lazy unmount can leave the directory busy for a moment.
    unmountEverythingUnder(m_root.path());
    // m_root is destroyed after this body and deletes the tree, so directories with closed
    // permissions have to be opened up by now.
    Leftovers::makeRemovable(QFile::encodeName(m_root.path()).toStdString());
}

QString World::path(const QString &relative) const
{
    return relative.isEmpty() ? m_root.path() : m_root.filePath(relative);
}

QString World::makeFolder(const QString &parent, const QString &name) const
{
    QDir dir(path(parent));
    dir.mkpath(name);
    const QString folder = dir.filePath(name);
    const QList<std::pair<QString, QByteArray>> files = {
        {QStringLiteral("notes.txt"), "meeting at nine\n"},
        {QStringLiteral(".secret"), "hidden entry\n"},
        {QStringLiteral("sub/deep.bin"), QByteArray(5000, 'x')},
    };
    for (const auto &[relative, bytes] : files) {
        // For "sub/deep.bin" this makes "sub"; for "notes.txt" the path is ".", the folder itself.
        QDir(folder).mkpath(QFileInfo(relative).path());
        QFile file(QDir(folder).filePath(relative));
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    }
    return folder;
}

QString World::makeItem(const QString &parent, const QString &name) const
{
    const QString folder = makeFolder(parent, name);
    return VaultEngine::lock(folder, password, password, VaultFilesystem::hfsPlus, {}).container;
}

QVariant World::storedValue()
{
    // With nothing stored under the key the result is an invalid QVariant, which tests can tell
    // from an empty list.
    return QSettings(QStringLiteral("LatchKeep"), QStringLiteral("LatchKeep"))
        .value(QLatin1String(SmartFolderManager::persistKey));
}

void World::store(const QVariant &value)
{
    QSettings settings(QStringLiteral("LatchKeep"), QStringLiteral("LatchKeep"));
    settings.setValue(QLatin1String(SmartFolderManager::persistKey), value);
    settings.sync();
}

RefusingImageTool::RefusingImageTool(const World &world) : m_realTool(SystemTools::diskImageTool())
{
    const QString path = world.path(QStringLiteral("refusing-image-tool"));
    QFile script(path);
    // The message stands between single quotes in the shell script, so it must not contain one
    // itself.
    if (script.open(QIODevice::WriteOnly))
        script.write("#!/bin/sh\necho '" + message().toUtf8() + "' >&2\nexit 1\n");
    // Linux refuses to run a file that is still open for writing, hence the close before the tool
    // is put in place.
    script.close();
    script.setPermissions(script.permissions() | QFile::ExeOwner);
    SystemTools::setDiskImageTool(path);
}

RefusingImageTool::~RefusingImageTool() { SystemTools::setDiskImageTool(m_realTool); }

QVariantList storedEntries(const QList<SmartFolderManager::Active> &active)
{
    QVariantList list;
    for (const SmartFolderManager::Active &a : active)
        list.append(QVariantMap{{QStringLiteral("container"), a.lockedPath},
                                {QStringLiteral("mountPath"), a.mountPath},
                                {QStringLiteral("name"), a.name}});
    return list;
}

bool listedInDotHidden(const QString &path)
{
    const QFileInfo info(path);
    QFile file(QDir(info.path()).filePath(QStringLiteral(".hidden")));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Whole lines are compared: a line "Photos.latchkeep" doesn't make "Photos" listed.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')).contains(info.fileName());
}

// No connection has this name yet, so m_connection starts out disconnected and isRunning() stays
// false if any step below fails.
PrivateBus::PrivateBus(const QString &connectionName) : m_name(connectionName), m_connection(connectionName)
{
    // The daemon dies with the test even when the test itself is killed.
    m_daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Without forking, the daemon stays the direct child that the destructor kills. It prints its
    // address on standard output, where the loop below waits for a full line.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                    QStringLiteral("--print-address=1"), QStringLiteral("--address=unix:dir=") + m_socketDir.path()});
    if (!m_daemon.waitForStarted(5000))
        return;
    QDeadlineTimer deadline(10000);
    while (!m_daemon.canReadLine() && !deadline.hasExpired())
        m_daemon.waitForReadyRead(int(deadline.remainingTime()));
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    if (!m_address.isEmpty())
        m_connection = QDBusConnection::connectToBus(m_address, m_name);
}

PrivateBus::~PrivateBus()
{
    // Qt keeps connections by name and would hand the old one back, so the names are released for
    // the next bus that uses them.
    for (const QString &name : std::as_const(m_extra))
        QDBusConnection::disconnectFromBus(name);
    QDBusConnection::disconnectFromBus(m_name);
    m_daemon.kill();
    m_daemon.waitForFinished(5000);
}

QDBusConnection PrivateBus::connect(const QString &name) const
{
    m_extra.append(name);
    return QDBusConnection::connectToBus(m_address, name);
}

QDBusConnection noBus() { return QDBusConnection(QStringLiteral("smart-test-no-bus")); }

} // namespace SmartTest
