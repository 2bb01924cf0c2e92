// Turning an item back into an ordinary folder in the same place.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "OperationLock.h"
#include "PendingWork.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <system_error>

namespace VaultEngine {

using namespace Support;

namespace {

// Drops the volume's housekeeping entries that the copy brought along.
void removeHousekeeping(const QString &target)
{
    const QString lostFound = QStringLiteral("lost+found");
    for (const QString &name : systemVolumeItems()) {
        const QString path = QDir(target).filePath(name);
        // lost+found is where a file-system check puts what it rescued: only
        // an empty one is pure housekeeping.
        if (name == lostFound)
            removeIfEmptyDirectory(path);
        else
            removeAll(path);
    }
}

} // namespace

QString removePassword(const QString &lockedPath, const Credential &credential, const ProgressCallback &progress)
{
    report(progress, 0.02, QStringLiteral("Checking the item\u2026"));
    const QString item = absolutePath(lockedPath);
    // Two removals at once would both copy into one folder; a lock or a
    // change of password meanwhile would work on an item about to go.
    const OperationLock busy = OperationLock::forItem(item);
    if (!pathExists(item))
        throw missingPathError(item);

    const QString name = folderNameOf(item);
    const QString parent = QFileInfo(item).absolutePath();
    // The item as it is now: only this one is deleted at the end, whatever
    // lies at its path by then.
    const HeldFile held = HeldFile::open(item);
    const QString target = QDir(parent).filePath(name);
    if (pathExists(target))
        throw VaultError::targetFolderExists(name);
    // The contents come out into a hidden folder and take the folder's name
    // only once they are complete and checked: a run killed half-way must not
    // leave a partial folder that looks like the whole. Its name is the same
    // for every run on this item, so the next one finds and clears what a
    // killed one left; the lock above says no live run still fills it.
    const QString staging = temporaryPath(
        parent, name,
        QString::fromLatin1(
            QCryptographicHash::hash(QFile::encodeName(QFileInfo(item).fileName()), QCryptographicHash::Sha256)
                .toHex()
                .left(16)),
        QStringLiteral(".partial"));
    removeAll(staging);
    // Until it has its real name, the folder is a copy in the clear that
    // nobody would look for: should this run die, the next start of the
    // application, or the next lock anywhere, removes it.
    const PendingWork pending(staging, item);

    report(progress, 0.15, QStringLiteral("Opening the item\u2026"));
    // The key file goes with the item only when it is the item's own: one
    // that belongs to another item stays for that one.
    bool ownKeyFile = false;
    const MountInfo mount =
        attachWith(item, credential, false, AttachUse::pipelineRead, nullptr, KeyFileCare::leave, &ownKeyFile);
    // Whatever fails from here on, the item stays as it is and nothing of
    // the contents is left behind.
    auto undo = [&](bool removeStaging) {
        try {
            detach(mount);
        } catch (const std::exception &) {
            // The failure that brought us here is what the user hears about.
        }
        if (removeStaging)
            removeAll(staging);
    };

    report(progress, 0.25, QStringLiteral("Creating the folder %1\u2026").arg(name));
    bool createdStaging = false;
    // The user may stop the removal until the folder takes its name: the
    // copy in the clear goes, and the item is as it was.
    const auto stopIfAsked = [] {
        if (ProcessRunner::stopRequested())
            throw VaultError::cancelled(VaultError::Stopped::removal);
    };
    try {
        stopIfAsked();
        // cp reaches files by their paths: one deeper than the system allows
        // would fail the copy every time, so it is named before anything is
        // copied.
        const qsizetype base = std::max(QFile::encodeName(mount.mountPoint).size(), QFile::encodeName(staging).size());
        // Everything the volume holds comes out onto the item's disk: without
        // the room for it, the copy would fail half-way.
        const qint64 total = usedBytes(mount.mountPoint);
        const qint64 available = availableCapacity(parent);
        if (available > 0 && available < total)
            throw VaultError::insufficientSpace(total, available);
        if (const std::optional<QString> deep = firstTooDeep(mount.mountPoint, base))
            throw VaultError::extractFailed(
                QStringLiteral("“%1” lies too deep in the item: its path is longer than the %2 bytes the system's "
                               "tools can reach. Open the item, move it nearer the top, close it, and try again.")
                    .arg(shownRelative(*deep))
                    .arg(PATH_MAX));
        try {
            makeDirectory(staging);
        } catch (const std::system_error &e) {
            throw VaultError::extractFailed(QString::fromStdString(e.what()));
        }
        createdStaging = true;

        const qint64 baseline = usedBytes(staging);
        report(progress, 0.3, QStringLiteral("Extracting contents\u2026"));
        ProcessResult copied;
        try {
            copied = dittoWithProgress(mount.mountPoint, staging, total, staging, baseline, [&progress](double f) {
                report(progress, 0.3 + 0.5 * f, QStringLiteral("Extracting contents\u2026 %1%").arg(int(f * 100)));
            });
        } catch (const ProcessLaunchError &e) {
            throw VaultError::extractFailed(e.description());
        }
        stopIfAsked();
        if (copied.exitCode != 0)
            throw VaultError::extractFailed(VaultError::trimmed(copied.stderrString()));
        // The volume's own modes are the truth; a stale access-control-list
        // attribute there must not decide them.
        matchModes(mount.mountPoint, staging);

        removeHousekeeping(staging);

        report(progress, 0.82, QStringLiteral("Verifying extracted data\u2026"));
        if (const auto detail = verifyTree(mount.mountPoint, staging, true))
            throw VaultError::verificationFailed(*detail);

        // The restored folder must be on disk for good before the item goes.
        QString error;
        if (!syncFileSystem(staging, &error))
            throw VaultError::extractFailed(QStringLiteral("Couldn't save the folder to disk: ") + error);
        stopIfAsked();
    } catch (...) {
        undo(createdStaging);
        throw;
    }

    // Into its place, replacing nothing: a folder of that name made
    // meanwhile is someone's, and stays.
    if (renameWithoutReplacing(AT_FDCWD, QFile::encodeName(staging), AT_FDCWD, QFile::encodeName(target)) != 0) {
        const int error = errno;
        undo(true);
        if (error == EEXIST || error == ENOTEMPTY)
            throw VaultError::targetFolderExists(name);
        throw VaultError::extractFailed(QStringLiteral("Couldn't name the folder “%1”: %2")
                                            .arg(name, systemErrorText(error)));
    }
    if (QString error; !syncDirectory(parent, &error)) {
        // The folder is whole and in place, but its name may not last a
        // crash: the item stays too.
        undo(false);
        throw VaultError::extractFailed(QStringLiteral("Couldn't save the folder's name to disk: ") + error);
    }

    report(progress, 0.88, QStringLiteral("Ejecting the item\u2026"), true);
    detach(mount);

    report(progress, 0.95, QStringLiteral("Deleting the encrypted item\u2026"));
    switch (held.remove()) {
    case HeldFile::Removal::removed:
    case HeldFile::Removal::goneAlready:
        break;
    case HeldFile::Removal::replaced:
        throw VaultError::itemReplaced(item, target);
    case HeldFile::Removal::failed:
        throw VaultError::deleteFailed(item, target);
    }
    if (ownKeyFile)
        KeyStore::remove(item);

    report(progress, 1.0, QStringLiteral("Done. It's a normal folder again."));
    return target;
}

} // namespace VaultEngine
