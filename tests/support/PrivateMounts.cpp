// A smart-folder manager repairs the item beside any mount point that
// disappears, whoever unmounted it. Test programs that create real managers
// would then act on the items of other tests running at the same time (the
// engine's and the CLI's in-place tests). Linking this file gives the program
// a private mount namespace before main() starts, while it still has a single
// thread, so that it and its children see only their own mounts.
#include "PrivateMounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool entered = false;

std::string decodeMountPoint(const std::string &field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out.push_back(char(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::string ownProgram()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Set, to our process id and whether the namespace is private, for the
// start again below.
constexpr const char *restartedVariable = "LATCHKEEP_TEST_PRIVATE_MOUNTS";

// In a chroot the program file lies outside our root as the kernel sees it
// once we have a mount namespace of our own, and /proc/self/exe then names
// it by the host's path: the tests would look for the tools beside a path
// that doesn't exist here. Started again by its name in here, it is ours
// again.
void startAgainIfMoved(const std::string &program, char **argv, bool isPrivate)
{
    if (program.empty() || ownProgram() == program)
        return;
    ::setenv(restartedVariable, (std::to_string(::getpid()) + (isPrivate ? " 1" : " 0")).c_str(), 1);
    ::execv(program.c_str(), argv);
    ::unsetenv(restartedVariable);
    std::fputs("note: this test runs in a chroot, and could not start itself again in its own mount namespace\n",
               stderr);
}

// glibc hands constructors the program's arguments.
__attribute__((constructor)) void enterPrivateMountNamespace(int, char **argv, char **)
{
    if (const char *restarted = std::getenv(restartedVariable)) {
        const std::string value = restarted;
        ::unsetenv(restartedVariable);
        if (std::atol(value.c_str()) == ::getpid()) {
            entered = value.ends_with(" 1");
            if (!entered)
                std::fputs("note: no private mount namespace; this test shares mount events with others\n", stderr);
            return;
        }
    }
    const std::string program = ownProgram();
    if (::unshare(CLONE_NEWNS) != 0) {
        std::fputs("note: no private mount namespace; this test shares mount events with others\n", stderr);
        return;
    }
    // A chroot whose top is no mount point of its own can't be made private.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        startAgainIfMoved(program, argv, false);
        std::fputs("note: no private mount namespace; this test shares mount events with others\n", stderr);
        return;
    }
    entered = true;
    // Our copies of other programs' FUSE mounts would keep those file systems
    // alive after their owners unmount them; drop them (this namespace only).
    std::ifstream table("/proc/self/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(table, line);) {
        const auto separator = line.find(" - ");
        if (separator == std::string::npos || line.compare(separator + 3, 4, "fuse") != 0)
            continue;
        std::size_t start = 0;
        for (int field = 0; field < 4 && start != std::string::npos; ++field)
            start = line.find(' ', start) + 1;
        const std::size_t end = line.find(' ', start);
        points.push_back(decodeMountPoint(line.substr(start, end - start)));
    }
    std::sort(points.begin(), points.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
    for (const std::string &point : points)
        ::umount2(point.c_str(), MNT_DETACH);
    startAgainIfMoved(program, argv, true);
}

} // namespace

bool PrivateMounts::active() { return entered; }
