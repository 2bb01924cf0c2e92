#include "OperationLock.h"

#include "VaultError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

[[noreturn]] void fail(const QString &what, int error)
{
    throw std::runtime_error(
        QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error))).toStdString());
}

// A directory of this user's that nobody else may enter: another account
// could otherwise hold our locks, or put a link where we expect a file.
void ensurePrivateDirectory(const QString &dir)
{
    const QByteArray path = QFile::encodeName(dir);
    int made = ::mkdir(path.constData(), 0700);
    // The one in the home may lack its ~/.cache.
    if (made != 0 && errno == ENOENT && ::mkdir(QFile::encodeName(QFileInfo(dir).path()).constData(), 0700) == 0)
        made = ::mkdir(path.constData(), 0700);
    if (made != 0 && errno != EEXIST)
        fail(QStringLiteral("Couldn't create the runtime directory “%1”").arg(dir), errno);
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        fail(QStringLiteral("Couldn't inspect the runtime directory “%1”").arg(dir), errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw std::runtime_error(
            QStringLiteral("The runtime directory “%1” isn't a folder of this user account.").arg(dir).toStdString());
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        fail(QStringLiteral("Couldn't make the runtime directory “%1” private").arg(dir), errno);
}

// The folder by its parent's resolved path; the folder itself may not exist
// (an item's, before its password is removed).
QString resolvedFolder(const QString &folder)
{
    const QFileInfo info(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
    const QString parent = info.absolutePath();
    const QString canonical = QFileInfo(parent).canonicalFilePath();
    return QDir(canonical.isEmpty() ? parent : canonical).filePath(info.fileName());
}

QString folderOfItem(const QString &item)
{
    const QFileInfo info(QDir::cleanPath(QFileInfo(item).absoluteFilePath()));
    return QDir(info.absolutePath()).filePath(info.completeBaseName());
}

} // namespace

QString OperationLock::runtimeDirectory()
{
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (xdg.startsWith('/'))
        return QFile::decodeName(xdg) + QStringLiteral("/latchkeep");
    // Anyone may make this one first, in /tmp: one that isn't ours (made to
    // keep us out) is passed over for a folder in the home, which nobody
    // else can take. The disk-image tool chooses the same.
    const QString shared = QStringLiteral("/tmp/latchkeep-%1").arg(::getuid());
    struct stat st {};
    if (::lstat(QFile::encodeName(shared).constData(), &st) != 0 ? errno == ENOENT
                                                                  : S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
        return shared;
    return QDir::homePath() + QStringLiteral("/.cache/latchkeep-runtime");
}

void OperationLock::ensureRuntimeDirectory()
{
    const QString runtime = runtimeDirectory();
    try {
        ensurePrivateDirectory(runtime);
    } catch (const std::runtime_error &error) {
        const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
        struct stat st {};
        if (xdg.startsWith('/') && ::stat(xdg.constData(), &st) == 0 && st.st_uid != ::getuid())
            throw std::runtime_error(
                QStringLiteral("%1. XDG_RUNTIME_DIR (%2) is another user account's folder, as after su or sudo "
                               "without a login of this user's own: log in as this user, or unset XDG_RUNTIME_DIR.")
                    .arg(QString::fromStdString(error.what()), QFile::decodeName(xdg))
                    .toStdString());
        throw;
    }
}

std::optional<OperationLock> OperationLock::acquire(const QString &folder, const char *space, bool wait)
{
    const QString runtime = runtimeDirectory();
    ensureRuntimeDirectory();
    const QString dir = runtime + QLatin1Char('/') + QLatin1String(space);
    ensurePrivateDirectory(dir);
    // A path can be longer than a file name may be: its digest names the lock.
    const QByteArray digest =
        QCryptographicHash::hash(QFile::encodeName(resolvedFolder(folder)), QCryptographicHash::Sha256).toHex();
    const QByteArray file = QFile::encodeName(dir) + '/' + digest + ".lock";

    for (;;) {
        // Close-on-exec: a tool we start, or a daemon it leaves running, must
        // not go on holding the lock after we are gone.
        const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            fail(QStringLiteral("Couldn't create a lock in “%1”").arg(dir), errno);
        int taken;
        while ((taken = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
        }
        if (taken != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return std::nullopt;
            fail(QStringLiteral("Couldn't take a lock in “%1”").arg(dir), error);
        }
        // The holder before us removes the file as it lets go; a lock on a
        // file that is no longer the one at that name guards nothing.
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(file.constData(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return OperationLock(fd, file);
        ::close(fd);
    }
}

OperationLock OperationLock::forFolder(const QString &folder)
{
    std::optional<OperationLock> lock = acquire(folder);
    if (!lock)
        throw VaultError::operationInProgress(QFileInfo(QDir::cleanPath(folder)).fileName());
    return std::move(*lock);
}

OperationLock OperationLock::forItem(const QString &item) { return forFolder(folderOfItem(item)); }

OperationLock OperationLock::forHiddenList(const QString &folder)
{
    return std::move(*acquire(folder, "hidden", true));
}

std::optional<OperationLock> OperationLock::tryForItem(const QString &item)
{
    try {
        return acquire(folderOfItem(item));
    } catch (const std::exception &) {
        // Nobody can tell whether a run holds it: not free, then.
        return std::nullopt;
    }
}

OperationLock::OperationLock(OperationLock &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_file(std::move(other.m_file))
{
}

OperationLock &OperationLock::operator=(OperationLock &&other) noexcept
{
    if (this != &other) {
        release();
        m_fd = std::exchange(other.m_fd, -1);
        m_file = std::move(other.m_file);
    }
    return *this;
}

OperationLock::~OperationLock() { release(); }

void OperationLock::release()
{
    if (m_fd < 0)
        return;
    // Removed while still held, so that whoever opened it meanwhile sees it
    // is gone and opens a fresh one.
    ::unlink(m_file.constData());
    ::close(std::exchange(m_fd, -1));
}
