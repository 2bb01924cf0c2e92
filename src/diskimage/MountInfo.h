#pragma once

#include <functional>
#include <string>
#include <vector>

// The kernel's mount table of this process, /proc/self/mountinfo.
namespace MountInfo {
bool isMountPoint(const std::string &path);
// The mount points of every mount whose source is source.
std::vector<std::string> mountPointsOf(const std::string &source);
// The device ("major:minor") of the mount at path, or "".
std::string deviceOf(const std::string &path);
// Whether a file system of type fstype is mounted at path.
bool isMountedAt(const std::string &path, const std::string &fstype);
// Waits until isMountPoint(path) equals mounted, keepWaiting() turns false or
// timeoutMs passes; returns whether the wanted state was reached. Woken by the
// kernel's change notification on the table rather than by polling in a loop.
bool waitFor(const std::string &path, bool mounted, int timeoutMs, const std::function<bool()> &keepWaiting);
} // namespace MountInfo
