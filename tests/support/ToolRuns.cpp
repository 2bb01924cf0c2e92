/*
 * Runs a program with given input, environment and identity, collects both its outputs, and reads
 * whole files. runProgram() prepares everything before it forks; the child then only redirects,
 * changes identity and executes, while the parent feeds the input, drains the outputs and finally
 * collects the status.
 */
#include "ToolRuns.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::string toolPath(const std::string &name)
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string self(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    // For a test at /b/t this tries /b/ plus the name, so a freshly built tool wins over an
    // installed one.
    const std::string beside = self.substr(0, self.rfind('/') + 1) + name;
    if (access(beside.c_str(), X_OK) == 0)
        return beside;
    for (const char *dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        const std::string candidate = dir + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

// The groups go first: once the user id is given up, the right to change them is gone. Setting
// real, effective and saved ids alike leaves no way back.
bool becomeIdentity(const Identity &identity)
{
    return setgroups(1, &identity.gid) == 0 && setresgid(identity.gid, identity.gid, identity.gid) == 0 &&
           setresuid(identity.uid, identity.uid, identity.uid) == 0;
}

ToolRun runProgram(const std::vector<std::string> &argv, const std::string &stdinText,
                   const std::vector<std::string> &extraEnv, std::optional<Identity> as)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        return {};
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        // Compares names up to the "=": an extra "HOME=/x" drops the inherited "HOME=/root".
        const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                          [&](const std::string &x) { return x.substr(0, x.find('=')) == key; });
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The pointers lead into argv and env, so env must not grow after this. Building them before
    // the fork spares the child any allocation, which could hang if another thread held the
    // allocator's lock.
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const std::string program = argv[0].find('/') == std::string::npos ? toolPath(argv[0]) : argv[0];

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The caller sees 126 when the identity was refused and 127 when the program couldn't be
        // executed.
        if (as && !becomeIdentity(*as))
            _exit(126);
        execve(program.c_str(), args.data(), envp.data());
        _exit(127);
    }
    // While the parent held the write ends, its reads would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A program that exits without reading its input would otherwise kill the test. The setting
    // stays for the whole process.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(in[1], stdinText.data(), stdinText.size());
    close(in[1]);
    ToolRun run;
    // Both are watched together: reading one to its end first could leave the program blocked on
    // the other's full pipe.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[8192];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                // poll() skips negative descriptors, so the remaining output is still waited for.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    // A program killed by SIGKILL, signal 9, gives 137.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return run;
}

// A file that can't be opened gives the same empty string as an empty one; a failing read ends the
// text with what came before it.
std::string readFile(const std::string &path)
{
    // Not through a stream: files in /proc vanish with their process half-way
    // through a read.
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[8192];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}
