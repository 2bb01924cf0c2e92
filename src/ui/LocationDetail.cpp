/*
 * Each change of url or isFolder starts a fresh count in recompute. A pool thread gets the
 * numbers, from the engine's tallies for a folder or allocatedBytes for an item, has describe word
 * them, and posts the text to the main thread. Members are touched on the main thread alone; a
 * count that is overtaken runs to its end and its text is discarded.
 */
#include "LocationDetail.h"

#include "FileLocations.h"
#include "FileSize.h"
#include "VaultEngine.h"

#include <QCoreApplication>
#include <QFile>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <fts.h>
#include <sys/stat.h>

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
    // Setting url and isFolder one after the other starts two counts; only the second may show its
    // result.
    recompute();
}

QString LocationDetail::describe(qint64 count, qint64 bytes, bool isFolder)
{
    const QString size = FileSize::format(bytes);
    if (!isFolder)
        return size;
    return (count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count))
        + QStringLiteral(" \u00B7 ") + size;
}

qint64 LocationDetail::allocatedBytes(const QString &path)
{
    // A chosen link stands for what it leads to, as a dialog's choice does.
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::stat(native.constData(), &st) != 0)
        return 0;
    if (!S_ISDIR(st.st_mode))
        return VaultEngine::allocatedBytes(path);

    char *roots[] = {const_cast<char *>(native.constData()), nullptr};
    // FTS_PHYSICAL counts links inside the tree as themselves, and FTS_COMFOLLOW makes the
    // exception for the chosen path. FTS_NOCHDIR matters because the working directory belongs to
    // the whole process and this runs on a worker thread.
    FTS *tree = ::fts_open(roots, FTS_PHYSICAL | FTS_COMFOLLOW | FTS_NOCHDIR, nullptr);
    if (!tree)
        return 0;
    qint64 total = 0;
    QSet<QPair<quint64, quint64>> linked;
    while (FTSENT *entry = ::fts_read(tree)) {
        // A directory comes up before its contents and again as FTS_DP after them; skipping the
        // second visit counts it once.
        if (entry->fts_info == FTS_DP || entry->fts_info == FTS_DNR || entry->fts_info == FTS_ERR
            || entry->fts_info == FTS_NS)
            continue;
        const struct stat *s = entry->fts_statp;
        // The further names of a hard-linked file take no more room.
        if (s->st_nlink > 1 && !S_ISDIR(s->st_mode)) {
            // Inode numbers are unique only within one device, hence the pair.
            const QPair<quint64, quint64> id(quint64(s->st_dev), quint64(s->st_ino));
            if (linked.contains(id))
                continue;
            linked.insert(id);
        }
        // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are
        // 4096 bytes.
        total += qint64(s->st_blocks) * 512;
    }
    ::fts_close(tree);
    return total;
}

void LocationDetail::recompute()
{
    // Raised before the check for an empty path, so that clearing the location also outdates a
    // count still running.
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
        QString text;
        if (isFolder) {
            VaultEngine::Tallies tallies;
            try {
                tallies = VaultEngine::tallies(path);
            } catch (...) {
                // Nothing countable: shown as empty, the zone reports no error.
            }
            text = describe(tallies.count, tallies.bytes, true);
        } else {
            text = describe(1, allocatedBytes(path), false);
        }
        // Posted to the application object, since self could be deleted while the worker uses it.
        // The pointer and the generation are then checked on the main thread, where the latter is
        // also raised, so no lock is needed.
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
