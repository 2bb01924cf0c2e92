/*
 * Answers questions about mounts by reading the kernel's table afresh each time and comparing
 * text; nothing is cached between calls. isMountPoint, mountPointsOf, deviceOf and waitFor go
 * through parseTable, which splits the lines and decodes the names, while isMountedAt scans the
 * lines itself. Paths are compared as plain strings, so a caller has to spell them as the kernel
 * does, without a trailing slash. A table that can't be opened looks like one without mounts,
 * except to waitFor, which returns false.
 */
#include "MountInfo.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace MountInfo {

namespace {

// The kernel writes a space, tab, line feed or backslash in a name as a backslash and three octal
// digits, since spaces separate the fields. "My\040Disk" becomes "My Disk": 040 is 32, the space.
// Other backslashes are kept as they are.
std::string decode(const std::string &field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string octal = field.substr(i + 1, 3);
            if (octal.size() == 3 && octal.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(octal, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::string readTable(int fd)
{
    std::string text;
    char buffer[65536];
    // waitFor reads the same descriptor again and again; without going back to the start, the
    // second read would find the end of the file and an empty table.
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

struct Mount {
    std::string point;
    std::string source;
    std::string device;  // major:minor
};

// Every mount of the table, mount point and source decoded.
std::vector<Mount> parseTable(const std::string &text)
{
    std::vector<Mount> mounts;
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        const std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::vector<std::string> fields;
        std::size_t pos = 0;
        while (pos <= line.size()) {
            std::size_t end = line.find(' ', pos);
            if (end == std::string::npos)
                end = line.size();
            fields.push_back(line.substr(pos, end - pos));
            pos = end + 1;
        }
        if (fields.size() < 5)
            continue;
        Mount mount{decode(fields[4]), {}, fields[2]};
        // The number of optional fields varies, so the source is found from the lone dash. In "25
        // 1 0:22 / /media/a rw shared:7 - ext4 /dev/loop0 rw" the dash is field 7 and the source
        // field 9. Without a dash the source stays empty.
        for (std::size_t i = 6; i + 2 < fields.size(); ++i) {
            if (fields[i] == "-") {
                mount.source = decode(fields[i + 2]);
                break;
            }
        }
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

bool findMount(const std::string &text, const std::string &path)
{
    for (const Mount &mount : parseTable(text))
        if (mount.point == path)
            return true;
    return false;
}

std::string readOwnTable()
{
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text = readTable(fd);
    close(fd);
    return text;
}

bool tableHas(int fd, const std::string &path)
{
    return findMount(readTable(fd), path);
}

} // namespace

bool isMountPoint(const std::string &path)
{
    return findMount(readOwnTable(), path);
}

std::vector<std::string> mountPointsOf(const std::string &source)
{
    std::vector<std::string> points;
    for (const Mount &mount : parseTable(readOwnTable()))
        if (mount.source == source)
            points.push_back(mount.point);
    return points;
}

std::string deviceOf(const std::string &path)
{
    for (const Mount &mount : parseTable(readOwnTable()))
        if (mount.point == path)
            return mount.device;
    return {};
}

bool isMountedAt(const std::string &path, const std::string &fstype)
{
    const std::string text = readOwnTable();
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        const std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (line.find(" " + path + " ") != std::string::npos && line.find(" - " + fstype + " ") != std::string::npos)
            return true;
    }
    return false;
}

bool waitFor(const std::string &path, bool mounted, int timeoutMs, const std::function<bool()> &keepWaiting)
{
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool reached = false;
    for (;;) {
        // Tested before keepWaiting() and the deadline, so a state already reached counts even
        // with a timeout of 0 or after the process has died.
        if (tableHas(fd, path) == mounted) {
            reached = true;
            break;
        }
        if (!keepWaiting())
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        // The table changes without waking us when the waited-for process
        // dies, so wake now and then to ask keepWaiting() again.
        pollfd pfd{fd, POLLPRI, 0};
        // The result isn't needed, as the loop reads the table again whatever ended the wait. With
        // 700 ms left it sleeps at most 50, with 20 left at most 20.
        poll(&pfd, 1, static_cast<int>(left < 50 ? left : 50));
    }
    close(fd);
    return reached;
}

} // namespace MountInfo
