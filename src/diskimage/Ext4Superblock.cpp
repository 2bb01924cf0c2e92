/*
 * Decodes the raw bytes of an ext4 superblock into the few values the tool uses, and builds a
 * replacement for a damaged one from its backup. parse() does the decoding, and
 * primaryFromBackup() runs it on both copies before it compares their raw fields. Nothing here
 * touches a device: callers pass in whole superblocks and get values or a new buffer back. The
 * label helpers work on strings alone.
 */
#include "Ext4Superblock.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint16_t le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char *p)
{
    // Widened before shifting: a top byte of 0x80 or more shifted by 24 would overflow an int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint16_t magic = 0xEF53;
constexpr std::uint16_t stateValid = 0x0001;
constexpr std::uint16_t stateErrors = 0x0002;
constexpr std::uint32_t incompatRecover = 0x0004;
constexpr std::uint32_t incompat64bit = 0x0080;

std::uint64_t wide(const unsigned char *bytes, std::size_t low, std::size_t high, bool is64)
{
    // The high half counts only when the 64-bit feature is set; otherwise those bytes are ignored.
    return le32(bytes + low) | (is64 ? static_cast<std::uint64_t>(le32(bytes + high)) << 32 : 0);
}

} // namespace

Ext4Superblock Ext4Superblock::parse(const unsigned char *bytes)
{
    Ext4Superblock sb;
    if (le16(bytes + 56) != magic)
        return sb;
    sb.valid = true;
    const std::uint16_t state = le16(bytes + 58);
    const std::uint32_t incompat = le32(bytes + 96);
    sb.needsCheck = !(state & stateValid) || (state & stateErrors) || (incompat & incompatRecover);
    const char *name = reinterpret_cast<const char *>(bytes + 120);
    // A label of the full 16 bytes has no terminating zero.
    sb.label.assign(name, strnlen(name, 16));
    const bool is64 = incompat & incompat64bit;
    // The field is a shift: 2 gives 1024 << 2 = 4096. The cap of 6 keeps a garbage value from
    // shifting past the type's width.
    sb.blockSize = std::uint64_t(1024) << std::min<std::uint32_t>(le32(bytes + 24), 6);
    sb.blocks = wide(bytes, 4, 0x150, is64);
    sb.reservedBlocks = wide(bytes, 8, 0x154, is64);
    sb.freeBlocks = wide(bytes, 12, 0x158, is64);
    return sb;
}

std::optional<std::array<unsigned char, Ext4Superblock::size>>
Ext4Superblock::primaryFromBackup(const unsigned char *primary, const unsigned char *backup, std::uint64_t payloadSize)
{
    constexpr std::size_t blockGroupAt = 90, inodesPerGroupAt = 40, blocksPerGroupAt = 32, logBlockSizeAt = 24,
                          firstDataBlockAt = 20, inodeSizeAt = 88, uuidAt = 104, uuidSize = 16,
                          inodesCountAt = 0, revLevelAt = 76;
    constexpr std::uint32_t roCompatMetadataCsum = 0x400;
    const Ext4Superblock copy = parse(backup);
    // With metadata checksums the copy would need its checksum made anew;
    // LatchKeep's volumes have none.
    if (!copy.valid || (le32(backup + 100) & roCompatMetadataCsum) || copy.blockSize != 4096 || le16(backup + blockGroupAt) != 1 ||
        le32(backup + blocksPerGroupAt) != 32768 || copy.sizeBytes() > payloadSize ||
        copy.sizeBytes() <= firstBackupOffset)
        return std::nullopt;
    // Every superblock's inode count is its groups' inodes, whatever its size.
    const auto consistent = [&](const unsigned char *bytes) {
        const Ext4Superblock sb = parse(bytes);
        const std::uint64_t perGroup = le32(bytes + blocksPerGroupAt);
        const std::uint64_t first = le32(bytes + firstDataBlockAt);
        // These tests also guard the sum below against a division by zero and an unsigned wrap.
        if (!sb.valid || perGroup == 0 || sb.blocks <= first || le32(bytes + revLevelAt) != 1)
            return false;
        // Rounded up, as the last group may be short: 100000 blocks from block 0 at 32768 a group
        // make 4 groups.
        const std::uint64_t groups = (sb.blocks - first + perGroup - 1) / perGroup;
        return le32(bytes + inodesCountAt) == groups * le32(bytes + inodesPerGroupAt);
    };
    // The backup has to hold up by itself before the primary is judged against it.
    if (!consistent(backup))
        return std::nullopt;
    const Ext4Superblock main = parse(primary);
    const auto same = [&](std::size_t at, std::size_t length) { return std::memcmp(primary + at, backup + at, length) == 0; };
    const bool damaged = !main.valid || !consistent(primary) || !same(uuidAt, uuidSize) || !same(logBlockSizeAt, 4) ||
                         !same(blocksPerGroupAt, 4) || !same(inodesPerGroupAt, 4) || !same(firstDataBlockAt, 4) ||
                         !same(inodeSizeAt, 2) || main.sizeBytes() > payloadSize;
    if (!damaged)
        return std::nullopt;
    std::array<unsigned char, size> fixed;
    std::memcpy(fixed.data(), backup, size);
    // The primary belongs to group 0, while the copy says 1.
    fixed[blockGroupAt] = fixed[blockGroupAt + 1] = 0;
    // Without the valid bit, parse() reports needsCheck for the result.
    fixed[58] = static_cast<unsigned char>(fixed[58] & ~stateValid);
    return fixed;
}

std::uint64_t Ext4Superblock::roomBytes() const
{
    // With 1000 blocks, no reserve and 150 free, 100 are held back and 50 count as room.
    const std::uint64_t held = reservedBlocks ? reservedBlocks : blocks / 10;
    return freeBlocks > held ? (freeBlocks - held) * blockSize : 0;
}

std::string Ext4Superblock::truncateLabel(const std::string &name)
{
    if (name.size() <= 16)
        return name;
    // name[16] is the first byte left out. If it continues a two-byte character begun at 15, the
    // cut moves to 15.
    std::size_t cut = 16;
    // Step back over continuation bytes (10xxxxxx) to the start of the
    // character that does not fit.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut);
}

std::string volumeDirectoryName(const std::string &label)
{
    std::string name;
    // The cast keeps UTF-8 bytes, negative where char is signed, from passing for control
    // characters.
    for (char c : label)
        name.push_back(c == '/' || static_cast<unsigned char>(c) < 0x20 ? '_' : c);
    // Any of these would name no entry of its own under the parent directory.
    if (name.empty() || name == "." || name == "..")
        name = "Untitled";
    return name;
}
