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

} // namespace

namespace MountTable {

QStringList parseMountInfo(const QByteArray &text)
{
    // Each line: id, parent id, major:minor, root, mount point, options, ...
    QStringList points;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5 || fields[4].isEmpty())
            continue;
        points.append(decodeField(fields[4]));
    }
    return points;
}

QStringList mountPoints()
{
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseMountInfo(file.readAll());
}

bool isMountPoint(const QString &path)
{
    if (path.isEmpty())
        return false;
    return mountPoints().contains(QDir::cleanPath(path));
}

} // namespace MountTable
