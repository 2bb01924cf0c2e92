#include "EngineSupport.h"

#include "SecureWipe.h"
#include "SystemTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace VaultEngine::Support {

void report(const ProgressCallback &progress, std::optional<double> fraction, const QString &message)
{
    if (progress)
        progress(VaultProgress{fraction, message});
}

ProcessResult runImageTool(const QStringList &arguments, const std::optional<QByteArray> &stdinBytes)
{
    return ProcessRunner::run(SystemTools::diskImageTool(), arguments, stdinBytes);
}

void reveal(const QString &directory)
{
    try {
        ProcessRunner::run(SystemTools::opener(), {directory});
    } catch (const std::exception &) {
        // A desktop without a file manager still has the volume mounted.
    }
}

QByteArray passphraseLine(const QString &passphrase)
{
    QByteArray line = passphrase.toUtf8();
    line.append('\n');
    return line;
}

void wipeOwned(QString &secret)
{
    if (secret.isDetached())
        SecureWipe::wipe(secret);
    secret = QString();
}

bool pathExists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QString absolutePath(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

QString folderNameOf(const QString &item) { return QFileInfo(item).completeBaseName(); }

namespace {

// Deletes a directory tree that lies wholly on one file system. Another file
// system met on the way (a volume mounted inside, perhaps only moments ago)
// is not ours to empty: the walk stops there, before reading a single entry
// of it. Names travel as the bytes the file system gave, whatever their
// encoding.
bool removeTree(const QByteArray &root, dev_t device)
{
    QByteArray rootPath = root;
    char *paths[] = {rootPath.data(), nullptr};
    FTS *fts = ::fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (!fts)
        return false;
    bool removed = true;
    bool crossed = false;
    errno = 0;
    while (FTSENT *entry = ::fts_read(fts)) {
        if (entry->fts_info != FTS_DP && entry->fts_info != FTS_NS && entry->fts_info != FTS_ERR &&
            entry->fts_statp->st_dev != device) {
            crossed = true;
            break;
        }
        switch (entry->fts_info) {
        case FTS_D:
            break;
        case FTS_DP:
            removed &= ::rmdir(entry->fts_accpath) == 0;
            break;
        case FTS_DNR:
        case FTS_NS:
        case FTS_ERR:
            removed = false;
            break;
        default:
            removed &= ::unlink(entry->fts_accpath) == 0;
            break;
        }
        errno = 0;
    }
    // A walk cut short by an error looks like its end but for errno.
    const bool walked = !crossed && errno == 0;
    ::fts_close(fts);
    return removed && walked;
}

} // namespace

bool removeAll(const QString &path)
{
    const QByteArray bytes = QFile::encodeName(path);
    struct stat st;
    if (::lstat(bytes.constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(bytes.constData()) == 0;
    // The top of a mounted volume: emptying it would delete the volume's
    // files, and the mount point itself can't go anyway.
    struct stat parent;
    if (::stat((bytes + "/..").constData(), &parent) != 0 || parent.st_dev != st.st_dev)
        return false;
    return removeTree(bytes, st.st_dev);
}

void makeDirectory(const QString &path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0)
        throw std::system_error(errno, std::generic_category(),
                                QStringLiteral("Couldn't create the folder \"%1\"").arg(path).toStdString());
}

void removeIfEmptyDirectory(const QString &path)
{
    // rmdir refuses a directory with entries, so nothing of the user's can go.
    ::rmdir(QFile::encodeName(path).constData());
}

namespace {

bool syncWith(const QString &path, int (*sync)(int), QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || sync(fd) != 0) {
        if (error)
            *error = systemErrorText(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace

bool syncDirectory(const QString &path, QString *error) { return syncWith(path, &::fsync, error); }
bool syncFileSystem(const QString &path, QString *error) { return syncWith(path, &::syncfs, error); }

bool mentionsWrongPassphrase(const QString &stderrText)
{
    const QString lower = stderrText.toLower();
    return lower.contains(QLatin1String("authentication")) || lower.contains(QLatin1String("passphrase")) ||
           lower.contains(QLatin1String("corrupt"));
}

QString systemErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

} // namespace VaultEngine::Support
