/*
 * Passes a list of strings through a file descriptor, each ended by a NUL. receiveAll returns only
 * once the writing end is closed, so one stream carries one message.
 */
#include "Messages.h"

#include <cerrno>
#include <unistd.h>

namespace Messages {

bool send(int fd, const std::vector<std::string> &fields)
{
    std::string wire;
    for (const std::string &field : fields) {
        wire += field;
        wire.push_back('\0');
    }
    std::size_t done = 0;
    while (done < wire.size()) {
        // write may take only part of the data; the loop goes on from there.
        const ssize_t n = write(fd, wire.data() + done, wire.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<std::string> receiveAll(int fd)
{
    std::string wire;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        wire.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < wire.size()) {
        std::size_t end = wire.find('\0', start);
        // A last field without its NUL is still kept. Empty fields survive too: "a\0\0b\0" gives
        // "a", "" and "b".
        if (end == std::string::npos)
            end = wire.size();
        fields.push_back(wire.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

} // namespace Messages
