#pragma once

#include <string>
#include <vector>

// The attachments recorded in the runtime directory: one "att-*" directory
// per supervisor, holding its control socket, the recorded target (the
// mount point, or the device file with -nomount), the image it serves and,
// once the volume ended by itself, why (see Messages).
namespace Attachments {
// The attachment directory whose target is target (as given or resolved), or "".
std::string find(const std::string &runtimeDir, const std::string &target, const std::string &resolved);
// A connection to the supervisor of dir; -1 when nobody answers.
int connect(const std::string &dir);
// Takes down what a supervisor that was killed left behind: its mounts
// (only those that are really its own) and its files.
void cleanUpStale(const std::string &dir);
// cleanUpStale for every recorded attachment whose supervisor is gone.
void sweep(const std::string &runtimeDir);
// Removes the sealed directories in parent (~/Vaults) that volumes whose
// processes died left behind (see MountDir).
void sweepMountDirectories(const std::string &parent);
// A volume attached for its user to work in: mounted on ~/Vaults or on a
// folder of the caller's choice, with its supervisor alive. A pipeline's
// private mounts and the devices of -nomount are no such volume.
struct Listed {
    std::string image;
    std::string mountPoint;
};
// Those volumes, by mount point.
std::vector<Listed> listMounted(const std::string &runtimeDir);
// Why the volume of dir ended by itself, when it left a note; else "".
std::string endNote(const std::string &dir);

std::string readSmallFile(const std::string &path);
} // namespace Attachments
