/*
 * Runs the command-line program under test inside a throwaway folder with its own home and runtime
 * directories, and records its output and exit code. SetUp() creates that folder and TearDown()
 * unmounts and stops what is still using it before deleting it. The QProcess objects handed out
 * here are set up by prepare(), which combines environment(), m_user and m_workingDirectory, and
 * collect() then gathers their results. cliOnTerminal() takes a separate path through a
 * pseudo-terminal and shares only the environment. runAsOrdinaryUser() affects later launches
 * only, so it has to come first. The Tree functions build a sample folder and turn a folder into
 * sorted text that can be compared.
 */
#include "CliHarness.h"

#include "Leftovers.h"
#include "MountTable.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Looks beside the running test binary, with symlinks resolved: a test at /b/bin/t expects
// /b/bin/latchkeep-cli, whatever the current directory is.
QString cliProgram()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + QStringLiteral("/latchkeep-cli");
}

} // namespace

QString CliTest::imageTool() { return QFileInfo(cliProgram()).path() + QStringLiteral("/latchkeep-image"); }

QString CliTest::writeScript(const QString &name, const QByteArray &text) const
{
    const QString file = m_root.filePath(name);
    QFile script(file);
    if (!script.open(QIODevice::WriteOnly) || script.write(text) != text.size())
        ADD_FAILURE() << "couldn't write " << file.toStdString();
    // Closed before anyone runs it: Linux refuses to execute a file that is still open for
    // writing.
    script.close();
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return file;
}

// A failed ASSERT leaves this method at once and the test body is skipped, but TearDown() still
// runs, which is why it checks m_reaper for null.
void CliTest::SetUp()
{
    ASSERT_TRUE(m_root.isValid());
    for (const char *sub : {"work", "home", "run"})
        ASSERT_TRUE(QDir(m_root.path()).mkdir(QString::fromLatin1(sub)));
    // Owner-only, as programs expect of the directory that XDG_RUNTIME_DIR names.
    QFile::setPermissions(m_root.filePath(QStringLiteral("run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Takes down what the test started should this program die first (an
    // abort, a crash, a kill at a timeout).
    m_reaper = std::make_unique<Leftovers::Reaper>(QFile::encodeName(m_root.path()).toStdString());
}

void CliTest::TearDown()
{
    // Must precede the removal, which would otherwise meet live mounts and helpers still using the
    // folder. The reaper is dismissed only afterwards, so it still covers a crash during this
    // step.
    unmountAndStopHelpers();
    if (m_reaper)
        m_reaper->done();
    // QTemporaryDir's own removal gives up on a tree deeper than PATH_MAX,
    // and the folder would stay behind with all it holds.
    QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), QStringLiteral("--one-file-system"), m_root.path()});
    EXPECT_FALSE(QFileInfo::exists(m_root.path())) << "the test's folder couldn't be removed";
}

QStringList CliTest::mountsBelowRoot() const
{
    QStringList below;
    // The trailing slash keeps a sibling out: with the root /tmp/ab, a mount at /tmp/abc/x doesn't
    // match.
    const QString prefix = m_root.path() + QLatin1Char('/');
    for (const QString &mount : MountTable::mountPoints())
        if (mount.startsWith(prefix))
            below.append(mount);
    return below;
}

// Returns the mounts found before unmounting, not those that resisted it, so the caller can tell
// that something was left mounted even when the cleanup succeeds.
QStringList CliTest::unmountAll() const
{
    QStringList mounts = mountsBelowRoot();
    // Deepest first: a volume's mount sits above the block export it reads.
    std::sort(mounts.begin(), mounts.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    // The lazy flag detaches a mount that is still busy, so an open file inside it doesn't block
    // the cleanup.
    for (const QString &mount : mounts)
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), mount});
    return mounts;
}

