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

// The part of an entry's path below the walk's root.
std::string relativeOf(const FTSENT *entry, std::size_t rootLength)
{
    const std::size_t length = entry->fts_pathlen;
    return length > rootLength + 1 ? std::string(entry->fts_path + rootLength + 1, length - rootLength - 1)
                                   : std::string();
}

// Deletes a directory tree that lies wholly on one file system. Another file
// system met on the way (a volume mounted inside, perhaps only moments ago)
// is not ours to empty: the walk stops there, before reading a single entry
// of it. Names travel as the bytes the file system gave, whatever their
// encoding. An entry that mayGo turns down stays, with the directories
// above it.
bool removeTree(const QByteArray &root, dev_t device, const std::function<bool(const FTSENT *)> &mayGo = {})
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
            if (mayGo && !mayGo(entry)) {
                removed = false;
                break;
            }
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

namespace {

bool removeAllThat(const QByteArray &bytes, const std::function<bool(const FTSENT *)> &mayGo)
{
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
    return removeTree(bytes, st.st_dev, mayGo);
}

// Walks every entry below root (not root itself) in pre-order, directories
// once; false when the walk could not start or was cut short.
bool walkBelow(const QByteArray &root, const std::function<bool(const FTSENT *, const std::string &)> &visit)
{
    QByteArray rootPath = root;
    char *paths[] = {rootPath.data(), nullptr};
    FTS *fts = ::fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (!fts)
        return false;
    const std::size_t rootLength = static_cast<std::size_t>(root.size());
    bool complete = true;
    errno = 0;
    while (FTSENT *entry = ::fts_read(fts)) {
        if (entry->fts_level > 0 && entry->fts_info != FTS_DP && !visit(entry, relativeOf(entry, rootLength))) {
            complete = false;
            break;
        }
        errno = 0;
    }
    complete = complete && errno == 0;
    ::fts_close(fts);
    return complete;
}

// The folder as the walks name it: fts joins "/" and a name to the root
// without its trailing slash, and relative paths are cut after that.
QByteArray walkRoot(const QString &folder)
{
    QByteArray root = QFile::encodeName(folder);
    while (root.size() > 1 && root.endsWith('/'))
        root.chop(1);
    return root;
}

bool sameTime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

bool removeAll(const QString &path) { return removeAllThat(QFile::encodeName(path), {}); }

FolderSnapshot::Stamp FolderSnapshot::stampOf(const struct stat &st)
{
    return Stamp{static_cast<mode_t>(st.st_mode & S_IFMT), st.st_dev, st.st_size, st.st_mtim, st.st_ctim};
}

FolderSnapshot FolderSnapshot::take(const QString &folder)
{
    FolderSnapshot shot;
    // An entry the walk can't read stays out, and so counts as new later:
    // the folder is then kept rather than deleted on a guess.
    walkBelow(walkRoot(folder), [&shot](const FTSENT *entry, const std::string &relative) {
        if (entry->fts_info != FTS_NS && entry->fts_info != FTS_ERR && entry->fts_info != FTS_DNR)
            shot.m_entries.emplace(relative, stampOf(*entry->fts_statp));
        return true;
    });
    return shot;
}

bool FolderSnapshot::unchanged(const std::string &relative, const struct stat &st) const
{
    const auto found = m_entries.find(relative);
    if (found == m_entries.end())
        return false;
    const Stamp &was = found->second;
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
    return now.size == was.size && sameTime(now.modified, was.modified) && sameTime(now.changed, was.changed);
}

std::optional<QString> FolderSnapshot::firstChange(const QString &folder) const
{
    std::optional<QString> change;
    const bool complete =
        walkBelow(walkRoot(folder), [this, &change](const FTSENT *entry, const std::string &relative) {
            const bool readable =
                entry->fts_info != FTS_NS && entry->fts_info != FTS_ERR && entry->fts_info != FTS_DNR;
            if (readable && unchanged(relative, *entry->fts_statp))
                return true;
            change = QFile::decodeName(QByteArray::fromStdString(relative));
            return false;
        });
    if (!change && !complete)
        change = QString();  // the walk broke off: nothing can be promised
    return change;
}

bool FolderSnapshot::removeUnchanged(const QString &folder) const
{
    const QByteArray root = walkRoot(folder);
    const std::size_t rootLength = static_cast<std::size_t>(root.size());
    return removeAllThat(root, [this, rootLength](const FTSENT *entry) {
        return unchanged(relativeOf(entry, rootLength), *entry->fts_statp);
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
