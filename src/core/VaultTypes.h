#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>

// What a pipeline hands its progress callback at each step.
struct VaultProgress {
    std::optional<double> fraction; // absent while the work can't be measured
    QString message;                // ready to show
    // From this step on, a stop asked for no longer stops the work (a lock
    // deleting its folder, a removal whose folder has its name).
    bool beyondStopping = false;
};
using ProgressCallback = std::function<void(const VaultProgress &)>;

// The file system of a new image. Both give ext4 on Linux; the value is still
// passed through to the disk-image tool.
enum class VaultFilesystem { apfs, hfsPlus };
QString filesystemArgument(VaultFilesystem fs); // "APFS" or "JHFS+"

// A program that keeps a volume busy: it has a file, its working folder or
// a mapped library there.
struct BusyHolder {
    QString name; // the kernel's short name for the process, as ps shows it
    qint64 pid = 0;
    bool operator==(const BusyHolder &) const = default;
};

namespace VaultEngine {

// How the user proves the right to an item. The text is kept exactly as typed.
struct Credential {
    enum class Kind { password, recoveryKey };
    Kind kind = Kind::password;
    QString text;

    static Credential password(const QString &text) { return {Kind::password, text}; }
    static Credential recoveryKey(const QString &text) { return {Kind::recoveryKey, text}; }
    bool isRecoveryKey() const { return kind == Kind::recoveryKey; }
    // Overwrites the typed text in memory.
    void wipe();
};

struct MountInfo {
    // The loop device of a volume opened through the kernel (udisks2); our
    // own server's attachments have no disk node.
    std::optional<QString> diskDevEntry;
    QString mountPoint;
    bool operator==(const MountInfo &) const = default;
};

struct LockResult {
    QString container;   // the finished "<name>.latchkeep"
    QString recoveryKey; // grouped Base32; stored nowhere
};

// An item mounted at its own folder's path.
struct SmartMount {
    QString name;
    QString lockedPath;
    QString mountPath;
    // What the user should know about the opened volume (grown to make
    // room, or read-only for want of space on the host); usually empty.
    QString note = {};
    // The same folder: the note is no part of which one it is.
    bool operator==(const SmartMount &other) const
    {
        return name == other.name && lockedPath == other.lockedPath && mountPath == other.mountPath;
    }
};

// A volume of this user's open for work, wherever it was opened (this
// window, another, the command line): its item, and where its files are.
struct OpenVolume {
    QString item;       // the item's path, symbolic links resolved
    QString mountPoint;
    bool inPlace = false; // mounted on the folder of the item's own name beside it
    bool operator==(const OpenVolume &) const = default;
};

struct OpenResult {
    QString mountPoint;
    MountInfo mountInfo;
    QString note; // as SmartMount's
};

} // namespace VaultEngine
