// Measuring, copying with progress, and checking a copy.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "HiddenFiles.h"
#include "SystemTools.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <chrono>
#include <dirent.h>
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

QByteArray linkTarget(const QByteArray &path)
{
    QByteArray buffer(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink(path.constData(), buffer.data(), size_t(buffer.size()));
    return n < 0 ? QByteArray() : buffer.left(n);
}

QString quoted(const QString &name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

// The stop signal shared by one copy and its watcher.
struct Flag {
    std::mutex lock;
    std::condition_variable changed;
    bool stopped = false;
};

void watch(const std::shared_ptr<Flag> &flag, qint64 totalBytes, const QString &watchMount, qint64 baseline,
           const std::function<void(double)> &progress)
{
    std::unique_lock guard(flag->lock);
    while (!flag->stopped) {
        guard.unlock();
        const qint64 delta = usedBytes(watchMount) - baseline;
        double fraction = 0.0;
        if (totalBytes >= 1)
            fraction = std::min(double(std::max<qint64>(delta, 0)) / double(totalBytes), 0.98);
        if (progress)
            progress(fraction);
        guard.lock();
        flag->changed.wait_for(guard, std::chrono::milliseconds(400), [&] { return flag->stopped; });
    }
}

} // namespace

Tallies tallies(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    constexpr qint64 block = 4096;
    const auto blocksFor = [](qint64 bytes) { return (bytes + block - 1) / block * block; };
    if (!S_ISDIR(st.st_mode))
        return {1, qint64(st.st_size), 1, blocksFor(qint64(st.st_size))};

    Tallies result;
    result.spaceBytes = block;  // the top folder's own entries
    TreeWalk walk(path, FTS_COMFOLLOW);
    if (!walk.isOpen())
        return {};
    while (FTSENT *entry = walk.next()) {
        if (entry->fts_info == FTS_DP || entry->fts_level == 0)
            continue;
        result.entries += 1;
        // ext4's directory entry: 8 bytes and the name padded to 4.
        result.spaceBytes += 8 + ((qint64(entry->fts_namelen) + 3) & ~qint64(3));
        switch (entry->fts_info) {
        case FTS_F:
            result.count += 1;
            result.bytes += qint64(entry->fts_statp->st_size);
            result.spaceBytes += blocksFor(qint64(entry->fts_statp->st_size));
            break;
        case FTS_D:
            result.spaceBytes += block;
            break;
        case FTS_SL:
        case FTS_SLNONE:
            // Targets shorter than 60 bytes live in the inode itself.
            if (entry->fts_statp->st_size >= 60)
                result.spaceBytes += block;
            break;
        default:
            break;
        }
    }
    return result;
}

qint64 availableCapacity(const QString &path) { return volumeStats(path).available; }

qint64 usedBytes(const QString &path)
{
    const VolumeStats stats = volumeStats(path);
    return std::max<qint64>(stats.total - stats.available, 0);
}

ProcessResult dittoWithProgress(const QString &from, const QString &to, qint64 totalBytes, const QString &watchMount,
                                qint64 baseline, const std::function<void(double)> &progress)
{
    auto flag = std::make_shared<Flag>();
    std::thread watcher(watch, flag, totalBytes, watchMount, baseline, progress);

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

    return ProcessRunner::run(SystemTools::copyTool(),
                              {QStringLiteral("-a"), QStringLiteral("-T"), QStringLiteral("--"), from, to});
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
            detail = QStringLiteral("Missing: ") + quoted(name) + QLatin1Char('.');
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
            return QStringLiteral("Couldn't read the folder: ") + quoted(relative) + QStringLiteral(": ") +
                   systemErrorText(entry->fts_errno);
        if (skipSystem && entry->fts_level == 1 && systemVolumeItems().contains(relative)) {
            walk.skip(entry);
            continue;
        }

        const QByteArray target = destRoot + '/' + relBytes;
        struct stat copy;
        if (::lstat(target.constData(), &copy) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                return QStringLiteral("Missing: ") + quoted(relative) + QLatin1Char('.');
            return QStringLiteral("Couldn't check ") + quoted(relative) + QStringLiteral(": ") + systemErrorText(errno);
        }
        const struct stat &original = *entry->fts_statp;
        if ((original.st_mode & S_IFMT) != (copy.st_mode & S_IFMT))
            return QStringLiteral("Not the same kind of item in the copy: ") + quoted(relative) + QLatin1Char('.');
        if (S_ISREG(original.st_mode) && original.st_size != copy.st_size)
            return QStringLiteral("Size differs in the copy: ") + quoted(relative) +
                   QStringLiteral(" (%1 bytes, the copy has %2).").arg(qint64(original.st_size)).arg(qint64(copy.st_size));
        if (S_ISLNK(original.st_mode) && linkTarget(QByteArray(entry->fts_path)) != linkTarget(target))
            return QStringLiteral("Link target differs in the copy: ") + quoted(relative) + QLatin1Char('.');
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
