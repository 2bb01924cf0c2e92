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
#include <functional>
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

bool unreadable(const FTSENT *entry)
{
    return entry->fts_info == FTS_NS || entry->fts_info == FTS_ERR || entry->fts_info == FTS_DNR;
}

// Deletes a directory tree that lies wholly on one file system. Another file
// system met on the way (a volume mounted inside, perhaps only moments ago)
// is not ours to empty: the walk stops there, before reading a single entry
// of it. Names travel as the bytes the file system gave, whatever their
// encoding. An entry that mayGo turns down (given it and its path below the
// root) stays, with the directories above it.
bool removeTree(const QString &root, dev_t device,
                const std::function<bool(const FTSENT *, const QByteArray &)> &mayGo)
{
    TreeWalk walk(root);
    if (!walk.isOpen())
        return false;
    bool removed = true;
    bool crossed = false;
    while (FTSENT *entry = walk.next()) {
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
            if (mayGo && !mayGo(entry, walk.relative(entry))) {
                removed = false;
                break;
            }
            removed &= ::unlink(entry->fts_accpath) == 0;
            break;
        }
    }
    return removed && !crossed && walk.error() == 0;
}

bool removeAllThat(const QString &path, const std::function<bool(const FTSENT *, const QByteArray &)> &mayGo)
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
    return removeTree(path, st.st_dev, mayGo);
}

bool sameTime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

bool removeAll(const QString &path) { return removeAllThat(path, {}); }

FolderSnapshot::Stamp FolderSnapshot::stampOf(const struct stat &st)
{
    return Stamp{static_cast<mode_t>(st.st_mode & S_IFMT), st.st_dev, st.st_size, st.st_mtim, st.st_ctim};
}

FolderSnapshot FolderSnapshot::take(const QString &folder)
{
    FolderSnapshot shot;
    TreeWalk walk(folder);
    if (!walk.isOpen())
        return shot;
    // An entry the walk can't read stays out, and so counts as new later:
    // the folder is then kept rather than deleted on a guess.
    while (FTSENT *entry = walk.next()) {
        if (entry->fts_level > 0 && entry->fts_info != FTS_DP && !unreadable(entry))
            shot.m_entries.insert(walk.relative(entry), stampOf(*entry->fts_statp));
    }
    return shot;
}

bool FolderSnapshot::unchanged(const QByteArray &relative, const struct stat &st, bool ownUnlink) const
{
    const auto found = m_entries.constFind(relative);
    if (found == m_entries.constEnd())
        return false;
    const Stamp &was = *found;
    const Stamp now = stampOf(st);
    // No inode numbers: some network and FUSE file systems hand out new ones
    // for the same file, and a file put in another's place has a new change
    // time anyway.
    if (now.type != was.type || now.device != was.device)
        return false;
    // A directory's own times move whenever an entry comes or goes; what
    // came is judged on its own, and what went is in the item.
    if (now.type == S_IFDIR)
        return true;
    return now.size == was.size && sameTime(now.modified, was.modified) &&
           (ownUnlink || sameTime(now.changed, was.changed));
}

std::optional<QString> FolderSnapshot::firstChange(const QString &folder) const
{
    TreeWalk walk(folder);
    if (!walk.isOpen())
        return QString();  // nothing can be promised
    while (FTSENT *entry = walk.next()) {
        if (entry->fts_level == 0 || entry->fts_info == FTS_DP)
            continue;
        const QByteArray relative = walk.relative(entry);
        if (unreadable(entry) || !unchanged(relative, *entry->fts_statp))
            return QFile::decodeName(relative);
    }
    if (walk.error() != 0)
        return QString();  // the walk broke off: nothing can be promised
    return std::nullopt;
}

bool FolderSnapshot::removeUnchanged(const QString &folder) const
{
    // Unlinking one name of a hard-linked file moves the change time and the
    // link count of its other names: that change is our own, not someone
    // else's, so those names are judged by size and modification time.
    QSet<QPair<dev_t, ino_t>> unlinked;
    return removeAllThat(folder, [this, &unlinked](const FTSENT *entry, const QByteArray &relative) {
        const struct stat &st = *entry->fts_statp;
        const QPair<dev_t, ino_t> inode{st.st_dev, st.st_ino};
        if (!unchanged(relative, st, unlinked.contains(inode)))
            return false;
        if (st.st_nlink > 1)
            unlinked.insert(inode);
        return true;
    });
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
