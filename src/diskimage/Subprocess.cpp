/*
 * Starts helper programs with a chosen set of descriptors, and runs steps of our own code in a
 * forked child. start() does the fork and exec and reports a failed exec to its caller as an
 * exception; run() builds on it to collect the output and the exit status. inChild() executes no
 * program: it calls a function in the child and carries its text or its ToolFailure back through a
 * pipe. Both pipes rely on end of file, so the parent must close its write end before reading.
 */
#include "Subprocess.h"

#include "ToolFailure.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Subprocess {

namespace {

// access() alone would accept a directory, which has execute bits too; hence the test for a
// regular file.
bool isExecutable(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Follows the shell's convention: exit 2 gives 2, and death by SIGTERM (15) gives 143.
int decodeStatus(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

// The highest descriptor open now, or a generous guess.
int highestDescriptor()
{
    int highest = 2;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return 1023;
    while (dirent *entry = readdir(fds))
        highest = std::max(highest, std::atoi(entry->d_name));
    closedir(fds);
    return highest;
}

} // namespace

std::string findTool(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    // The extra folders come last, so a tool found through PATH wins.
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // e2fsck and mkfs.ext4 live in sbin, which an ordinary user's PATH may lack.
    dirs += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty entries, which a shell would read as the current directory, are skipped.
        if (!dir.empty() && isExecutable(dir + "/" + name))
            return dir + "/" + name;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return name;
}

// Returns once the exec has succeeded or failed, not when the program ends; the caller must then
// reap the pid with wait() or tryWait().
pid_t start(const Spawn &spawn)
{
    // The search and the argument array are finished before the fork, so the child has no need to
    // allocate memory for them. The pointers refer to the strings in spawn.argv.
    const std::string program = findTool(spawn.argv.at(0));
    std::vector<char *> argv;
    for (const std::string &arg : spawn.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
        throwErrno("Couldn't open /dev/null");
    const int in = spawn.stdinFd >= 0 ? spawn.stdinFd : devNull;
    const int out = spawn.stdoutFd >= 0 ? spawn.stdoutFd : devNull;
    // Without a descriptor of its own, standard error goes wherever standard output goes.
    const int err = spawn.stderrFd >= 0 ? spawn.stderrFd : out;
    const pid_t parent = getpid();

    int errorPipe[2];
    // Close-on-exec is what makes this pipe tell the outcome: a successful exec closes it with
    // nothing written, a failed one sends errno.
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        close(devNull);
        throwErrno("Couldn't create a pipe");
    }
    const int highest = highestDescriptor();
    const auto needed = [&](int fd) {
        return fd == in || fd == out || fd == err || fd == errorPipe[1] ||
               std::find(spawn.keepFds.begin(), spawn.keepFds.end(), fd) != spawn.keepFds.end();
    };
    const pid_t pid = fork();
    if (pid < 0) {
        close(devNull);
        close(errorPipe[0]);
        close(errorPipe[1]);
        throwErrno("Couldn't start " + spawn.argv[0]);
    }
    if (pid == 0) {
        if (spawn.newSession)
            setsid();
        if (spawn.dieWithParent) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died between the fork and the prctl, no signal will come. The child
            // then has a new parent, which the pid taken before the fork reveals.
            if (getppid() != parent)
                _exit(127);
        }
        // Highest first, so that the image, handed over first and lowest,
        // goes last: closing a file on a file system that hangs (a share
        // gone away, a stopped FUSE server) waits with it, and then holds
        // nothing else, no client's socket nor a FUSE device.
        for (int fd = highest; fd > 2; --fd)
            if (!needed(fd))
                close(fd);
        // Move the inherited fds out of the way before placing them, so that
        // one dup2 never clobbers another source.
        int moved[16];
        const std::size_t keep = spawn.keepFds.size() < 16 ? spawn.keepFds.size() : 16;
        // F_DUPFD gives the lowest free number from 100 up, well clear of the targets, which end
        // at 18. The kept descriptors then land in order from 3: the first is 3, the second 4.
        for (std::size_t i = 0; i < keep; ++i)
            moved[i] = fcntl(spawn.keepFds[i], F_DUPFD, 100);
        const int movedIn = fcntl(in, F_DUPFD, 100);
        const int movedOut = fcntl(out, F_DUPFD, 100);
        const int movedErr = fcntl(err, F_DUPFD, 100);
        dup2(movedIn, 0);
        dup2(movedOut, 1);
        dup2(movedErr, 2);
        for (std::size_t i = 0; i < keep; ++i)
            dup2(moved[i], static_cast<int>(3 + i));
        // Everything else stays behind: the image, the FUSE device, sockets.
        syscall(SYS_close_range, 3 + keep, ~0U, CLOSE_RANGE_CLOEXEC);
        // Ignored signals and the signal mask survive an exec. The program gets the usual SIGPIPE
        // behaviour and nothing blocked, whatever this process has set.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program.c_str(), argv.data());
        // The error pipe is still open here, because the call above marks descriptors
        // close-on-exec rather than closing them.
        const int error = errno;
        (void)!write(errorPipe[1], &error, sizeof error);
        _exit(127);
    }
    close(devNull);
    // With our own copy open, the read below would never see end of file after a successful exec.
    close(errorPipe[1]);
    int childError = 0;
    ssize_t n;
    do
        n = read(errorPipe[0], &childError, sizeof childError);
    while (n < 0 && errno == EINTR);
    close(errorPipe[0]);
    if (n == sizeof childError) {
        // Reaps the failed child first; errno is set afterwards because waiting may change it.
        wait(pid);
        errno = childError;
        throwErrno("Couldn't run " + program);
    }
    return pid;
}

// Gives -1 when there is no such child to wait for, for instance one already reaped.
int wait(pid_t pid)
{
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return decodeStatus(raw);
}

bool tryWait(pid_t pid, int &status)
{
    int raw = 0;
    const pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
        status = decodeStatus(raw);
        return true;
    }
    // No such child counts as ended with an unknown status, so that a caller polling for the end
    // doesn't go on forever.
    if (r < 0 && errno == ECHILD) {
        status = -1;
        return true;
    }
    return false;
}

