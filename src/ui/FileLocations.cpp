#include "FileLocations.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

QUrl FileLocations::pickDropped(const QList<QUrl> &urls, bool folders)
{
    for (const QUrl &url : urls) {
        if (!url.isLocalFile())
            continue;
        const QFileInfo info(url.toLocalFile());
        if (!info.exists() && !info.isSymLink())
            continue;
        if (folders ? info.isDir() : info.suffix().toLower() == QLatin1String("latchkeep"))
            return QUrl::fromLocalFile(QDir::cleanPath(info.absoluteFilePath()));
    }
    return {};
}

QString FileLocations::localPath(const QUrl &url)
{
    return url.isLocalFile() ? QDir::cleanPath(url.toLocalFile()) : QString();
}

QString FileLocations::fileName(const QUrl &url)
{
    const QString path = localPath(url);
    if (path == QLatin1String("/"))
        return path;
    return QFileInfo(path).fileName();
}

QString FileLocations::parentPath(const QUrl &url)
{
    const QString path = localPath(url);
    if (path.isEmpty() || path == QLatin1String("/"))
        return {};
    return QFileInfo(path).absolutePath();
}

QString FileLocations::volumeName(const QUrl &url)
{
    const QString path = localPath(url);
    if (path.isEmpty())
        return {};
    // A location that is gone still lies on the drive of its nearest parent.
    QFileInfo info(path);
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

QUrl FileLocations::fromPath(const QString &path)
{
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}
