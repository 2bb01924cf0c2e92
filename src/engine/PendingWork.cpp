#include "PendingWork.h"

#include "EngineSupport.h"
#include "OperationLock.h"
#include "VaultEngine.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString recordSuffix = QStringLiteral(".pending");
const QString draftSuffix = QStringLiteral(".new");

// Through the descriptor that holds the record's lock, which stays open.
bool writeAll(int fd, const QByteArray &bytes)
{
    QFile file;
    return file.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle) && file.write(bytes) == bytes.size() &&
           file.flush();
}

QByteArray readAll(int fd)
{
    QFile file;
    return file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) ? file.readAll() : QByteArray();
}

// Only what a run makes, by the form of its name (temporaryPath's), is ever
// removed: a lock's image (".sparseimage"), or a removal's hidden folder
// (".partial"), whose record names the item next.
bool isTemporary(const QByteArray &path, const char *suffix)
{
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    return path.startsWith('/') && name.startsWith(VaultEngine::Support::temporaryPrefix) && name.endsWith(suffix);
}

// Removes a dead removal's folder unless a run works on its item now: the
// next removal of the item fills a folder of the same name. False when it
// must wait.
bool removeUnlessBusy(const QByteArray &folder, const QByteArray &item)
{
    struct stat st;
    if (::lstat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return true;  // gone (it took its real name, or was cleared), or not ours
    const std::optional<OperationLock> idle = OperationLock::tryForItem(QFile::decodeName(item));
    return idle && VaultEngine::Support::removeAll(QFile::decodeName(folder));
}

// Removes a dead run's image unless something holds it: the disk-image
// tool locks an image while it makes or attaches it. False when it is held.
bool removeUnlessHeld(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;  // gone already (finished into the item, or removed)
    struct stat st;
    bool removed = true;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.constData());
        else
            removed = false;
    }
    ::close(fd);
    return removed;
}

} // namespace

QString PendingWork::directory()
{
    const QByteArray state = qgetenv("XDG_STATE_HOME");
    const QString base = state.startsWith('/') ? QFile::decodeName(state)
                                               : QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/latchkeep/pending");
}

PendingWork::PendingWork(const QStringList &leftovers)
{
    QByteArray content;
    for (const QString &path : leftovers)
        content += QFile::encodeName(path) + '\0';
    record(content);
}

PendingWork::PendingWork(const QString &extractionFolder, const QString &item)
{
    record(QFile::encodeName(extractionFolder) + '\0' + QFile::encodeName(item) + '\0');
}

void PendingWork::record(const QByteArray &content)
{
    const QString dir = directory();
    if (!QDir().mkpath(dir))
        return;
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray draft = QFile::encodeName(dir + QLatin1Char('/') + id + draftSuffix);
    m_path = QFile::encodeName(dir + QLatin1Char('/') + id + recordSuffix);
    // Locked before it has its name: a record is never seen unheld while
    // its run lives.
    m_fd = ::open(draft.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return;
    if (::flock(m_fd, LOCK_EX) != 0 || !writeAll(m_fd, content) || ::fsync(m_fd) != 0 ||
        ::rename(draft.constData(), m_path.constData()) != 0) {
        ::unlink(draft.constData());
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    VaultEngine::Support::syncDirectory(dir);
}

PendingWork::~PendingWork()
{
    if (m_fd < 0)
        return;
    ::unlink(m_path.constData());
    ::close(m_fd);
}

void PendingWork::clearDead()
{
    const QDir dir(directory());
    const QStringList names = dir.entryList({QStringLiteral("*") + recordSuffix, QStringLiteral("*") + draftSuffix},
                                            QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Held: its run is alive.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        bool cleared = true;
        if (name.endsWith(recordSuffix)) {
            const QList<QByteArray> leftovers = readAll(fd).split('\0');
            for (qsizetype i = 0; i < leftovers.size(); ++i) {
                if (isTemporary(leftovers[i], ".sparseimage"))
                    cleared = removeUnlessHeld(leftovers[i]) && cleared;
                else if (isTemporary(leftovers[i], ".partial") && i + 1 < leftovers.size()) {
                    cleared = removeUnlessBusy(leftovers[i], leftovers[i + 1]) && cleared;
                    ++i;  // its item
                }
            }
        } else {
            // A draft nobody holds: its run died while writing it, before
            // it made anything.
            cleared = QFileInfo(dir.filePath(name)).lastModified().secsTo(QDateTime::currentDateTime()) > 60;
        }
        // Kept while its image is still in use: the next clearing tries again.
        if (cleared)
            ::unlink(path.constData());
        ::close(fd);
    }
}

void VaultEngine::clearLeftovers()
{
    PendingWork::clearDead();
    // Before the sweep, which then gives back the room those volumes held.
    finishEjectedKernelVolumes();
    try {
        Support::runImageTool({QStringLiteral("sweep")});
    } catch (const std::exception &) {
        // Without the tool there is nothing of its to clear either.
    }
}
