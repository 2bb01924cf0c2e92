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
// Whether the passphrase opens the image, without attaching anything.
int runCheck(const CheckOptions &options);
// Clears what volumes whose processes died left: their records and mounts
// in the runtime directory, their sealed directories in ~/Vaults.
int runSweep();
// The per-attachment daemon that attach starts; not for direct use.
int runSupervisor(const std::vector<std::string> &args);

// The command word that starts the supervisor.
inline const char *supervisorCommand = "__supervise";

// fsync of the directory holding path, so a new or renamed entry lasts.
void syncParentDirectory(const std::string &path);
