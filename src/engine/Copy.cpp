// Measuring, copying with progress, and checking a copy.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "HiddenFiles.h"
#include "QuotedName.h"
#include "SystemTools.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace VaultEngine {

using namespace Support;

namespace {

struct VolumeStats {
    qint64 total = 0;
    qint64 available = 0;
};

VolumeStats volumeStats(const QString &path)
{
    struct statvfs st;
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {qint64(st.f_blocks) * qint64(st.f_frsize), qint64(st.f_bavail) * qint64(st.f_frsize)};
}

// The stop signal shared by one copy and its watcher.
struct Flag {
    std::mutex lock;
    std::condition_variable changed;
    bool stopped = false;
};

void watch(const std::shared_ptr<Flag> &flag, qint64 totalBytes, const std::function<qint64()> &measure,
           qint64 baseline, const std::function<void(double)> &progress)
{
    std::unique_lock guard(flag->lock);
    while (!flag->stopped) {
        guard.unlock();
        const qint64 delta = measure() - baseline;
        double fraction = 0.0;
        if (totalBytes >= 1)
            fraction = std::min(double(std::max<qint64>(delta, 0)) / double(totalBytes), 0.98);
        if (progress)
            progress(fraction);
        guard.lock();
        flag->changed.wait_for(guard, std::chrono::milliseconds(400), [&] { return flag->stopped; });
    }
}

constexpr qint64 kBlock = 4096;
qint64 blocksFor(qint64 bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

// The whole blocks a copy that keeps holes fills for a file: its data
// regions, each rounded to blocks. Only asked of files that hold fewer
// blocks than their size; when the regions can't be read, the file counts
// in full.
qint64 dataBlocks(const char *path, qint64 size)
{
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return blocksFor(size);
    qint64 filled = 0;
    off_t at = 0;
    while (at < size) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO)  // ENXIO: nothing but a hole to the end
                filled = blocksFor(size);
            break;
        }
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) {
            filled = blocksFor(size);
            break;
        }
        // From the block the data starts in to the block it ends in.
        filled += blocksFor(qint64(hole)) - qint64(data) / kBlock * kBlock;
        at = hole;
    }
    ::close(fd);
    return std::min(filled, blocksFor(size));
}

} // namespace

Tallies tallies(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    if (!S_ISDIR(st.st_mode))
        return {1, qint64(st.st_size), 1, blocksFor(qint64(st.st_size))};

    Tallies result;
    result.spaceBytes = kBlock;  // the top folder's own entries
    TreeWalk walk(path, FTS_COMFOLLOW);
    if (!walk.isOpen())
        return {};
    while (FTSENT *entry = walk.next()) {
        if (entry->fts_info == FTS_DP || entry->fts_level == 0)
            continue;
        result.entries += 1;
        // ext4's directory entry: 8 bytes and the name padded to 4.
        result.spaceBytes += 8 + ((qint64(entry->fts_namelen) + 3) & ~qint64(3));
        const struct stat &info = *entry->fts_statp;
        switch (entry->fts_info) {
        case FTS_F:
            result.count += 1;
            result.bytes += qint64(info.st_size);
            // The copy keeps holes: a sparse file fills only its data.
            result.spaceBytes += qint64(info.st_blocks) * 512 < qint64(info.st_size)
                                     ? dataBlocks(entry->fts_accpath, qint64(info.st_size))
                                     : blocksFor(qint64(info.st_size));
            break;
        case FTS_D:
            result.spaceBytes += kBlock;
            break;
        case FTS_SL:
        case FTS_SLNONE:
            // Targets shorter than 60 bytes live in the inode itself.
            if (info.st_size >= 60)
                result.spaceBytes += kBlock;
            break;
        default:
            break;
        }
    }
    return result;
}

qint64 availableCapacity(const QString &path) { return volumeStats(path).available; }
qint64 totalCapacity(const QString &path) { return volumeStats(path).total; }

