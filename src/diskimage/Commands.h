#pragma once

// latchkeep-image, the disk-image tool: create, attach, detach, and the
// supervisor that serves each attachment. It links no Qt, so that the daemon
// left running per attachment stays small and holds nothing it doesn't need.
// That is why it has its own small subprocess runner (Subprocess), secret
// buffer (SecretBuffer) and mount-table reader (MountInfo) beside those of
// src/process and src/core, on purpose: keep them apart.

#include "Options.h"

#include <string>
#include <vector>

// The tool's commands; each returns the exit status or throws ToolFailure.
int runCreate(const CreateOptions &options);
// Also prepare (AttachOptions::prepare).
int runAttach(const AttachOptions &options);
int runRelease(const ReleaseOptions &options);
int runDetach(const DetachOptions &options);
// Whether the passphrase opens the image, without attaching anything; with
// -plist, what else that opening leads to (KeysCommand.cpp).
int runCheck(const CheckOptions &options);
// What the header says of its keyslots, without any key.
int runInspect(const InspectOptions &options);
// A change of password in two steps, so that one of the two passwords
// opens the image whenever the change is cut short: a keyslot for the new
// password beside the old, then, once the caller has the new key file in
// place, the old ones removed.
int runAddPass(const AddPassOptions &options);
int runPrunePass(const PrunePassOptions &options);
// Rebuilds a damaged header from its copy in the key file.
int runRepair(const RepairOptions &options);
// Clears what volumes whose processes died left: their records and mounts
// in the runtime directory, their sealed directories in ~/Vaults.
int runSweep();
// Lists the volumes attached for their user to work in (an XML property
// list with -plist, else one "<mount point>\t<image>" line each).
int runInfo(const std::vector<std::string> &args);
// The per-attachment daemon that attach starts; not for direct use.
int runSupervisor(const std::vector<std::string> &args);

// The command word that starts the supervisor.
inline const char *supervisorCommand = "__supervise";

// The image at path, open, checked to be a regular file with a LUKS header.
// An attachment locks it for as long as it lasts; a look that changes
// nothing (checkpass) neither writes nor locks, so it may ask an image that
// is attached.
// With onlyReadable, an image that can't be written where it lies (a
// read-only disk, a file without write permission) is opened for reading
// and onlyReadable says so; without it, that is an error.
int openImage(const std::string &path, bool forAttachment = true, bool *onlyReadable = nullptr);

// fsync of the directory holding path, so a new or renamed entry lasts.
void syncParentDirectory(const std::string &path);