// The condition is tested before the first sleep and once more at the end, so it runs at least
// twice even when it holds at once. It has to be repeatable, and the last call decides the result.
bool CliTest::waitUntil(const std::function<bool()> &condition, int ms, int stepMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition() && waited.elapsed() < ms)
        QThread::msleep(stepMs);
    return condition();
}

QList<pid_t> CliTest::waitForHelpers() const
{
    QList<pid_t> left;
    // Each call overwrites the list, so after a timeout it holds the helpers seen by the final
    // check rather than an older set.
    waitUntil([&] { return (left = helpers()).isEmpty(); }, 10000, 50);
    return left;
}

// Unmounting comes first because it gives helpers the chance to exit by themselves; those still
// there after ten seconds are killed. The expectations come last and report the state found on
// entry to the cleanup, so a leftover fails the test although it has been dealt with.
void CliTest::unmountAndStopHelpers()
{
    const QStringList mounts = unmountAll();
    const QList<pid_t> left = waitForHelpers();
    for (const pid_t pid : left)
        ::kill(pid, SIGKILL);
    Leftovers::makeRemovable(QFile::encodeName(m_root.path()).toStdString());
    EXPECT_TRUE(mounts.isEmpty()) << "left mounted: " << mounts.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(left.isEmpty()) << "helpers still running after the test";
}

QList<pid_t> CliTest::helpers() const
{
    // Their environment names our private runtime directory: the CLI, and
    // every helper the disk-image tool left running for it.
    const std::vector<pid_t> found =
        Leftovers::ofRuntimeDirectory(QFile::encodeName(m_root.filePath(QStringLiteral("run"))).toStdString());
    return QList<pid_t>(found.begin(), found.end());
}

QStringList CliTest::environment() const
{
    QStringList env = QProcess::systemEnvironment();
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const QString &v) {
                                 // The home's own config and state folders, so that the
                                 // user's sync clients stay out of the tests.
                                 return v.startsWith(QLatin1String("HOME=")) ||
                                        v.startsWith(QLatin1String("XDG_RUNTIME_DIR=")) ||
                                        v.startsWith(QLatin1String("XDG_CONFIG_HOME=")) ||
                                        v.startsWith(QLatin1String("XDG_STATE_HOME=")) ||
                                        v.startsWith(QLatin1String("DBUS_SYSTEM_BUS_ADDRESS="));
                             }),
              env.end());
    env << QStringLiteral("HOME=") + home() << QStringLiteral("XDG_RUNTIME_DIR=") + m_root.filePath(QStringLiteral("run"))
        // Nobody is at the screen: showing a volume in a file manager is best effort anyway.
        << QStringLiteral("LATCHKEEP_OPENER=/bin/true");
    // No system bus unless a test brings its own: where a desktop's udisks2
    // would open items through the kernel, these tests would not be testing
    // our own server.
    env << QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=") + m_root.filePath(QStringLiteral("no-system-bus"));
    // A test's own value for a name replaces the one above.
    for (const QString &extra : extraEnvironment) {
        // The equals sign belongs to the compared prefix: an extra HOME=/x must replace HOME= but
        // leave a variable such as HOMEPAGE= alone.
        const QString name = extra.section(QLatin1Char('='), 0, 0) + QLatin1Char('=');
        env.erase(std::remove_if(env.begin(), env.end(), [&](const QString &v) { return v.startsWith(name); }),
                  env.end());
    }
    return env + extraEnvironment;
}

// Without root there is no identity to switch to, so m_user stays unset and programs run as
// whoever runs the tests. With root, prepare() picks up m_user at each later launch.
void CliTest::runAsOrdinaryUser()
{
    if (::geteuid() != 0)
        return;
    m_user = 65534;
    // Only passed through: the test's own files stay its own.
    QFile::setPermissions(m_root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup |
                                             QFile::ExeOther);
    // Covers what exists now. Files the test adds later belong to root until they are passed to
    // giveToUser().
    for (const char *sub : {"work", "home", "run"})
        giveToUser(m_root.filePath(QString::fromLatin1(sub)));
}

