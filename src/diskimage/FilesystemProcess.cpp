#include "FilesystemProcess.h"

#include "Attachments.h"
#include "MountInfo.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *fusectl = "/sys/fs/fuse/connections";

// The fields of /proc/.../stat after the command name, which may itself
// hold spaces and parentheses: [0] is the state, [11] and [12] the user
// and system time in ticks.
std::vector<std::string> statFields(const std::string &path)
{
    const std::string stat = Attachments::readSmallFile(path);
    const std::size_t close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    while (rest >> field)
        fields.push_back(field);
    return fields;
}

unsigned long long number(const std::string &text)
{
    return std::strtoull(text.c_str(), nullptr, 10);
}

} // namespace

FilesystemProcess::~FilesystemProcess()
{
    if (m_pidFd >= 0)
        close(m_pidFd);
}

void FilesystemProcess::watch(pid_t pid, const std::string &fuseDevice, int imageFd)
{
    if (m_pidFd >= 0)
        close(m_pidFd);
    m_pid = pid;
    m_pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    m_fuseDevice = fuseDevice;
    m_imageFd = imageFd;
    struct stat st {};
    m_diskStat.clear();
    // A disk of its own (not tmpfs, FUSE or a network share): its counters
    // tell whether a wait on it gets anywhere.
    if (fstat(imageFd, &st) == 0 && major(st.st_dev) != 0) {
        const std::string path =
            "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + "/stat";
        if (access(path.c_str(), R_OK) == 0)
            m_diskStat = path;
    }
    restart();
}

bool FilesystemProcess::ended() const
{
    if (m_pidFd < 0)
        return true;
    pollfd pfd{m_pidFd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
}

bool FilesystemProcess::stopped() const
{
    if (ended())
        return false;
    const std::vector<std::string> fields = statFields("/proc/" + std::to_string(m_pid) + "/stat");
    return !fields.empty() && (fields[0] == "T" || fields[0] == "t");
}

FilesystemProcess::Look FilesystemProcess::look() const
{
    Look seen;
    const std::string proc = "/proc/" + std::to_string(m_pid);
    const std::vector<std::string> whole = statFields(proc + "/stat");
    if (whole.size() > 12)
        seen.cpuTicks = number(whole[11]) + number(whole[12]);
    // The first thread's state is not the others': the volume server's
    // main thread only waits for its workers.
    if (DIR *tasks = opendir((proc + "/task").c_str())) {
        while (dirent *entry = readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::vector<std::string> fields = statFields(proc + "/task/" + entry->d_name + "/stat");
            if (fields.empty())
                continue;
            seen.running = seen.running || fields[0] == "R";
            seen.onDisk = seen.onDisk || fields[0] == "D";
        }
        closedir(tasks);
    }
    // Cached attributes only: asking the image's file system (a share, a
    // FUSE mount) could hang this look along with the process.
    struct statx stx {};
    if (m_imageFd >= 0 && statx(m_imageFd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MTIME, &stx) == 0)
        seen.imageChanged = static_cast<long long>(stx.stx_mtime.tv_sec) * 1000000000LL + stx.stx_mtime.tv_nsec;
    if (const std::string dir = connectionDir(); !dir.empty()) {
        const std::string waiting = Attachments::readSmallFile(dir + "/waiting");
        if (!waiting.empty())
            seen.waiting = static_cast<long long>(number(waiting));
    }
    if (!m_diskStat.empty()) {
        // Sectors written and the time the disk was busy.
        std::istringstream counters(Attachments::readSmallFile(m_diskStat));
        std::vector<unsigned long long> values;
        unsigned long long value = 0;
        while (counters >> value)
            values.push_back(value);
        if (values.size() > 9)
            seen.diskWork = values[6] + values[9];
    }
    return seen;
}

bool FilesystemProcess::moved()
{
    const auto now = std::chrono::steady_clock::now();
    if (ended()) {
        m_lastMove = now;
        return true;
    }
    const Look seen = look();
    const bool answered = m_last.waiting >= 0 && seen.waiting >= 0 && seen.waiting < m_last.waiting;
    const bool wrote = seen.imageChanged != m_last.imageChanged;
    // Waiting in the kernel counts while the image's disk works: a long
    // fsync. On a disk whose counters we can't see (or one held up by
    // something else for good), such a wait looks like nothing.
    const bool diskWorks = seen.onDisk && seen.diskWork != m_last.diskWork;
    const bool result = seen.cpuTicks != m_last.cpuTicks || seen.running || answered || wrote || diskWorks;
    m_last = seen;
    if (result)
        m_lastMove = now;
    return result;
}

std::chrono::milliseconds FilesystemProcess::stillFor() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_lastMove);
}

void FilesystemProcess::restart()
{
    m_last = look();
    m_lastMove = std::chrono::steady_clock::now();
}

void FilesystemProcess::signal(int sig) const
{
    if (m_pidFd >= 0)
        syscall(SYS_pidfd_send_signal, m_pidFd, sig, nullptr, 0);
}

std::string FilesystemProcess::connectionDir() const
{
    // The connection's number is the minor of its mount's device (FUSE
    // mounts have major 0); its control files belong to whoever mounted it.
    const std::size_t colon = m_fuseDevice.find(':');
    if (colon == std::string::npos || m_fuseDevice.substr(0, colon) != "0" || !MountInfo::isMountedAt(fusectl, "fusectl"))
        return {};
    const std::string dir = std::string(fusectl) + "/" + m_fuseDevice.substr(colon + 1);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != getuid())
        return {};
    return dir;
}

bool FilesystemProcess::abortConnection() const
{
    const std::string dir = connectionDir();
    if (dir.empty())
        return false;
    const int fd = open((dir + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = write(fd, "1", 1) == 1;
    close(fd);
    return done;
}
