#pragma once

// Trees for tests of what a copy keeps: one folder holding every kind of
// entry and attribute cp -a keeps, and a description of a tree that two
// equal copies share. Plain POSIX, for the tool's tests and the engine's.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace TreeAttributes {

constexpr uid_t kNobody = 65534;

void writeFile(const std::string &path, const std::string &data);
// A deterministic pseudo-random pattern of length bytes.
std::string pattern(std::size_t length, unsigned seed);

// Names with a line feed, both Unicode forms of one letter and a leading
// dash, hard links across folders, extended attributes and ACLs (on the
// folder itself too), a sparse file and one whose holes leave more extents
// than an inode holds, a fifo, a socket, a device (as root), a folder of
// 1 500 files, set-id and sticky modes, foreign owners (as root), short,
// long and dangling links, and times with nanoseconds before 1970, in the
// 1980s and past 2038. The folder is made with mode 0750.
void makeTrickyFolder(const std::string &root);

struct WalkedEntry {
    std::string relative;  // "." for the root
    struct stat st;
    std::string path;
};
// Every entry with its lstat, taken before anything below it is read. An
// empty lost+found is reported as a failure: no volume should show one.
std::vector<WalkedEntry> walk(const std::string &root);

// Each entry's kind, mode, owner, links, size, holes, device, link target,
// extended attributes, content and modification time in whole seconds
// (what fuse2fs shows), hard links named by the first path of their inode.
// Contents are read last, without moving access times where that is
// allowed.
std::map<std::string, std::string> attributes(const std::string &root);

// Passes when both are equal; otherwise lists the entries that differ.
::testing::AssertionResult same(const std::map<std::string, std::string> &actual,
                                const std::map<std::string, std::string> &expected);

// "seconds.nanoseconds" of access and modification times, per entry.
std::map<std::string, std::string> times(const std::vector<WalkedEntry> &entries);
std::string timeText(const timespec &t);

} // namespace TreeAttributes
