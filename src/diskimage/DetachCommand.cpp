#include "Commands.h"

#include "Messages.h"
#include "MountInfo.h"
#include "RuntimeDir.h"
#include "Subprocess.h"
#include "ToolFailure.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string readSmallFile(const std::string &path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// The attachment directory whose volume is at target, or "".
std::string findAttachment(const std::string &runtimeDir, const std::string &target, const std::string &resolved)
{
    DIR *d = opendir(runtimeDir.c_str());
    if (!d)
        return {};
    std::string found;
    while (dirent *entry = readdir(d)) {
        if (std::strncmp(entry->d_name, "att-", 4) != 0)
            continue;
        const std::string dir = runtimeDir + "/" + entry->d_name;
        const std::string recorded = readSmallFile(dir + "/" + Messages::targetFileName);
        if (!recorded.empty() && (recorded == target || recorded == resolved)) {
            found = dir;
            break;
        }
    }
    closedir(d);
    return found;
}

// Connects to the supervisor's control socket; -1 when nobody listens.
int connectTo(const std::string &dir)
{
    const int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return -1;
    // Through /proc/self/fd: the runtime path may be longer than a socket
    // address holds.
    const std::string path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + Messages::controlSocketName;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(dirFd);
    if (!connected) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int runDetach(const DetachOptions &options)
{
    const std::string runtimeDir = RuntimeDir::ensure();
    char buffer[PATH_MAX];
    const std::string resolved = realpath(options.target.c_str(), buffer) ? buffer : options.target;
    const std::string dir = findAttachment(runtimeDir, options.target, resolved);
    if (dir.empty())
        throw ToolFailure(ExitCode::NotAttached, options.target + " is not an attached LatchKeep volume");

    const int fd = connectTo(dir);
    if (fd < 0) {
        // Its supervisor is gone (killed): take down what it left behind.
        if (MountInfo::isMountPoint(resolved)) {
            const Subprocess::Result result =
                Subprocess::run({"fusermount3", "-u", options.force ? "-z" : "-u", resolved});
            if (result.status != 0 && MountInfo::isMountPoint(resolved))
                throw ToolFailure(ExitCode::Busy, "Couldn't detach " + options.target + ": " + Subprocess::describe(result));
        }
        RuntimeDir::removeTree(dir);
        return ExitCode::Ok;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || (peer.uid != getuid() && getuid() != 0)) {
        close(fd);
        throw ToolFailure(ExitCode::NotAttached, options.target + " is attached by another user");
    }
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, peer.pid, 0));
    const bool sent = Messages::send(fd, {options.force ? "force" : "detach"});
    shutdown(fd, SHUT_WR);
    const std::vector<std::string> reply = sent ? Messages::receiveAll(fd) : std::vector<std::string>{};
    close(fd);

    if (reply.size() == 1 && reply[0] == "ok") {
        // Success means the supervisor and its helpers have all gone.
        if (pidFd >= 0) {
            pollfd pfd{pidFd, POLLIN, 0};
            while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
            }
            close(pidFd);
        }
        return ExitCode::Ok;
    }
    if (pidFd >= 0)
        close(pidFd);
    if (reply.size() == 2 && reply[0] == "busy")
        throw ToolFailure(ExitCode::Busy,
                          "Couldn't detach " + options.target + ": the volume is busy, files on it are open (" + reply[1] + ")");
    if (reply.size() == 2 && reply[0] == "error")
        throw ToolFailure(ExitCode::Failure, "Couldn't detach " + options.target + ": " + reply[1]);
    throw ToolFailure(ExitCode::Failure, "Couldn't detach " + options.target + ": the volume's supervisor did not answer");
}
