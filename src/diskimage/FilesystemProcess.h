#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

// A volume's file-system process (fuse2fs, or our volume server) as its
// supervisor sees it from outside while a close waits on it: whether it has
// ended or is stopped, whether it still gets anywhere, and the means to end
// it when it doesn't. A look reads only /proc, /sys and the image's cached
// attributes, so that it never waits on the process, its mount or the
// disk it writes to.
class FilesystemProcess {
public:
    FilesystemProcess() = default;
    ~FilesystemProcess();
    FilesystemProcess(const FilesystemProcess &) = delete;
    FilesystemProcess &operator=(const FilesystemProcess &) = delete;

    // pid: a child of ours, not reaped yet; fuseDevice: "major:minor" of
    // its mount ("" for none); imageFd: the image it writes, directly or
    // through our block export.
    void watch(pid_t pid, const std::string &fuseDevice, int imageFd);
    pid_t pid() const { return m_pid; }
    // Exited, reaped or not: seen through a pidfd, so a reused pid is never
    // taken for it.
    bool ended() const;
    // Stopped by a signal or a debugger: it can do nothing until let go.
    bool stopped() const;

    // Takes a look and tells whether the process got anywhere since the
    // previous one: it used the processor or is waiting for it, wrote the
    // image, answered its FUSE connection's requests, or waits on a disk
    // that is writing. What it can't be seen doing counts as nothing: a
    // process blocked on something else for good looks the same.
    bool moved();
    // How long the looks have seen no move, counted from watch() or
    // restart() at the earliest.
    std::chrono::milliseconds stillFor() const;
    void restart();

    void signal(int sig) const;
    // Cuts its FUSE connection through fusectl (mounted, and the connection
    // ours), so that nobody waits on the process any more, whatever it is
    // doing; false where that can't be done, and only its end closes the
    // connection.
    bool abortConnection() const;

private:
    struct Look {
        unsigned long long cpuTicks = 0;
        long long imageChanged = 0;  // the image's mtime, in ns
        long long waiting = -1;      // requests its connection waits on; -1: unknown
        unsigned long long diskWork = 0;
        bool running = false;        // a thread of it runs or waits for the processor
        bool onDisk = false;         // a thread of it waits in the kernel (I/O, a request)
    };
    Look look() const;
    std::string connectionDir() const;

    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_imageFd = -1;
    std::string m_fuseDevice;
    std::string m_diskStat;  // /sys/dev/block/M:m/stat of the image's disk, when it has one
    Look m_last;
    std::chrono::steady_clock::time_point m_lastMove;
};
