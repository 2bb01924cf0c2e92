/*
 * Tells and changes whether a path is hidden, by the dot that starts its name or the list beside
 * it. Both read the list afresh, with nothing cached. A change holds a lock from reading to
 * writing back; a query takes none.
 */
#include "HiddenFiles.h"

#include "OperationLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <optional>

namespace {

QString listPath(const QFileInfo &info) { return info.absoluteDir().filePath(QStringLiteral(".hidden")); }

QStringList readList(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    // "a\nb\n" splits into a, b and an empty piece, which would become a blank line before an
    // appended name.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

bool HiddenFiles::isHidden(const QString &path)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    if (name.startsWith(QLatin1Char('.')))
        return true;
    return readList(listPath(info)).contains(name);
}

bool HiddenFiles::setHidden(const QString &path, bool hidden)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    // A line feed would make two entries of one name.
    if (name.isEmpty() || name.contains(QLatin1Char('\n')))
        return false;
    const QString list = listPath(info);
    // Read, changed and written back by one of us at a time.
    std::optional<OperationLock> alone;
    try {
        alone = OperationLock::forHiddenList(info.absolutePath());
    } catch (const std::exception &) {
        return false;  // no runtime directory to coordinate in: hiding is best effort
    }
    QStringList lines = readList(list);
    const bool listed = lines.contains(name);
    if (listed == hidden)
        return true;
    if (hidden)
        lines.append(name);
    else
        lines.removeAll(name);

    // remove() also fails when the list is already gone, which counts as success.
    if (lines.isEmpty())
        return QFile::remove(list) || !QFile::exists(list);
    QSaveFile out(list);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    // Reports an earlier failed write too, and then leaves the old list in place.
    return out.commit();
}
