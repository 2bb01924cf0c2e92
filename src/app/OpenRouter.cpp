#include "OpenRouter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

OpenRouter::OpenRouter(QObject *parent) : QObject(parent) {}

OpenRouter *OpenRouter::shared()
{
    // Never deleted: QML holds it as a singleton until the very end of the process.
    static OpenRouter *instance = new OpenRouter;
    return instance;
}

void OpenRouter::setPendingContainer(const QString &path)
{
    if (m_pendingContainer == path)
        return;
    m_pendingContainer = path;
    emit pendingContainerChanged();
}

void OpenRouter::setPendingFolder(const QString &path)
{
    if (m_pendingFolder == path)
        return;
    m_pendingFolder = path;
    emit pendingFolderChanged();
}

namespace {

QString localPath(const QString &item)
{
    return item.startsWith(QLatin1String("file:")) ? QUrl(item).toLocalFile() : item;
}

bool isContainerName(const QString &path)
{
    return QFileInfo(path).suffix().toLower() == QLatin1String("latchkeep");
}

} // namespace

std::optional<QString> OpenRouter::firstContainer(const QStringList &items)
{
    for (const QString &item : items) {
        const QString path = localPath(item);
        // A folder that merely carries the extension is a folder to lock.
        if (!path.isEmpty() && isContainerName(path) && !QFileInfo(path).isDir())
            return path;
    }
    return std::nullopt;
}

std::optional<QString> OpenRouter::firstFolder(const QStringList &items)
{
    for (const QString &item : items) {
        const QString path = localPath(item);
        // Only absolute paths: a relative one means nothing in this process.
        if (QDir::isAbsolutePath(path) && QFileInfo(path).isDir())
            return QDir::cleanPath(path);
    }
    return std::nullopt;
}

void OpenRouter::route(const QStringList &items)
{
    // Always a later main-thread step, also when called there: callers may
    // be anywhere (the local socket, start-up) and the window reacts alike.
    if (const std::optional<QString> container = firstContainer(items))
        QMetaObject::invokeMethod(
            this, [this, path = *container] { setPendingContainer(path); }, Qt::QueuedConnection);
    if (const std::optional<QString> folder = firstFolder(items))
        QMetaObject::invokeMethod(
            this, [this, path = *folder] { setPendingFolder(path); }, Qt::QueuedConnection);
}
