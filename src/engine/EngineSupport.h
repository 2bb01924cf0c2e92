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
#include <utility>
#include <sys/stat.h>

namespace VaultEngine::Support {

// Passes a report on when the caller asked for progress.
void report(const ProgressCallback &progress, std::optional<double> fraction, const QString &message,
            bool beyondStopping = false);

// The disk-image tool's exit statuses that the engine tells apart. hung: a
// detach found the volume's file-system process stopped or stuck (detach
// -force ends it), or a forced one could not end it yet.
namespace ToolExit {
constexpr int wrongPassphrase = 3, notContainer = 5, alreadyAttached = 6, sourceFailed = 12, hung = 13,
              headerRefused = 14, stopped = 15, backupMismatch = 16;
} // namespace ToolExit

// Runs the disk-image tool; the passphrase line, when given, is its only input.
// A stoppable run ends early when the user asks (ProcessRunner::StopScope).
ProcessResult runImageTool(const QStringList &arguments, const std::optional<QByteArray> &stdinBytes = std::nullopt,
                           ProcessRunner::Stop stop = ProcessRunner::Stop::never);
// What the disk-image tool said on standard error, trimmed, without its name
// in front of each line: the user reads it as the reason of a step of ours,
// or as news about a volume that closed.
QString toolMessage(const ProcessResult &result);

// What an item's header says of itself (latchkeep-image inspect).
struct HeaderInfo {
    enum class State {
        readable,
        missing,    // no LUKS1 header at the start of the file
        refused,    // it asks for more key stretching than LatchKeep writes
        unreadable, // the file can't be read
    };
    State state = State::unreadable;
    QString uuid;
    bool passwordSlot = false; // the password opens the header itself
    bool recoverySlot = false; // and so does the recovery key
    QString problem;           // the tool's words, unless readable
    // What is wrong with it, for headerDamaged.
    QString damage() const;
};
HeaderInfo inspectHeader(const QString &item);

// The passphrase a credential opens an item's image with.
struct ItemUnlock {
    QString passphrase;
    // Shown right for this item (by its own key file, or by one of its
    // keyslots): a refusal of the passphrase means a damaged header.
    bool proven = false;
    // The key file beside the item under its name is the item's own.
    bool ownKeyFile = false;
    // What the user should hear of the key file; usually empty.
    QString note;
    // The copy of the header to repair it from, when there is one.
    QString headerBackup;
    void wipe();
};
// Whether a key file that isn't the item's own (missing under the item's
// name, another item's, damaged) is replaced once the header has given the
// keys back: yes for what goes on using the item, no for a removal.
enum class KeyFileCare { restore, leave };
// A password goes through the key file when it is the item's own (by the
// image's UUID), otherwise through the header's password keyslot, whose
// record of the vault passphrase then writes the key file anew. A recovery
// key is the vault key itself. Throws what refuses the credential, and
// headerDamaged when the key file shows the password right but the header
// is gone.
ItemUnlock unlockItem(const QString &item, const Credential &credential, KeyFileCare care);
// How the image refused an unlock's passphrase.
enum class Refusal { wrongPassphrase, noHeader };
// Throws what the refusal means: a damaged header when the credential is
// known right (by the key file, a keyslot, or the key file's copy of the
// header), else the wrong credential, named as refusedPassphrase does.
// Returns only for a noHeader that shows nothing more than the tool said.
void refusedUnlock(const QString &item, const Credential &credential, const ItemUnlock &unlock, Refusal refusal);
// Moves what stands at the item's key file path out of the way, as
// ".lkkeys-<its UUID>" (or "-unreadable", numbered when taken) beside it,
// never over another file; returns that name, or empty when nothing was
// there or it couldn't be moved.
QString setAsideKeyFile(const QString &item);
// Whether the key file's copy of the header opens with the unlock's vault
// passphrase and belongs to this image.
bool backupFits(const QString &item, const ItemUnlock &unlock);

// Attaches an item with the passphrase that credential gives (unlockItem),
// telling what a refusal means for that credential. use and note as for
// attach; ownKeyFile, when given, learns whether the key file beside it is
// the item's own.
MountInfo attachWith(const QString &item, const Credential &credential, bool browsable,
                     AttachUse use = AttachUse::work, QString *note = nullptr,
                     KeyFileCare care = KeyFileCare::restore, bool *ownKeyFile = nullptr);
// An entry of the flat property list a tool printed: a string (or a
// number, as text), or empty; a flag, or false.
QString plistString(const QByteArray &xml, const char *key);
bool plistFlag(const QByteArray &xml, const char *key);
// Secrets as the disk-image tool reads them, one line each, in this order.
QByteArray secretLines(const QStringList &secrets);

// The note of an opening, with the key file's added.
QString joinedNote(const QString &first, const QString &second);
// What a failed attach's exit says (a wrong passphrase, a stop, a header
// refused, any other failure).
VaultError attachRefusal(const ProcessResult &result);
// Throws what error, a refused attach of unlock's passphrase, means for
// the credential (refusedUnlock), or error itself.
[[noreturn]] void throwRefusal(const QString &item, const Credential &credential, const ItemUnlock &unlock,
                               const VaultError &error);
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

// One entry met by walkHeld: the folder that holds it (a descriptor, open
// for as long as the visit lasts), its name there, its path below the walk's
// root (the file system's bytes, whatever their encoding) and its lstat.
struct HeldEntry {
    int folder;
    const QByteArray &name;
    const QByteArray &relative;
    const struct stat &st;
};
// Walks the tree below the folder open at root through descriptors alone:
// each folder is entered by its name in the folder above, without following
// a link, and only when it is still the one lstat saw there (device and
// inode); no path is handed to the kernel, so no tree is too deep, and a
// folder moved, replaced or linked meanwhile leads nowhere else. visit sees
// every entry, parents first, and says whether to enter a folder; left sees
// each folder entered once its entries are done. Only the deepest folder is
// held open; the way back up goes through "..", which must be the folder
// come from. False when the walk broke off or left something unread (a
// folder that couldn't be listed, or one moved while walked). Without
// statAll, an entry that readdir says is no folder is not looked at: its
// lstat holds only its type.
bool walkHeld(int root, const std::function<bool(const HeldEntry &)> &visit,
              const std::function<void(const HeldEntry &)> &left = {}, bool statAll = true);
// The first entry below folder whose path, beside a folder path of
// baseBytes bytes, would be longer than the system's tools can reach
// (PATH_MAX), relative to folder; none when every one fits. Folders only
// are looked at, so it costs little even over FUSE.
std::optional<QString> firstTooDeep(const QString &folder, qsizetype baseBytes);
// A path below a folder shortened for a message: the top folder it lies in,
// and its own name.
QString shownRelative(const QString &relative);

// Removes a file, or a directory with everything in it; symbolic links are
// removed, never followed. Never crosses into another file system: a
// directory that is a volume's top, or a volume mounted anywhere inside it,
// stops the removal (false, the other volume untouched). True when nothing
// is left at path.
bool removeAll(const QString &path);
// What a folder held at one moment: every entry below it with the stamps
// that change whenever its content or its metadata does (size,
// modification and change times; a folder's inode). A lock takes one
// before it copies, so that deleting the folder afterwards can't take with
// it a file that appeared or changed once the copy had begun: the item
// holds no copy of that. It holds the folder and its parent open from then
// on, and looks at the folder only through them: a folder moved away or put
// in its place meanwhile is never what it walks or deletes.
class FolderSnapshot {
public:
    static FolderSnapshot take(const QString &folder);
    FolderSnapshot(FolderSnapshot &&other) noexcept;
    FolderSnapshot(const FolderSnapshot &) = delete;
    FolderSnapshot &operator=(const FolderSnapshot &) = delete;
    FolderSnapshot &operator=(FolderSnapshot &&) = delete;
    ~FolderSnapshot();

