#pragma once

// Running programs from tests without a shell: an argument vector, the
// standard input written and closed, both outputs collected. Plain POSIX,
// for the tool's tests and the volume tests alike.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ToolRun {
    int status = -1;  // the exit code, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Who a program runs as: uid, gid and no other groups.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
};

// A program beside the test binary, or a tool from PATH / sbin.
std::string toolPath(const std::string &name);
// Runs any program and collects its outputs; extraEnv (NAME=value) replaces
// or adds to this process's environment.
ToolRun runProgram(const std::vector<std::string> &argv, const std::string &stdinText = {},
                   const std::vector<std::string> &extraEnv = {}, std::optional<Identity> as = std::nullopt);
std::string readFile(const std::string &path);
// Takes identity for good, in a child about to run as someone else; false
// when the system refused.
bool becomeIdentity(const Identity &identity);
