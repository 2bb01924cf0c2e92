// Turning a folder into an encrypted item in the same place.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "MountTable.h"
#include "OperationLock.h"
#include "PendingWork.h"
#include "SecureWipe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>

namespace VaultEngine {

using namespace Support;

namespace {

// The user may stop a lock until its folder is touched: each step before
// then asks, and a stop leaves the folder as it was and no image.
void stopIfAsked()
{
    if (ProcessRunner::stopRequested())
        throw VaultError::cancelled(VaultError::Stopped::lock);
}

constexpr qint64 kSpaceReserve = 64LL * 1024 * 1024;
constexpr qint64 kMinimumMargin = 128LL * 1024 * 1024;
constexpr qint64 kMinimumImageMiB = 200;
// The disk-image tool's bytes per inode (its mkfs -i).
constexpr qint64 kRoomPerInode = 8192;

// What a new image holds before the first file: the container's header and
// the journal mkfs gives a volume of that size (mke2fs's table of journal
// sizes). The fill's progress counts from there.
qint64 emptyImageBytes(qint64 sizeMiB)
{
    const qint64 blocks = sizeMiB * 256;
    const qint64 journalBlocks = blocks < 32768      ? 1024
                                 : blocks < 262144   ? 4096
                                 : blocks < 524288   ? 8192
                                 : blocks < 4194304  ? 16384
                                 : blocks < 8388608  ? 32768
                                 : blocks < 16777216 ? 65536
                                 : blocks < 33554432 ? 131072
                                                     : 262144;
    return 2 * 1024 * 1024 + journalBlocks * 4096;
}

// Detaches (forcing if need be) and deletes the half-built image; the folder
// is never touched here.
void discardImage(const std::optional<MountInfo> &mount, const QString &image)
{
    if (mount) {
        try {
            detach(*mount);
        } catch (const std::exception &) {
            // The failure that brought us here is what the user hears about.
        }
    }
    QFile::remove(image);
}

// Moves the image to the item's name, refusing to replace anything that
// appeared there meanwhile: whatever it is, it isn't ours to delete.
void moveIntoPlace(const QString &image, const QString &item)
{
    if (renameWithoutReplacing(AT_FDCWD, QFile::encodeName(image), AT_FDCWD, QFile::encodeName(item)) != 0)
        throw VaultError::renameFailed(systemErrorText(errno));
}

// The folder is deleted once its copy is safe: a volume mounted inside it
// would be emptied along with it (or the copy would take in a whole disk),
// and a folder that is itself the top of a volume can't be deleted at all.
// Both are refused before anything is made.
void refuseMountedVolumes(const QString &folder)
{
    // The mount table names resolved paths.
    const QString root = resolvedPath(folder);
    const QString below = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    for (const QString &mountPoint : MountTable::mountPoints()) {
        if (mountPoint == root)
            throw VaultError::copyFailed(
                QStringLiteral("“%1” is itself a mounted volume, which can't be replaced by an item. Lock a "
                               "folder inside it instead.")
                    .arg(folder));
        if (mountPoint.startsWith(below))
            throw VaultError::copyFailed(
                QStringLiteral("“%1” is a mounted volume inside the folder. Eject it first.").arg(mountPoint));
    }
}

// An item opened inside the folder, as a volume or in place, lives in an
// image the folder's deletion would take from under its open volume; a lock
// of a folder below, still under way, has its image there too. This gives
// the first such image, relative to the folder.
std::optional<QString> openItemIn(const QString &folder)
{
    const QString root = resolvedPath(folder);
    const QStringList open = imagesInUseBelow(root);
    if (open.isEmpty())
        return std::nullopt;
    return QDir(root).relativeFilePath(open.first());
}

void refuseOpenItems(const QString &folder)
{
    if (const std::optional<QString> open = openItemIn(folder))
        throw VaultError::copyFailed(QStringLiteral("“%1” inside the folder is open. Close it first, then lock the "
                                                    "folder.")
                                         .arg(QDir(folder).filePath(*open)));
}

// The item and its key file are named after the folder, and both names must
// fit the file system's limit; the hidden image on the way is shortened
// instead (temporaryPath).
void refuseLongNames(const QString &name, const QString &parent)
{
    // The key file's is the longer: ".<name>.latchkeep.lkkeys".
    const qsizetype nameBytes = QFile::encodeName(name).size();
    const qsizetype keyFileBytes = QFile::encodeName(KeyStore::keyFilePath(name + QStringLiteral(".latchkeep"))).size();
    const qsizetype room = nameMax(parent) - (keyFileBytes - nameBytes);
    if (nameBytes <= room)
        return;
    const QString fitting = shortenedName(name, std::max<qsizetype>(0, room));
    throw VaultError::nameTooLong(name, name.toUcs4().size() - fitting.toUcs4().size());
}

} // namespace

qint64 imageSizeMiB(qint64 folderBytes)
{
    qint64 margin = folderBytes / 10;
    if (margin <= kMinimumMargin)
        margin = kMinimumMargin;
    const qint64 size = (folderBytes + margin + 1048575) / 1048576;
    return size <= kMinimumImageMiB ? kMinimumImageMiB : size;
}

qint64 imageSizeMiB(const Tallies &folder)
{
    return imageSizeMiB(std::max(folder.spaceBytes, folder.entries * kRoomPerInode));
}

qint64 roomyImageSizeMiB(const Tallies &folder, qint64 hostAvailable, qint64 hostCapacity)
{
    constexpr double mib = 1024.0 * 1024.0;
    const qint64 base = imageSizeMiB(folder);
    const double used = double(std::max(folder.spaceBytes, folder.entries * kRoomPerInode));
    // The tool's rule: room of at least 1 GiB and of a fifth of the volume,
    // each byte of the volume costing ext4 a twenty-fifth in inode tables and
    // bitmaps; its journal on top.
    constexpr double overhead = 0.04;
    constexpr double journal = 64.0 * mib;
    const double forLeast = (used + 1024.0 * mib) / (1.0 - overhead) + journal;
    const double forShare = used / (0.8 - overhead) + journal;
    const qint64 roomy = qint64(std::ceil(std::max(forLeast, forShare) / mib));
    // What the host can hold while the item is open, keeping the reserve
    // the tool keeps (a twentieth of the disk, 256 MiB to 4 GiB).
    const qint64 reserve = std::clamp<qint64>(hostCapacity / 20, 256LL << 20, 4LL << 30);
    const qint64 affordable = hostAvailable > reserve ? (hostAvailable - reserve) >> 20 : 0;
    return std::max(base, std::min(roomy, affordable));
}

namespace {

struct LockPlan {
    QString name, parent, item;
    Tallies counted;
};

// Everything about the folder and the place beside it that a lock needs,
// checked before anything is asked or made: what the folder is, what it
// holds, the names, the room, and that the item and its key file can be
// written beside it.
LockPlan planLock(const QString &folder, const ProgressCallback *progress)
{
    const QFileInfo folderInfo(folder);
    if (!folderInfo.exists())
        throw missingPathError(folder);
    // A link to a folder is no folder to replace: its target would be copied
    // and stay in the clear, and only the link would go.
    if (!folderInfo.isDir() || folderInfo.isSymLink())
        throw VaultError::notADirectory();
    refuseProtectedFolder(folder);
    refuseOpenItems(folder);
    refuseMountedVolumes(folder);

    const QString name = folderInfo.fileName();
    const QString parent = folderInfo.absolutePath();
    refuseLongNames(name, parent);
    const QString itemName = name + QStringLiteral(".latchkeep");
    const QString item = QDir(parent).filePath(itemName);
    if (pathExists(item))
        throw VaultError::alreadyLocked(itemName);

    // The item and its key file are made beside the folder; an image tool
    // failing there would name its hidden image, which means nothing to
    // the user.
    if (::faccessat(AT_FDCWD, QFile::encodeName(parent).constData(), W_OK | X_OK, AT_EACCESS) != 0) {
        const int failure = errno;
        throw VaultError::createFailed(QStringLiteral("The folder “%1” that holds it can't be written to (%2), and "
                                                      "the item and its key file are made there.")
                                           .arg(parent, systemErrorText(failure)));
    }

    if (progress)
        report(*progress, 0.05, QStringLiteral("Calculating size\u2026"));
    // Sized by the space the copy fills rather than the files' sizes alone:
    // every file takes whole blocks, so a folder of many small files would
    // otherwise outgrow its image and fail half-way.
    const Tallies counted = tallies(folder);
    const qint64 bytes = counted.spaceBytes;
    const qint64 needed = bytes + kSpaceReserve;
    const qint64 available = availableCapacity(parent);
    if (available > 0 && available < needed)
        throw VaultError::insufficientSpace(needed, available);

    // The copy is checked through paths, on the folder and on the volume
    // mounted under the runtime directory (its tool's own folder there and
    // the volume's label of at most 16 bytes, numbered): an entry deeper
    // than the system's tools reach would fail the check every time.
    const qsizetype base = std::max<qsizetype>(QFile::encodeName(folder).size(),
                                               QFile::encodeName(OperationLock::runtimeDirectory()).size() + 40);
    if (const std::optional<QString> deep = firstTooDeep(folder, base))
        throw VaultError::copyFailed(
            QStringLiteral("“%1” lies too deep in the folder: its path is longer than the %2 bytes the system's "
                           "tools can reach. Move it nearer the top, then lock the folder again.")
                .arg(shownRelative(*deep))
                .arg(PATH_MAX));
    return LockPlan{name, parent, item, counted};
}

} // namespace

void checkLockable(const QString &folderPath)
{
    planLock(absolutePath(folderPath), nullptr);
}

LockResult lock(const QString &folderPath, const QString &password, const QString &confirmPassword,
                VaultFilesystem filesystem, const ProgressCallback &progress)
{
    if (password.isEmpty())
        throw VaultError::emptyPassword();
    if (password.contains(QLatin1Char('\n')))
        throw VaultError::passwordHasLineBreak();
    // The same letters typed precomposed or decomposed are the same password.
    if (password.normalized(QString::NormalizationForm_C) != confirmPassword.normalized(QString::NormalizationForm_C))
        throw VaultError::passwordMismatch();

    // Before anything else: a second lock of the folder (a double click and
    // the CLI) would write over this one's key file and delete its work.
    const QString folder = absolutePath(folderPath);
    const OperationLock busy = OperationLock::forFolder(folder);

    NewItemKeys keys = makeNewItemKeys(password);
    struct KeysWipe {
        NewItemKeys &keys;
        ~KeysWipe() { keys.wipe(); }
    } keysWipe{keys};

    report(progress, 0.02, QStringLiteral("Checking the folder\u2026"));
    const LockPlan plan = planLock(folder, &progress);
    const QString &name = plan.name;
    const QString &parent = plan.parent;
    const QString &item = plan.item;
    const Tallies &counted = plan.counted;
    const qint64 bytes = counted.spaceBytes;

    const qint64 size = roomyImageSizeMiB(counted, availableCapacity(parent), totalCapacity(parent));
    const QString image = temporaryPath(parent, name, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                        QStringLiteral(".sparseimage"));
    QByteArray line = passphraseLine(keys.passphrase);
    const SecureWipe::Guard wipeLine(line);
    // The header gets the password and the recovery key too: the item then
    // opens with either even where its key file is left behind, and with
    // cryptsetup alone.
    QByteArray createInput = secretLines({keys.passphrase, password, keys.recoveryKey});
    const SecureWipe::Guard wipeCreateInput(createInput);
    // A run of this lock that was killed left its image behind; should this
    // one die too, the next run or start clears what it made.
    PendingWork::clearDead();
    const PendingWork pending({image});

    stopIfAsked();
    report(progress, 0.15, QStringLiteral("Creating the encrypted vault (AES-256)\u2026"));
    // The folder as the copy found it: only that much is in the item.
    FolderSnapshot before = FolderSnapshot::take(folder);
    // The new volume is filled from the folder as it is made, so its copy
    // runs inside the image tool: progress is what the image has taken on
    // disk beyond an empty volume.
    report(progress, 0.3, QStringLiteral("Copying contents into the vault\u2026"));
    const ProcessResult created = runWithProgress(
        [&] {
            return runImageTool({QStringLiteral("create"), QStringLiteral("-size"),
                                 QString::number(size) + QLatin1Char('m'), QStringLiteral("-encryption"),
                                 QStringLiteral("AES-256"), QStringLiteral("-stdinpass"), QStringLiteral("-volname"),
                                 name, QStringLiteral("-fs"), filesystemArgument(filesystem), QStringLiteral("-type"),
                                 QStringLiteral("SPARSE"), QStringLiteral("-srcfolder"), folder,
                                 QStringLiteral("-keyslots"), QStringLiteral("-plist"), image},
                                createInput, ProcessRunner::Stop::onRequest);
        },
        [&image] { return allocatedBytes(image); }, bytes, emptyImageBytes(size), [&progress](double f) {
            report(progress, 0.3 + 0.5 * f, QStringLiteral("Copying contents\u2026 %1%").arg(int(f * 100)));
        });
    // Copied by its path: what was copied must be the folder held, or the
    // deletion at the end would take a folder the item doesn't hold.
    if (created.exitCode == 0 && !before.isInPlace()) {
        QFile::remove(image);
        throw VaultError::copyFailed(QStringLiteral("“%1” was moved or replaced while it was being copied. Nothing "
                                                    "was changed: lock it again.")
                                         .arg(folder));
    }
    if (created.stopped || ProcessRunner::stopRequested()) {
        QFile::remove(image);
        throw VaultError::cancelled(VaultError::Stopped::lock);
    }
    if (created.exitCode != 0) {
        QFile::remove(image);
        // A folder the tool couldn't copy in; its message names the entry.
        // The hidden image's name means nothing to the user: the item's does.
        const QString said = VaultError::trimmed(toolMessage(created)).replace(image, item);
        if (created.exitCode == ToolExit::sourceFailed)
            throw VaultError::copyFailed(said);
        throw VaultError::createFailed(said);
    }
    // The key file names its image, and carries what rebuilds its header.
    keys.metadata.uuid = plistString(created.stdoutBytes, "uuid");
    keys.metadata.header = plistString(created.stdoutBytes, "header-backup");

    report(progress, 0.8, QStringLiteral("Mounting the vault\u2026"));
    if (ProcessRunner::stopRequested()) {
        QFile::remove(image);
        stopIfAsked();
    }
    MountInfo mount;
    try {
        mount = attach(image, line, false, AttachUse::pipelineRead);
    } catch (...) {
        QFile::remove(image);
        throw;
    }

    try {
        // Every file, folder and link is checked before the original goes.
        report(progress, 0.82, QStringLiteral("Verifying your data is safe\u2026"));
        if (const auto detail = verifyTree(folder, mount.mountPoint, false))
            throw VaultError::verificationFailed(*detail);
        stopIfAsked();
    } catch (...) {
        discardImage(mount, image);
        throw;
    }

    // The tool flushes the image to disk before a detach succeeds. One that
    // fails (a full disk, a helper gone) leaves no image behind either: the
    // folder is still whole, and a half-written image is no item.
    report(progress, 0.88, QStringLiteral("Ejecting the vault\u2026"));
    try {
        detach(mount);
    } catch (...) {
        discardImage(mount, image);
        throw;
    }

    // The item must be complete and openable by its password, and on disk for
    // good, before the folder goes: key file first, then the image at its
    // final name, then the directory entries flushed.
    report(progress, 0.93, QStringLiteral("Finalizing the encrypted item\u2026"));
    try {
        stopIfAsked();
        KeyStore::write(keys.metadata, item);
        moveIntoPlace(image, item);
        QString error;
        if (!syncDirectory(parent, &error)) {
            QFile::remove(item);
            throw VaultError::renameFailed(error);
        }
    } catch (...) {
        QFile::remove(image);
        KeyStore::remove(item);
        throw;
    }

    // The last moment to stop: the item goes again, with its key file, and
    // the folder was never touched.
    if (ProcessRunner::stopRequested()) {
        QFile::remove(item);
        KeyStore::remove(item);
        syncDirectory(parent);
        stopIfAsked();
    }
    report(progress, 0.97, QStringLiteral("Deleting the original folder\u2026"), true);
    // The item is complete and opens with the password; its recovery key
    // goes along with the error, or nobody would ever see it. A file saved
    // into the folder since the copy began (a download, a sync client) is in
    // no copy but its own: the folder is then kept whole. The second look
    // covers a change that slips in between the check and the deletion.
    if (!before.isInPlace())
        throw VaultError::folderReplaced(folder, item, keys.recoveryKey);
    if (const std::optional<QString> changed = before.firstChange())
        throw VaultError::deleteFailed(folder, item, keys.recoveryKey, changed);
    // An item inside opened since the check at the start: its image goes on
    // changing under its volume, whatever it looked like a moment ago.
    if (const std::optional<QString> open = openItemIn(folder))
        throw VaultError::deleteFailed(folder, item, keys.recoveryKey, open);
    switch (before.removeUnchanged()) {
    case FolderSnapshot::Removal::removed:
        break;
    case FolderSnapshot::Removal::replaced:
        throw VaultError::folderReplaced(folder, item, keys.recoveryKey);
    case FolderSnapshot::Removal::kept:
        throw VaultError::deleteFailed(folder, item, keys.recoveryKey, before.firstChange());
    }

    report(progress, 1.0, QStringLiteral("Done. Your folder is now protected."));
    // A deep copy: wiping the keys clears every string that shares their buffer.
    return LockResult{item, SecureWipe::privateCopy(keys.recoveryKey)};
}

} // namespace VaultEngine
