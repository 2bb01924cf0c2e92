#pragma once

// The two volumes every row of the differential table runs on: a fresh
// ext4 of the same size and features, either mounted by the kernel on a
// loop device (the reference) or attached by the real latchkeep-image.

#include "ToolRuns.h"

#include <memory>
#include <string>

class Volume {
public:
    virtual ~Volume() = default;
    virtual std::string kind() const = 0;
    const std::string &root() const { return m_mountPoint; }

    // Each returns "" when it worked, else what went wrong.
    // Mounted for user before rows run as them: a FUSE mount shuts out every
    // other user, root included, so theirs must be their own.
    virtual std::string handTo(const Identity &user) = 0;
    // Unmounted and mounted again by whoever has it now: what the volume
    // shows then comes from what it stored, not from a cache.
    virtual std::string reopen() = 0;
    // Unmounted for good and checked with e2fsck -fn.
    virtual std::string finish() = 0;

protected:
    std::string m_mountPoint;
};

// In dir, which is made here. nullptr, with whyNot, when it can't be made.
std::unique_ptr<Volume> makeKernelVolume(const std::string &dir, std::string &whyNot);
// extraAttachOptions: more options for every attach (such as -fuse2fs).
std::unique_ptr<Volume> makeImageVolume(const std::string &dir, const std::vector<std::string> &extraAttachOptions,
                                        std::string &whyNot);
