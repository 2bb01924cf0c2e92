#include "HostRoom.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace HostRoom {

namespace {

bool allocate(int fd, const Range &range)
{
    for (;;) {
        if (fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(range.offset), static_cast<off_t>(range.length)) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void punch(int fd, const Range &range)
{
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(range.offset),
              static_cast<off_t>(range.length));
}

} // namespace

std::vector<Range> holes(int fd, std::uint64_t from, std::uint64_t to)
{
    std::vector<Range> found;
    off_t at = static_cast<off_t>(from);
    const off_t end = static_cast<off_t>(to);
    while (at < end) {
        const off_t hole = lseek(fd, at, SEEK_HOLE);
        if (hole < 0 || hole >= end)
            break;
        off_t data = lseek(fd, hole, SEEK_DATA);
        // No data after the hole: it runs to the end of the file.
        if (data < 0 || data > end)
            data = end;
        if (data > hole)
            found.push_back({static_cast<std::uint64_t>(hole), static_cast<std::uint64_t>(data - hole)});
        at = data;
    }
    return found;
}

std::uint64_t totalLength(const std::vector<Range> &ranges)
{
    std::uint64_t total = 0;
    for (const Range &r : ranges)
        total += r.length;
    return total;
}

std::uint64_t available(int fd)
{
    struct statvfs st {};
    if (fstatvfs(fd, &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::uint64_t capacity(int fd)
{
    struct statvfs st {};
    if (fstatvfs(fd, &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
}

Hold reserve(int fd, const std::vector<Range> &ranges, int &error)
{
    error = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (allocate(fd, ranges[i]))
            continue;
        error = errno;
        // These were holes a moment ago and nothing has written to them
        // since: giving them back restores the file exactly. The range that
        // failed may be allocated in part.
        for (std::size_t j = 0; j <= i; ++j)
            punch(fd, ranges[j]);
        return error == EOPNOTSUPP || error == ENOSYS ? Hold::unsupported : Hold::tooLittle;
    }
    return Hold::held;
}

void giveBack(int fd, std::uint64_t from, std::uint64_t to)
{
    // Unwritten allocations count as holes for SEEK_HOLE unless the page
    // cache holds them (a read of one caches its zeros): drop the clean cache
    // first, so that every range that only ever read as zeros shows.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // Punching what already reads as zeros changes no byte of the file,
    // whatever the volume inside thinks of those blocks.
    for (const Range &range : holes(fd, from, to))
        punch(fd, range);
}

} // namespace HostRoom
