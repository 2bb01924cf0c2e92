#include "OpenRouter.h"

#include <QCoreApplication>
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

std::optional<QString> OpenRouter::firstContainer(const QStringList &items)
{
    for (const QString &item : items) {
        const QString path = item.startsWith(QLatin1String("file:")) ? QUrl(item).toLocalFile() : item;
        if (!path.isEmpty() && QFileInfo(path).suffix().toLower() == QLatin1String("latchkeep"))
            return path;
    }
    return std::nullopt;
}

void OpenRouter::route(const QStringList &items)
{
    const std::optional<QString> container = firstContainer(items);
    if (!container)
        return;
    // Always a later main-thread step, also when called there: callers may
    // be anywhere (the local socket, start-up) and the window reacts alike.
    QMetaObject::invokeMethod(
        this, [this, path = *container] { setPendingContainer(path); }, Qt::QueuedConnection);
}
