#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// What the tool needs from an ext4 superblock (1024 bytes at offset 1024).
struct Ext4Superblock {
    static constexpr std::uint64_t offset = 1024;
    static constexpr std::size_t size = 1024;

    bool valid = false;       // the ext2/3/4 magic is there
    bool needsCheck = false;  // not cleanly unmounted, errors recorded, or a journal to replay
    std::string label;
    // The volume's size and free space, as of its last clean close.
    std::uint64_t blockSize = 0;
    std::uint64_t blocks = 0;
    std::uint64_t freeBlocks = 0;
    std::uint64_t reservedBlocks = 0;

    std::uint64_t sizeBytes() const { return blocks * blockSize; }
    // What programs may still fill. fuse2fs holds back a tenth of the
    // volume when no reserve is set (items made by early versions).
    std::uint64_t roomBytes() const;

    static Ext4Superblock parse(const unsigned char *bytes);
    // ext4 labels hold 16 bytes: cut on a UTF-8 character boundary.
    static std::string truncateLabel(const std::string &name);

    // Where the first backup copy lies on a volume of 4 KiB blocks, as
    // LatchKeep makes them: at the start of block group 1.
    static constexpr std::uint64_t firstBackupOffset = std::uint64_t(32768) * 4096;
    // What to put in place of a damaged primary superblock: the backup,
    // made the primary and marked as needing a check, so that the check that
    // follows sets its counts right. None when the primary is sound, or the
    // backup is no help. The primary counts as damaged when it isn't a
    // superblock, disagrees with the backup on what no tool changes after
    // mkfs (geometry, UUID), or says the volume is larger than the
    // payloadSize bytes the file holds where the backup doesn't. Sizes are
    // not compared otherwise: a growth cut short leaves them apart rightly.
    static std::optional<std::array<unsigned char, size>> primaryFromBackup(const unsigned char *primary,
                                                                           const unsigned char *backup,
                                                                           std::uint64_t payloadSize);
};

// A directory name for the volume: its label, with what a path cannot hold
// replaced, or "Untitled".
std::string volumeDirectoryName(const std::string &label);
