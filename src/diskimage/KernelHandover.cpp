#include "KernelHandover.h"

#include "Attachments.h"
#include "HostRoom.h"
#include "RuntimeDir.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace KernelHandover {

namespace {

constexpr const char *recordPrefix = "room-";

std::string resolved(const std::string &path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

std::string recordName(const struct stat &st)
{
    return std::string(recordPrefix) + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
}

// The first sector's payload offset of a LUKS1 header, in bytes; 0 when the
// file is no LUKS1 container.
std::uint64_t payloadOffset(int fd)
{
    static const unsigned char magic[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
    unsigned char header[108] = {};
    if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, magic, sizeof magic) != 0)
        return 0;
    const std::uint64_t sectors = (std::uint64_t{header[104]} << 24) | (std::uint64_t{header[105]} << 16) |
                                  (std::uint64_t{header[106]} << 8) | std::uint64_t{header[107]};
    return sectors * 512;
}

// Gives the room of the image open at fd back, when nothing holds it.
bool releaseOpen(int fd, const std::string &path, const struct stat &st)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !loopDeviceOf(path, st).empty())
        return false;
    const std::uint64_t offset = payloadOffset(fd);
    // What the loop device wrote may still be in the page cache: on disk
    // first, so that only what was never written reads as a hole.
    if (offset > 0 && fdatasync(fd) == 0)
        HostRoom::giveBack(fd, offset, static_cast<std::uint64_t>(st.st_size));
    return true;
}

} // namespace

void record(int imageFd, const std::string &imagePath)
{
    struct stat st {};
    if (fstat(imageFd, &st) != 0)
        return;
    const std::string path = RuntimeDir::ensure() + "/" + recordName(st);
    const int fd = open((path + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool written = write(fd, imagePath.data(), imagePath.size()) == static_cast<ssize_t>(imagePath.size());
    if (close(fd) == 0 && written)
        rename((path + ".new").c_str(), path.c_str());
    else
        unlink((path + ".new").c_str());
}

std::string loopDeviceOf(const std::string &path, const struct stat &st)
{
    DIR *d = opendir("/sys/block");
    if (!d)
        return {};
    std::string found;
    while (dirent *entry = readdir(d)) {
        if (std::strncmp(entry->d_name, "loop", 4) != 0)
            continue;
        std::string backing = Attachments::readSmallFile(std::string("/sys/block/") + entry->d_name + "/loop/backing_file");
        while (!backing.empty() && backing.back() == '\n')
            backing.pop_back();
        struct stat other {};
        // A deleted backing file shows as "<path> (deleted)": not ours, whose
        // path still names it. Renamed, it shows its path now.
        if (backing == path && stat(backing.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
            other.st_ino == st.st_ino) {
            found = std::string("/dev/") + entry->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

bool release(const std::string &imagePath, int waitMs)
{
    const int fd = open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        return true;
    }
    const std::string recordPath = RuntimeDir::ensure() + "/" + recordName(st);
    if (access(recordPath.c_str(), F_OK) != 0) {
        close(fd);
        return true;
    }
    // The loop device goes a moment after its deletion was asked for: udev
    // may still have it open, and the kernel clears it when the last user
    // lets go.
    bool released = false;
    for (int waited = 0;; waited += 50) {
        if ((released = releaseOpen(fd, resolved(imagePath), st)))
            break;
        if (waited >= waitMs)
            break;
        usleep(50000);
    }
    if (released)
        unlink(recordPath.c_str());
    close(fd);
    return released;
}

void sweep(const std::string &runtimeDir)
{
    DIR *d = opendir(runtimeDir.c_str());
    if (!d)
        return;
    std::vector<std::string> records;
    while (dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.starts_with(recordPrefix) && !name.ends_with(".new"))
            records.push_back(runtimeDir + "/" + name);
    }
    closedir(d);
    for (const std::string &recordPath : records) {
        const std::string imagePath = Attachments::readSmallFile(recordPath);
        const int fd = imagePath.empty() ? -1 : open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st {};
        // Gone, or another file by now: nothing of it to give back.
        if (fd < 0 || fstat(fd, &st) != 0 || runtimeDir + "/" + recordName(st) != recordPath) {
            if (fd >= 0 || errno == ENOENT)
                unlink(recordPath.c_str());
            if (fd >= 0)
                close(fd);
            continue;
        }
        if (releaseOpen(fd, resolved(imagePath), st))
            unlink(recordPath.c_str());
        close(fd);
    }
}

} // namespace KernelHandover
