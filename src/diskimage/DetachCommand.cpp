#include "Commands.h"

#include "Attachments.h"
#include "KernelHandover.h"
#include "Messages.h"
#include "RuntimeDir.h"
#include "ToolFailure.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int runDetach(const DetachOptions &options)
{
    const std::string runtimeDir = RuntimeDir::ensure();
    char buffer[PATH_MAX];
    const std::string resolved = realpath(options.target.c_str(), buffer) ? buffer : options.target;
    const std::string dir = Attachments::find(runtimeDir, options.target, resolved);
    if (dir.empty())
        throw ToolFailure(ExitCode::NotAttached, options.target + " is not an attached LatchKeep volume");

    // A supervisor that died never wrote the kernel's cached changes out nor
    // closed the filesystem: clear up what it left, but never call that a
    // success, or the caller would delete the originals of a copy that may
    // be incomplete.
    const auto endedUnclosed = [&] {
        // A supervisor that closed the volume takes its record away before
        // its socket: found in that moment, the volume is simply closed.
        if (access((dir + "/" + Messages::targetFileName).c_str(), F_OK) != 0)
            return ToolFailure(ExitCode::NotAttached, options.target + " is not an attached LatchKeep volume");
        const std::string note = Attachments::endNote(dir);
        Attachments::cleanUpStale(dir);
        if (!note.empty())
            return ToolFailure(ExitCode::Failure, "Couldn't detach " + options.target +
                                                      ": the volume had already closed by itself. " + note);
        return ToolFailure(ExitCode::Failure, "Couldn't detach " + options.target +
                                                  " properly: its supervisor had ended without closing the volume, so "
                                                  "its last changes may be missing");
    };
    // Its directory gone altogether: a supervisor removes it only once it
    // has closed the volume properly (one that died leaves it behind), so
    // another detach, or an eject, closed the volume meanwhile.
    const auto closedMeanwhile = [&] {
        struct stat st {};
        if (lstat(dir.c_str(), &st) == 0 || errno != ENOENT)
            return false;
        std::fprintf(stderr, "latchkeep-image: %s was closed meanwhile, by another detach or an eject.\n", options.target.c_str());
        return true;
    };
    const int fd = Attachments::connect(dir);
    if (fd < 0) {
        if (closedMeanwhile())
            return ExitCode::Ok;
        throw endedUnclosed();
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

    if ((reply.size() == 1 || reply.size() == 2) && reply[0] == "ok") {
        // Closed, with something to know (an image deleted while it was
        // open, saved under another name).
        if (reply.size() == 2)
            std::fprintf(stderr, "latchkeep-image: %s\n", reply[1].c_str());
        // Success means the supervisor and its helpers have all gone.
        if (pidFd >= 0) {
            pollfd pfd{pidFd, POLLIN, 0};
            while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
            }
            close(pidFd);
        }
        return ExitCode::Ok;
    }
    if (reply.empty() && pidFd >= 0) {
        // Connected in the moment the supervisor died (a killed process
        // holds its sockets a little longer): once it is gone, clear up what
        // it left as for any dead supervisor.
        pollfd pfd{pidFd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) == 1) {
            close(pidFd);
            if (closedMeanwhile())
                return ExitCode::Ok;
            throw endedUnclosed();
        }
    }
    if (pidFd >= 0)
        close(pidFd);
    if (reply.size() == 2 && reply[0] == "busy")
        throw ToolFailure(ExitCode::Busy,
                          "Couldn't detach " + options.target + ": the volume is busy, files on it are open (" + reply[1] + ")");
    if (reply.size() == 2 && reply[0] == "hung")
        throw ToolFailure(ExitCode::Hung, "Couldn't detach " + options.target + ": " + reply[1]);
    if (reply.size() == 2 && reply[0] == "error")
        throw ToolFailure(ExitCode::Failure, "Couldn't detach " + options.target + ": " + reply[1]);
    throw ToolFailure(ExitCode::Failure, "Couldn't detach " + options.target + ": the volume's supervisor did not answer");
}

int runRelease(const ReleaseOptions &options)
{
    if (!KernelHandover::release(options.imagePath, options.waitMs))
        throw ToolFailure(ExitCode::Busy, "The image " + options.imagePath +
                                              " is still in use (a loop device or an attachment holds it); its room "
                                              "is given back by a later sweep");
    return ExitCode::Ok;
}

int runSweep()
{
    Attachments::sweep(RuntimeDir::ensure());
    KernelHandover::sweep(RuntimeDir::ensure());
    Attachments::sweepMountDirectories(RuntimeDir::vaultsDirectory());
    return ExitCode::Ok;
}
