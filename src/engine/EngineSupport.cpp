#include "EngineSupport.h"

#include "SecureWipe.h"
#include "SystemTools.h"
#include "VaultEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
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

QString toolMessage(const ProcessResult &result)
{
    QStringList lines = result.stderrString().trimmed().split(QLatin1Char('\n'));
    for (QString &line : lines)
        if (line.startsWith(QLatin1String("latchkeep-image: ")))
            line.remove(0, int(qstrlen("latchkeep-image: ")));
    return lines.join(QLatin1Char('\n')).trimmed();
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

QString resolvedPath(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? absolutePath(path) : canonical;
}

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
// encoding. Every entry but a directory goes through removeEntry (given it
// and its path below the root), or is unlinked when there is none; one that
// stays keeps the directories above it.
using EntryRemover = std::function<bool(const FTSENT *, const QByteArray &)>;

bool removeTree(const QString &root, dev_t device, const EntryRemover &removeEntry)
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
            removed &= removeEntry ? removeEntry(entry, walk.relative(entry)) : ::unlink(entry->fts_accpath) == 0;
            break;
        }
    }
    return removed && !crossed && walk.error() == 0;
}

bool removeAllThat(const QString &path, const EntryRemover &removeEntry)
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
    return removeTree(path, st.st_dev, removeEntry);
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

bool FolderSnapshot::unchanged(const QByteArray &relative, const struct stat &st) const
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
    if (now.size != was.size || !sameTime(now.modified, was.modified))
        return false;
    if (sameTime(now.changed, was.changed))
        return true;
    // Another name of the file went in our own removal, which moved its
    // change time; any change made since moves it again.
    const auto own = m_ownRemovals.constFind(inodeOf(st));
    return own != m_ownRemovals.constEnd() && sameTime(now.changed, *own);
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

bool FolderSnapshot::removeUnchanged(const QString &folder)
{
    return removeAllThat(folder, [this](const FTSENT *entry, const QByteArray &relative) {
        const struct stat &st = *entry->fts_statp;
        if (!unchanged(relative, st))
            return false;
        if (st.st_nlink < 2)
            return ::unlink(entry->fts_accpath) == 0;
        // Held by a handle of its own, the file tells its change time once
        // this name is gone: what its other names must still show.
        const int fd = ::open(entry->fts_accpath, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const bool gone = ::unlink(entry->fts_accpath) == 0;
        struct stat after {};
        if (gone && fd >= 0 && ::fstat(fd, &after) == 0)
            m_ownRemovals.insert(inodeOf(after), after.st_ctim);
        if (fd >= 0)
            ::close(fd);
        return gone;
    });
}

} // namespace VaultEngine::Support

VaultError VaultEngine::missingPathError(const QString &path)
{
    using Support::absolutePath;
    using Support::pathExists;
    // Down from the root to the first name that isn't there; its folder may
    // hold a name that only looks like it once decoded.
    const QString clean = absolutePath(path);
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString reached = QStringLiteral("/");
    for (const QString &part : parts) {
        const QString next = QDir(reached).filePath(part);
        if (pathExists(next)) {
            reached = next;
            continue;
        }
        const QByteArray wanted = QFile::encodeName(part);
        if (DIR *dir = ::opendir(QFile::encodeName(reached).constData())) {
            bool lookAlike = false;
            while (const dirent *entry = ::readdir(dir)) {
                const QByteArray name(entry->d_name);
                if (name != wanted && QFile::decodeName(name) == part) {
                    lookAlike = true;
                    break;
                }
            }
            ::closedir(dir);
            if (lookAlike)
                return VaultError::nameNotUtf8(next);
        }
        break;
    }
    return VaultError::sourceMissing();
}

