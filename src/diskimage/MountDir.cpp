#include "MountDir.h"

#include "MountInfo.h"
#include "ToolFailure.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void setImmutable(int fd, bool on)
{
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return;
    const int wanted = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    // Only root (CAP_LINUX_IMMUTABLE) may; for everyone else the mode does it.
    if (wanted != flags)
        ioctl(fd, FS_IOC_SETFLAGS, &wanted);
}

// Lifts the seal of the directory at path and gives it mode; returns it
// open (the caller closes it), or -1 when that didn't work out. Root opens
// it whatever its mode, and must lift the immutable flag before the mode can
// change; anyone else first needs the mode back to open it.
int openUnsealed(const std::string &path, mode_t mode)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && chmod(path.c_str(), mode) == 0)
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    setImmutable(fd, false);
    if (fchmod(fd, mode) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool MountDir::isEmpty(int fd)
{
    const int copy = dup(fd);
    DIR *d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0)
            close(copy);
        return false;
    }
    bool empty = true;
    while (dirent *entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(d);
    return empty;
}

MountDir::~MountDir()
{
    if (m_fd >= 0)
        close(m_fd);
}

void MountDir::open(const std::string &path)
{
    m_path = path;
    m_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_fd < 0)
        throwErrno("The mount point " + path + " is not usable", ExitCode::BadMountPoint);
    struct stat st {};
    if (fstat(m_fd, &st) == 0)
        m_mode = st.st_mode & 07777;
}

void MountDir::seal()
{
    if (m_fd < 0)
        return;
    fchmod(m_fd, 0);
    setImmutable(m_fd, true);
    close(m_fd);
    m_fd = -1;
    m_sealed = true;
}

void MountDir::unseal()
{
    if (!m_sealed || MountInfo::isMountPoint(m_path))
        return;
    if (const int fd = openUnsealed(m_path, m_mode); fd >= 0)
        close(fd);
    m_sealed = false;
}

bool MountDir::isDead(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 07777) == 0 && !MountInfo::isMountPoint(path);
}

bool MountDir::reclaim(const std::string &path)
{
    if (!isDead(path))
        return false;
    const int fd = openUnsealed(path, 0700);
    if (fd < 0)
        return false;
    // Someone may have got in after all (the owner can chmod it back):
    // whatever is inside is theirs, and it stays an ordinary directory.
    const bool empty = isEmpty(fd);
    close(fd);
    return empty;
}
