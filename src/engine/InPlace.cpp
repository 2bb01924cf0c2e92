// Opening an item where its folder stood, closing it, and repairing an item
// whose in-place mount vanished.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "OperationLock.h"
#include "SecureWipe.h"

#include <QDir>
#include <QFileInfo>

namespace VaultEngine {

using namespace Support;

namespace {

// The item by its resolved path. The disk-image tool mounts on the resolved
// mount point, and the mount table names it so: an item reached through a
// symbolic link would otherwise give a mount path that never shows as
// mounted, and its open folder would be taken for an orphan.
QString resolvedItem(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? absolutePath(path) : canonical;
}

} // namespace

SmartMount openAsFolder(const QString &item, const Credential &credential)
{
    const QString container = resolvedItem(item);
    // Not while the item is being made, removed or re-keyed elsewhere; the
    // opening is done once its volume is mounted.
    const OperationLock busy = OperationLock::forItem(container);
    QString passphrase = VaultEngine::passphrase(container, credential);
    struct Wipe {
        QString &text;
        ~Wipe() { wipeOwned(text); }
    } wipe{passphrase};

    setHidden(container, true);
    KeyStore::setHidden(container, true);
    try {
        return activateInPlace(container, passphrase);
    } catch (const VaultError &e) {
        setHidden(container, false);
        KeyStore::setHidden(container, false);
        if (e.code() == VaultError::Code::wrongPassword)
            refusedPassphrase(container, credential);
        throw;
    } catch (...) {
        setHidden(container, false);
        KeyStore::setHidden(container, false);
        throw;
    }
}

SmartMount inPlaceTarget(const QString &item)
{
    const QString locked = resolvedItem(item);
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

    bool created = false;
    if (pathExists(mountPath)) {
        // Only an empty real directory is ours to mount on; a link would put
        // the volume somewhere else than where the folder seems to be.
        if (QFileInfo(mountPath).isSymLink() || !isDirectoryEmpty(mountPath))
            throw VaultError::targetFolderExists(name);
    } else {
        makeDirectory(mountPath);
        created = true;
    }

    QByteArray line = passphraseLine(passphrase);
    const SecureWipe::Guard wipeLine(line);
    ProcessResult result;
    try {
        result = runImageTool({QStringLiteral("attach"), QStringLiteral("-stdinpass"), QStringLiteral("-nobrowse"),
                               QStringLiteral("-owners"), QStringLiteral("on"), QStringLiteral("-mountpoint"),
                               mountPath, locked},
                              line);
    } catch (...) {
        if (created)
            Support::removeIfEmptyDirectory(mountPath);
        throw;
    }
    if (result.exitCode != 0) {
        if (created)
            Support::removeIfEmptyDirectory(mountPath);
        if (mentionsWrongPassphrase(result.stderrString()))
            throw VaultError::wrongPassword();
        throw VaultError::attachFailed(VaultError::trimmed(result.stderrString()));
    }

    reveal(mountPath);
    return target;
}

void deactivateInPlace(const QString &mountPath, WhenBusy whenBusy)
{
    const ProcessResult result = runImageTool({QStringLiteral("detach"), mountPath});
    if (result.exitCode != 0) {
        const bool busy = mentionsBusy(result.stderrString());
        if (busy && whenBusy == WhenBusy::refuse)
            throw VaultError::detachBusy(busyHolders(mountPath));
        if (!busy || runImageTool({QStringLiteral("detach"), QStringLiteral("-force"), mountPath}).exitCode != 0)
            throw VaultError::detachFailed(VaultError::trimmed(result.stderrString()));
    }
    removeIfEmptyDirectory(mountPath);
}

void recoverIfOrphaned(const QString &container, const QString &mountPath)
{
    // A run that holds the item right now (opening it in place, say, with
    // its mount not there yet) is no orphan's leftover.
    std::optional<OperationLock> idle;
    try {
        idle = OperationLock::tryForItem(container);
    } catch (const std::exception &) {
        return; // nothing can be told, so nothing is touched
    }
    if (!idle || isMounted(mountPath))
        return;
    removeIfEmptyDirectory(mountPath);
    if (isHidden(container))
        setHidden(container, false);
    KeyStore::setHidden(container, false);
}

} // namespace VaultEngine