qint64 usedBytes(const QString &path)
{
    const VolumeStats stats = volumeStats(path);
    return std::max<qint64>(stats.total - stats.available, 0);
}

qint64 allocatedBytes(const QString &file)
{
    struct stat st;
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return 0;
    return qint64(st.st_blocks) * 512;
}

ProcessResult runWithProgress(const std::function<ProcessResult()> &work, const std::function<qint64()> &measure,
                              qint64 totalBytes, qint64 baseline, const std::function<void(double)> &progress)
{
    auto flag = std::make_shared<Flag>();
    std::thread watcher(watch, flag, totalBytes, measure, baseline, progress);

    // The watcher is woken and joined before returning: a report arriving
    // after the pipeline moved on (or after its caller's state is gone)
    // would be a use of freed memory, not just a stale percentage.
    struct StopWatcher {
        std::shared_ptr<Flag> flag;
        std::thread &thread;
        ~StopWatcher()
        {
            {
                std::lock_guard guard(flag->lock);
                flag->stopped = true;
            }
            flag->changed.notify_all();
            thread.join();
        }
    } stop{flag, watcher};

    return work();
}

ProcessResult dittoWithProgress(const QString &from, const QString &to, qint64 totalBytes, const QString &watchMount,
                                qint64 baseline, const std::function<void(double)> &progress)
{
    return runWithProgress(
        [&] {
            // Stoppable: a removal may still be stopped while its copy runs.
            return ProcessRunner::run(SystemTools::copyTool(),
                                      {QStringLiteral("-a"), QStringLiteral("-T"), QStringLiteral("--"), from, to},
                                      std::nullopt, ProcessRunner::Stop::onRequest);
        },
        [&] { return usedBytes(watchMount); }, totalBytes, baseline, progress);
}

void matchModes(const QString &source, const QString &dest)
{
    const QByteArray destRoot = QFile::encodeName(QDir::cleanPath(dest));
    TreeWalk walk(source, FTS_COMFOLLOW);
    if (!walk.isOpen())
        return;
    while (FTSENT *entry = walk.next()) {
        // Folders last, once their entries are done: a folder made read-only
        // first could keep us from reaching inside it.
        if (entry->fts_info != FTS_F && entry->fts_info != FTS_DP && entry->fts_info != FTS_DEFAULT)
            continue;
        const QByteArray target =
            entry->fts_level == 0 ? destRoot
                                  : destRoot + '/' + QByteArray(entry->fts_path + qstrlen(walk.root()) + 1);
        struct stat copy;
        const mode_t wanted = entry->fts_statp->st_mode & 07777;
        if (::lstat(target.constData(), &copy) == 0 && (copy.st_mode & S_IFMT) == (entry->fts_statp->st_mode & S_IFMT) &&
            (copy.st_mode & 07777) != wanted)
            ::chmod(target.constData(), wanted);
    }
}

std::optional<QString> verifyTopLevel(const QString &source, const QString &dest, bool skipSystem)
{
    DIR *dir = ::opendir(QFile::encodeName(source).constData());
    if (!dir)
        return QStringLiteral("Couldn't read the folder: ") + systemErrorText(errno);
    std::optional<QString> detail;
    errno = 0;
    const QByteArray destRoot = QFile::encodeName(QDir::cleanPath(dest));
    while (dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        if (skipSystem && systemVolumeItems().contains(name))
            continue;
        // By the name's own bytes, whatever their encoding. Follows links: a
        // top-level link whose target is gone counts as missing.
        struct stat st;
        if (::stat((destRoot + '/' + entry->d_name).constData(), &st) != 0) {
            detail = QStringLiteral("Missing: ") + quotedName(name) + QLatin1Char('.');
            break;
        }
    }
    ::closedir(dir);
    return detail;
}

