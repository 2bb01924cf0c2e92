// Turning an item back into an ordinary folder in the same place.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "SecureWipe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    if (!pathExists(item))
        throw VaultError::sourceMissing();

    const QString name = folderNameOf(item);
    const QString target = QDir(QFileInfo(item).absolutePath()).filePath(name);
    if (pathExists(target))
        throw VaultError::targetFolderExists(name);

    report(progress, 0.15, QStringLiteral("Opening the item\u2026"));
    QString passphrase = VaultEngine::passphrase(item, credential);
    QByteArray line = passphraseLine(passphrase);
    wipeOwned(passphrase);
    const SecureWipe::Guard wipeLine(line);
    const MountInfo mount = attach(item, line, false);

    report(progress, 0.25, QStringLiteral("Creating the folder %1\u2026").arg(name));
    bool createdTarget = false;
    try {
        try {
            makeDirectory(target);
        } catch (const std::system_error &e) {
            throw VaultError::extractFailed(QString::fromStdString(e.what()));
        }
        createdTarget = true;

        const qint64 total = usedBytes(mount.mountPoint);
        const qint64 baseline = usedBytes(target);
        report(progress, 0.3, QStringLiteral("Extracting contents\u2026"));
        ProcessResult copied;
        try {
            copied = dittoWithProgress(mount.mountPoint, target, total, target, baseline, [&progress](double f) {
                report(progress, 0.3 + 0.5 * f, QStringLiteral("Extracting contents\u2026 %1%").arg(int(f * 100)));
            });
        } catch (const ProcessLaunchError &e) {
            throw VaultError::extractFailed(e.description());
        }
        if (copied.exitCode != 0)
            throw VaultError::extractFailed(VaultError::trimmed(copied.stderrString()));
        // The volume's own modes are the truth; a stale access-control-list
        // attribute there must not decide them.
        matchModes(mount.mountPoint, target);

        removeHousekeeping(target);

        report(progress, 0.82, QStringLiteral("Verifying extracted data\u2026"));
        if (const auto detail = verifyTree(mount.mountPoint, target, true))
            throw VaultError::verificationFailed(*detail);

        // The restored folder must be on disk for good before the item goes.
        QString error;
        if (!syncFileSystem(target, &error))
            throw VaultError::extractFailed(QStringLiteral("Couldn't save the folder to disk: ") + error);
    } catch (...) {
        try {
            detach(mount);
        } catch (const std::exception &) {
            // The failure that brought us here is what the user hears about.
        }
        if (createdTarget)
            removeAll(target);
        throw;
    }

    report(progress, 0.88, QStringLiteral("Ejecting the item\u2026"));
    detach(mount);

    report(progress, 0.95, QStringLiteral("Deleting the encrypted item\u2026"));
    if (!QFile::remove(item))
        throw VaultError::deleteFailed(item, target);
    KeyStore::remove(item);

    report(progress, 1.0, QStringLiteral("Done. It's a normal folder again."));
    return target;
}

} // namespace VaultEngine
