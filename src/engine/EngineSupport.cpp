#include "EngineSupport.h"

#include "OperationLock.h"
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
#include <utility>
#include <vector>
#include <unistd.h>

namespace VaultEngine::Support {

void report(const ProgressCallback &progress, std::optional<double> fraction, const QString &message,
            bool beyondStopping)
{
    if (progress)
        progress(VaultProgress{fraction, message, beyondStopping});
}

ProcessResult runImageTool(const QStringList &arguments, const std::optional<QByteArray> &stdinBytes,
                           ProcessRunner::Stop stop)
{
    return ProcessRunner::run(SystemTools::diskImageTool(), arguments, stdinBytes, stop);
}

QString toolMessage(const ProcessResult &result)
{
    QStringList lines = result.stderrString().trimmed().split(QLatin1Char('\n'));
    for (QString &line : lines)
        if (line.startsWith(QLatin1String("latchkeep-image: ")))
            line.remove(0, int(qstrlen("latchkeep-image: ")));
    return lines.join(QLatin1Char('\n')).trimmed();
}

QString forcedFailure(const ProcessResult &plain, const ProcessResult &forced)
{
    // The plain run's refusal names the real cause, unless the forced run
    // met something of its own (a process it could not end): a plain run
    // that failed part-way (a write the full disk refused) has already
    // taken the volume down, and the forced run then finds only that
    // nothing is attached.
    if (forced.exitCode == ToolExit::hung)
        return toolMessage(forced);
    return VaultError::trimmed(plain.stderrString());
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

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A folder's entries, with the type readdir tells (DT_UNKNOWN where the
// file system doesn't).
using Names = std::vector<std::pair<QByteArray, unsigned char>>;

bool listNames(int folder, Names &names)
{
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    // The copy shares its position with every other descriptor of the
    // folder: from the start, whoever read it before.
    ::rewinddir(dir);
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name, entry->d_type);
        errno = 0;
    }
    const bool whole = errno == 0;
    ::closedir(dir);
    return whole;
}

// One folder of a walk: its descriptor is open while it is the deepest.
struct Level {
    int fd = -1;
    struct stat st {};
    QByteArray name;  // in the folder above
    QByteArray relative;
    Names names;
    std::size_t next = 0;
};

// The folder at name in parent, opened only when it is still the one that
// lstat saw there.
int enterFolder(int parent, const QByteArray &name, const struct stat &seen, Level &level)
{
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &level.st) != 0 || !sameFile(level.st, seen) || !listNames(fd, level.names)) {
        ::close(fd);
        return -1;
    }
    level.fd = fd;
    return fd;
}

} // namespace

