#include "LocationDetail.h"

#include "FileLocations.h"
#include "FileSize.h"
#include "VaultEngine.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

void LocationDetail::setUrl(const QString &url)
{
    if (url == m_url)
        return;
    m_url = url;
    emit urlChanged();
    recompute();
}

void LocationDetail::setIsFolder(bool isFolder)
{
    if (isFolder == m_isFolder)
        return;
    m_isFolder = isFolder;
    emit isFolderChanged();
    recompute();
}

QString LocationDetail::describe(qint64 count, qint64 bytes, bool isFolder)
{
    const QString size = FileSize::format(bytes);
    return isFolder ? QStringLiteral("%1 files \u00B7 %2").arg(count).arg(size) : size;
}

void LocationDetail::recompute()
{
    const quint64 generation = ++m_generation;
    const QString path = FileLocations::localPath(m_url);
    if (path.isEmpty()) {
        setDetail({});
        return;
    }
    setDetail(QStringLiteral("Calculating\u2026"));
    const bool isFolder = m_isFolder;
    QPointer<LocationDetail> self(this);
    // Counting runs on the global pool at low priority; the result hops back
    // to the main thread, and is dropped when the zone is gone.
    (void)QtConcurrent::run(QThreadPool::globalInstance(), [self, generation, path, isFolder] {
        VaultEngine::Tallies tallies;
        try {
            tallies = VaultEngine::tallies(path);
        } catch (...) {
            // Nothing countable: shown as empty, the zone reports no error.
        }
        const QString text = describe(tallies.count, tallies.bytes, isFolder);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, text] {
                if (self && self->m_generation == generation)
                    self->setDetail(text);
            },
            Qt::QueuedConnection);
    });
}

void LocationDetail::setDetail(const QString &detail)
{
    if (detail == m_detail)
        return;
    m_detail = detail;
    emit detailChanged();
}
