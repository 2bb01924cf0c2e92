#pragma once

// The engine: copy with progress and verification, lock, remove password,
// mounting and in-place activation. Every operation blocks; run them off the
// main thread (isMounted and recoverIfOrphaned are cheap enough for it).
// Failures are thrown: VaultError, RecoveryError, ProcessLaunchError, or a
// file-system error passed on unchanged.

#include "ProcessRunner.h"
#include "RecoveryKey.h" // passphrase, vaultKey and the key file live in the key layer
#include "VaultError.h"
#include "VaultTypes.h"

#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace VaultEngine {

// The error for a path where nothing is: sourceMissing, or nameNotUtf8 when
// a name on the way exists but isn't UTF-8. Such a name can't be carried in
// a QString, so whoever handed us the path could only give a look-alike of
// it (the command line and file URLs alike decode it with replacements).
VaultError missingPathError(const QString &path);

// What of the user's input an error refuses, so that a form can select that
// field for the user to correct: the password or recovery key that doesn't
// open the item (or isn't a recovery key at all), a repeat that doesn't
// match, an empty password; none for every other failure.
enum class InputFault { none, credential, mismatch, emptyPassword };
InputFault inputFaultOf(const std::exception &error);

// Copy with progress and verification.
struct Tallies {
    qint64 count = 0;  // regular files
    qint64 bytes = 0;  // their sizes
    // What a copy takes on a volume, to size one by: every entry below the
    // folder (files, folders, links, the rest), and the space they fill,
    // counted in whole 4 KiB blocks with each name's directory entry. The
    // copy keeps holes, so a sparse file counts only its data.
    qint64 entries = 0;
    qint64 spaceBytes = 0;
};
Tallies tallies(const QString &path);
qint64 availableCapacity(const QString &path);
qint64 totalCapacity(const QString &path);
qint64 usedBytes(const QString &path);
// The disk space a file takes, its holes left out; 0 when it can't be read.
qint64 allocatedBytes(const QString &file);
// Runs work while a watcher reports, every 0.4 s from its own thread, how far
// measure() has grown from baseline towards totalBytes (at most 0.98); the
// watcher has ended when this returns.
ProcessResult runWithProgress(const std::function<ProcessResult()> &work, const std::function<qint64()> &measure,
                              qint64 totalBytes, qint64 baseline, const std::function<void(double)> &progress);
ProcessResult dittoWithProgress(const QString &from, const QString &to, qint64 totalBytes,
                                const QString &watchMount, qint64 baseline,
                                const std::function<void(double)> &progress);
// Gives every entry of dest the permission bits of its counterpart in source.
// cp -a copies access-control-list attributes too, and applying one sets the
// mode it stands for: one that fuse2fs kept on the volume without changing
// the entry's mode would decide the copy's. A chmod afterwards always lands.
void matchModes(const QString &source, const QString &dest);
std::optional<QString> verifyTopLevel(const QString &source, const QString &dest, bool skipSystem);
// The whole tree: every relative path with the same type, size for regular
// files and target for symbolic links. Absent when the copy matches.
std::optional<QString> verifyTree(const QString &source, const QString &dest, bool skipSystem);
const QSet<QString> &systemVolumeItems();
bool isDirectoryEmpty(const QString &path);
bool isHidden(const QString &path);
void setHidden(const QString &path, bool hidden); // best effort

// Folder to item and back.
// The size of a new image for a folder of that many bytes, in MiB: the bytes
// plus a tenth (at least 128 MiB), rounded up, never below 200.
qint64 imageSizeMiB(qint64 folderBytes);
// The image for a folder as its tallies describe it: imageSizeMiB of the space
// its copy fills, where every entry fills at least the room a volume keeps
// per inode (the disk-image tool makes one inode per 8 KiB), so that a folder
// of many small files runs out of neither blocks nor inodes.
qint64 imageSizeMiB(const Tallies &folder);
// The size a lock makes the image: roomy enough that opening it for work
// finds the room it wants free (the larger of 1 GiB and a fifth of the
// volume, as the disk-image tool's -grow has it) and doesn't have to grow it
// on the first open, as far as the disk that holds it (hostAvailable of
// hostCapacity bytes) can hold that room while keeping the tool's reserve;
// never below imageSizeMiB. The image is sparse: it takes that room on the
// disk only while it is open.
qint64 roomyImageSizeMiB(const Tallies &folder, qint64 hostAvailable, qint64 hostCapacity);
// Refuses (VaultError::protectedFolder, with the reason) a folder that must
// never become an item: the whole system, the home folder and every folder
// above it, ~/Vaults, and every folder that holds LatchKeep's own runtime
// files, notes of unfinished work or settings.
void refuseProtectedFolder(const QString &folder);
// What lock checks of the folder and the place beside it before it makes
// anything (the folder itself, what it holds, the names, the room, a place
// the item can be written to), throwing the same errors: for a front end
// that asks for the password only once these hold.
void checkLockable(const QString &folder);
LockResult lock(const QString &folder, const QString &password, const QString &confirmPassword,
                VaultFilesystem filesystem, const ProgressCallback &progress);
QString removePassword(const QString &locked, const Credential &credential, const ProgressCallback &progress);
// A new password for the item: only its key file is rewritten. A recovery
// key must open the item's image first; any well-formed key would otherwise
// be wrapped, and the new password would then open nothing. One change,
// lock, removal or opening of an item at a time (OperationLock).
void changePassword(const QString &container, const Credential &current, const QString &newPassword);
// Whether the credential opens the item, without opening anything: throws
// what changePassword would throw for it (a wrong password or recovery key,
// a damaged header, ...), so that a new password is asked for only once the
// current one is known right.
void checkCredential(const QString &container, const Credential &credential);

