// Items opened through the kernel's own stack (udisks2: loop device,
// dm-crypt, ext4), found again by their loop devices' backing files, and
// closed the same way.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "KernelStack.h"
#include "MountTable.h"
#include "OperationLock.h"
#include "Plist.h"
#include "SecureWipe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>


#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VaultEngine {

using namespace Support;

namespace {

std::atomic<KernelStack *> installedStack{nullptr};

using Kind = KernelStack::Failure::Kind;

QString firstLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readLine()).trimmed();
}

bool sameFile(const QString &a, const struct stat &st)
{
    struct stat other {};
    return ::stat(QFile::encodeName(a).constData(), &other) == 0 && other.st_dev == st.st_dev &&
           other.st_ino == st.st_ino;
}

// The kernel names a loop device's backing file by its path now (it
// follows renames). Only the path that matches is looked at: a backing
// file on a hung mount elsewhere must not hang us.
QString canonicalItem(const QString &item) { return QFileInfo(item).canonicalFilePath(); }

// The dm-crypt device that holds the loop device open, as /dev/dm-N.
QString cleartextOn(const QString &loopName)
{
    const QDir holders(QStringLiteral("/sys/block/%1/holders").arg(loopName));
    for (const QString &holder : holders.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (firstLine(QStringLiteral("/sys/block/%1/dm/uuid").arg(holder)).startsWith(QLatin1String("CRYPT-LUKS")))
            return QStringLiteral("/dev/") + holder;
    return {};
}

// Where the dm-crypt device /dev/dm-N is mounted: the mount table names it
// by its /dev/mapper link, as udisks2 mounts it, or by itself.
QString mountPointOf(const QString &device)
{
    const QString name = device.section(QLatin1Char('/'), -1);
    QStringList points = MountTable::mountPointsOf(
        QStringLiteral("/dev/mapper/") + firstLine(QStringLiteral("/sys/block/%1/dm/name").arg(name)));
    points += MountTable::mountPointsOf(device);
    return points.value(0);
}

KernelVolume volumeOnLoop(const QString &loopName, const QString &item)
{
    KernelVolume volume{item, QStringLiteral("/dev/") + loopName, cleartextOn(loopName), {}};
    if (!volume.cleartextDevice.isEmpty())
        volume.mountPoint = mountPointOf(volume.cleartextDevice);
    return volume;
}

// Every loop device with the backing file it names (a deleted one ends in
// " (deleted)").
QList<std::pair<QString, QString>> loopDevices()
{
    QList<std::pair<QString, QString>> loops;
    const QDir block(QStringLiteral("/sys/block"));
    for (const QString &name : block.entryList({QStringLiteral("loop*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString backing = firstLine(QStringLiteral("/sys/block/%1/loop/backing_file").arg(name));
        if (!backing.isEmpty())
            loops.append({name, backing});
    }
    return loops;
}

KernelStack::Failure unavailable()
{
    return KernelStack::Failure(Kind::refused, QStringLiteral("udisks2 isn't available to this program"));
}

// The image open at fd, which must be the one at path still.
int openSameImage(const QString &path, bool readOnly, const struct stat &expected)
{
    const int fd = ::open(QFile::encodeName(path).constData(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
        if (fd >= 0)
            ::close(fd);
        throw VaultError::attachFailed(QStringLiteral("The item was replaced while it was being opened."));
    }
    return fd;
}

// What the disk-image tool's prepare says: whether the volume may be
// written, and what to tell the user.
struct Prepared {
    bool writable = true;
    QString note;
};

Prepared prepare(const QString &item, const QString &passphrase)
{
    QByteArray line = passphraseLine(passphrase);
    const SecureWipe::Guard wipeLine(line);
    // Stoppable as an attach is, before anything is handed to the kernel.
    const ProcessResult result = runImageTool(
        {QStringLiteral("prepare"), QStringLiteral("-stdinpass"), QStringLiteral("-plist"), QStringLiteral("-grow"),
         absolutePath(item)},
        line, ProcessRunner::Stop::onRequest);
    if (result.exitCode != 0)
        throw attachRefusal(result);
    Prepared prepared;
    prepared.note = attachReportNote(result.stdoutBytes);
    plist_t root = Plist::fromMemory(result.stdoutBytes.constData(), uint32_t(result.stdoutBytes.size()));
    const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    plist_t entities = root && plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "system-entities")
                                                                       : nullptr;
    plist_t entity = entities && plist_get_node_type(entities) == PLIST_ARRAY ? plist_array_get_item(entities, 0)
                                                                              : nullptr;
    plist_t writable = entity && plist_get_node_type(entity) == PLIST_DICT ? plist_dict_get_item(entity, "writable")
                                                                           : nullptr;
    uint8_t value = 1;
    if (writable && plist_get_node_type(writable) == PLIST_BOOLEAN)
        plist_get_bool_val(writable, &value);
    prepared.writable = value != 0;
    return prepared;
}

// The room the kernel held goes back once the loop device is gone (it
// lingers a moment after its deletion); a later sweep does it otherwise.
void releaseRoom(const QString &item, bool wait)
{
    QStringList arguments{QStringLiteral("release")};
    if (!wait)
        arguments << QStringLiteral("-nowait");
    try {
        runImageTool(arguments << absolutePath(item));
    } catch (const std::exception &) {
        // Best effort: the next sweep gives it back.
    }
}

// Takes down what an opening set up before it had to stop, newest first;
// best effort, the failure that stopped it is what counts.
void undo(KernelStack &stack, const KernelVolume &volume, bool unlocked, bool loopMade)
{
    try {
        if (unlocked)
            stack.lock(volume.loopDevice);
        if (loopMade)
            stack.deleteLoop(volume.loopDevice);
    } catch (const KernelStack::Failure &) {
    }
}

QString failureDetail(const KernelStack::Failure &failure) { return QString::fromStdString(failure.what()); }

} // namespace

void setKernelStack(KernelStack *stack) { installedStack.store(stack); }
KernelStack *kernelStack() { return installedStack.load(); }

QList<KernelVolume> kernelVolumes()
{
    static const QString deleted = QStringLiteral(" (deleted)");
    QList<KernelVolume> volumes;
    for (const auto &[name, backing] : loopDevices()) {
        const bool gone = backing.endsWith(deleted);
        const QString item = gone ? backing.chopped(deleted.size()) : backing;
        if (item.endsWith(QLatin1String(".latchkeep"))) {
            volumes.append(volumeOnLoop(name, item));
            volumes.last().itemDeleted = gone;
        }
    }
    return volumes;
}

std::optional<KernelVolume> kernelVolumeOf(const QString &item)
{
    struct stat st {};
    const QString path = canonicalItem(item);
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    for (const auto &[name, backing] : loopDevices())
        if (backing == path && sameFile(backing, st))
            return volumeOnLoop(name, backing);
    return std::nullopt;
}

std::optional<KernelVolume> kernelVolumeAt(const QString &mountPoint)
{
    const QString source = MountTable::sourceOf(mountPoint);
    if (!source.startsWith(QLatin1String("/dev/")))
        return std::nullopt;
    const QString device = QFileInfo(source).canonicalFilePath();
    for (const KernelVolume &volume : kernelVolumes())
        if (volume.cleartextDevice == device)
            return volume;
    return std::nullopt;
}

std::optional<OpenResult> Support::openThroughKernel(const QString &image, const Credential &credential, bool forced)
{
    KernelStack *stack = kernelStack();
    try {
        if (!stack || !stack->allowed())
            throw stack ? KernelStack::Failure(Kind::refused, QStringLiteral("The desktop doesn't allow it here"))
                        : unavailable();
    } catch (const KernelStack::Failure &failure) {
        if (!forced)
            return std::nullopt;
        throw VaultError::attachFailed(
            QStringLiteral("It can't be opened through the kernel here (%1): udisks2 must be running, and this "
                           "must be an active local session, where opening disk images needs no password.")
                .arg(failureDetail(failure)));
    }

    const QString item = absolutePath(image);
    struct stat st {};
    if (::stat(QFile::encodeName(item).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        throw missingPathError(image);
    // One set up before (by a run that died half-way, or by hand) is used
    // again: a second loop device on the file would only fail to unlock.
    const std::optional<KernelVolume> existing = kernelVolumeOf(item);
    if (existing && !existing->mountPoint.isEmpty())
        throw VaultError::attachFailed(QStringLiteral("It is open already, at %1.").arg(existing->mountPoint));

    ItemUnlock unlock = unlockItem(item, credential, KeyFileCare::restore);
    auto wipeUnlock = qScopeGuard([&] { unlock.wipe(); });
    const QString &passphrase = unlock.passphrase;
    Prepared prepared;
    KernelVolume volume{item, {}, {}, {}};
    bool loopMade = false;
    bool unlocked = false;
    try {
        if (existing) {
            volume = *existing;
            // Not prepared this time: the image is in the kernel's hands
            // already. The passphrase is checked first, so that a wrong one
            // is told as such.
            if (volume.cleartextDevice.isEmpty()) {
                QByteArray line = passphraseLine(passphrase);
                const SecureWipe::Guard wipeLine(line);
                // The tool also refuses a header that would keep udisks2
                // busy for hours (an absurd iteration count).
                const ProcessResult check =
                    runImageTool({QStringLiteral("checkpass"), QStringLiteral("-stdinpass"), item}, line);
                if (check.exitCode != 0)
                    throwRefusal(item, credential, unlock, attachRefusal(check));
            }
        } else {
            try {
                prepared = prepare(item, passphrase);
            } catch (const VaultError &error) {
                throwRefusal(item, credential, unlock, error);
            }
            const int fd = openSameImage(item, !prepared.writable, st);
            // The loop device keeps this descriptor, and its lock with it:
            // the disk-image tool and the sweep leave the image alone for as
            // long as the kernel has it.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                throw VaultError::attachFailed(QStringLiteral("The image is already attached."));
            }
            try {
                volume.loopDevice = stack->loopSetup(fd, !prepared.writable);
            } catch (...) {
                ::close(fd);
                throw;
            }
            ::close(fd);
            loopMade = true;
        }
        if (volume.cleartextDevice.isEmpty()) {
            QByteArray key = passphrase.toUtf8();
            const SecureWipe::Guard wipeKey(key);
            volume.cleartextDevice = stack->unlock(volume.loopDevice, key);
            unlocked = true;
        }
        volume.mountPoint = stack->mount(volume.cleartextDevice);
    } catch (const KernelStack::Failure &failure) {
        undo(*stack, volume, unlocked, loopMade);
        if (!existing)
            releaseRoom(item, true);
        // Refused half-way, or a kernel without dm-crypt: the kernel's path
        // is only ever the faster one, never the only one.
        if (!forced)
            return std::nullopt;
        throw VaultError::attachFailed(failureDetail(failure));
    } catch (...) {
        undo(*stack, volume, unlocked, loopMade);
        if (!existing)
            releaseRoom(item, true);
        throw;
    }
    return OpenResult{volume.mountPoint, MountInfo{volume.loopDevice, volume.mountPoint},
                      joinedNote(unlock.note, prepared.note)};
}

bool Support::detachThroughKernel(const MountInfo &info, WhenBusy whenBusy)
{
    std::optional<KernelVolume> volume;
    if (info.diskDevEntry && info.diskDevEntry->startsWith(QLatin1String("/dev/loop"))) {
        // A loop device freed by an eject elsewhere may serve another item
        // by now: it must still be mounted where this one was.
        for (const KernelVolume &candidate : kernelVolumes())
            if (candidate.loopDevice == *info.diskDevEntry &&
                (info.mountPoint.isEmpty() || candidate.mountPoint.isEmpty() || candidate.mountPoint == info.mountPoint))
                volume = candidate;
        if (!volume)
            return false;
    } else {
        volume = kernelVolumeAt(info.mountPoint);
        if (!volume)
            return false;
    }
    KernelStack *stack = kernelStack();
    if (!stack)
        throw VaultError::detachFailed(QStringLiteral("It was opened through the kernel, and only udisks2 can close "
                                                      "it: %1.")
                                           .arg(failureDetail(unavailable())));
    // Its data lives on only in the loop device: deleting that would lose
    // it, and nothing of ours holds the file to save it from. So it stays
    // open, forced or not, until its files are copied off.
    if (volume->itemDeleted)
        throw VaultError::detachFailed(
            QStringLiteral("The item %1 was deleted while it was open, and closing it would lose everything in it. "
                           "Copy its files from %2 to a safe place first: the volume goes for good once it is ejected "
                           "in the file manager, or when the computer restarts.")
                .arg(volume->item, volume->mountPoint.isEmpty() ? volume->loopDevice : volume->mountPoint));
    // The close takes its turn with the item's other work.
    const OperationLock busy = OperationLock::forItem(volume->item);
    try {
        if (!volume->mountPoint.isEmpty()) {
            try {
                stack->unmount(volume->cleartextDevice, false);
            } catch (const KernelStack::Failure &failure) {
                if (failure.kind != Kind::busy)
                    throw;
                if (whenBusy == WhenBusy::refuse)
                    throw VaultError::detachBusy(busyHolders(volume->mountPoint));
                // Out of view at once; the kernel keeps the volume for the
                // programs that have files open on it until they let go.
                stack->unmount(volume->cleartextDevice, true);
            }
        }
        if (!volume->cleartextDevice.isEmpty()) {
            try {
                stack->lock(volume->loopDevice);
            } catch (const KernelStack::Failure &failure) {
                if (failure.kind != Kind::busy)
                    throw;
                throw VaultError::detachFailed(
                    QStringLiteral("It is unmounted, but programs still have files open on it and can go on reading "
                                   "and writing them: it was opened through the kernel, which can't cut them off. It "
                                   "stays unlocked until they quit; LatchKeep locks it the next time it starts or "
                                   "closes a volume."));
            }
        }
        stack->deleteLoop(volume->loopDevice);
    } catch (const KernelStack::Failure &failure) {
        throw VaultError::detachFailed(failureDetail(failure));
    }
    releaseRoom(volume->item, true);
    return true;
}

void finishEjectedKernelVolumes()
{
    KernelStack *stack = kernelStack();
    for (const KernelVolume &volume : kernelVolumes()) {
        if (!volume.mountPoint.isEmpty() || volume.itemDeleted)
            continue;
        // An opening of it under way is between its steps.
        const std::optional<OperationLock> busy = OperationLock::tryForItem(volume.item);
        if (!busy || !stack)
            continue;
        const std::optional<KernelVolume> now = kernelVolumeOf(volume.item);
        if (!now || !now->mountPoint.isEmpty())
            continue;
        try {
            if (!now->cleartextDevice.isEmpty())
                stack->lock(now->loopDevice);
            stack->deleteLoop(now->loopDevice);
        } catch (const KernelStack::Failure &) {
            // Still in use after a forced close: the next time, then.
            continue;
        }
        releaseRoom(volume.item, false);
    }
    // Volumes closed entirely by someone else (unmounted, locked and their
    // loop devices deleted) left only the room they held, which the sweep
    // gives back.
    const QDir runtime(OperationLock::runtimeDirectory());
    if (!runtime.entryList({QStringLiteral("room-*")}, QDir::Files).isEmpty()) {
        try {
            runImageTool({QStringLiteral("sweep")});
        } catch (const std::exception &) {
            // Best effort: a later sweep does it.
        }
    }
}

} // namespace VaultEngine
