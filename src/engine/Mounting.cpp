// Attaching and detaching items, the mount test, and opening an item for work.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "MountTable.h"
#include "OperationLock.h"
#include "SecureWipe.h"

#include <QRegularExpression>

#include <plist/plist.h>

#include <memory>

namespace VaultEngine {

using namespace Support;

namespace {

std::optional<QString> stringEntry(plist_t dict, const char *key)
{
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    uint64_t length = 0;
    const char *text = plist_get_string_ptr(node, &length);
    if (!text)
        return std::nullopt;
    return QString::fromUtf8(text, qsizetype(length));
}

// The attach report: the last entity with a mount point names the volume,
// the last whole-disk device entry names the image's disk.
MountInfo parseAttachReport(const QByteArray &output)
{
    if (output.isEmpty())
        throw VaultError::mountPointNotFound();
    plist_t root = nullptr;
    plist_from_memory(output.constData(), uint32_t(output.size()), &root);
    const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        throw VaultError::mountPointNotFound();
    plist_t entities = plist_dict_get_item(root, "system-entities");
    if (!entities || plist_get_node_type(entities) != PLIST_ARRAY)
        throw VaultError::mountPointNotFound();

    static const QRegularExpression wholeDisk(QStringLiteral("^/dev/disk[0-9]+$"));
    MountInfo info;
    const uint32_t count = plist_array_get_size(entities);
    for (uint32_t i = 0; i < count; ++i) {
        plist_t entity = plist_array_get_item(entities, i);
        if (plist_get_node_type(entity) != PLIST_DICT)
            throw VaultError::mountPointNotFound();
        if (const auto mountPoint = stringEntry(entity, "mount-point"); mountPoint && !mountPoint->isEmpty())
            info.mountPoint = *mountPoint;
        if (const auto dev = stringEntry(entity, "dev-entry"); dev && wholeDisk.match(*dev).hasMatch())
            info.diskDevEntry = *dev;
    }
    if (info.mountPoint.isEmpty())
        throw VaultError::mountPointNotFound();
    return info;
}

} // namespace

MountInfo attach(const QString &image, const QByteArray &passwordData, bool browsable)
{
    QStringList arguments = {QStringLiteral("attach"), QStringLiteral("-stdinpass"), QStringLiteral("-plist"),
                             QStringLiteral("-owners"), QStringLiteral("on")};
    if (!browsable)
        arguments << QStringLiteral("-nobrowse");
    arguments << absolutePath(image);

    const ProcessResult result = runImageTool(arguments, passwordData);
    if (result.exitCode == 0)
        return parseAttachReport(result.stdoutBytes);
    if (mentionsWrongPassphrase(result.stderrString()))
        throw VaultError::wrongPassword();
    throw VaultError::attachFailed(VaultError::trimmed(result.stderrString()));
}

bool detach(const MountInfo &info, WhenBusy whenBusy)
{
    const QString target = info.diskDevEntry.value_or(info.mountPoint);
    const ProcessResult first = runImageTool({QStringLiteral("detach"), target});
    if (first.exitCode == 0)
        return true;
    if (whenBusy == WhenBusy::refuse && mentionsBusy(first.stderrString()))
        throw VaultError::detachBusy(busyHolders(info.mountPoint));
    const ProcessResult forced = runImageTool({QStringLiteral("detach"), QStringLiteral("-force"), target});
    if (forced.exitCode == 0)
        return true;
    // The first refusal names the real cause: a first run that failed
    // part-way (a write the full disk refused) has already taken the volume
    // down, and the forced run then finds only that nothing is attached.
    throw VaultError::detachFailed(VaultError::trimmed(first.stderrString()));
}

MountInfo Support::attachWith(const QString &item, const Credential &credential, bool browsable)
{
    QString passphrase = VaultEngine::passphrase(item, credential);
    QByteArray line = passphraseLine(passphrase);
    wipeOwned(passphrase);
    const SecureWipe::Guard wipeLine(line);
    try {
        return attach(item, line, browsable);
    } catch (const VaultError &e) {
        if (e.code() == VaultError::Code::wrongPassword)
            refusedPassphrase(item, credential);
        throw;
    }
}

bool isMounted(const QString &path) { return MountTable::isMountPoint(path); }

OpenResult open(const QString &image, const Credential &credential, const ProgressCallback &progress)
{
    // Not while the item is being made, removed or re-keyed elsewhere.
    const OperationLock busy = OperationLock::forItem(absolutePath(image));
    if (!pathExists(image))
        throw missingPathError(image);
    report(progress, std::nullopt, QStringLiteral("Opening the vault\u2026"));
    const MountInfo info = attachWith(image, credential, true);
    reveal(info.mountPoint);
    report(progress, 1.0, QStringLiteral("Opened. The volume is mounted."));
    return OpenResult{info.mountPoint, info};
}

} // namespace VaultEngine