    // Whether the folder's path still names the folder the snapshot holds.
    bool isInPlace() const;
    // The first entry (its path relative to the folder) that is new or
    // changed since the snapshot, or that can't be read to tell; none when
    // all is as it was. Entries gone since don't count: the item has them.
    std::optional<QString> firstChange() const;
    enum class Removal {
        removed,   // the folder is gone
        kept,      // something stayed: new, changed, unreadable or another volume
        replaced,  // the folder's path names another folder now, left alone
    };
    // Deletes the folder, except that only entries unchanged since the
    // snapshot go, and with them the folders they leave empty; the folder
    // itself only while its path still names it. Removing one name of a file
    // with several moves the others' change time: that much is ours, and
    // firstChange doesn't count it afterwards either.
    Removal removeUnchanged();

private:
    FolderSnapshot() = default;
    struct Stamp {
        mode_t type;
        dev_t device;
        ino_t inode;  // told only for folders
        off_t size;
        timespec modified;
        timespec changed;
    };
    static Stamp stampOf(const struct stat &st);
    bool unchanged(const QByteArray &relative, const struct stat &st) const;

    using Inode = QPair<quint64, quint64>;
    static Inode inodeOf(const struct stat &st) { return {quint64(st.st_dev), quint64(st.st_ino)}; }

