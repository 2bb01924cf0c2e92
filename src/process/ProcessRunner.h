#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <exception>
#include <optional>

// The outcome of one finished tool run. A non-zero exit status is a result.
struct ProcessResult {
    int exitCode = 0;
    QByteArray stdoutBytes;
    QByteArray stderrBytes;
    QString stdoutString() const; // UTF-8, ill-formed sequences become U+FFFD
    QString stderrString() const;
    // The run was stoppable and a stop was asked for while it ran: the tool
    // was told (SIGTERM) and ended as it saw fit.
    bool stopped = false;
};

// The tool could not be started at all.
class ProcessLaunchError : public std::exception {
public:
    ProcessLaunchError(QString tool, QString underlying);
    const QString &tool() const { return m_tool; }
    const QString &underlying() const { return m_underlying; }
    QString description() const; // "Couldn't launch <tool>. <underlying>"
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_tool;
    QString m_underlying;
    QByteArray m_what;
};

// Runs system tools with an argument list (never a shell), to completion.
namespace ProcessRunner {

// A stop the user may ask for while a tool unlocks an item, a lock makes
// its image or a removal copies the contents out (Ctrl-C at the command
// line, Cancel in the window); set from any thread or a signal handler. A
// stoppable run in a thread that holds a StopScope for it passes the request
// on to its tool as SIGTERM, and the tool decides what stopping means at
// that point: only runs whose end changes nothing of the user's yet are made
// stoppable.
struct StopSignal {
    std::atomic<bool> requested{false};
    // Set while a stoppable run waits on its tool: a request now stops it.
    std::atomic<bool> listening{false};
};
class StopScope {
public:
    explicit StopScope(StopSignal &signal);
    ~StopScope();
    StopScope(const StopScope &) = delete;
    StopScope &operator=(const StopScope &) = delete;

private:
    StopSignal *m_previous;
};
// Whether a stop was asked for in this thread's scope.
bool stopRequested();

enum class Stop { never, onRequest };

// One try. With stdinBytes the child gets them on a pipe, then end of file;
// without, it inherits this process's standard input.
ProcessResult attempt(const QString &program, const QStringList &arguments,
                      const std::optional<QByteArray> &stdinBytes = std::nullopt, Stop stop = Stop::never);
// attempt(), and once more 80 ms later if the tool failed to start.
ProcessResult run(const QString &program, const QStringList &arguments,
                  const std::optional<QByteArray> &stdinBytes = std::nullopt, Stop stop = Stop::never);
} // namespace ProcessRunner
