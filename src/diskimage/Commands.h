#pragma once

#include "Options.h"

#include <string>
#include <vector>

// The tool's commands; each returns the exit status or throws ToolFailure.
int runCreate(const CreateOptions &options);
int runAttach(const AttachOptions &options);
int runDetach(const DetachOptions &options);
// The per-attachment daemon that attach starts; not for direct use.
int runSupervisor(const std::vector<std::string> &args);

// The command word that starts the supervisor.
inline const char *supervisorCommand = "__supervise";

// fsync of the directory holding path, so a new or renamed entry lasts.
void syncParentDirectory(const std::string &path);
