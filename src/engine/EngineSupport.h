#pragma once

// Small pieces the engine's pipelines share; not part of its interface.

#include "ProcessRunner.h"
#include "VaultEngine.h"
#include "VaultTypes.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <fts.h>
#include <functional>
#include <optional>
#include <sys/stat.h>

namespace VaultEngine::Support {

// Passes a report on when the caller asked for progress.
void report(const ProgressCallback &progress, std::optional<double> fraction, const QString &message);

// Runs the disk-image tool; the passphrase line, when given, is its only input.
ProcessResult runImageTool(const QStringList &arguments, const std::optional<QByteArray> &stdinBytes = std::nullopt);
// What the disk-image tool said on standard error, trimmed, without its name
// in front of each line: the user reads it as the reason of a step of ours,
// or as news about a volume that closed.
QString toolMessage(const ProcessResult &result);
// Attaches an item with the passphrase that credential gives, telling what
// a refusal means for that credential (refusedPassphrase). use and note as
// for attach.
MountInfo attachWith(const QString &item, const Credential &credential, bool browsable,
                     AttachUse use = AttachUse::work, QString *note = nullptr);
// The kernel's path of open and detach (KernelPath.cpp). openThroughKernel
// gives nothing when the desktop doesn't allow it and forced is false;
// detachThroughKernel false when the volume isn't one of the kernel's.
std::optional<OpenResult> openThroughKernel(const QString &image, const Credential &credential, bool forced);
bool detachThroughKernel(const MountInfo &info, WhenBusy whenBusy);
// Asks the file manager to show a directory. Best effort: nothing it does matters.
void reveal(const QString &directory);
// The disk-image tool's attach options for a use, and what its report says
// for the user (Mounting.cpp).
QStringList attachOptions(AttachUse use);
QString attachReportNote(const QByteArray &plistOutput);

// The passphrase as the disk-image tool reads it: UTF-8 and one line feed.
QByteArray passphraseLine(const QString &passphrase);

// Wipes a secret we alone hold. One that shares its buffer with the
// caller's (the password itself, used as the passphrase) is only released:
// wiping it would clear the caller's copy too.
void wipeOwned(QString &secret);

// True when anything is at path, a dangling symbolic link included.
bool pathExists(const QString &path);
// A plain path: absolute, cleaned, so that no tool takes it for an option.
QString absolutePath(const QString &path);
// The path with its symbolic links resolved, as the mount table and the
// disk-image tool name paths; absolutePath when it leads nowhere.
QString resolvedPath(const QString &path);
// The item's name without its last extension ("my.photos.latchkeep" -> "my.photos").
QString folderNameOf(const QString &item);

// The most bytes a name may have on the file system that holds directory.
qsizetype nameMax(const QString &directory);
// name cut at a character boundary to at most maxBytes bytes of UTF-8.
QString shortenedName(const QString &name, qsizetype maxBytes);
// What every hidden file or folder of a run's own begins with.
inline constexpr char temporaryPrefix[] = ".LatchKeep-";
// ".LatchKeep-<name>-<tag><suffix>" in directory, with name shortened as
// far as it must be for the whole to fit the file system's limit.
QString temporaryPath(const QString &directory, const QString &name, const QString &tag, const QString &suffix);

// What a symbolic link holds, as the kernel's bytes; empty when it can't be
// read. Reading /proc's links names a path without asking the file system
// behind it anything, so a stuck volume can't hang whoever asks.
QByteArray linkTarget(const QByteArray &link);
// Every process listed in /proc, by its folder there ("/proc/<pid>") and pid.
void forEachProcess(const std::function<void(const QByteArray &process, qint64 pid)> &visit);
// Every file the process has open: the link under "<process>/fd" and the
// path it names, until visit returns false. None for another user's
// process, or one that has ended.
void forEachOpenFile(const QByteArray &process,
                     const std::function<bool(const QByteArray &link, const QByteArray &target)> &visit);
// The kernel's short name for the process, as ps shows it; none once it has ended.
std::optional<QByteArray> processName(const QByteArray &process);

// The files below folder (a resolved path) that the disk-image tool's
// processes hold open, attached images and images being made among them,
// and the files behind loop devices there. Only what this user may look at;
// absolute, resolved paths.
QStringList imagesInUseBelow(const QString &folder);

// Creates one directory (its parent must exist). Throws std::system_error,
// whose what() names the folder and the file system's reason.
void makeDirectory(const QString &path);

// fts walks the tree itself and hands every entry's lstat along, so each
// entry costs one system call; symbolic links are never followed.
class TreeWalk {
public:
    explicit TreeWalk(const QString &root, int extraOptions = 0) : m_root(QFile::encodeName(QDir::cleanPath(root)))
    {
        char *paths[] = {m_root.data(), nullptr};
        m_fts = ::fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR | extraOptions, nullptr);
    }
    ~TreeWalk()
    {
        if (m_fts)
            ::fts_close(m_fts);
    }
    TreeWalk(const TreeWalk &) = delete;
    TreeWalk &operator=(const TreeWalk &) = delete;