// Standard error is left unset, so start() joins it to the same pipe and the result holds both
// streams.
Result run(const std::vector<std::string> &argv, Stoppable *stoppable)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throwErrno("Couldn't create a pipe");
    Spawn spawn;
    spawn.argv = argv;
    spawn.stdoutFd = fds[1];
    spawn.dieWithParent = true;
    pid_t pid;
    try {
        pid = start(spawn);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    close(fds[1]);
    if (stoppable) {
        // The pid is stored before stop is read, so a stop requested before the child existed
        // still reaches it.
        stoppable->pid = pid;
        if (stoppable->stop)
            kill(pid, SIGTERM);
    }
    Result result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // Not signalled once reaped: the number may soon be another process's.
    if (stoppable)
        stoppable->pid = 0;
    // Waiting only after the output has ended keeps a child with much to say from blocking on a
    // full pipe.
    result.status = wait(pid);
    return result;
}

// Picks the last line as the likely reason: "a\nb\n" gives "b". With no output, status 2 gives
// "exit status 2".
std::string describe(const Result &result)
{
    std::string text = result.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    const std::size_t lineStart = text.rfind('\n');
    std::string last = lineStart == std::string::npos ? text : text.substr(lineStart + 1);
    if (last.empty())
        last = "exit status " + std::to_string(result.status);
    return last;
}

// The reply is an int code followed by text: the step's result when the code is Ok, otherwise the
// failure's message. Changes the step makes to memory stay in the child; only the text comes back.
std::string inChild(const std::function<std::string()> &step)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        throwErrno("Couldn't create a pipe");
    const pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        throwErrno("Couldn't start a process");
    }
    if (child == 0) {
        // Drops the inherited descriptors, so the child doesn't keep files or sockets of the
        // parent open. Standard input, output and error remain.
        closeAllBut(report[1]);
        int code = ExitCode::Ok;
        std::string message;
        try {
            message = step();
        } catch (const ToolFailure &failure) {
            code = failure.code();
            message = failure.what();
        } catch (const std::exception &error) {
            code = ExitCode::Failure;
            message = error.what();
        }
        const bool told = ::write(report[1], &code, sizeof code) == static_cast<ssize_t>(sizeof code) &&
                          ::write(report[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent.
        _exit(code == ExitCode::Ok && told ? 0 : 1);
    }
    close(report[1]);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    close(report[0]);
    const int status = wait(child);
    int code = ExitCode::Failure;
    if (reply.size() >= sizeof code)
        std::memcpy(&code, reply.data(), sizeof code);
    // A reported failure is thrown again with its own code, so the caller sees it as if the step
    // had run here.
    if (reply.size() >= sizeof code && code != ExitCode::Ok)
        throw ToolFailure(code, reply.substr(sizeof code));
    // Catches a child that died before reporting, or that reported Ok but couldn't send all its
    // text. One killed by SIGKILL shows as status 137.
    if (status != 0 || reply.size() < sizeof code)
        throw ToolFailure(ExitCode::Failure,
                          "Couldn't finish the volume: its last step ended with status " + std::to_string(status));
    return reply.substr(sizeof code);
}

void closeAllBut(int keep)
{
    // For keep 7 this closes 3 to 6, and the call below closes 8 upwards. For keep 3 the range
    // would be empty, so it is skipped.
    if (keep > 3)
        close_range(3, static_cast<unsigned>(keep) - 1, 0);
    close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

} // namespace Subprocess
