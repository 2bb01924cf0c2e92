#include "MountTable.h"

#include <QDir>
#include <QFile>

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, line feed and backslash in a mount point as
// \ooo, so one line always holds one mount and fields split on spaces.
QString decodeField(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            out.append(char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            out.append(field[i]);
        }
    }
    return QFile::decodeName(out);
}

struct Mount {
    QString point;
    QString source;
    // Who mounted it: a FUSE mount names its user; any other, only root
    // may have made.
    uint owner = 0;
};

uint ownerOf(const QByteArray &type, const QByteArray &superOptions)
{
    if (type != "fuse" && !type.startsWith("fuse.") && type != "fuseblk")
        return 0;
    for (const QByteArray &option : superOptions.split(',')) {
        if (option.startsWith("user_id=")) {
            bool ok = false;
            const uint uid = option.mid(8).toUInt(&ok);
            return ok ? uid : 0;
        }
    }
    return 0;
}

QList<Mount> parseMounts(const QByteArray &text)
{
    // Each line: id, parent id, major:minor, root, mount point, options,
    // optional fields, "-", type, source, super options.
    QList<Mount> mounts;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5 || fields[4].isEmpty())
            continue;
        Mount mount{decodeField(fields[4]), {}};
        for (qsizetype i = 6; i + 2 < fields.size(); ++i) {
            if (fields[i] == "-") {
                mount.source = decodeField(fields[i + 2]);
                mount.owner = ownerOf(fields[i + 1], i + 3 < fields.size() ? fields[i + 3] : QByteArray());
                break;
            }
        }
        mounts.append(mount);
    }
    return mounts;
}

QList<Mount> currentMounts()
{
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseMounts(file.readAll());
}

} // namespace

namespace MountTable {

QStringList parseMountInfo(const QByteArray &text, std::optional<uint> ownedBy)
{
    QStringList points;
    for (const Mount &mount : parseMounts(text))
        if (!ownedBy || mount.owner == *ownedBy)
            points.append(mount.point);
    return points;
}

QStringList mountPoints()
{
    QStringList points;
    for (const Mount &mount : currentMounts())
        points.append(mount.point);
    return points;
}

QString sourceOf(const QString &mountPoint)
{
    const QString wanted = QDir::cleanPath(mountPoint);
    QString source;
    // The last one listed is the one on top.
    for (const Mount &mount : currentMounts())
        if (mount.point == wanted)
            source = mount.source;
    return source;
}

QStringList mountPointsOf(const QString &source)
{
    QStringList points;
    if (source.isEmpty())
        return points;
    for (const Mount &mount : currentMounts())
        if (mount.source == source)
            points.append(mount.point);
    return points;
}

bool isMountPoint(const QString &path)
{
    if (path.isEmpty())
        return false;
    return mountPoints().contains(QDir::cleanPath(path));
}

} // namespace MountTable
