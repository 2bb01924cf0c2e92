#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace VaultEngine {

// The desktop's own way to open a disk image: udisks2 sets up a loop device
// on the item, dm-crypt unlocks it and the kernel's ext4 mounts it, for the
// user of an active local session without a password prompt. Nothing of
// ours stands in the data path, so work in the volume runs at the kernel's
// speed. The engine drives it through this interface, which keeps the
// engine on Qt Core; the front ends install the udisks2 client (src/udisks)
// as they start. Devices are named by their /dev paths.
class KernelStack {
public:
    // Why a step didn't happen.
    struct Failure : std::runtime_error {
        enum class Kind {
            // The desktop said no, or would have asked (not an active local
            // session, over ssh, no polkit agent), or isn't there (no system
            // bus, no udisks2): an opening takes our own server instead.
            refused,
            // Files on the volume are open.
            busy,
            // Anything else: the message says what.
            failed,
        };
        Failure(Kind kind, const QString &message)
            : std::runtime_error(message.toStdString()), kind(kind)
        {
        }
        Kind kind;
    };

    virtual ~KernelStack() = default;
    // Whether all three steps of an opening would be allowed without
    // asking anyone; quick, and changes nothing.
    virtual bool allowed() = 0;
    // A new loop device on the open file fd (the loop device keeps the
    // descriptor, with its lock, for as long as it exists).
    virtual QString loopSetup(int fd, bool readOnly) = 0;
    // The cleartext device of the LUKS container on loopDevice.
    virtual QString unlock(const QString &loopDevice, const QByteArray &passphrase) = 0;
    // Mounts the ext4 on the cleartext device where the desktop mounts
    // volumes (/media/<user>/<label>); returns the mount point.
    virtual QString mount(const QString &cleartextDevice) = 0;
    virtual void unmount(const QString &cleartextDevice, bool force) = 0;
    virtual void lock(const QString &loopDevice) = 0;
    virtual void deleteLoop(const QString &loopDevice) = 0;
};

// The stack openings use; none (the default) means our own server only.
void setKernelStack(KernelStack *stack);
KernelStack *kernelStack();

} // namespace VaultEngine