    int m_parent = -1;
    int m_root = -1;
    QByteArray m_name;  // the folder's, in its parent
    struct stat m_rootSt {};
    QHash<QByteArray, Stamp> m_entries;
    // The change time each file with several names had once our removal of
    // one of them was done.
    QHash<Inode, timespec> m_ownRemovals;
};

// A file (or link) held by a descriptor of its own from the moment it is
// opened, with the folder that holds it: removed later only while its name
// there still names it.
class HeldFile {
public:
    static HeldFile open(const QString &path);
    HeldFile(HeldFile &&other) noexcept;
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    HeldFile &operator=(HeldFile &&) = delete;
    ~HeldFile();

    enum class Removal {
        removed,
        goneAlready,  // deleted meanwhile by someone else: it has no name left
        replaced,     // its name names another file now, or it was moved
        failed,
    };
    Removal remove() const;

private:
    HeldFile() = default;
    int m_parent = -1;
    int m_fd = -1;
    QByteArray m_name;
    struct stat m_st {};
};

// Removes path only when it is an empty directory; errors are ignored.
void removeIfEmptyDirectory(const QString &path);

// Flushes a directory's entries (a rename or a new file in it) to disk.
bool syncDirectory(const QString &path, QString *error = nullptr);

// renameat2 with RENAME_NOREPLACE: 0, or -1 with errno (EEXIST when
// something is at to). Where the file system refuses the flag (sshfs, NFS,
// some FUSE file systems answer EINVAL), a file is linked to its new name,
// which fails on its own when that is taken, and then unlinked from its
// old; a folder, or a file where hard links fail too, is renamed after a
// look that nothing is at to. The moment between the look and the rename
// is then the only room for a race, which the item's operation lock, held
// by the callers that name items and folders, closes to every run of ours;
// and a folder's rename replaces nothing but an empty folder.
int renameWithoutReplacing(int fromDir, const QByteArray &from, int toDir, const QByteArray &to);
// Flushes everything on the file system that holds path to disk.
bool syncFileSystem(const QString &path, QString *error = nullptr);

// A wrong passphrase, as the disk-image tool words it.
bool mentionsWrongPassphrase(const QString &stderrText);
// No LUKS header at all, as the disk-image tool words it.
bool mentionsNoHeader(const QString &stderrText);
// Open files on the volume, as the disk-image tool words a refused detach.
bool mentionsBusy(const QString &stderrText);
// What a failed forced detach that followed a refused plain one tells the
// user.
QString forcedFailure(const ProcessResult &plain, const ProcessResult &forced);

QString systemErrorText(int error);

} // namespace VaultEngine::Support