std::optional<QString> verifyTree(const QString &source, const QString &dest, bool skipSystem)
{
    const QByteArray destRoot = QFile::encodeName(QDir::cleanPath(dest));
    TreeWalk walk(source, FTS_COMFOLLOW);
    if (!walk.isOpen())
        return QStringLiteral("Couldn't read the folder: ") + systemErrorText(errno);

    while (FTSENT *entry = walk.next()) {
        if (entry->fts_level == 0) {
            if (entry->fts_info == FTS_DNR || entry->fts_info == FTS_NS || entry->fts_info == FTS_ERR)
                return QStringLiteral("Couldn't read the folder: ") + systemErrorText(entry->fts_errno);
            if (entry->fts_info != FTS_D && entry->fts_info != FTS_DP)
                return QStringLiteral("Couldn't read the folder: ") + systemErrorText(ENOTDIR);
            continue;
        }
        if (entry->fts_info == FTS_DP)
            continue;
        const QByteArray relBytes = walk.relative(entry);
        // Only for the user's eyes.
        const QString relative = QFile::decodeName(relBytes);
        if (entry->fts_info == FTS_DNR || entry->fts_info == FTS_NS || entry->fts_info == FTS_ERR)
            return QStringLiteral("Couldn't read the folder: ") + quotedName(relative) + QStringLiteral(": ") +
                   systemErrorText(entry->fts_errno);
        // What a repair rescued into lost+found is the user's like any file.
        const bool rescued = relative == QLatin1String("lost+found") && !isDirectoryEmpty(QFile::decodeName(entry->fts_accpath));
        if (skipSystem && entry->fts_level == 1 && systemVolumeItems().contains(relative) && !rescued) {
            walk.skip(entry);
            continue;
        }

        const QByteArray target = destRoot + '/' + relBytes;
        struct stat copy;
        if (::lstat(target.constData(), &copy) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                return QStringLiteral("Missing: ") + quotedName(relative) + QLatin1Char('.');
            return QStringLiteral("Couldn't check ") + quotedName(relative) + QStringLiteral(": ") + systemErrorText(errno);
        }
        const struct stat &original = *entry->fts_statp;
        if ((original.st_mode & S_IFMT) != (copy.st_mode & S_IFMT))
            return QStringLiteral("Not the same kind of item in the copy: ") + quotedName(relative) + QLatin1Char('.');
        if (S_ISREG(original.st_mode) && original.st_size != copy.st_size)
            return QStringLiteral("Size differs in the copy: ") + quotedName(relative) +
                   QStringLiteral(" (%1 bytes, the copy has %2).").arg(qint64(original.st_size)).arg(qint64(copy.st_size));
        if (S_ISLNK(original.st_mode) && linkTarget(QByteArray(entry->fts_path)) != linkTarget(target))
            return QStringLiteral("Link target differs in the copy: ") + quotedName(relative) + QLatin1Char('.');
    }
    // Not the end of the tree: whatever is left unwalked is unchecked.
    if (walk.error() != 0)
        return QStringLiteral("Couldn't read the folder: ") + systemErrorText(walk.error());
    return std::nullopt;
}

const QSet<QString> &systemVolumeItems()
{
    // The nine names other desktops leave at a volume's top, plus what ext4
    // and Linux file managers put there.
    static const QSet<QString> names = {
        QStringLiteral(".Trashes"),
        QStringLiteral(".fseventsd"),
        QStringLiteral(".Spotlight-V100"),
        QStringLiteral(".DS_Store"),
        QStringLiteral(".DocumentRevisions-V100"),
        QStringLiteral(".TemporaryItems"),
        QStringLiteral(".apdisk"),
        QStringLiteral(".VolumeIcon.icns"),
        QStringLiteral(".metadata_never_index"),
        QStringLiteral("lost+found"),
        QStringLiteral(".Trash-") + QString::number(::getuid()),
    };
    return names;
}

bool isDirectoryEmpty(const QString &path)
{
    DIR *dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir)
        return false;
    bool empty = true;
    while (dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

bool isHidden(const QString &path) { return pathExists(path) && HiddenFiles::isHidden(path); }

void setHidden(const QString &path, bool hidden)
{
    if (pathExists(path))
        HiddenFiles::setHidden(path, hidden);
}

} // namespace VaultEngine
