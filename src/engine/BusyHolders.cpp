// Which programs keep a volume busy, so that a refused close can name them.

#include "VaultEngine.h"

#include "EngineSupport.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>

namespace VaultEngine {

using namespace Support;

namespace {

// A path at or below the mount, compared as the kernel's bytes. A deleted
// file's link reads "<path> (deleted)" and still counts: it is still open.
bool isBelow(const QByteArray &path, const QByteArray &mount)
{
    return path.startsWith(mount) && (path.size() == mount.size() || path.at(mount.size()) == '/');
}

bool anyFdBelow(const QByteArray &process, const QByteArray &mount)
{
    bool found = false;
    forEachOpenFile(process, [&](const QByteArray &, const QByteArray &target) {
        found = isBelow(target, mount);
        return !found;
    });
    return found;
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

} // namespace

QList<BusyHolder> busyHolders(const QString &mountPoint)
{
    const QByteArray mount = QFile::encodeName(mountPoint);
    QList<BusyHolder> holders;
    if (mount.isEmpty())
        return holders;
    forEachProcess([&](const QByteArray &process, qint64 pid) {
        const bool holds = isBelow(linkTarget(process + "/cwd"), mount) ||
                           isBelow(linkTarget(process + "/root"), mount) ||
                           isBelow(linkTarget(process + "/exe"), mount) || anyFdBelow(process, mount) ||
                           anyMappingBelow(process, mount);
        if (holds)
            holders.append(BusyHolder{QString::fromUtf8(processName(process).value_or("?")), pid});
    });
    std::sort(holders.begin(), holders.end(),
              [](const BusyHolder &a, const BusyHolder &b) { return a.pid < b.pid; });
    return holders;
}

} // namespace VaultEngine
