// Attaching and detaching items, the mount test, and opening an item for work.

#include "VaultEngine.h"

#include "EngineSupport.h"
#include "FileSize.h"
#include "MountTable.h"
#include "OperationLock.h"
#include "Plist.h"
#include "SecureWipe.h"

#include <QRegularExpression>

#include <memory>

namespace VaultEngine {

using namespace Support;

namespace {

// A missing key, a node of another type and an unreadable text all give nullopt. An empty string
// in the report comes back as a set optional, so callers that need real text also test isEmpty().
std::optional<QString> stringEntry(plist_t dict, const char *key)
{
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    uint64_t length = 0;
    // The pointer refers to memory inside the plist tree, so the text is copied into a QString
    // before the tree's owner frees it. The length comes from the library, not from a search for a
    // terminating zero.
    const char *text = plist_get_string_ptr(node, &length);
    if (!text)
        return std::nullopt;
    return QString::fromUtf8(text, qsizetype(length));
}

// Zero is a real value here and differs from a missing key: noteOf tests whether the optional is
// set, so a reported room of 0 still produces its sentence.
std::optional<qint64> numberEntry(plist_t dict, const char *key)
{
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return qint64(value);
}

// A missing key or a node that is not a boolean counts as false, so a report without the flag
// simply adds no sentence.
bool flagEntry(plist_t dict, const char *key)
{
    plist_t node = plist_dict_get_item(dict, key);
    uint8_t value = 0;
    if (node && plist_get_node_type(node) == PLIST_BOOLEAN)
        plist_get_bool_val(node, &value);
    return value != 0;
}

// What the disk-image tool says about the volume beside its mount point.
QString noteOf(plist_t entity)
{
    const auto grownFrom = numberEntry(entity, "grown-from");
    const auto grownTo = numberEntry(entity, "grown-to");
    const auto room = numberEntry(entity, "room");
    const auto needed = numberEntry(entity, "room-needed");
    const auto available = numberEntry(entity, "room-available");
    // Each condition adds its own whole sentence, so several can appear together, in this order
    // and joined by a space. With none of them the note is empty, which joinedNote relies on to
    // leave out the separating space.
    QStringList notes;
    if (flagEntry(entity, "superblock-restored"))
        notes << QStringLiteral("Its filesystem's main superblock was damaged, so it was restored from the backup "
                                "copy the volume keeps, and the filesystem checked.");
    if (flagEntry(entity, "repaired")) {
        const QString repaired = QStringLiteral("It had not been closed properly, so its filesystem was repaired: a "
                                                "file that was being written at that moment may be incomplete or gone");
        // A repair without a count reads as 0 and ends the sentence with a full stop. A count of 1
        // takes the singular wording, and 3 gives ", and 3 files the repair found loose are in the
        // folder lost+found."
        const qint64 rescued = numberEntry(entity, "rescued").value_or(0);
        if (rescued == 0)
            notes << repaired + QLatin1Char('.');
        else if (rescued == 1)
            notes << repaired + QStringLiteral(", and 1 file the repair found loose is in the folder lost+found.");
        else
            notes << repaired + QStringLiteral(", and %1 files the repair found loose are in the folder lost+found.")
                                    .arg(rescued);
    }
    if (flagEntry(entity, "image-read-only"))
        notes << QStringLiteral("It opened read-only: the item can't be changed where it lies (a read-only disk, or "
                                "a file you may only read). Copy it to a place you can write to, to make changes.");
    // All three figures must be present, or the sentence is left out rather than shown with a gap.
    if (grownFrom && grownTo && room)
        notes << QStringLiteral("It was short of room, so it was enlarged from %1 to %2: %3 is free now.")
                     .arg(FileSize::format(*grownFrom), FileSize::format(*grownTo), FileSize::format(*room));
    if (needed && available)
        notes << QStringLiteral("It opened read-only: the disk that holds it has %1 free, and the volume needs %2 "
                                "there for what it may still store. Free up space on that disk, then open it again "
                                "to make changes.")
                     .arg(FileSize::format(*available), FileSize::format(*needed));
    return notes.join(QLatin1Char(' '));
}

// The attach report: the last entity with a mount point names the volume,
// the last whole-disk device entry names the image's disk.
MountInfo parseAttachReport(const QByteArray &output, QString *note = nullptr)
{
    // Empty output, unparsable data and a tree of the wrong shape all end in the same
    // mountPointNotFound, so callers have one error to handle for an unusable report.
    if (output.isEmpty())
        throw VaultError::mountPointNotFound();
    plist_t root = Plist::fromMemory(output.constData(), uint32_t(output.size()));
    // Frees the whole tree on every way out, including the throws below. The nodes fetched from it
    // are borrowed: they must not be freed separately or kept past this function. A null root is
    // fine, as unique_ptr then skips the deleter.
    const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        throw VaultError::mountPointNotFound();
    plist_t entities = plist_dict_get_item(root, "system-entities");
    if (!entities || plist_get_node_type(entities) != PLIST_ARRAY)
        throw VaultError::mountPointNotFound();

    // The anchors keep partitions out: "/dev/disk4" matches, "/dev/disk4s1" does not. Being
    // static, the pattern is built once and shared by later calls.
    static const QRegularExpression wholeDisk(QStringLiteral("^/dev/disk[0-9]+$"));
    MountInfo info;
    const uint32_t count = plist_array_get_size(entities);
    for (uint32_t i = 0; i < count; ++i) {
        plist_t entity = plist_array_get_item(entities, i);
        if (plist_get_node_type(entity) != PLIST_DICT)
            throw VaultError::mountPointNotFound();
        // The note is replaced together with the mount point, so both describe the same entity
        // even when a later one overrides an earlier one.
        if (const auto mountPoint = stringEntry(entity, "mount-point"); mountPoint && !mountPoint->isEmpty()) {
            info.mountPoint = *mountPoint;
            if (note)
                *note = noteOf(entity);
        }
        // Tested apart from the mount point, because the whole disk and the mounted volume may be
        // different entities of the report.
        if (const auto dev = stringEntry(entity, "dev-entry"); dev && wholeDisk.match(*dev).hasMatch())
            info.diskDevEntry = *dev;
    }
    // Only the mount point is required. Without a whole-disk entry the report is still accepted,
    // and detach then addresses the volume by its mount point.
    if (info.mountPoint.isEmpty())
        throw VaultError::mountPointNotFound();
    return info;
}

} // namespace

// Goes through the same parser as attach and keeps only the text. The parser writes the note
// through the pointer, so its returned MountInfo can be dropped.
QString Support::attachReportNote(const QByteArray &output)
{
    QString note;
    try {
        parseAttachReport(output, &note);
    } catch (const VaultError &) {
        // No report to read: nothing to tell.
    }
    return note;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a new use is added. Until it has a case, such a use gets no extra options.
QStringList Support::attachOptions(AttachUse use)
{
    switch (use) {
    case AttachUse::work:
        return {QStringLiteral("-grow")};
    case AttachUse::pipelineRead:
        return {QStringLiteral("-readonly"), QStringLiteral("-tied")};
    }
    return {};
}

// The password reaches the tool as input data, announced by -stdinpass, and not as an argument,
// which other processes could read in the process list. The buffer stays the caller's: attachWith
// wipes its own after this returns or throws.
MountInfo attach(const QString &image, const QByteArray &passwordData, bool browsable, AttachUse use, QString *note)
{
    QStringList arguments = {QStringLiteral("attach"), QStringLiteral("-stdinpass"), QStringLiteral("-plist"),
                             QStringLiteral("-owners"), QStringLiteral("on")};
    if (!browsable)
        arguments << QStringLiteral("-nobrowse");
    // The image comes last, after the options. A browsable open for work thus runs: attach
    // -stdinpass -plist -owners on -grow, then the image's path.
    arguments << attachOptions(use) << absolutePath(image);

    // An unlock may be stopped; the tool ends it before anything is mounted.
    const ProcessResult result = runImageTool(arguments, passwordData, ProcessRunner::Stop::onRequest);
    // Exit code 0 wins even when a stop was requested: the volume is then mounted, and the caller
    // needs its MountInfo to close it again.
    if (result.exitCode == 0)
        return parseAttachReport(result.stdoutBytes, note);
    throw attachRefusal(result);
}

// Turns a failed run into one error, the most certain sign first: a stop, then the exit code for a
// refused header, then the wording of the error output, and last a general failure carrying that
// output. The order matters, since a stopped run must not be reported as a wrong password because
// of what it had printed.
VaultError Support::attachRefusal(const ProcessResult &result)
{
    if (result.exitCode == ToolExit::stopped || (result.stopped && result.exitCode != 0))
        return VaultError::cancelled();
    // False marks the damage as not repairable, because nothing is known here about a backup.
    // throwRefusal raises it to true when the unlock has a header backup.
    if (result.exitCode == ToolExit::headerRefused)
        return VaultError::headerDamaged(VaultError::trimmed(toolMessage(result)), false);
    if (mentionsWrongPassphrase(result.stderrString()))
        return VaultError::wrongPassword();
    return VaultError::attachFailed(VaultError::trimmed(result.stderrString()));
}

// Tries the kernel's volumes first, then a plain detach by the tool, then a forced one. It returns
// true or throws, never false. WhenBusy::refuse stops short of force for a busy or hung volume;
// after another failure the forced attempt follows under either setting.
bool detach(const MountInfo &info, WhenBusy whenBusy, QString *note)
{
    if (detachThroughKernel(info, whenBusy))
        return true;
    // The whole disk is preferred when the attach report named one; otherwise the mount point has
    // to do.
    const QString target = info.diskDevEntry.value_or(info.mountPoint);
    // Even a successful detach may have something to tell, so the tool's message is passed on from
    // the plain and the forced run alike.
    const auto closed = [note](const ProcessResult &result) {
        if (note)
            *note = toolMessage(result);
        return true;
    };
    const ProcessResult first = runImageTool({QStringLiteral("detach"), target});
    if (first.exitCode == 0)
        return closed(first);
    if (whenBusy == WhenBusy::refuse && mentionsBusy(first.stderrString()))
        throw VaultError::detachBusy(busyHolders(info.mountPoint));
    // A volume whose file-system process is stuck is closed by force only
    // when the user asks for it: the tool's text says how.
    if (whenBusy == WhenBusy::refuse && first.exitCode == ToolExit::hung)
        throw VaultError::detachFailed(toolMessage(first));
    const ProcessResult forced = runImageTool({QStringLiteral("detach"), QStringLiteral("-force"), target});
    if (forced.exitCode == 0)
        return closed(forced);
    throw VaultError::detachFailed(forcedFailure(first, forced));
}

// Recognises the case by the tool's own wording inside the error's text. If that wording changes,
// or detach stops carrying it into detachFailed, this quietly turns false.
bool foundNothingAttached(const VaultError &error)
{
    return error.code() == VaultError::Code::detachFailed &&
           error.value().contains(QLatin1String("is not an attached LatchKeep volume"));
}

// Unlocks the item, attaches it with the resulting passphrase and merges the notes of both steps.
// The outputs note and ownKeyFile are completed only on success; a refusal leaves by exception.
MountInfo Support::attachWith(const QString &item, const Credential &credential, bool browsable, AttachUse use,
                              QString *note, KeyFileCare care, bool *ownKeyFile)
{
    ItemUnlock unlock = unlockItem(item, credential, care);
    // Wipes the unlock's secrets on return and on throw. It holds a reference, so it must be
    // declared after unlock: locals are destroyed in reverse order, which runs this destructor
    // while unlock still exists.
    struct Wipe {
        ItemUnlock &unlock;
        ~Wipe() { unlock.wipe(); }
    } wipe{unlock};
    // This is a second copy of the passphrase, as bytes, so it needs its own guard beside the one
    // for unlock.
    QByteArray line = passphraseLine(unlock.passphrase);
    const SecureWipe::Guard wipeLine(line);
    MountInfo info;
    try {
        info = attach(item, line, browsable, use, note);
    } catch (const VaultError &e) {
        // Does not return, so info is always filled once the code below is reached.
        throwRefusal(item, credential, unlock, e);
    }
    // The attach has already stored its note here, so the unlock's note is put in front of it
    // instead of replacing it.
    if (note)
        *note = joinedNote(unlock.note, *note);
    if (ownKeyFile)
        *ownKeyFile = unlock.ownKeyFile;
    return info;
}

// Always ends in an exception. It refines the tool's refusal with what the unlock knows, and
// rethrows the error unchanged when nothing more can be said. The caller must still hold unlock
// unwiped, as it is read here.
void Support::throwRefusal(const QString &item, const Credential &credential, const ItemUnlock &unlock,
                           const VaultError &error)
{
    if (error.code() == VaultError::Code::wrongPassword)
        refusedUnlock(item, credential, unlock, Refusal::wrongPassphrase);
    if (error.code() == VaultError::Code::attachFailed && mentionsNoHeader(error.value()))
        refusedUnlock(item, credential, unlock, Refusal::noHeader);
    // Only an error marked not repairable is replaced, and only if the unlock brought a header
    // backup. The message stays the same; just the repairable mark changes.
    if (error.code() == VaultError::Code::headerDamaged && !error.repairable() && !unlock.headerBackup.isEmpty())
        throw VaultError::headerDamaged(error.value(), true);
    throw error;
}

// Returns integers as decimal text, so a caller can read either kind of entry: an integer 42 and a
// string "42" both give "42". Unreadable xml, a missing key and an empty value all give an empty
// string and cannot be told apart.
QString Support::plistString(const QByteArray &xml, const char *key)
{
    plist_t root = xml.isEmpty() ? nullptr : Plist::fromMemory(xml.constData(), uint32_t(xml.size()));
    const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return {};
    if (const auto number = numberEntry(root, key))
        return QString::number(*number);
    return stringEntry(root, key).value_or(QString());
}

bool Support::plistFlag(const QByteArray &xml, const char *key)
{
    plist_t root = xml.isEmpty() ? nullptr : Plist::fromMemory(xml.constData(), uint32_t(xml.size()));
    const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    // The checks run left to right, so flagEntry sees only a real dictionary. Whatever cannot be
    // read counts as false.
    return root && plist_get_node_type(root) == PLIST_DICT && flagEntry(root, key);
}

// Joins one passphraseLine per secret, in the order of the list. Each single line is wiped once it
// is appended, but the returned bytes still hold all the secrets, and wiping them is left to the
// caller.
QByteArray Support::secretLines(const QStringList &secrets)
{
    QByteArray bytes;
    for (const QString &secret : secrets) {
        QByteArray line = passphraseLine(secret);
        bytes += line;
        SecureWipe::wipe(line);
    }
    return bytes;
}

QString Support::joinedNote(const QString &first, const QString &second)
{
    // With at least one side empty, the plain sum is the other side or nothing, so no stray space
    // appears.
    if (first.isEmpty() || second.isEmpty())
        return first + second;
    return first + QLatin1Char(' ') + second;
}

bool isMounted(const QString &path) { return MountTable::isMountPoint(path); }

// Tells which input, if any, an error blames. The pointer form of dynamic_cast gives null for
// another type, so any std::exception may be passed. Errors that are not about input end as none.
InputFault inputFaultOf(const std::exception &error)
{
    if (const auto *vault = dynamic_cast<const VaultError *>(&error)) {
        switch (vault->code()) {
        case VaultError::Code::wrongPassword:
        case VaultError::Code::wrongRecoveryKey:
            return InputFault::credential;
        case VaultError::Code::passwordMismatch:
            return InputFault::mismatch;
        case VaultError::Code::emptyPassword:
            return InputFault::emptyPassword;
        default:
            return InputFault::none;
        }
    }
    if (const auto *recovery = dynamic_cast<const RecoveryError *>(&error)) {
        if (recovery->code() == RecoveryError::Code::wrongPassword ||
            recovery->code() == RecoveryError::Code::invalidRecoveryKey)
            return InputFault::credential;
    }
    return InputFault::none;
}

// Lists the kernel's volumes and then those the tool reports. A failing tool throws before either
// is returned, so an empty list does mean that nothing was found.
QList<OpenVolume> openVolumes()
{
    const ProcessResult result = runImageTool({QStringLiteral("info"), QStringLiteral("-plist")});
    // Not knowing is no "nothing is open": the caller keeps what it knew.
    if (result.exitCode != 0)
        throw VaultError::attachFailed(VaultError::trimmed(result.stderrString()));
    plist_t root = Plist::fromMemory(result.stdoutBytes.constData(), uint32_t(result.stdoutBytes.size()));
    const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    // Null stands for an unreadable report as well as for one without images; both end below with
    // the kernel's volumes alone.
    plist_t images = root && plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "images") : nullptr;
    // The kernel's volumes first: they are known without the tool.
    QList<OpenVolume> volumes;
    for (const KernelVolume &volume : kernelVolumes())
        if (!volume.mountPoint.isEmpty() && !volume.itemDeleted)
            volumes.append({volume.item, volume.mountPoint, false});
    if (!images || plist_get_node_type(images) != PLIST_ARRAY)
        return volumes;
    for (uint32_t i = 0; i < plist_array_get_size(images); ++i) {
        plist_t image = plist_array_get_item(images, i);
        // A malformed entry is skipped here, while parseAttachReport rejects its whole report: one
        // odd image must not hide the other open volumes.
        if (plist_get_node_type(image) != PLIST_DICT)
            continue;
        const std::optional<QString> item = stringEntry(image, "image-path");
        plist_t entities = plist_dict_get_item(image, "system-entities");
        if (!item || item->isEmpty() || !entities || plist_get_node_type(entities) != PLIST_ARRAY)
            continue;
        for (uint32_t j = 0; j < plist_array_get_size(entities); ++j) {
            plist_t entity = plist_array_get_item(entities, j);
            const std::optional<QString> mountPoint =
                plist_get_node_type(entity) == PLIST_DICT ? stringEntry(entity, "mount-point") : std::nullopt;
            // The last field is true when the volume is mounted at the place inPlaceTarget gives
            // for its item. An image with two mounted entities yields two entries.
            if (mountPoint && !mountPoint->isEmpty())
                volumes.append({*item, *mountPoint, inPlaceTarget(*item).mountPath == *mountPoint});
        }
    }
    return volumes;
}

OpenResult open(const QString &image, const Credential &credential, const ProgressCallback &progress, OpenPath path)
{
    // Not while the item is being made, removed or re-keyed elsewhere.
    const OperationLock busy = OperationLock::forItem(absolutePath(image));
    if (!pathExists(image))
        throw missingPathError(image);
    report(progress, std::nullopt, QStringLiteral("Opening the vault\u2026"));
    // OpenPath::server skips the kernel altogether. On the other paths an empty result means the
    // kernel did not open the item, and the tool takes over below; errors pass straight to the
    // caller.
    if (path != OpenPath::server) {
        if (std::optional<OpenResult> opened = openThroughKernel(image, credential, path == OpenPath::kernel)) {
            reveal(opened->mountPoint);
            report(progress, 1.0, QStringLiteral("Opened. The volume is mounted."));
            return *opened;
        }
    }
    QString note;
    // The volume is attached as browsable and for work, which lets the tool enlarge it. The note
    // may therefore report a repair, a growth or a read-only opening.
    const MountInfo info = attachWith(image, credential, true, AttachUse::work, &note);
    reveal(info.mountPoint);
    report(progress, 1.0, QStringLiteral("Opened. The volume is mounted."));
    return OpenResult{info.mountPoint, info, note};
}

} // namespace VaultEngine