    bool isOpen() const { return m_fts != nullptr; }
    const char *root() const { return m_root.constData(); }
    // fts_read ends the walk and fails alike, with a null entry: only errno
    // tells them apart.
    FTSENT *next()
    {
        errno = 0;
        FTSENT *entry = ::fts_read(m_fts);
        if (!entry)
            m_error = errno;
        return entry;
    }
    // The reason the walk stopped early; 0 when it reached the end.
    int error() const { return m_error; }
    void skip(FTSENT *entry) { ::fts_set(m_fts, entry, FTS_SKIP); }
    // The entry's path below the root, as the file system's bytes: a name
    // that isn't valid UTF-8 would not survive a trip through QString.
    QByteArray relative(const FTSENT *entry) const { return QByteArray(entry->fts_path + m_root.size() + 1); }

private:
    QByteArray m_root;
    FTS *m_fts = nullptr;
    int m_error = 0;
};

// Removes a file, or a directory with everything in it; symbolic links are
// removed, never followed. Never crosses into another file system: a
// directory that is a volume's top, or a volume mounted anywhere inside it,
// stops the removal (false, the other volume untouched). True when nothing
// is left at path.
bool removeAll(const QString &path);
// What a folder held at one moment: every entry below it with the stamps
// that change whenever its content or its metadata does (size,
// modification and change times). A lock takes one before it copies, so that
// deleting the folder afterwards can't take with it a file that appeared or
// changed once the copy had begun: the item holds no copy of that.
class FolderSnapshot {
public:
    static FolderSnapshot take(const QString &folder);
    // The first entry (its path relative to folder) that is new or changed
    // since the snapshot, or that can't be read to tell; none when all is
    // as it was. Entries gone since don't count: the item has them.
    std::optional<QString> firstChange(const QString &folder) const;
    // removeAll, except that only entries unchanged since the snapshot go,
    // and with them the directories they leave empty. Removing one name of a
    // file with several moves the others' change time: that much is ours,
    // and firstChange doesn't count it afterwards either.
    bool removeUnchanged(const QString &folder);

private:
    struct Stamp {
        mode_t type;
        dev_t device;
        off_t size;
        timespec modified;
        timespec changed;
    };
    static Stamp stampOf(const struct stat &st);
    bool unchanged(const QByteArray &relative, const struct stat &st) const;

    using Inode = QPair<quint64, quint64>;
    static Inode inodeOf(const struct stat &st) { return {quint64(st.st_dev), quint64(st.st_ino)}; }

    QHash<QByteArray, Stamp> m_entries;
    // The change time each file with several names had once our removal of
    // one of them was done.
    QHash<Inode, timespec> m_ownRemovals;
};

// Removes path only when it is an empty directory; errors are ignored.
void removeIfEmptyDirectory(const QString &path);

// Flushes a directory's entries (a rename or a new file in it) to disk.
bool syncDirectory(const QString &path, QString *error = nullptr);
// Flushes everything on the file system that holds path to disk.
bool syncFileSystem(const QString &path, QString *error = nullptr);

// A wrong passphrase, as the disk-image tool words it.
bool mentionsWrongPassphrase(const QString &stderrText);
// Open files on the volume, as the disk-image tool words a refused detach.
bool mentionsBusy(const QString &stderrText);

QString systemErrorText(int error);

} // namespace VaultEngine::Support
