#pragma once

#include <string>
#include <sys/types.h>

// A directory a volume is mounted on. While the volume is up, the directory
// underneath is sealed: no permissions at all, and the immutable flag where
// this user may set it (root may, and mode bits mean nothing to root). Should
// the volume's processes die, the mount vanishes and leaves the sealed
// directory behind: programs that go on saving there get an error instead of
// writing the user's files in the clear onto the host disk.
class MountDir {
public:
    MountDir() = default;
    ~MountDir();
    MountDir(const MountDir &) = delete;
    MountDir &operator=(const MountDir &) = delete;

    // Takes hold of an existing directory before anything is mounted on it;
    // throws ToolFailure.
    void open(const std::string &path);
    // Seals the directory underneath the mount that now covers it, and lets
    // go of it: no program of the volume's own holds anything there.
    void seal();
    // Gives the directory its mode back once nothing is mounted on it (the
    // volume was closed properly).
    void unseal();
    // The directory is at path now: a folder above it was renamed.
    void moved(const std::string &path) { m_path = path; }

    // A sealed directory that nothing is mounted on: left by a volume whose
    // processes died. Only this user's own, only when empty.
    static bool isDead(const std::string &path);
    // Makes a dead one an ordinary empty directory again (mode 0700), so it
    // can be mounted on or removed; false when path is no dead directory.
    static bool reclaim(const std::string &path);
    // Whether the directory open at fd has no entries at all.
    static bool isEmpty(int fd);

private:
    int m_fd = -1;
    std::string m_path;
    mode_t m_mode = 0700;
    bool m_sealed = false;
};