void CliTest::giveToUser(const QString &path) const
{
    // Does nothing while no user is set, so tests can call it whether or not they run as root.
    if (!m_user)
        return;
    // Uses lchown so that a symlink changes owner itself and its target, possibly outside the
    // tree, is left untouched. The same number serves as user and group.
    const auto give = [this](const QString &entry) {
        if (::lchown(QFile::encodeName(entry).constData(), *m_user, *m_user) != 0)
            ADD_FAILURE() << "couldn't give " << entry.toStdString() << " to the user";
    };
    // The iterator yields only what lies below the path, so the path itself is handled separately.
    give(path);
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        give(it.next());
}

std::unique_ptr<QProcess> CliTest::startAsUser(const QString &program, const QStringList &arguments) const
{
    auto process = std::make_unique<QProcess>();
    prepare(*process, std::nullopt);
    process->start(program, arguments);
    if (!process->waitForStarted())
        ADD_FAILURE() << program.toStdString() << " didn't start";
    return process;
}

CliTest::Run CliTest::asUser(const QString &program, const QStringList &arguments, const QByteArray &stdinBytes) const
{
    const std::unique_ptr<QProcess> process = startAsUser(program, arguments);
    if (process->state() == QProcess::NotRunning)
        return {};
    process->write(stdinBytes);
    process->waitForBytesWritten();
    // Signals end of input; a program that reads its standard input to the end would otherwise
    // wait forever.
    process->closeWriteChannel();
    return collect(*process, {}, 0);
}

// An explicit user wins over m_user; with neither, the identity is left unchanged. It must be
// called before start(), since these settings apply at launch.
void CliTest::prepare(QProcess &process, std::optional<uint> asUser) const
{
    if (!asUser)
        asUser = m_user;
    process.setEnvironment(environment());
    process.setWorkingDirectory(m_workingDirectory.isEmpty() ? path(QString()) : m_workingDirectory);
    // Runs in the child between fork and exec, so it is limited to plain system calls and holds
    // its user by value. The new session has no controlling terminal, which keeps the program from
    // prompting on the terminal of whoever runs the tests.
    process.setChildProcessModifier([asUser] {
        ::setsid();
        rlimit core{};
        if (::getrlimit(RLIMIT_CORE, &core) == 0) {
            // Raising the soft limit up to the hard one needs no privilege: a soft limit of 0
            // under an unlimited hard limit becomes unlimited.
            core.rlim_cur = core.rlim_max;
            ::setrlimit(RLIMIT_CORE, &core);
        }
        // Only root can drop its groups: a user running the tests stays who they are.
        if (asUser && *asUser != ::getuid() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(*asUser) != 0 || ::setuid(*asUser) != 0))
            ::_exit(126);
    });
}

// Leaves standard input open and unwritten, so a program that reads it stays blocked until the
// test writes or closes the channel. Destroying the returned QProcess kills a program that is
// still running.
std::unique_ptr<QProcess> CliTest::waitingCli(const QStringList &arguments, std::optional<uint> asUser) const
{
    auto process = std::make_unique<QProcess>();
    prepare(*process, asUser);
    process->start(cliProgram(), arguments);
    process->waitForStarted();
    return process;
}

std::unique_ptr<QProcess> CliTest::startCli(const QStringList &arguments, const QByteArray &stdinBytes) const
{
    auto process = std::make_unique<QProcess>();
    prepare(*process, std::nullopt);
    process->start(cliProgram(), arguments);
    if (!process->waitForStarted()) {
        ADD_FAILURE() << "latchkeep-cli didn't start";
        return process;
    }
    // Written now: with no event loop, nothing else would send it.
    process->write(stdinBytes);
    process->waitForBytesWritten();
    process->closeWriteChannel();
    return process;
}

