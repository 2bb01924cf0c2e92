/*
 * Finds the processes that serve or supervise a volume by scanning /proc, signals them, and clears
 * what blocks deleting a test's folder. The finders return plain pid lists, which the killing and
 * stopping code takes as input, so a list describes one moment and is not refreshed. Stopped,
 * Immutable and Reaper each hold something that must be released, and their destructors do it when
 * a test leaves early. Reaper also covers the death of the test process itself, through a shell
 * waiting on a pipe.
 */
#include "Leftovers.h"

#include "ToolRuns.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Leftovers {

namespace {

// Runs argv to its end, its output dropped: only what it does counts.
void run(std::vector<std::string> argv)
{
    // The pointers lead into argv's own strings. It is taken by value, so they are writable and
    // live until the child has been waited for.
    std::vector<char *> args;
    for (std::string &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The program is looked up in PATH, and one that can't be started is silently passed over. A
    // wait broken off by a signal is repeated, so the work is finished when run() returns.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

// What chattr +i and -i do.
bool setImmutable(const std::string &path, bool on)
{
    // A read-only descriptor is enough for these ioctls. With O_NOFOLLOW a symbolic link at path
    // makes the open fail instead of flagging its target.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // FS_IOC_SETFLAGS replaces the whole set, so the present flags are read first and only the one
    // bit is changed.
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
}

} // namespace

namespace {

// Every process but this one, each with one file of its /proc entry
// ("environ", "cmdline"): NUL-separated fields.
template <typename Accept>
std::vector<pid_t> processesWhose(const std::string &file, Accept accept)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (!proc)
        return found;
    while (const dirent *process = readdir(proc)) {
        char *end = nullptr;
        // Only names that are a number to their last character are processes: "self" and "meminfo"
        // stop strtol at once.
        const long pid = std::strtol(process->d_name, &end, 10);
        if (end == process->d_name || *end != '\0' || pid <= 0 || pid == getpid())
            continue;
        // A process that has gone, or whose file we may not read, yields an empty string and so an
        // empty list; accept must cope with one.
        const std::string fields = readFile("/proc/" + std::string(process->d_name) + "/" + file);
        std::vector<std::string> split;
        // "a\0bc\0" has size 5: next is 1, then 4, giving "a" and "bc", and at reaches 5 and ends
        // the loop. A last field without its NUL ends at the size instead. Empty fields are kept,
        // so arguments stay at their positions.
        for (std::size_t at = 0; at < fields.size();) {
            const std::size_t next = std::min(fields.find('\0', at), fields.size());
            split.push_back(fields.substr(at, next - at));
            at = next + 1;
        }
        if (accept(split))
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

std::vector<pid_t> ofRuntimeDirectory(const std::string &dir)
{
    // Compared as a whole variable, so the directory /tmp/a doesn't match a process that has
    // /tmp/ab.
    const std::string entry = "XDG_RUNTIME_DIR=" + dir;
    std::vector<pid_t> found = processesWhose("environ", [&](const std::vector<std::string> &variables) {
        return std::find(variables.begin(), variables.end(), entry) != variables.end();
    });
    // The slash keeps /tmp/run1 from matching an argument such as /tmp/run10/x. An argument that
    // is the directory itself doesn't count.
    const std::string below = dir + "/";
    const std::vector<pid_t> named = processesWhose("cmdline", [&](const std::vector<std::string> &args) {
        return std::any_of(args.begin(), args.end(), [&](const std::string &arg) { return arg.starts_with(below); });
    });
    // A process can be found both ways. unique() drops only neighbouring duplicates, hence the
    // sort before it.
    found.insert(found.end(), named.begin(), named.end());
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

namespace {

// The mount point must be a whole argument, spelled as the caller spells it. The check for empty
// args comes first because begin() + 1 needs at least one element.
std::vector<pid_t> fuse2fsOf(const std::string &mountPoint)
{
    return processesWhose("cmdline", [&](const std::vector<std::string> &args) {
        const bool fuse2fs = !args.empty() && (args[0] == "fuse2fs" || args[0].ends_with("/fuse2fs"));
        return fuse2fs && std::find(args.begin() + 1, args.end(), mountPoint) != args.end();
    });
}

// Our volume server: "latchkeep-image __serve <mount point> ...".
std::vector<pid_t> volumeServerOf(const std::string &mountPoint)
{
    char buffer[PATH_MAX];
    // The server may have been given the path with its links resolved, so both spellings are
    // accepted. When realpath fails, the given one stands alone.
    const std::string resolved = realpath(mountPoint.c_str(), buffer) ? buffer : mountPoint;
    return processesWhose("cmdline", [&](const std::vector<std::string> &args) {
        return args.size() > 2 && args[1] == "__serve" && (args[2] == mountPoint || args[2] == resolved);
    });
}

} // namespace

// Servers of fuse2fs come first, then ours; each part is sorted by pid, the joined list is not.
std::vector<pid_t> filesystemOf(const std::string &mountPoint)
{
    std::vector<pid_t> servers = fuse2fsOf(mountPoint);
    const std::vector<pid_t> ours = volumeServerOf(mountPoint);
    servers.insert(servers.end(), ours.begin(), ours.end());
    return servers;
}

// Returns without waiting: true means a server was found and signalled, not that it has gone. Use
// killAndAwait() where the next step needs it ended.
bool killFilesystemOf(const std::string &mountPoint)
{
    const std::vector<pid_t> servers = filesystemOf(mountPoint);
    for (const pid_t pid : servers)
        kill(pid, SIGKILL);
    return !servers.empty();
}

Stopped::Stopped(const std::vector<pid_t> &pids) : m_pids(pids)
{
    for (const pid_t pid : m_pids)
        kill(pid, SIGSTOP);
}

Stopped::~Stopped() { resume(); }

// Emptying the list makes a second call do nothing. The destructor after an explicit resume()
// therefore signals no pid that may meanwhile belong to another process.
void Stopped::resume()
{
    for (const pid_t pid : m_pids)
        kill(pid, SIGCONT);
    m_pids.clear();
}

bool fuse2fsServes(const std::string &mountPoint) { return !fuse2fsOf(mountPoint).empty(); }

bool ended(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state follows the command name, which may hold ") " itself.
    const std::size_t close = stat.rfind(')');
    // In "42 (sh) Z 1" the last bracket is at 6 and the state at 8. An empty text means the
    // process has gone.
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Searches the raw command line, NULs included, for the word anywhere in it. A zombie's command
// line is empty, so one is not listed.
std::vector<pid_t> supervisorsAmong(const std::vector<pid_t> &pids)
{
    std::vector<pid_t> supervisors;
    for (const pid_t pid : pids) {
        const std::string command = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (command.find("__supervise") != std::string::npos)
            supervisors.push_back(pid);
    }
    return supervisors;
}

bool killAndAwait(const std::vector<pid_t> &pids)
{
    for (const pid_t pid : pids)
        kill(pid, SIGKILL);
    const auto allEnded = [&] { return std::all_of(pids.begin(), pids.end(), ended); };
    // 800 rounds of 25 ms make the twenty seconds. The check is repeated after the last sleep, and
    // an empty list succeeds at once.
    for (int round = 0; round < 800 && !allEnded(); ++round)
        usleep(25000);
    return allEnded();
}

bool canSealAsRoot(const std::string &dir)
{
    if (geteuid() != 0)
        return true;
    const std::string probe = dir + "/seal-probe";
    mkdir(probe.c_str(), 0700);
    // The temporary dies at the end of this statement and lifts the flag again; rmdir would fail
    // on a directory still immutable.
    const bool sealed = Immutable(probe).isSet();
    rmdir(probe.c_str());
    return sealed;
}

bool canCreateIn(const std::string &dir)
{
    const std::string file = dir + "/saved in the clear.txt";
    // O_EXCL refuses a name that already exists, so the unlink below only removes a file made
    // here.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    close(fd);
    unlink(file.c_str());
    return true;
}

Immutable::Immutable(const std::string &path) : m_path(path), m_set(setImmutable(path, true)) {}

const char *Immutable::whyNot()
{
    return geteuid() == 0 ? "this file system has no immutable flag"
                          : "setting the immutable flag needs root (CAP_LINUX_IMMUTABLE)";
}

Immutable::~Immutable()
{
    if (m_set)
        setImmutable(m_path, false);
}

namespace {

// Run by a shell of its own, so that it may start after a fork in a test
// process that has threads. $1 is the root.
const char reaperScript[] =
    "read -r word\n"
    "[ \"$word\" = done ] && exit 0\n"
    "for p in /proc/[0-9]*; do\n"
    "  [ \"${p#/proc/}\" = \"$$\" ] && continue\n"
    "  if grep -qaF \"$1/\" \"$p/cmdline\" \"$p/environ\" 2>/dev/null; then kill -9 \"${p#/proc/}\" 2>/dev/null; fi\n"
    "done\n"
    // Deepest first, the table's escapes of blanks and backslashes undone.
    "awk -v root=\"$1/\" 'index($5, root) == 1 { print length($5) \" \" $5 }' /proc/self/mountinfo | sort -rn |\n"
    "  sed 's/^[0-9]* //; s/\\\\040/ /g; s/\\\\011/\t/g; s/\\\\134/\\\\/g' |\n"
    "  while IFS= read -r point; do fusermount3 -u -z \"$point\" 2>/dev/null || umount -l \"$point\" 2>/dev/null; done\n"
    "chattr -R -f -i \"$1\" 2>/dev/null; chmod -R u+rwx \"$1\" 2>/dev/null; rm -rf --one-file-system \"$1\"\n";

} // namespace

// The shell blocks reading the pipe. The word "done" makes it exit; end of file, which the kernel
// also delivers when this process dies, makes it kill, unmount and delete whatever is left under
// root.
Reaper::Reaper(const std::string &root)
{
    int ends[2];
    // Close-on-exec matters for the write end: a copy kept by the shell itself, or by a program
    // the test starts, would hold back the end of file. The dup2 to standard input below makes a
    // copy that survives the exec.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    // Forked twice, so that it is nobody's child: a test runner that kills
    // a timed-out test with its descendants must not take it along.
    const pid_t pid = fork();
    if (pid == 0) {
        // A session of its own keeps signals sent to the test's process group or terminal from
        // reaching the shell.
        setsid();
        if (fork() != 0)
            _exit(0);
        dup2(ends[0], STDIN_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl("/bin/sh", "sh", "-c", reaperScript, "reaper", root.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ends[0]);
    if (pid < 0) {
        close(ends[1]);
        return;
    }
    // Collects only the child in between, which exits right after its own fork; the shell runs on.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pipe = ends[1];
}

// The line feed completes the shell's read. Setting m_pipe to -1 turns later calls and the
// destructor into no-ops.
void Reaper::done()
{
    if (m_pipe < 0)
        return;
    (void)!write(m_pipe, "done\n", 5);
    close(m_pipe);
    m_pipe = -1;
}

Reaper::~Reaper()
{
    // Not done: the reaper takes over now, as it would had the test died.
    if (m_pipe >= 0)
        close(m_pipe);
}

void makeRemovable(const std::string &root)
{
    // The flag has to go first, since even root can't change the mode of an immutable entry.
    run({"chattr", "-R", "-f", "-i", root});
    run({"chmod", "-R", "u+rwx", root});
}

} // namespace Leftovers