namespace VaultEngine::Support {

qsizetype nameMax(const QString &directory)
{
    const long limit = ::pathconf(QFile::encodeName(directory).constData(), _PC_NAME_MAX);
    return limit > 0 ? qsizetype(limit) : NAME_MAX;
}

QString shortenedName(const QString &name, qsizetype maxBytes)
{
    if (QFile::encodeName(name).size() <= maxBytes)
        return name;
    // Whole user-perceived characters: an accent is never cut from its letter.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    qsizetype fits = 0;
    qsizetype bytes = 0;
    qsizetype start = 0;
    while (graphemes.toNextBoundary() != -1) {
        const qsizetype end = graphemes.position();
        bytes += QFile::encodeName(name.mid(start, end - start)).size();
        if (bytes > maxBytes)
            break;
        fits = end;
        start = end;
    }
    return name.left(fits);
}

QString temporaryPath(const QString &directory, const QString &name, const QString &tag, const QString &suffix)
{
    const QString prefix = QString::fromLatin1(temporaryPrefix);
    const qsizetype fixed = QFile::encodeName(prefix + QLatin1Char('-') + tag + suffix).size();
    const QString fitted = shortenedName(name, std::max<qsizetype>(0, nameMax(directory) - fixed));
    return QDir(directory).filePath(prefix + fitted + QLatin1Char('-') + tag + suffix);
}

namespace {

QByteArray readSmallFile(const QByteArray &path)
{
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    return file.read(4096);
}

// The file at path, if it is still the one that a handle elsewhere holds
// (named by the kernel: absolute, resolved, " (deleted)" once it is gone).
std::optional<QString> stillNamed(const QByteArray &path, const struct stat &held)
{
    struct stat named {};
    if (path.isEmpty() || ::lstat(path.constData(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
        return std::nullopt;
    return QFile::decodeName(path);
}

} // namespace

QByteArray linkTarget(const QByteArray &link)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

void forEachProcess(const std::function<void(const QByteArray &process, qint64 pid)> &visit)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        errno = 0;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (errno != 0 || end == entry->d_name || *end != '\0' || pid <= 0)
            continue;
        visit(QByteArray("/proc/") + entry->d_name, qint64(pid));
    }
    ::closedir(proc);
}

void forEachOpenFile(const QByteArray &process,
                     const std::function<bool(const QByteArray &link, const QByteArray &target)> &visit)
{
    const QByteArray fdDir = process + "/fd";
    DIR *fds = ::opendir(fdDir.constData());
    if (!fds)
        return; // another user's process, or gone already
    while (const dirent *fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.')
            continue;
        const QByteArray link = fdDir + '/' + fd->d_name;
        const QByteArray target = linkTarget(link);
        if (!target.isEmpty() && !visit(link, target))
            break;
    }
    ::closedir(fds);
}

std::optional<QByteArray> processName(const QByteArray &process)
{
    QFile comm(QFile::decodeName(process + "/comm"));
    if (!comm.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    return comm.read(4096).trimmed();
}

QStringList imagesInUseBelow(const QString &folder)
{
    const QByteArray below = QFile::encodeName(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
    QStringList images;
    // A file is looked at only once its name says it lies below the folder:
    // whatever else the tool holds may sit on a volume that hangs, and asking
    // about it would hang us too.
    auto consider = [&](const QByteArray &statPath, const QByteArray &named) {
        if (!named.startsWith(below))
            return;
        struct stat held {};
        if (::stat(statPath.constData(), &held) == 0 && S_ISREG(held.st_mode))
            if (const auto image = stillNamed(named, held))
                images.append(*image);
    };
    // Every process of the tool: attach hands the image it locked to the
    // supervisor, which keeps it open for as long as the volume lives, and
    // create holds the image it makes.
    forEachProcess([&](const QByteArray &process, qint64) {
        if (processName(process) != QByteArray("latchkeep-image"))
            return;
        forEachOpenFile(process, [&](const QByteArray &link, const QByteArray &target) {
            consider(link, target);
            return true;
        });
    });
    // An image attached through a loop device is held by the kernel.
    if (DIR *blocks = ::opendir("/sys/block")) {
        while (const dirent *block = ::readdir(blocks)) {
            if (std::strncmp(block->d_name, "loop", 4) != 0)
                continue;
            QByteArray backing = readSmallFile(QByteArray("/sys/block/") + block->d_name + "/loop/backing_file");
            if (backing.endsWith('\n'))
                backing.chop(1);
            consider(backing, backing);
        }
        ::closedir(blocks);
    }
    images.removeDuplicates();
    images.sort();
    return images;
}

void makeDirectory(const QString &path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0)
        throw std::system_error(errno, std::generic_category(),
                                QStringLiteral("Couldn't create the folder “%1”").arg(path).toStdString());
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

bool mentionsBusy(const QString &stderrText) { return stderrText.toLower().contains(QLatin1String("busy")); }

QString systemErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

} // namespace VaultEngine::Support