bool walkHeld(int root, const std::function<bool(const HeldEntry &)> &visit,
              const std::function<void(const HeldEntry &)> &left, bool statAll)
{
    std::vector<Level> levels(1);
    levels[0].fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (levels[0].fd < 0 || ::fstat(levels[0].fd, &levels[0].st) != 0 || !listNames(levels[0].fd, levels[0].names)) {
        if (levels[0].fd >= 0)
            ::close(levels[0].fd);
        return false;
    }
    bool whole = true;
    while (!levels.empty()) {
        Level &here = levels.back();
        if (here.next == here.names.size()) {
            if (levels.size() == 1) {
                ::close(here.fd);
                break;
            }
            // Back up through "..", which must be the folder we came from:
            // one moved meanwhile leads elsewhere, and the walk ends there.
            Level &above = levels[levels.size() - 2];
            const int up = ::openat(here.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            struct stat upSt {};
            ::close(here.fd);
            if (up < 0 || ::fstat(up, &upSt) != 0 || !sameFile(upSt, above.st)) {
                if (up >= 0)
                    ::close(up);
                return false;
            }
            above.fd = up;
            const Level done = std::move(here);
            levels.pop_back();
            if (left)
                left(HeldEntry{up, done.name, done.relative, done.st});
            continue;
        }
        const auto [name, type] = here.names[here.next++];
        struct stat st {};
        if (!statAll && type != DT_DIR && type != DT_UNKNOWN) {
            st.st_mode = DTTOIF(type);  // all that is told without asking
        } else if (::fstatat(here.fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            whole &= errno == ENOENT;  // gone meanwhile: nothing to walk
            continue;
        }
        const QByteArray relative = here.relative.isEmpty() ? name : here.relative + '/' + name;
        if (!visit(HeldEntry{here.fd, name, relative, st}) || !S_ISDIR(st.st_mode))
            continue;
        Level below;
        below.name = name;
        below.relative = relative;
        if (enterFolder(here.fd, name, st, below) < 0) {
            whole = false;
            continue;
        }
        // Only the deepest folder stays open, however deep the tree.
        ::close(here.fd);
        here.fd = -1;
        levels.push_back(std::move(below));
    }
    return whole;
}

namespace {

// Removes, below root (on device), each entry that removable() lets go, with
// removeFile() for what isn't a folder, and the folders left empty. Another
// file system met on the way (a volume mounted inside, perhaps only moments
// ago) is not ours to empty: the walk stops there, before reading a single
// entry of it. True when everything went.
bool removeBelow(int root, dev_t device, const std::function<bool(const HeldEntry &)> &removable,
                 const std::function<bool(const HeldEntry &)> &removeFile)
{
    bool removed = true;
    bool crossed = false;
    const bool whole = walkHeld(
        root,
        [&](const HeldEntry &entry) {
            if (crossed || entry.st.st_dev != device) {
                crossed = true;
                return false;
            }
            if (!removable(entry)) {
                removed = false;
                return false;
            }
            if (S_ISDIR(entry.st.st_mode))
                return true;
            removed &= removeFile(entry);
            return false;
        },
        [&](const HeldEntry &folder) {
            // By its name, which must still be the folder just emptied: one
            // put in its place meanwhile isn't ours, even empty.
            struct stat now {};
            if (!crossed)
                removed &= ::fstatat(folder.folder, folder.name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                           sameFile(now, folder.st) &&
                           ::unlinkat(folder.folder, folder.name.constData(), AT_REMOVEDIR) == 0;
        });
    return whole && removed && !crossed;
}

bool unlinkEntry(const HeldEntry &entry) { return ::unlinkat(entry.folder, entry.name.constData(), 0) == 0; }

QByteArray parentOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray(slash == 0 ? "/" : ".") : path.left(slash);
}

QByteArray nameOf(const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); }

bool sameTime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The entry at path opened with flags through its folder, which stays open
// in parent (for lookups only, so no right to list it is needed) beside the
// entry's name there; -1 when either can't be opened.
int openThroughParent(const QString &path, int flags, int &parent, QByteArray &name)
{
    const QByteArray bytes = QFile::encodeName(QDir::cleanPath(path));
    name = nameOf(bytes);
    parent = ::open(parentOf(bytes).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return parent >= 0 ? ::openat(parent, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC) : -1;
}

} // namespace

std::optional<QString> firstTooDeep(const QString &folder, qsizetype baseBytes)
{
    const int root = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return std::nullopt;  // what can't be read is the copy's to report
    std::optional<QString> deep;
    walkHeld(
        root,
        [&](const HeldEntry &entry) {
            if (!deep && baseBytes + 1 + entry.relative.size() >= PATH_MAX)
                deep = QFile::decodeName(entry.relative);
            return !deep;
        },
        {}, false);
    ::close(root);
    return deep;
}

QString shownRelative(const QString &relative)
{
    const QStringList parts = relative.split(QLatin1Char('/'));
    if (parts.size() <= 3)
        return relative;
    return parts.first() + QStringLiteral("/\u2026/") + parts.last();
}

bool removeAll(const QString &path)
{
    const QByteArray bytes = QFile::encodeName(QDir::cleanPath(path));
    const int parent = ::open(parentOf(bytes).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return errno == ENOENT;
    const QByteArray name = nameOf(bytes);
    struct stat st {};
    struct stat parentSt {};
    bool removed = false;
    if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        removed = errno == ENOENT;
    } else if (!S_ISDIR(st.st_mode)) {
        removed = ::unlinkat(parent, name.constData(), 0) == 0;
    } else if (::fstat(parent, &parentSt) == 0 && parentSt.st_dev == st.st_dev) {
        // (The top of a mounted volume is refused: emptying it would delete
        // the volume's files, and the mount point itself can't go anyway.)
        Level top;
        if (enterFolder(parent, name, st, top) >= 0) {
            removed = removeBelow(top.fd, st.st_dev, [](const HeldEntry &) { return true; }, unlinkEntry);
            ::close(top.fd);
            removed = removed && ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
        }
    }
    ::close(parent);
    return removed;
}

FolderSnapshot::Stamp FolderSnapshot::stampOf(const struct stat &st)
{
    return Stamp{static_cast<mode_t>(st.st_mode & S_IFMT), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

FolderSnapshot::FolderSnapshot(FolderSnapshot &&other) noexcept
    : m_parent(std::exchange(other.m_parent, -1)), m_root(std::exchange(other.m_root, -1)),
      m_name(std::move(other.m_name)), m_rootSt(other.m_rootSt), m_entries(std::move(other.m_entries)),
      m_ownRemovals(std::move(other.m_ownRemovals))
{
}

FolderSnapshot::~FolderSnapshot()
{
    if (m_root >= 0)
        ::close(m_root);
    if (m_parent >= 0)
        ::close(m_parent);
}

FolderSnapshot FolderSnapshot::take(const QString &folder)
{
    FolderSnapshot shot;
    shot.m_root = openThroughParent(folder, O_RDONLY | O_DIRECTORY, shot.m_parent, shot.m_name);
    if (shot.m_root < 0 || ::fstat(shot.m_root, &shot.m_rootSt) != 0)
        return shot;  // nothing known: nothing will be deleted
    // An entry the walk can't read stays out, and so counts as new later:
    // the folder is then kept rather than deleted on a guess.
    walkHeld(shot.m_root, [&shot](const HeldEntry &entry) {
        shot.m_entries.insert(entry.relative, stampOf(entry.st));
        return true;
    });
    return shot;
}

bool FolderSnapshot::isInPlace() const
{
    struct stat now {};
    return m_root >= 0 && ::fstatat(m_parent, m_name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(now.st_mode) && sameFile(now, m_rootSt);
}

bool FolderSnapshot::unchanged(const QByteArray &relative, const struct stat &st) const
{
    const auto found = m_entries.constFind(relative);
    if (found == m_entries.constEnd())
        return false;
    const Stamp &was = *found;
    const Stamp now = stampOf(st);
    if (now.type != was.type || now.device != was.device)
        return false;
    // A folder is known by its inode: one put in another's place is not
    // entered, whatever it holds. Its own times move whenever an entry
    // comes or goes; what came is judged on its own, and what went is in
    // the item.
    if (now.type == S_IFDIR)
        return now.inode == was.inode;
    // No inode numbers for the rest: some network and FUSE file systems hand
    // out new ones for the same file, and a file put in another's place has
    // a new change time anyway.
    if (now.size != was.size || !sameTime(now.modified, was.modified))
        return false;
    if (sameTime(now.changed, was.changed))
        return true;
    // Another name of the file went in our own removal, which moved its
    // change time; any change made since moves it again.
    const auto own = m_ownRemovals.constFind(inodeOf(st));
    return own != m_ownRemovals.constEnd() && sameTime(now.changed, *own);
}

std::optional<QString> FolderSnapshot::firstChange() const
{
    if (m_root < 0)
        return QString();  // nothing can be promised
    std::optional<QString> change;
    const bool whole = walkHeld(m_root, [&](const HeldEntry &entry) {
        if (!change && !unchanged(entry.relative, entry.st))
            change = QFile::decodeName(entry.relative);
        return !change;
    });
    if (change)
        return change;
    if (!whole)
        return QString();  // the walk broke off: nothing can be promised
    return std::nullopt;
}

FolderSnapshot::Removal FolderSnapshot::removeUnchanged()
{
    if (m_root < 0)
        return Removal::kept;
    if (!isInPlace())
        return Removal::replaced;
    const auto removeFile = [this](const HeldEntry &entry) {
        if (entry.st.st_nlink < 2)
            return unlinkEntry(entry);
        // Held by a handle of its own, the file tells its change time once
        // this name is gone: what its other names must still show.
        const int fd = ::openat(entry.folder, entry.name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const bool gone = unlinkEntry(entry);
        struct stat after {};
        if (gone && fd >= 0 && ::fstat(fd, &after) == 0)
            m_ownRemovals.insert(inodeOf(after), after.st_ctim);
        if (fd >= 0)
            ::close(fd);
        return gone;
    };
    const bool emptied = removeBelow(
        m_root, m_rootSt.st_dev, [this](const HeldEntry &entry) { return unchanged(entry.relative, entry.st); },
        removeFile);
    // The folder itself only while its name still names it: moved away
    // meanwhile, it stays wherever it went, and what is at its place now
    // isn't ours.
    if (!isInPlace())
        return Removal::replaced;
    if (!emptied || ::unlinkat(m_parent, m_name.constData(), AT_REMOVEDIR) != 0)
        return Removal::kept;
    return Removal::removed;
}

HeldFile HeldFile::open(const QString &path)
{
    HeldFile held;
    held.m_fd = openThroughParent(path, O_PATH, held.m_parent, held.m_name);
    if (held.m_fd >= 0 && ::fstat(held.m_fd, &held.m_st) != 0) {
        ::close(held.m_fd);
        held.m_fd = -1;
    }
    return held;
}

HeldFile::HeldFile(HeldFile &&other) noexcept
    : m_parent(std::exchange(other.m_parent, -1)), m_fd(std::exchange(other.m_fd, -1)),
      m_name(std::move(other.m_name)), m_st(other.m_st)
{
}

HeldFile::~HeldFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_parent >= 0)
        ::close(m_parent);
}

HeldFile::Removal HeldFile::remove() const
{
    if (m_fd < 0)
        return Removal::failed;
    struct stat now {};
    if (::fstatat(m_parent, m_name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!sameFile(now, m_st))
            return Removal::replaced;
        return ::unlinkat(m_parent, m_name.constData(), 0) == 0 ? Removal::removed : Removal::failed;
    }
    if (errno != ENOENT)
        return Removal::failed;
    struct stat held {};
    return ::fstat(m_fd, &held) == 0 && held.st_nlink == 0 ? Removal::goneAlready : Removal::replaced;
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
    // The supervisor makes itself undumpable, which hides its open files
    // even from its own user: each attachment of this user's also records
    // the image it serves in the runtime directory (a record whose
    // supervisor died counts too, until the next attach or sweep clears it).
    const QByteArray runtime = QFile::encodeName(OperationLock::runtimeDirectory());
    if (DIR *attachments = ::opendir(runtime.constData())) {
        while (const dirent *attachment = ::readdir(attachments)) {
            if (std::strncmp(attachment->d_name, "att-", 4) != 0)
                continue;
            QByteArray image = readSmallFile(runtime + '/' + attachment->d_name + "/image");
            if (image.endsWith('\n'))
                image.chop(1);
            consider(image, image);
        }
        ::closedir(attachments);
    }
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

int renameWithoutReplacing(int fromDir, const QByteArray &from, int toDir, const QByteArray &to)
{
    if (::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return -1;
    struct stat st {};
    if (::fstatat(fromDir, from.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        if (::linkat(fromDir, from.constData(), toDir, to.constData(), 0) == 0) {
            if (::unlinkat(fromDir, from.constData(), 0) == 0)
                return 0;
            const int error = errno;
            ::unlinkat(toDir, to.constData(), 0);  // as it was: one name
            errno = error;
            return -1;
        }
        if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS && errno != EMLINK)
            return -1;
    }
    if (::fstatat(toDir, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT)
        return -1;
    return ::renameat(fromDir, from.constData(), toDir, to.constData());
}
bool syncFileSystem(const QString &path, QString *error) { return syncWith(path, &::syncfs, error); }

bool mentionsWrongPassphrase(const QString &stderrText)
{
    const QString lower = stderrText.toLower();
    return lower.contains(QLatin1String("authentication")) || lower.contains(QLatin1String("passphrase")) ||
           lower.contains(QLatin1String("corrupt"));
}

bool mentionsNoHeader(const QString &stderrText) { return stderrText.contains(QLatin1String("is not a LUKS")); }

bool mentionsBusy(const QString &stderrText) { return stderrText.toLower().contains(QLatin1String("busy")); }

QString systemErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

} // namespace VaultEngine::Support
