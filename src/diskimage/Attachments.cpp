#include "Attachments.h"

#include "BlockExport.h"
#include "HostRoom.h"
#include "Messages.h"
#include "MountDir.h"
#include "MountInfo.h"
#include "RuntimeDir.h"
#include "Subprocess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace Attachments {

namespace {

// The runtime directory's entries whose names start with prefix.
std::vector<std::string> entries(const std::string &runtimeDir, const char *prefix)
{
    std::vector<std::string> dirs;
    DIR *d = opendir(runtimeDir.c_str());
    if (!d)
        return dirs;
    while (dirent *entry = readdir(d)) {
        if (std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0)
            dirs.push_back(runtimeDir + "/" + entry->d_name);
    }
    closedir(d);
    return dirs;
}

bool hasTarget(const std::string &dir)
{
    return access((dir + "/" + Messages::targetFileName).c_str(), F_OK) == 0;
}

std::vector<std::string> recorded(const std::string &runtimeDir)
{
    std::vector<std::string> dirs = entries(runtimeDir, "att-");
    // No target yet: an attach is still setting up there.
    std::erase_if(dirs, [](const std::string &dir) { return !hasTarget(dir); });
    return dirs;
}

// A supervisor that died held the room of its image on the host; without
// this, that room stays taken until the item is next opened and closed.
// Only while nobody has the image attached (or is making it): they hold its
// lock.
// False while someone still holds the image (the dead attachment's volume
// server, still writing it out): the record then stays for the next sweep,
// which gives the room back once the image is free.
bool giveBackHeldRoom(const std::string &image)
{
    if (image.empty())
        return true;
    const int fd = open(image.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return true;
    // The volume server of a killed supervisor is told to end with it and
    // holds the lock until it has written the volume out: a few seconds
    // at most.
    bool locked = false;
    for (int waited = 0; waited < 5000 && !locked; waited += 20) {
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK)
            break;
        if (!locked)
            usleep(20000);
    }
    struct stat st {};
    if (locked && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fdatasync(fd) == 0)
        HostRoom::giveBack(fd, 0, static_cast<std::uint64_t>(st.st_size));
    close(fd);
    return locked;
}

} // namespace

std::string endNote(const std::string &dir)
{
    return readSmallFile(dir + "/" + Messages::endNoteName);
}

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

std::string find(const std::string &runtimeDir, const std::string &target, const std::string &resolved)
{
    for (const std::string &dir : recorded(runtimeDir)) {
        const std::string recordedTarget = readSmallFile(dir + "/" + Messages::targetFileName);
        if (!recordedTarget.empty() && (recordedTarget == target || recordedTarget == resolved))
            return dir;
    }
    // The volume's mount moved with a folder above it (renamed or moved
    // away): the mount table still knows it by what it serves.
    for (const std::string &dir : recorded(runtimeDir)) {
        const std::vector<std::string> points =
            MountInfo::mountPointsOf(BlockExport::diskPathIn(dir + "/" + Messages::exportDirName));
        if (std::find(points.begin(), points.end(), resolved) != points.end())
            return dir;
    }
    return {};
}

int connect(const std::string &dir)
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
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(dirFd);
    if (!connected) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

std::vector<Listed> listMounted(const std::string &runtimeDir)
{
    std::vector<Listed> volumes;
    for (const std::string &dir : recorded(runtimeDir)) {
        const std::string target = readSmallFile(dir + "/" + Messages::targetFileName);
        const std::string privateMounts = dir + "/" + Messages::privateMountsDirName + "/";
        if (target.empty() || target.starts_with(privateMounts) || !MountInfo::isMountPoint(target))
            continue;
        // A dead supervisor's record is a sweep's to clear: its volume is
        // nothing to work in, even where its mount still shows.
        const int fd = connect(dir);
        if (fd < 0)
            continue;
        close(fd);
        volumes.push_back({readSmallFile(dir + "/" + Messages::imageFileName), target});
    }
    std::sort(volumes.begin(), volumes.end(),
              [](const Listed &a, const Listed &b) { return a.mountPoint < b.mountPoint; });
    return volumes;
}

void cleanUpStale(const std::string &dir)
{
    const std::string target = readSmallFile(dir + "/" + Messages::targetFileName);
    const std::string exportDir = dir + "/" + Messages::exportDirName;
    const std::string disk = BlockExport::diskPathIn(exportDir);
    // The volume's mount, wherever it is: a supervisor killed before it
    // recorded its target leaves one nobody would find by name.
    for (const std::string &mountPoint : MountInfo::mountPointsOf(disk))
        Subprocess::run({"fusermount3", "-u", "-z", mountPoint});
    if (MountInfo::isMountPoint(exportDir))
        Subprocess::run({"fusermount3", "-u", "-z", exportDir});
    // A private mount directory, sealed while it carried the volume.
    const std::string privateMounts = dir + "/" + Messages::privateMountsDirName;
    if (DIR *d = opendir(privateMounts.c_str())) {
        while (dirent *entry = readdir(d))
            if (entry->d_name[0] != '.')
                MountDir::reclaim(privateMounts + "/" + entry->d_name);
        closedir(d);
    }
    // Sealed under the mount it carried; one we made goes, one of the
    // caller's stays sealed for the caller to repair with its item.
    if (!target.empty() && access((dir + "/" + Messages::createdMarkerName).c_str(), F_OK) == 0 &&
        MountDir::reclaim(target) && rmdir(target.c_str()) == 0)
        RuntimeDir::removeVaultsDirectoryIfOurs();
    if (giveBackHeldRoom(readSmallFile(dir + "/" + Messages::imageFileName)))
        RuntimeDir::removeTree(dir);
}

void sweep(const std::string &runtimeDir)
{
    for (const std::string &dir : entries(runtimeDir, "att-")) {
        if (!hasTarget(dir)) {
            if (RuntimeDir::isAbandoned(dir))
                cleanUpStale(dir);
            continue;
        }
        const int fd = connect(dir);
        if (fd >= 0)
            close(fd);
        else
            cleanUpStale(dir);
    }
    // A create killed while it made its image (its export still mounted,
    // dead); the engine removes the half-made image itself.
    for (const std::string &dir : entries(runtimeDir, "create-")) {
        if (!RuntimeDir::isAbandoned(dir))
            continue;
        const std::string exportDir = dir + "/" + Messages::exportDirName;
        if (MountInfo::isMountPoint(exportDir))
            Subprocess::run({"fusermount3", "-u", "-z", exportDir});
        RuntimeDir::removeTree(dir);
    }
}

void sweepMountDirectories(const std::string &parent)
{
    DIR *d = opendir(parent.c_str());
    if (!d)
        return;
    std::vector<std::string> dead;
    while (dirent *entry = readdir(d)) {
        const std::string path = parent + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && MountDir::isDead(path))
            dead.push_back(path);
    }
    closedir(d);
    for (const std::string &path : dead) {
        if (MountDir::reclaim(path))
            rmdir(path.c_str());
    }
}

} // namespace Attachments
