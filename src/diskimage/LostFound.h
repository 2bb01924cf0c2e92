#pragma once

#include <cstdint>
#include <string>

// What a repair leaves in lost+found. e2fsck makes the folder (and puts what
// it rescues there) as root with mode 0700, whoever owns the volume: on an
// ordinary user's volume the rescued files would be out of that user's
// reach, and a removal of the password could not copy them out. Works on the
// decrypted device with nothing mounted, so it holds whichever process
// serves the volume afterwards.
namespace LostFound {

struct Rescue {
    bool present = false;     // the volume has a lost+found at its top
    std::uint64_t files = 0;  // the files in it, at any depth
};

// Gives lost+found and everything in it to the owner of the volume's top
// folder, where any of it belongs to someone else, and counts its files.
// Opens the file system for writing only when there is something to change.
// Throws ToolFailure when the file system can't be read or written.
Rescue giveToOwner(const std::string &device);

} // namespace LostFound
