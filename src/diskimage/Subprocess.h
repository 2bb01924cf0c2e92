#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Child processes of the tool, started with an argument vector (never a
// shell) and only async-signal-safe calls between fork and exec, because the
// supervisor forks while its block-export threads run.
namespace Subprocess {

struct Spawn {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH, then /usr/sbin and /sbin
    int stdinFd = -1;               // -1: /dev/null
    int stdoutFd = -1;              // -1: /dev/null
    int stderrFd = -1;              // -1: same as stdout
    bool newSession = false;
    bool dieWithParent = false;     // SIGTERM when the spawning thread's process dies
    std::vector<int> keepFds;       // inherited as fds 3, 4, ... in this order
};

struct Result {
    int status = -1;     // exit code, or 128 + signal
    std::string output;  // stdout and stderr together
};

// Absolute path of a tool, or the name itself when not found.
std::string findTool(const std::string &name);
pid_t start(const Spawn &spawn);
// Waits for pid and returns its exit code, or 128 + the signal that ended it.
int wait(pid_t pid);
// Non-blocking: true and the status when pid has ended.
bool tryWait(pid_t pid, int &status);
// In a child just forked from a process that serves a FUSE connection (the
// block export), for work done without an exec: closes every descriptor from
// 3 on but keep. The child's copies of the connection's descriptors would
// keep it open after the server died, and any request the child made to it
// would then wait forever.
void closeAllBut(int keep);
// A run that a signal handler may cut short: it sets stop and sends
// SIGTERM to pid while that is not 0. Whichever comes first, the handler
// or the start, the tool is told.
struct Stoppable {
    volatile sig_atomic_t pid = 0;
    volatile sig_atomic_t stop = 0;
};
// Runs argv to completion, collecting both outputs. The tool gets SIGTERM
// when we die: whatever it works on is ours, and of no use to anyone then.
Result run(const std::vector<std::string> &argv, Stoppable *stoppable = nullptr);
// Runs a step that reads or writes a volume through this process's own
// block export in a child process, and returns what the step returned, or
// rethrows what it failed with. A request to our own server must never come
// from the process that serves it (see BlockExport::flush): killed in the
// middle of one, it could never end.
std::string inChild(const std::function<std::string()> &step);
// The message of a failed run for the user: the last non-empty output line,
// or "exit status N".
std::string describe(const Result &result);

} // namespace Subprocess