// Rebuilds a damaged header from the copy in the item's key file, after
// checking that the copy opens with the credential and belongs to this
// image; the header as it was is kept beside the item. Nothing is changed
// when the header turns out sound. Not while the item is open.
struct RepairResult {
    bool repaired = false;
    QString keptHeader; // where the damaged header was kept
    // Repaired with the recovery key: the password, not known then, no
    // longer opens the header itself until it is next changed.
    bool passwordKeyslotDropped = false;
};
RepairResult repairItem(const QString &item, const Credential &credential);

// Gives an item a new name, its key file with it. newName is the item's
// new file name; ".latchkeep" is added when it doesn't end so. Returns the
// new path. Refused while the item is open, when something already has
// the new name or its key file's, and for a name that can't be one.
QString renameItem(const QString &item, const QString &newName);

// Mounting.
// What an attachment is for.
enum class AttachUse {
    // The user's working volume. It holds its room on the host disk while
    // open, so that no write it accepts can be lost to a full disk (it opens
    // read-only when the disk lacks that room), and grows first when little
    // room is left in it.
    work,
    // A volume a pipeline only reads (a lock's check, a password removal's
    // extraction): read-only, and it ends with this process, so that a
    // killed run leaves nothing mounted.
    pipelineRead,
};
// note, when given, receives what the user should hear about the volume
// (grown, or read-only for want of room on the host), or stays empty.
MountInfo attach(const QString &image, const QByteArray &passwordData, bool browsable,
                 AttachUse use = AttachUse::work, QString *note = nullptr);
// What a close does when files on the volume are open: eject it anyway (the
// programs' later reads and writes there fail), or refuse with detachBusy.
enum class WhenBusy { force, refuse };
// note, when given, receives what the user should hear about a volume that
// closed (its item deleted while it was open, and saved under a new name),
// or stays empty.
bool detach(const MountInfo &info, WhenBusy whenBusy = WhenBusy::force, QString *note = nullptr);
// Whether a failed detach found no attachment at all there: nothing to close,
// and nothing known of how it ended (unlike a volume that ended by itself).
bool foundNothingAttached(const VaultError &error);
// The programs of this user that keep the volume at mountPoint busy: an open
// file, the working or root folder, the program or a library mapped from
// below it. Other users' processes can't be seen without root.
QList<BusyHolder> busyHolders(const QString &mountPoint);
bool isMounted(const QString &path);
// Every volume this user has open right now, by mount point, those the
// kernel opened included. Cheap enough
// to ask at start and whenever the mount table changes; off the main thread,
// as it runs the disk-image tool. Throws when the tool can't tell.
QList<OpenVolume> openVolumes();
// Which way an item opened for work is served.
enum class OpenPath {
    // The kernel's own (udisks2: a loop device, dm-crypt and ext4, nothing
    // of ours in the data path) where the desktop allows it without asking,
    // else our own server, without a word.
    automatic,
    // Only the kernel's: an error where the desktop doesn't allow it.
    kernel,
    // Only our own server.
    server,
};
// Opened through the kernel, the volume is mounted where the desktop puts
// volumes (/media/<user>/<label>), and the MountInfo's diskDevEntry names
// its loop device.
OpenResult open(const QString &image, const Credential &credential, const ProgressCallback &progress,
                OpenPath path = OpenPath::automatic);
// An item open through the kernel: found by its loop device's backing file,
// also after the program that opened it died. The cleartext device and the
// mount point are empty until it is unlocked and mounted.
struct KernelVolume {
    QString item;
    QString loopDevice;
    QString cleartextDevice;
    QString mountPoint;
    // The item was deleted while open: the loop device holds the only
    // copy of its data, which its deletion would lose.
    bool itemDeleted = false;
};
QList<KernelVolume> kernelVolumes();
std::optional<KernelVolume> kernelVolumeOf(const QString &item);
std::optional<KernelVolume> kernelVolumeAt(const QString &mountPoint);
// Ends what an eject elsewhere began for volumes opened through the kernel
// (a file manager may only unmount): each that is no longer mounted is
// locked, its loop device deleted and its room given back. Quick when
// there are none; clearLeftovers runs it.
void finishEjectedKernelVolumes();

// Clears what runs that died left behind, as far as no live process holds
// it: a killed lock's hidden temporary image, and the records, dead mounts
// and sealed mount directories of volumes whose processes died. Quick
// enough for the start of the application.
void clearLeftovers();

// In place.
// Where openAsFolder would mount an item, worked out without touching it.
SmartMount inPlaceTarget(const QString &item);
SmartMount openAsFolder(const QString &container, const Credential &credential);
SmartMount activateInPlace(const QString &locked, const QString &passphrase);
void deactivateInPlace(const QString &mountPath, WhenBusy whenBusy = WhenBusy::refuse, QString *note = nullptr);
// Closes an item open in place and shows it again: deactivateInPlace, with
// the item and its key file in view from before the detach (hidden again
// should the folder stay mounted), so that a run killed half-way never
// leaves the item hidden beside no folder. Not while another run works on
// the item (VaultError::operationInProgress).
void closeInPlace(const QString &container, const QString &mountPath, WhenBusy whenBusy = WhenBusy::refuse,
                  QString *note = nullptr);
void recoverIfOrphaned(const QString &container, const QString &mountPath);

} // namespace VaultEngine
