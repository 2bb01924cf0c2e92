#pragma once

#include <string>
#include <sys/stat.h>

// An image handed over to the kernel (udisks2 sets up a loop device on it,
// dm-crypt unlocks it, ext4 mounts it) after `prepare` has repaired it,
// grown it and held its room on the host. The room stays held for as long
// as the kernel has the image, and no process of ours lives meanwhile to
// give it back; so prepare leaves a record in the runtime directory, and
// `release` (at the close) or a later sweep (after a crash) gives the room
// back once nothing holds the image any more.
//
// "Nothing holds it" is told two ways, and both must agree: nobody holds
// the image's lock (the engine takes it on the descriptor it hands to
// udisks2, and the loop device keeps that descriptor, with its lock, for as
// long as it exists), and no loop device is backed by the file (one set up
// by some other program carries no lock).
namespace KernelHandover {

// Notes that the image open at imageFd (at imagePath) holds room the kernel
// may be using.
void record(int imageFd, const std::string &imagePath);
// The loop device ("/dev/loop3") backed by the file at path (resolved),
// which st describes; "" when none. Only a backing file named path is
// looked at: one on a hung mount elsewhere must not hang us.
std::string loopDeviceOf(const std::string &path, const struct stat &st);
// Gives the room of the image back once nothing holds it, waiting up to
// waitMs for that; true when done (or nothing was recorded), false when it
// is still held (a later sweep tries again).
bool release(const std::string &imagePath, int waitMs);
// release, without waiting, for every record.
void sweep(const std::string &runtimeDir);

} // namespace KernelHandover
