#pragma once

#include <string>
#include <vector>

// Short messages between the tool's processes: NUL-separated fields, so
// that a path holding a tab or a line feed passes unchanged.
namespace Messages {
bool send(int fd, const std::vector<std::string> &fields);
// Reads until end of file; no fields when nothing arrived.
std::vector<std::string> receiveAll(int fd);

// Files in an attachment's runtime directory.
inline const char *controlSocketName = "control";
inline const char *targetFileName = "target";
inline const char *logFileName = "log";
inline const char *exportDirName = "export";
// With -nobrowse: the private directory that holds the mount point.
inline const char *privateMountsDirName = "mnt";
// Present when the supervisor made the mount point and so removes it.
inline const char *createdMarkerName = "created-mount-point";
// The image the attachment serves, so that room a dead one held can be
// handed back.
inline const char *imageFileName = "image";
// Left by a volume that ended by itself with something gone wrong: why.
inline const char *endNoteName = "ended";
} // namespace Messages
