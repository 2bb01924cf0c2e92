#pragma once

// What the disk-image tool's volumes leave behind when a test is done with
// them, or when their processes die: helpers still running, and mount
// directories sealed against saving in the clear. Plain POSIX, for the Qt
// tests and the tool's own alike.

#include <string>
#include <sys/types.h>
#include <vector>

namespace Leftovers {

// The processes of a test's private runtime directory, the XDG_RUNTIME_DIR
// it hands its tools: the tools and every helper they left running. Found
// by their environment, or by an argument below that directory (the
// supervisor's, whose environment is hidden from all but root because it
// makes itself undumpable). This process is not among them.
std::vector<pid_t> ofRuntimeDirectory(const std::string &dir);

// The file-system process (ours or fuse2fs) of the volume mounted at
// mountPoint (the path as the tool was given it); none when none runs.
std::vector<pid_t> filesystemOf(const std::string &mountPoint);
// Kills outright, as a crash would, the server (ours or fuse2fs) of the volume mounted
// at mountPoint (the path as the tool was given it); false when none runs.
bool killFilesystemOf(const std::string &mountPoint);

// Processes stopped (SIGSTOP) from here to the end of the scope, or to
// resume(), whatever happens in between: a test that fails half-way
// leaves nothing stopped behind it.
class Stopped {
public:
    explicit Stopped(const std::vector<pid_t> &pids);
    ~Stopped();
    Stopped(const Stopped &) = delete;
    Stopped &operator=(const Stopped &) = delete;
    void resume();

private:
    std::vector<pid_t> m_pids;
};

// Whether fuse2fs serves the volume mounted at mountPoint (the path as the
// tool was given it), rather than our own volume server.
bool fuse2fsServes(const std::string &mountPoint);

// Gone, or a zombie: either way it has let go of its descriptors and locks.
bool ended(pid_t pid);

// The volumes' supervisors among pids (the disk-image tool's "__supervise").
std::vector<pid_t> supervisorsAmong(const std::vector<pid_t> &pids);
// Kills each outright and waits, up to twenty seconds, until each has ended (a
// dying process loses its command line before its files, so only ended()
// tells); false when one is still there.
bool killAndAwait(const std::vector<pid_t> &pids);

// Root ignores modes: only the immutable flag keeps root out of a sealed
// directory. Whether this user can set it on a directory made in dir; true
// for everyone else, whom the mode keeps out.
bool canSealAsRoot(const std::string &dir);

// Whether a new file can be made in dir (it is removed again at once).
bool canCreateIn(const std::string &dir);

// An entry no deletion can take, root's included: immutable from here to the
// end of the scope, whatever happens in between, so that the test's folder
// can still be removed. isSet() is false where the file system has no such
// flag.
class Immutable {
public:
    explicit Immutable(const std::string &path);
    ~Immutable();
    Immutable(const Immutable &) = delete;
    Immutable &operator=(const Immutable &) = delete;
    bool isSet() const { return m_set; }
    // Why it could not be set, for a test's skip.
    static const char *whyNot();

private:
    std::string m_path;
    bool m_set = false;
};

// Lifts the immutable flag below root and gives the owner every right there,
// so that the test's folder can be deleted: a volume whose processes died
// leaves its directory sealed, and cp -a copies read-only folders.
void makeRemovable(const std::string &root);

} // namespace Leftovers
