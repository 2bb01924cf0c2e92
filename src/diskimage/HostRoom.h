#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The room an image may still take on the disk that holds it. An image is a
// sparse file: the volume inside promises its free space, but the host only
// provides it when the blocks are written, and with the block export's
// writeback cache those writes come long after the programs that made them
// were told they succeeded. A write the host can't take then is lost. So a
// volume opened for work holds its whole size on the host first: every hole
// of the file is allocated (as unwritten extents, which read as zeros just
// like the holes did), and whatever was never written is handed back when
// the volume closes.
namespace HostRoom {

struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The holes of the file between from and to (what reads as zeros without
// taking disk space), as the file system reports them.
std::vector<Range> holes(int fd, std::uint64_t from, std::uint64_t to);
std::uint64_t totalLength(const std::vector<Range> &ranges);

// Bytes the file system holding fd has free for this user.
std::uint64_t available(int fd);
// Bytes in all of that file system.
std::uint64_t capacity(int fd);

enum class Hold {
    held,         // every hole is allocated: the host can't run out under the volume
    unsupported,  // the file system can't allocate ahead (no fallocate)
    tooLittle,    // not enough free space; nothing is left allocated
};
// Allocates every range. On failure the ranges allocated so far are handed
// back, so the file takes no more space than before.
Hold reserve(int fd, const std::vector<Range> &ranges, int &error);

// Hands back every part of the file between from and to that reads as zeros
// and was never written: the held room the volume didn't use, and any left
// by an earlier session that ended without closing. Only call it once
// nothing writes to the file any more and its data is on disk. Best effort.
void giveBack(int fd, std::uint64_t from, std::uint64_t to);

} // namespace HostRoom
