#include "ProcessRunner.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

ProcessLaunchError::ProcessLaunchError(QString tool, QString underlying)
    : m_tool(std::move(tool)), m_underlying(std::move(underlying))
{
    m_what = description().toUtf8();
}

QString ProcessLaunchError::description() const
{
    return QStringLiteral("Couldn't launch %1. %2").arg(m_tool, m_underlying);
}

QString ProcessResult::stdoutString() const { return QString::fromUtf8(stdoutBytes); }
QString ProcessResult::stderrString() const { return QString::fromUtf8(stderrBytes); }

namespace ProcessRunner {

namespace {
thread_local StopSignal *currentStop = nullptr;

// Keeps waiting on the tool, and tells it once when a stop is asked for.
void waitStoppable(QProcess &process, StopSignal &signal, ProcessResult &result)
{
    signal.listening = true;
    while (process.state() != QProcess::NotRunning) {
        if (!result.stopped && signal.requested) {
            result.stopped = true;
            ::kill(pid_t(process.processId()), SIGTERM);
        }
        process.waitForFinished(50);
    }
    signal.listening = false;
}
} // namespace

StopScope::StopScope(StopSignal &signal) : m_previous(currentStop) { currentStop = &signal; }
StopScope::~StopScope() { currentStop = m_previous; }

bool stopRequested() { return currentStop && currentStop->requested; }

namespace {
// System tools (mkfs.ext4, e2fsck, cryptsetup) live in /usr/sbin and /sbin,
// which an ordinary user's PATH often lacks.
QString located(const QString &program)
{
    if (program.contains(QLatin1Char('/')))
        return program;
    QString found = QStandardPaths::findExecutable(program);
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(program, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return found.isEmpty() ? program : found;
}
} // namespace

ProcessResult attempt(const QString &program, const QStringList &arguments,
                      const std::optional<QByteArray> &stdinBytes, Stop stop)
{
    // Callers run on worker threads without an event loop, so everything
    // here blocks on waitFor*: QProcess then drains both output pipes itself
    // while it waits, and a chatty tool never stalls on a full pipe.
    QProcess process;
    process.setProgram(located(program));
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // A tool must not outlive us: a cp still copying out of a volume, a
    // create half-way, an attach that nobody will read. SIGTERM lets our own
    // tool clear up. The check covers our dying before the request took.
    //
    // A process group of its own: a Ctrl-C typed at the terminal (or its
    // hang-up) goes to the whole foreground group, and would kill a create
    // or a cp half-way that the front end had decided to see to its end.
    // Whether the work stops is ours to decide, never the terminal's.
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
    });
    if (!stdinBytes)
        process.setInputChannelMode(QProcess::ForwardedInputChannel);

    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(-1))
        throw ProcessLaunchError(QFileInfo(program).fileName(), process.errorString());

    if (stdinBytes) {
        // Written unchanged; the pending bytes go out while we wait below, and
        // the close takes effect once they are all written. A tool that exits
        // without reading them is not an error.
        if (!stdinBytes->isEmpty())
            process.write(*stdinBytes);
        process.closeWriteChannel();
    }

    ProcessResult result;
    if (stop == Stop::onRequest && currentStop)
        waitStoppable(process, *currentStop, result);
    else
        process.waitForFinished(-1);

    result.stdoutBytes = process.readAllStandardOutput();
    result.stderrBytes = process.readAllStandardError();
    // For a tool killed by a signal this is the signal's number: never 0.
    result.exitCode = process.exitCode();
    return result;
}

ProcessResult run(const QString &program, const QStringList &arguments, const std::optional<QByteArray> &stdinBytes,
                  Stop stop)
{
    try {
        return attempt(program, arguments, stdinBytes, stop);
    } catch (const ProcessLaunchError &) {
        // A start can fail for a passing reason (fork under memory pressure,
        // a tool being replaced by an upgrade): one more try after a pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        return attempt(program, arguments, stdinBytes, stop);
    }
}

} // namespace ProcessRunner
