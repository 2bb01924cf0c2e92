// Opening an item where its folder stood, closing it, and repairing an item
// whose in-place mount vanished.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "OperationLock.h"
#include "SecureWipe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VaultEngine {

using namespace Support;

namespace {

// While a volume is mounted in place, the disk-image tool seals the folder
// underneath (no permissions; immutable where it may set that), so that
// nothing is saved into it in the clear should the volume's processes die
// and the mount vanish. A sealed folder with nothing mounted on it is such
// a leftover: it becomes an ordinary folder again, to be mounted on or
// removed. Anything else is left as it is.
void reclaimSealedFolder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 07777) != 0 || isMounted(path))
        return;
    // Root may open it whatever its mode, and has to lift the flag before
    // the mode can change; anyone else needs the mode back first.
    int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && ::chmod(name.constData(), 0700) == 0)
        fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::fchmod(fd, 0700);
    ::close(fd);
}

} // namespace

SmartMount openAsFolder(const QString &item, const Credential &credential)
{
    // Resolved, for the reason inPlaceTarget gives.
    const QString container = resolvedPath(item);
    // Not while the item is being made, removed or re-keyed elsewhere; the
    // opening is done once its volume is mounted.
    const OperationLock busy = OperationLock::forItem(container);
    ItemUnlock unlock = unlockItem(container, credential, KeyFileCare::restore);
    struct Wipe {
        ItemUnlock &unlock;
        ~Wipe() { unlock.wipe(); }
    } wipe{unlock};

    // Hidden once the volume is on its folder, not before: a run killed
    // during the mount then leaves the item in view rather than hidden
    // beside no folder (the command line keeps no record to repair it from).
    SmartMount opened;
    const auto showAgain = [&] {
        // Refused because the item is open in place already (in another
        // window or command): that opening's look stays.
        if (isMounted(inPlaceTarget(container).mountPath))
            return;
        setHidden(container, false);
        KeyStore::setHidden(container, false);
    };
    try {
        opened = activateInPlace(container, unlock.passphrase);
    } catch (const VaultError &e) {
        showAgain();
        throwRefusal(container, credential, unlock, e);
    } catch (...) {
        showAgain();
        throw;
    }
    setHidden(container, true);
    KeyStore::setHidden(container, true);
    opened.note = joinedNote(unlock.note, opened.note);
    return opened;
}

SmartMount inPlaceTarget(const QString &item)
{
    // By the item's resolved path. The disk-image tool mounts on the resolved
    // mount point, and the mount table names it so: an item reached through a
    // symbolic link would otherwise give a mount path that never shows as
    // mounted, and its open folder would be taken for an orphan.
    const QString locked = resolvedPath(item);
    const QString name = folderNameOf(locked);
    return SmartMount{name, locked, QDir(QFileInfo(locked).absolutePath()).filePath(name)};
}

SmartMount activateInPlace(const QString &lockedPath, const QString &passphrase)
{
    const SmartMount target = inPlaceTarget(lockedPath);
    const QString &locked = target.lockedPath;
    if (!pathExists(locked))
        throw missingPathError(locked);

    const QString &name = target.name;
    const QString &mountPath = target.mountPath;

    // A volume whose processes were killed leaves its mount on the folder,
    // dead: every look there fails ("Transport endpoint is not connected")
    // and the folder can't be made or used until the mount goes. The
    // disk-image tool's sweep takes down what its dead attachments left,
    // and nothing else.
    if (isMounted(mountPath)) {
        runImageTool({QStringLiteral("sweep")});
        if (isMounted(mountPath))
            throw VaultError::targetFolderExists(name, VaultError::FolderUse::openingInPlace);
    }
    reclaimSealedFolder(mountPath);
    bool created = false;
    if (pathExists(mountPath)) {
        // Only an empty real directory is ours to mount on; a link would put
        // the volume somewhere else than where the folder seems to be.
        if (QFileInfo(mountPath).isSymLink() || !isDirectoryEmpty(mountPath))
            throw VaultError::targetFolderExists(name, VaultError::FolderUse::openingInPlace);
    } else {
        makeDirectory(mountPath);
        created = true;
    }

    QByteArray line = passphraseLine(passphrase);
    const SecureWipe::Guard wipeLine(line);
    ProcessResult result;
    try {
        // -plist for what the tool says about the volume (grown, or
        // read-only); the mount point is the one asked for.
        result = runImageTool(QStringList{QStringLiteral("attach"), QStringLiteral("-stdinpass"),
                                          QStringLiteral("-nobrowse"), QStringLiteral("-owners"), QStringLiteral("on"),
                                          QStringLiteral("-mountpoint"), mountPath, QStringLiteral("-plist")}
                                  << attachOptions(AttachUse::work) << locked,
                              line, ProcessRunner::Stop::onRequest);
    } catch (...) {
        if (created)
            Support::removeIfEmptyDirectory(mountPath);
        throw;
    }
    if (result.exitCode != 0) {
        if (created)
            Support::removeIfEmptyDirectory(mountPath);
        throw attachRefusal(result);
    }

    reveal(mountPath);
    SmartMount opened = target;
    opened.note = attachReportNote(result.stdoutBytes);
    return opened;
}

void deactivateInPlace(const QString &mountPath, WhenBusy whenBusy, QString *note)
{
    ProcessResult result = runImageTool({QStringLiteral("detach"), mountPath});
    if (result.exitCode != 0) {
        const bool busy = mentionsBusy(result.stderrString());
        if (busy && whenBusy == WhenBusy::refuse)
            throw VaultError::detachBusy(busyHolders(mountPath));
        const bool hung = result.exitCode == ToolExit::hung;
        if (hung && whenBusy == WhenBusy::refuse)
            throw VaultError::detachFailed(toolMessage(result));
        if (!busy && !hung)
            throw VaultError::detachFailed(VaultError::trimmed(result.stderrString()));
        const ProcessResult forced = runImageTool({QStringLiteral("detach"), QStringLiteral("-force"), mountPath});
        if (forced.exitCode != 0)
            throw VaultError::detachFailed(forcedFailure(result, forced));
        result = forced;
    }
    if (note)
        *note = toolMessage(result);
    removeIfEmptyDirectory(mountPath);
}

void closeInPlace(const QString &container, const QString &mountPath, WhenBusy whenBusy, QString *note)
{
    // One close at a time (the window's timer and the command line, a quit
    // while a close runs): the one that lost would otherwise find the folder
    // still mounted as the other detaches it, and hide the item for good.
    const OperationLock busy = OperationLock::forItem(container);
    setHidden(container, false);
    KeyStore::setHidden(container, false);
    try {
        deactivateInPlace(mountPath, whenBusy, note);
    } catch (...) {
        if (isMounted(mountPath)) {
            setHidden(container, true);
            KeyStore::setHidden(container, true);
        }
        throw;
    }
}

void recoverIfOrphaned(const QString &container, const QString &mountPath)
{
    // A run that holds the item right now (opening it in place, say, with
    // its mount not there yet) is no orphan's leftover; nor is anything
    // touched while that can't be told.
    const std::optional<OperationLock> idle = OperationLock::tryForItem(container);
    if (!idle || isMounted(mountPath))
        return;
    reclaimSealedFolder(mountPath);
    removeIfEmptyDirectory(mountPath);
    if (isHidden(container))
        setHidden(container, false);
    KeyStore::setHidden(container, false);
}

} // namespace VaultEngine
