#pragma once

// What a row of the differential table does to a volume, and what it saw:
// each call and each look at an entry is written down as one line of text,
// so that the same row run on two volumes gives two transcripts that must be
// equal. Everything is relative to the row's own folder (the *at calls on
// its descriptor), and nothing that legitimately differs between two volumes
// is written as it is: inode numbers become labels in order of appearance,
// times taken from the clock become "recent", free space is compared by
// relation.

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// A call's result with the errno it left, taken at once.
struct Outcome {
    long value;
    int error;
};
inline Outcome outcome(long value) { return {value, value < 0 ? errno : 0}; }

class Probe {
public:
    // Lines go to outFd as they are made, so a row that hangs or crashes
    // half-way still tells how far it came.
    Probe(int dirFd, int outFd);

    int dir() const { return m_dir; }
    void note(const std::string &line);

    // Writes "what -> 0", "what -> 42" or "what -> EACCES" and returns the
    // value.
    long record(const std::string &what, Outcome result);

    // Entries.
    long creat(const std::string &name, mode_t mode = 0644);  // O_CREAT|O_EXCL, closed again
    long open(const std::string &name, int flags, mode_t mode = 0644);  // the descriptor, or -1
    long close(int fd);
    long mkdir(const std::string &name, mode_t mode = 0755);
    long mknod(const std::string &name, mode_t mode, dev_t device = 0);
    long link(const std::string &from, const std::string &to, int flags = 0);
    long symlink(const std::string &target, const std::string &name);
    long rename(const std::string &from, const std::string &to, unsigned flags = 0);
    long unlink(const std::string &name);
    long rmdir(const std::string &name);
    long chmod(const std::string &name, mode_t mode);
    long chown(const std::string &name, uid_t uid, gid_t gid);  // of the entry itself, never a link's target
    long truncate(const std::string &name, off_t length);
    long utimens(const std::string &name, timespec atime, timespec mtime, int flags = AT_SYMLINK_NOFOLLOW);
    long readlink(const std::string &name);  // writes the target
    long access(const std::string &name, int mode);
    long setxattr(const std::string &name, const std::string &key, const std::string &value, int flags = 0);
    long getxattr(const std::string &name, const std::string &key, std::size_t size = 65536);  // writes the value
    long removexattr(const std::string &name, const std::string &key);
    // A socket bound at name, and whether another can connect to it.
    long bindSocket(const std::string &name);

    // Descriptors.
    long pwrite(int fd, const std::string &data, off_t offset);
    long pread(int fd, std::size_t size, off_t offset);  // writes what came back
    long ftruncate(int fd, off_t length);
    long fallocate(int fd, int mode, off_t offset, off_t length);
    long fsync(int fd);
    long fdatasync(int fd);
    // SEEK_DATA and SEEK_HOLE on a file some descriptor of the row has open
    // for writing are marked so: a FUSE server can't see the data still in
    // the kernel's cache, and may refuse to answer (EINVAL) rather than
    // answer wrong.
    long lseek(int fd, off_t offset, int whence);
    void fstat(int fd, bool withBlocks = false);

    // Looks.
    void stat(const std::string &name, bool withBlocks = false);  // lstat
    void list(const std::string &name = ".");                    // every entry with its type, sorted
    void content(const std::string &name);                       // size and digest, or the text itself
    void xattrs(const std::string &name);                        // names and values, sorted
    // The data ranges SEEK_DATA/SEEK_HOLE give. settled: as stored, with the
    // file's cached pages written and dropped first (ext4 reports the pages
    // it holds over unwritten extents as data).
    void holes(const std::string &name, bool settled = false);
    void statfs();
    // f_bavail of the volume, for rows that compare free space themselves.
    unsigned long long freeBlocks();
    // The entry's lstat as it is, for rows that test a relation themselves.
    bool rawStat(const std::string &name, struct stat &st);

    // Which of atime, mtime and ctime of each of names op changed: before
    // op, atime and mtime are set to known old values and the clock is let
    // past ctime, so a change shows however coarse the volume's clock is.
    // Writes "what changes name:amc ..." with "-" for what stayed.
    void touches(const std::string &what, const std::vector<std::string> &names, const std::function<void()> &op);

    // A name as it shows in transcripts: long ones by length and start.
    static std::string shown(const std::string &name);
    static std::string errnoName(int error);
    // The contents as they show in transcripts.
    static std::string summary(const std::string &bytes);
    static constexpr const char *openForWriting = "[open for writing]";

private:
    std::string statText(const struct stat &st, bool withBlocks);
    std::string timeText(const timespec &t) const;
    std::string inodeLabel(ino_t inode);
    // openForWriting when one of the row's own writers has fd's file open.
    std::string writersMark(int fd) const;

    int m_dir;
    int m_out;
    timespec m_start;
    std::map<ino_t, int> m_inodes;
    std::map<int, ino_t> m_writers;  // descriptors open for writing, and their files
};

// POSIX ACLs in the short text form of setfacl ("u::rw-,u:1001:r--,g::r--,
// m::r--,o::---"), as the extended attribute's bytes, and back.
std::string aclBytes(const std::string &text);
std::string aclText(const std::string &bytes);
