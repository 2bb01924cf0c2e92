#pragma once

#include <string>
#include <vector>

// The volume server: one process per attached volume that serves the ext4
// inside an image on its mount point, through libfuse's low-level interface
// (inode numbers, not paths) on libext2fs, reading and writing the image
// through our own encrypted channel. The supervisor starts it; it never
// touches its own mount, so a request to it can never wait on itself.
//
// Arguments: mount point, source name for the mount table, payload offset,
// payload size, flags ("rw" or "ro"). Descriptors: 3 the image, 4 a pipe
// carrying the 64-byte volume key.
int runVolumeServer(const std::vector<std::string> &args);

// The command word that starts it.
inline const char *volumeServerCommand = "__serve";
