#include "MountInfo.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace MountInfo {

namespace {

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

bool tableHas(int fd, const std::string &path)
{
    std::string text;
    char buffer[65536];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        // Fields: id parent major:minor root mount-point ...
        std::size_t pos = lineStart;
        for (int field = 0; field < 4 && pos < lineEnd; ++field) {
            pos = text.find(' ', pos);
            if (pos == std::string::npos || pos >= lineEnd)
                break;
            ++pos;
        }
        if (pos < lineEnd) {
            std::size_t end = text.find(' ', pos);
            if (end == std::string::npos || end > lineEnd)
                end = lineEnd;
            if (decode(text.substr(pos, end - pos)) == path)
                return true;
        }
        lineStart = lineEnd + 1;
    }
    return false;
}

} // namespace

bool isMountPoint(const std::string &path)
{
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool found = tableHas(fd, path);
    close(fd);
    return found;
}

bool waitFor(const std::string &path, bool mounted, int timeoutMs, const std::function<bool()> &keepWaiting)
{
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool reached = false;
    for (;;) {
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
        poll(&pfd, 1, static_cast<int>(left < 50 ? left : 50));
    }
    close(fd);
    return reached;
}

} // namespace MountInfo
