#pragma once

#include <cstdint>
#include <string>

// What the tool needs from an ext4 superblock (1024 bytes at offset 1024).
struct Ext4Superblock {
    static constexpr std::uint64_t offset = 1024;
    static constexpr std::size_t size = 1024;

    bool valid = false;       // the ext2/3/4 magic is there
    bool needsCheck = false;  // not cleanly unmounted, errors recorded, or a journal to replay
    std::string label;

    static Ext4Superblock parse(const unsigned char *bytes);
    // ext4 labels hold 16 bytes: cut on a UTF-8 character boundary.
    static std::string truncateLabel(const std::string &name);
};

// A directory name for the volume: its label, with what a path cannot hold
// replaced, or "Untitled".
std::string volumeDirectoryName(const std::string &label);