CliTest::Run CliTest::cli(const QStringList &arguments, const QByteArray &stdinBytes,
                          const QByteArray &terminateAfter, int signal) const
{
    const std::unique_ptr<QProcess> process = startCli(arguments, stdinBytes);
    if (process->state() == QProcess::NotRunning)
        return {};
    return collect(*process, terminateAfter, signal);
}

CliTest::Run CliTest::cliIn(const QString &workingDirectory, const QStringList &arguments)
{
    // Held in a member because prepare() reads it during the launch, and cleared afterwards so
    // that later runs return to the default folder.
    m_workingDirectory = workingDirectory;
    const Run run = cli(arguments);
    m_workingDirectory.clear();
    return run;
}

CliTest::Run CliTest::finish(QProcess &process) const { return collect(process, {}, 0); }

// Drives the process without an event loop: the waits below are also what lets QProcess notice
// output and exit. An empty terminateAfter means that no signal is sent.
CliTest::Run CliTest::collect(QProcess &process, const QByteArray &terminateAfter, int signal) const
{
    QByteArray out, err;
    bool terminated = false;
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning && clock.elapsed() < 180000) {
        // Waits on standard output only, so text on standard error can be noticed up to 100 ms
        // late.
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        // Searches all the error text so far, so a marker split over two reads still matches. The
        // flag keeps the signal to a single delivery although the marker stays in the text.
        if (!terminateAfter.isEmpty() && !terminated && err.contains(terminateAfter)) {
            ::kill(pid_t(process.processId()), signal);
            terminated = true;
        }
    }
    Run run;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "latchkeep-cli didn't finish";
        return run;
    }
    // Picks up what arrived together with the exit, and everything if the process had already
    // ended before the loop.
    out += process.readAllStandardOutput();
    err += process.readAllStandardError();
    // A program ended by a signal gives -1, which no normal exit code can equal.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(out);
    run.err = QString::fromUtf8(err);
    return run;
}

// Standard input and error are the terminal while standard output goes to a pipe, so prompts and
// results can be checked apart. This doesn't use prepare(), so m_user and m_workingDirectory have
// no effect here.
CliTest::TerminalRun CliTest::cliOnTerminal(const QStringList &arguments,
                                            const QList<QPair<QByteArray, QByteArray>> &answers) const
{
    TerminalRun run;
    int outPipe[2];
    // Close-on-exec drops the original descriptors in the child, while the dup2 copy on standard
    // output survives. The parent closes its own write end after the fork, or it would never see
    // end of file on the pipe.
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return run;
    const QByteArray program = QFile::encodeName(cliProgram());
    // The stores own the bytes that argv and envp point into, so they must live until the fork.
    // All of it is built beforehand, leaving the child nothing to allocate before execve.
    QList<QByteArray> argStore{program};
    for (const QString &a : arguments)
        argStore.append(QFile::encodeName(a));
    QList<QByteArray> envStore;
    for (const QString &e : environment())
        envStore.append(e.toUtf8());
    std::vector<char *> argv, envp;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (QByteArray &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int master = -1;
    // The child gets its own session with the new terminal as its controlling one, so a prompt
    // that opens /dev/tty lands there too. Exit code 127 means the program couldn't be executed.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        return run;
    }

    qsizetype answered = 0;
    // Starts the search after the prompt last answered. With two prompts "Password: " of 10
    // characters, the first found at 0, the next search begins at 10 and can't answer the first
    // one twice.
    qsizetype searchFrom = 0;
    bool terminalOpen = true, outOpen = true;
    QElapsedTimer clock;
    clock.start();
    // Ends when both streams have closed, not when the child exits, so late output isn't lost.
    // Another process still holding either one keeps the loop going up to the limit.
    while ((terminalOpen || outOpen) && clock.elapsed() < 180000) {
        pollfd fds[2] = {{master, POLLIN, 0}, {outPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, 200) < 0)
            break;
        char buffer[4096];
        if (terminalOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                terminalOpen = false; // EIO once the child has gone
            else
                run.terminal.append(buffer, n);
        }
        if (outOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(outPipe[0], buffer, sizeof buffer);
            if (n <= 0)
                outOpen = false;
            else
                run.out.append(buffer, n);
        }
        // Answers go out strictly in order, at most one per pass; a later prompt is ignored until
        // the ones before it have appeared.
        if (answered < answers.size()) {
            const qsizetype at = run.terminal.indexOf(answers.at(answered).first, searchFrom);
            if (at >= 0) {
                const QByteArray line = answers.at(answered).second + '\n';
                [[maybe_unused]] const ssize_t n = ::write(master, line.constData(), size_t(line.size()));
                searchFrom = at + answers.at(answered).first.size();
                ++answered;
            }
        }
    }
    int status = 0;
    // Reached after the time limit or a failed poll. The kill has to come before waitpid, which
    // would otherwise block on a program that is still running.
    if (terminalOpen || outOpen) {
        ADD_FAILURE() << "latchkeep-cli didn't finish on the terminal";
        ::kill(pid, SIGKILL);
    }
    ::waitpid(pid, &status, 0);
    termios settings = {};
    // Asked after the child has ended and before the terminal is closed, so it shows whether the
    // program left echo on, for instance after reading a password.
    run.echoOn = ::tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO);
    ::close(master);
    ::close(outPipe[0]);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

