/*
 * Turns a path or file: URL held by the interface into names, folders and URLs. The functions that
 * take a location go through localPath first, directly or by way of parentPath, so they work on
 * one cleaned form. An empty result there passes on as an empty name or URL, except in
 * startFolder, which falls back to the home folder. No state is kept; the disk is asked anew at
 * each call.
 */
#include "FileLocations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

QString FileLocations::pickDropped(const QList<QUrl> &urls, bool folders)
{
    for (const QUrl &url : urls) {
        if (!url.isLocalFile())
            continue;
        const QFileInfo info(url.toLocalFile());
        if (!info.exists())
            continue;
        if (folders ? info.isDir() : info.suffix().toLower() == QLatin1String("latchkeep"))
            return QDir::cleanPath(info.absoluteFilePath());
    }
    return {};
}

QString FileLocations::localPath(const QString &location)
{
    if (location.isEmpty())
        return {};
    if (location.startsWith(QLatin1String("file:"))) {
        const QUrl url(location);
        return url.isLocalFile() ? QDir::cleanPath(url.toLocalFile()) : QString();
    }
    return QDir::cleanPath(location);
}

QString FileLocations::fileName(const QString &location)
{
    const QString path = localPath(location);
    // The root has no last component, so QFileInfo would give an empty name. Other paths have lost
    // their trailing slash in localPath: "/a/b/" yields "b".
    if (path == QLatin1String("/"))
        return path;
    return QFileInfo(path).fileName();
}

QString FileLocations::parentPath(const QString &location)
{
    const QString path = localPath(location);
    if (path.isEmpty() || path == QLatin1String("/"))
        return {};
    return QFileInfo(path).absolutePath();
}

QString FileLocations::volumeName(const QString &location)
{
    const QString path = localPath(location);
    if (path.isEmpty())
        return {};
    // A location that is gone still lies on the drive of its nearest parent.
    QFileInfo info(path);
    // With only "/mnt" left of "/mnt/a/b", this steps to "/mnt/a" and then "/mnt". The second
    // condition ends the climb at the root, which is its own parent.
    while (!info.exists() && info.absolutePath() != info.absoluteFilePath())
        info.setFile(info.absolutePath());
    const QStorageInfo storage(info.absoluteFilePath());
    if (!storage.isValid() || !storage.isReady())
        return {};
    if (!storage.name().isEmpty())
        return storage.name();
    // Unlabelled: the root file system as file managers call it, any other
    // mount by the folder it is mounted on.
    const QString root = storage.rootPath();
    if (root == QLatin1String("/"))
        return QStringLiteral("File System");
    return QFileInfo(root).fileName();
}

QUrl FileLocations::toUrl(const QString &location)
{
    const QString path = localPath(location);
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}

QUrl FileLocations::startFolder(const QString &location)
{
    const QString parent = parentPath(location);
    if (!parent.isEmpty() && QFileInfo(parent).isDir())
        return QUrl::fromLocalFile(parent);
    return homeFolder();
}

QUrl FileLocations::homeFolder() { return QUrl::fromLocalFile(QDir::homePath()); }

bool FileLocations::resourceExists(const QUrl &url)
{
    // QFile knows resources by a colon path, not by URL: "qrc:/a/b.svg" is looked up as
    // ":/a/b.svg".
    if (url.scheme() == QLatin1String("qrc"))
        return QFile::exists(QLatin1Char(':') + url.path());
    return url.isLocalFile() && QFile::exists(url.toLocalFile());
}
