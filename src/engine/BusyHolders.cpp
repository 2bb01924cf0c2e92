// Which programs keep a volume busy, so that a refused close can name them.

#include "VaultEngine.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <unistd.h>

namespace VaultEngine {

namespace {

// A path at or below the mount, compared as the kernel's bytes. A deleted
// file's link reads "<path> (deleted)" and still counts: it is still open.
bool isBelow(const QByteArray &path, const QByteArray &mount)
{
    return path.startsWith(mount) && (path.size() == mount.size() || path.at(mount.size()) == '/');
}

QByteArray linkTarget(const QByteArray &link)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

bool anyFdBelow(const QByteArray &process, const QByteArray &mount)
{
    const QByteArray fdDir = process + "/fd";
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(fdDir.constData()), ::closedir);
    if (!dir)
        return false; // another user's process, or gone already
    while (const dirent *entry = ::readdir(dir.get())) {
        if (entry->d_name[0] != '.' && isBelow(linkTarget(fdDir + '/' + entry->d_name), mount))
            return true;
    }
    return false;
}

// Mapped files (a library or a program run from the volume); the path is
// the sixth field and may hold spaces.
bool anyMappingBelow(const QByteArray &process, const QByteArray &mount)
{
    QFile maps(QFile::decodeName(process + "/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype at = line.indexOf('/');
        if (at >= 0 && isBelow(line.mid(at), mount))
            return true;
    }
    return false;
}

QString shortName(const QByteArray &process)
{
    QFile comm(QFile::decodeName(process + "/comm"));
    if (!comm.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromUtf8(comm.readAll().trimmed());
}

} // namespace

QList<BusyHolder> busyHolders(const QString &mountPoint)
{
    const QByteArray mount = QFile::encodeName(mountPoint);
    QList<BusyHolder> holders;
    if (mount.isEmpty())
        return holders;
    const std::unique_ptr<DIR, int (*)(DIR *)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return holders;
    while (const dirent *entry = ::readdir(proc.get())) {
        char *end = nullptr;
        errno = 0;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (errno != 0 || end == entry->d_name || *end != '\0' || pid <= 0)
            continue;
        const QByteArray process = QByteArray("/proc/") + entry->d_name;
        // Reading a link names the path without asking the volume's file
        // system anything, so a stuck volume can't hang the lookup.
        const bool holds = isBelow(linkTarget(process + "/cwd"), mount) ||
                           isBelow(linkTarget(process + "/root"), mount) ||
                           isBelow(linkTarget(process + "/exe"), mount) || anyFdBelow(process, mount) ||
                           anyMappingBelow(process, mount);
        if (holds)
            holders.append(BusyHolder{shortName(process), qint64(pid)});
    }
    std::sort(holders.begin(), holders.end(),
              [](const BusyHolder &a, const BusyHolder &b) { return a.pid < b.pid; });
    return holders;
}

} // namespace VaultEngine
