#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>

// Filling a new volume from a folder while it is made: mkfs.ext4 -d copies
// the tree straight into the file system, with no mount in between, and
// these steps around it keep what `cp -a` keeps and mkfs 1.47 does not.
namespace FolderFill {

// The folder as it was before mkfs read it. Reading a file or listing a
// folder moves its access time, so the times to copy are taken first.
class Survey {
public:
    struct Times {
        timespec accessed;
        timespec modified;
    };
    // The folder's own entry, whose mode, owner and times mkfs doesn't copy.
    struct stat root {};
    bool hasLostFound = false;  // a "lost+found" directory at the folder's top
    std::uint64_t entries = 0;  // below the folder

    const Times *find(dev_t device, ino_t inode) const;
    void add(dev_t device, ino_t inode, const Times &times);

private:
    struct Key {
        dev_t device;
        ino_t inode;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key &k) const noexcept { return std::hash<ino_t>()(k.inode) ^ (k.device << 1); }
    };
    std::unordered_map<Key, Times, KeyHash> m_times;
};

// Walks the folder, refusing up front (ToolFailure with ExitCode::SourceFailed,
// the entry named relative to the folder) what the copy could not take: an
// entry that can't be read, a device file for an ordinary user (who can't
// make one, as cp can't), a top-level "lost+found" that isn't a folder (an
// ext4 volume keeps that name for itself).
Survey survey(const std::string &folder);

// Sets on the file system that mkfs -d made at device, from the folder:
// every entry's access and modification times to the nanosecond (mkfs keeps
// whole seconds, and years past 2038 wrongly), the top folder's mode, owner
// and times, and for an ordinary user the owner cp -a would have given
// (their own, with the set-id and sticky bits dropped, where they can't keep
// the original). Removes the empty lost+found mkfs always makes, unless the
// folder brought its own. An entry that changed since the survey keeps what
// mkfs found: the lock's own check of the folder sees that change.
void mend(const std::string &device, const std::string &folder, const Survey &survey);

// Removes the empty lost+found mkfs makes, on a volume made without a folder.
void removeLostFound(const std::string &device);

// After mkfs failed on the folder: the first entry that can't be read, as
// "\"<relative path>\": <reason>", or empty when every entry reads.
std::string firstUnreadable(const std::string &folder);

} // namespace FolderFill