namespace Tree {

// Creates missing parent folders. A failed ASSERT returns from this function only, so the caller
// carries on with its next file.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// Gathers names and contents that are easily mishandled: a hidden file, an empty one, quotes,
// spaces, a leading dash, non-ASCII letters, nested folders and a file larger than 64 KiB.
void makeSample(const QString &root)
{
    writeFile(root + QStringLiteral("/notes.txt"), "first notes\n");
    writeFile(root + QStringLiteral("/.hidden-settings"), "secret=1\n");
    writeFile(root + QStringLiteral("/empty"), QByteArray());
    writeFile(root + QStringLiteral("/a \"quoted\" name/-dash ünïcode.bin"), QByteArray(70000, 'x'));
    writeFile(root + QStringLiteral("/deep/er/still/leaf.txt"), "leaf\n");
    QFile::setPermissions(root + QStringLiteral("/notes.txt"), QFile::ReadOwner | QFile::WriteOwner);
    // The target is relative to the link's own folder, so it still resolves when the whole tree is
    // copied elsewhere.
    QFile::link(QStringLiteral("deep/er/still/leaf.txt"), root + QStringLiteral("/link to leaf"));
}

// Gives one line per entry, with paths relative to the root, so that equal trees in different
// places yield equal lists. With modes left out, differing permissions don't count as a
// difference.
QStringList describe(const QString &root, bool withModes)
{
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString relative = QDir(root).relativeFilePath(info.filePath());
        // These are Qt's permission flags in hexadecimal, not the octal Unix mode.
        const QString mode = withModes ? QString::number(int(info.permissions()), 16) : QString();
        // Has to be tested before isDir(), which follows links and would list a link to a folder
        // as a folder. The target is read as stored, so a relative link stays relative in the
        // output.
        if (info.isSymLink()) {
            const auto target = std::filesystem::read_symlink(QFile::encodeName(info.filePath()).toStdString());
            lines << relative + QStringLiteral(" -> ") + QFile::decodeName(target.c_str());
        } else if (info.isDir()) {
            lines << relative + QStringLiteral("/ ") + mode;
        } else {
            QFile file(info.filePath());
            // A file that can't be opened is hashed as a single question mark, so it still gets a
            // line instead of vanishing from the comparison.
            const QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?");
            lines << relative + QLatin1Char(' ') + mode + QLatin1Char(' ') +
                         QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        }
    }
    // Directory iteration has no guaranteed order, so two equal trees could otherwise give
    // different lists.
    lines.sort();
    return lines;
}

} // namespace Tree
